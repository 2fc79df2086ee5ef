// The test's own page: drives the real app through window.quorvel and reports what happened
// to the test server, then navigates the window to a foreign origin.
"use strict";

const FOREIGN = "@FOREIGN@";
const q = window.quorvel;
const results = {bridge: typeof q};

const outcome = (promise) => promise.then((ok) => ({ok}), (err) => ({err}));
const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(what + " timed out"), ms))]);

const FRAME = `<script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
async function attempt(cmd) {
  if (!h) return {none: true};
  try { return {answer: JSON.parse(await h.postMessage(JSON.stringify({token: "guess", cmd, args: {}})))}; }
  catch (e) { return {threw: String(e)}; }
}
(async () => {
  const out = {bridge: typeof window.quorvel, origin: String(location.origin)};
  for (const cmd of ["get_capture_status", "list_audio_devices", "start_capture", "core:app:name",
                     "core:event:listen"]) out[cmd] = await attempt(cmd);
  parent.postMessage(out, "*");
})();
<\/script>`;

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
  results.appName = await outcome(q.invoke("core:app:name"));
  results.appVersion = await outcome(q.invoke("core:app:version"));
  results.innerSize = await outcome(q.invoke("core:window:inner_size"));
  results.isMaximized = await outcome(q.invoke("core:window:is_maximized"));
  results.setSize = await outcome(q.invoke("core:window:set_size", {width: 500, height: 400}));
  results.setPosition = await outcome(q.invoke("core:window:set_position", {x: 0, y: 0}));
  results.close = await outcome(q.invoke("core:window:close"));
  results.logWrite = await outcome(q.invoke("core:log:write", {message: "from the page"}));
  results.viewport = {width: window.innerWidth, height: window.innerHeight};
  // The app's own routes (a path below the origin, a fragment) stay its own content.
  history.replaceState(null, "", "/interviews/7?tab=live#transcript");
  results.ownRoute = await outcome(q.invoke("core:app:name"));
  history.replaceState(null, "", "/");

  // A real session on the WAV devices; the streaming endpoint refuses, so it ends by itself.
  results.start = await outcome(q.invoke("start_capture",
                                         {interviewId: 7, config: {sttProxyUrl: "http://127.0.0.1:1"}}));
  await within(stopped, 30000, "capture-stopped");
  results.stop = await outcome(q.invoke("stop_capture"));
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

  // A cross-origin frame reaching for the message handler directly.
  const fromFrame = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data), {once: true}));
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.srcdoc = FRAME;
  document.body.appendChild(frame);
  results.frame = await within(fromFrame, 10000, "the frame's report");
}

(async () => {
  try {
    await main();
  } catch (e) {
    results.failure = String(e);
  }
  await fetch("/report", {method: "POST", body: JSON.stringify({page: "own", results})});
  await fetch("/proceed");  // answered once the test has looked at the window
  location.href = FOREIGN + "foreign.html";
})();
