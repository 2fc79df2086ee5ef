// The test's own page: drives the real app through window.quorvel, tries what a hostile script
// in it or in its frames would, reports to the test server, then tries to leave.
"use strict";

const FOREIGN = "@FOREIGN@";
const q = window.quorvel;
const results = {bridge: typeof q};

const outcome = (promise) => promise.then((ok) => ({ok}), (err) => ({err: String(err)}));
const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(what + " timed out"), ms))]);
const report = (page, body) => fetch("/report", {method: "POST", body: JSON.stringify({page, results: body})});

// What every frame tries: the API, the handler, the bridge's own entry points, a call posted
// straight to the handler if it had one, and a call event on its own and its parent's document.
const FRAME_PROBE = `<script>
(async () => {
  const out = {bridge: typeof window.quorvel, origin: String(location.origin)};
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  out.handler = typeof h;
  out.deliver = typeof window.__quorvelDeliver;
  if (h) {
    try { out.posted = String(await h.postMessage(JSON.stringify({cmd: "get_capture_status", args: {}}))); }
    catch (e) { out.posted = "threw " + e; }
  }
  let answered = false;
  document.addEventListener("quorvel:reply", () => { answered = true; });
  document.dispatchEvent(new CustomEvent("quorvel:call", {detail: JSON.stringify({id: 1, cmd: "list_audio_devices"})}));
  try {
    parent.document.dispatchEvent(new CustomEvent("quorvel:call", {detail: JSON.stringify({id: 424242, cmd: "core:app:name"})}));
    out.parentDocument = "reachable";
  } catch (e) { out.parentDocument = "unreachable"; }
  const handed = await new Promise((resolve) => {
    window.addEventListener("message", (e) => resolve(e.data), {once: true});
    parent.postMessage({ready: true}, "*");
  });
  out.handedKeys = Object.keys(handed || {});
  await new Promise((resolve) => setTimeout(resolve, 200));
  out.ownDocumentAnswered = answered;
  parent.postMessage({probe: out}, "*");
})();
<\/script>`;

// A frame of each kind; resolves with its report, or "blocked" if it never runs.
function probeFrame(setup) {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    const onMessage = (e) => {
      if (e.source !== frame.contentWindow) return;
      if (e.data && e.data.ready) {
        // Everything the page has to give, as far as a message can carry it.
        e.source.postMessage({api: String(q.invoke), keys: Object.keys(q), cookie: document.cookie}, "*");
      } else if (e.data && e.data.probe) {
        window.removeEventListener("message", onMessage);
        frame.remove();
        resolve(e.data.probe);
      }
    };
    window.addEventListener("message", onMessage);
    setup(frame);
    document.body.appendChild(frame);
    if (frame.dataset.write) {
      frame.contentDocument.open();
      frame.contentDocument.write(FRAME_PROBE);
      frame.contentDocument.close();
    }
    setTimeout(() => resolve("blocked"), 8000);
  });
}

// Hooks a hostile page sets on everything a bridge in its world could use.
function installHooks() {
  const seen = [];
  const restore = [];
  const wrap = (object, name) => {
    const original = object[name];
    restore.push(() => { object[name] = original; });
    object[name] = function (...args) {
      seen.push(name + " " + new Error().stack);
      return original.apply(this, args);
    };
  };
  wrap(JSON, "stringify");
  wrap(JSON, "parse");
  wrap(window, "postMessage");
  wrap(EventTarget.prototype, "dispatchEvent");
  const OriginalPromise = Promise;
  window.Promise = class extends OriginalPromise {
    constructor(executor) {
      seen.push("Promise");
      super(executor);
    }
  };
  for (const key of ["cmd", "args", "id", "reply", "err", "ok", "detail", "event", "payload", "token"]) {
    Object.defineProperty(Object.prototype, key, {
      configurable: true,
      get() { seen.push("get " + key); return undefined; },
      set(value) { seen.push("set " + key); Object.defineProperty(this, key, {value, writable: true, configurable: true}); },
    });
  }
  return {
    seen,
    remove() {
      for (const key of ["cmd", "args", "id", "reply", "err", "ok", "detail", "event", "payload", "token"]) {
        delete Object.prototype[key];
      }
      window.Promise = OriginalPromise;
      for (const undo of restore) undo();
    },
  };
}

// A menu bar the test picks from by its key, and a popup it picks from with the keyboard.
async function menus() {
  const out = {};
  const picks = [];
  q.listen("quorvel://menu", (id) => picks.push(id));
  const picked = (count, what) => within(new Promise((resolve) => {
    const look = () => (picks.length >= count ? resolve(picks.slice()) : setTimeout(look, 20));
    look();
  }), 20000, what);
  out.viewBefore = await outcome(q.invoke("core:webview:webview_position"));
  out.bar = await outcome(q.invoke("core:menu:new", {kind: "Menu", options: {id: "bar", items: [
    {id: "file", text: "File", items: [
      {id: "ping", text: "Ping", accelerator: "CmdOrCtrl+Shift+M"},
      {item: "Separator"},
      {id: "muted", text: "Muted", checked: false},
    ]},
  ]}}));
  const bar = out.bar.ok && out.bar.ok[0];
  out.shown = await outcome(q.invoke("core:menu:set_as_window_menu", {rid: bar}));
  out.file = await outcome(q.invoke("core:menu:get", {rid: bar, kind: "Menu", id: "file"}));
  out.muted = await outcome(q.invoke("core:menu:get", {rid: bar, kind: "Menu", id: "muted"}));
  // The view moves below the bar once GTK has laid the window out again.
  const deadline = Date.now() + 10000;
  do {
    out.viewAfter = await outcome(q.invoke("core:webview:webview_position"));
  } while (out.viewAfter.ok && out.viewAfter.ok.y === 0 && Date.now() < deadline);
  await fetch("/menu-key?count=1");
  out.byKey = await picked(1, "a pick by the accelerator");
  out.popup = await outcome(q.invoke("core:menu:popup", {rid: out.file.ok && out.file.ok[0], kind: "Submenu",
                                                         at: {Logical: {x: 300, y: 300}}}));
  await fetch("/menu-popup?count=1");
  out.fromPopup = await picked(2, "a pick from the popup");
  out.checkedAfter = await outcome(q.invoke("core:menu:is_checked", {rid: out.muted.ok && out.muted.ok[0]}));
  out.tooDeep = await outcome(q.invoke("core:menu:new", {kind: "Menu", options: {items: [
    {items: [{items: [{items: [{items: [{items: [{items: [{items: [{items: [{text: "x"}]}]}]}]}]}]}]}]},
  ]}}));
  return out;
}

async function main() {
  const events = [];
  const names = ["capture-started", "mic-started", "system-audio-started", "capture-warning", "capture-stopped"];
  const stopped = new Promise((resolve) => {
    for (const name of names) {
      q.listen(name, (payload) => {
        events.push({event: name, payload});
        if (name === "capture-stopped") resolve();
      });
    }
  });

  const off = q.listen("capture-started", () => { results.heardAfterUnlisten = true; });
  off();

  results.status = await outcome(q.invoke("get_capture_status", {ignored: true}));
  results.devices = await outcome(q.invoke("list_audio_devices", {ignored: true}));
  results.unknown = await outcome(q.invoke("no_such_command"));
  results.capitalised = await outcome(q.invoke("Start_capture", {}));
  results.trailingBlank = await outcome(q.invoke("get_capture_status ", {}));

  const core = {};
  for (const [name, args] of [
    ["core:app:name"], ["core:app:version"], ["core:app:identifier"], ["core:app:bundle_type"],
    ["core:app:shell_version"], ["core:window:inner_size"], ["core:window:is_maximized"], ["core:window:title"],
    ["core:window:get_all_windows"], ["core:window:is_visible"], ["core:window:is_decorated"],
    ["core:window:is_resizable"], ["core:window:scale_factor"], ["core:window:primary_monitor"],
    ["core:window:theme"], ["core:webview:get_all_webviews"], ["core:webview:webview_size"],
    ["core:webview:webview_position"], ["core:webview:internal_toggle_devtools"],
    ["core:path:join", {paths: ["/a", "b", "../c.txt"]}], ["core:path:extname", {path: "/a/c.txt"}],
    ["core:path:resolve_directory", {directory: "app-config"}],
    // A 1 x 1 PNG, one opaque red pixel.
    ["core:image:from_bytes", {bytes: Array.from(atob(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="),
      (c) => c.charCodeAt(0))}],
    ["core:window:set_size", {width: 500, height: 400}], ["core:window:set_position", {x: 0, y: 0}],
    ["core:window:close"], ["core:log:write", {message: "from the page"}],
  ]) {
    core[name] = await outcome(q.invoke(name, args));
  }
  if (core["core:image:from_bytes"].ok) {
    const rid = core["core:image:from_bytes"].ok;
    core.imageSize = await outcome(q.invoke("core:image:size", {rid}));
    core.imageRgba = await outcome(q.invoke("core:image:rgba", {rid}));
    core.imageClose = await outcome(q.invoke("core:resources:close", {rid}));
    core.imageAfterClose = await outcome(q.invoke("core:image:size", {rid}));
  }
  const heard = new Promise((resolve) => q.listen("page-note", resolve));
  core.emit = await outcome(q.invoke("core:event:emit", {event: "page-note", payload: {n: 1}}));
  core.heard = await within(heard, 10000, "page-note");
  results.core = core;
  results.viewport = {width: window.innerWidth, height: window.innerHeight};
  results.menus = await menus();
  // The app's own routes (a path below the origin, a fragment) stay its own content.
  history.replaceState(null, "", "/interviews/7?tab=live#transcript");
  results.ownRoute = await outcome(q.invoke("core:app:name"));
  history.replaceState(null, "", "/");

  // A real session on the WAV devices; the streaming endpoint refuses, which the page is told
  // of while the streams retry, until the stop.
  const refused = new Promise((resolve) =>
    q.listen("capture-warning", (payload) => { if (payload.code === "STT_CONNECT_FAILED") resolve(); }));
  results.start = await outcome(q.invoke("start_capture",
                                         {interviewId: 7, config: {sttProxyUrl: "http://127.0.0.1:1"}}));
  await within(refused, 30000, "capture-warning");
  results.stop = await outcome(q.invoke("stop_capture"));
  await within(stopped, 30000, "capture-stopped");
  results.events = events;

  // The content security policy: evaluated script runs, a connection off the list is blocked.
  results.eval = eval("6 * 7");
  const violation = new Promise((resolve) =>
    document.addEventListener("securitypolicyviolation",
                              (e) => resolve({directive: e.violatedDirective, blocked: e.blockedURI}),
                              {once: true}));
  results.foreignFetch = await outcome(fetch(FOREIGN + "ping").then((r) => r.status));
  results.violation = await within(violation, 10000, "securitypolicyviolation");
  results.selfFetch = await outcome(fetch("/ping").then((r) => r.status));

  // A hostile script in the page itself.
  const hostile = {
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel),
    deliver: typeof window.__quorvelDeliver,
  };
  // The hooks stay in place until both answers are in; awaiting a native promise and building
  // object literals trigger none of them.
  const hooks = installHooks();
  try {
    hostile.appName = {ok: await q.invoke("core:app:name")};
    hostile.status = {ok: await q.invoke("get_capture_status")};
  } catch (e) {
    hostile.failed = String(e);
  }
  hooks.remove();
  hostile.seen = hooks.seen;
  // Calls the bridge must refuse without harm: deeply nested and huge arguments sent as raw
  // call events, past the page API.
  const raw = (id, text) => new Promise((resolve) => {
    const onReply = (e) => {
      const {id: got, reply} = JSON.parse(e.detail);
      if (got !== id) return;
      document.removeEventListener("quorvel:reply", onReply);
      resolve(JSON.parse(reply));
    };
    document.addEventListener("quorvel:reply", onReply);
    document.dispatchEvent(new CustomEvent("quorvel:call", {detail: text}));
  });
  const deep = 100000;
  hostile.nested = await within(raw(900001, '{"id":900001,"cmd":"start_capture","args":' +
                                              "[".repeat(deep) + "]".repeat(deep) + "}"), 20000, "nested");
  hostile.huge = await within(raw(900002, JSON.stringify({id: 900002, cmd: "start_capture",
                                                          args: {x: "x".repeat(2 * 1024 * 1024)}})), 20000, "huge");
  hostile.aliveAfter = await outcome(q.invoke("get_capture_status"));
  results.hostile = hostile;

  // Frames of every kind, each handed everything the page can give.
  results.frames = {
    sandboxedSrcdoc: await probeFrame((f) => { f.setAttribute("sandbox", "allow-scripts"); f.srcdoc = FRAME_PROBE; }),
    srcdoc: await probeFrame((f) => { f.srcdoc = FRAME_PROBE; }),
    data: await probeFrame((f) => { f.src = "data:text/html," + encodeURIComponent(FRAME_PROBE); }),
    aboutBlank: await probeFrame((f) => { f.dataset.write = "1"; }),
  };

  // What the page may not have: the microphone and the location.
  results.media = navigator.mediaDevices && navigator.mediaDevices.getUserMedia
    ? await within(outcome(navigator.mediaDevices.getUserMedia({audio: true}).then(() => "granted")), 20000, "media")
    : {unavailable: true};
  results.geolocation = navigator.geolocation
    ? await within(new Promise((resolve) => navigator.geolocation.getCurrentPosition(
        () => resolve({ok: "granted"}), (e) => resolve({err: e.code}))), 20000, "geolocation")
    : {unavailable: true};
}

(async () => {
  try {
    await main();
  } catch (e) {
    results.failure = String(e);
  }
  await report("own", results);
  await fetch("/proceed");  // answered once the test has looked at the window

  // Leaving: downloads, and a new window for a foreign page, handed to the browser.
  // A refused load of the top frame stops the page's requests in flight; such a wait is asked
  // again.
  const settled = async (url, init) => {
    for (let i = 0; i < 20; i++) {
      try {
        return await fetch(url, init);
      } catch (e) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  };
  const after = {};
  const link = document.createElement("a");
  link.href = "/quorvel-probe.desktop";
  link.download = "quorvel-probe.desktop";
  document.body.appendChild(link);
  link.click();
  await settled("/cancelled?count=1");
  const attachmentFrame = document.createElement("iframe");
  attachmentFrame.src = "/attachment";
  document.body.appendChild(attachmentFrame);
  await settled("/not-shown?count=1");
  // A new window asked for by the user's click on a link (the test clicks it; a script's own
  // window.open is stopped by WebKit's popup blocker before the shell is asked).
  const popup = document.createElement("a");
  popup.href = FOREIGN + "popup.html";
  popup.target = "_blank";
  popup.textContent = "a new window";
  popup.style = "position: fixed; inset: 0; display: block; z-index: 10; background: #eef";
  document.body.appendChild(popup);
  await settled("/clicked?count=1");
  await settled("/handed-off?count=1");
  popup.remove();
  after.location = location.href;
  after.appName = await outcome(q.invoke("core:app:name"));
  await settled("/report", {method: "POST", body: JSON.stringify({page: "after", results: after})});

  // Last, as it stops the page's requests: an attachment in the top frame.
  const attachment = document.createElement("a");
  attachment.href = "/attachment";
  document.body.appendChild(attachment);
  attachment.click();
})();
