// The bounds test's page: what a page of the app's own origin can make the app hold or do, each
// call timed; then a transcript flood it must be able to stop. Reports to the test server.
"use strict";

const q = window.quorvel;
const PATHS = @PATHS@;
const HEADERS = @HEADERS@;
const SMALL_PNG = @SMALL_PNG@;
const WIDE_PNG = @WIDE_PNG@;
const PROXY = "@PROXY@";
const BACKEND = "@BACKEND@";

const outcome = (promise) => promise.then((ok) => ({ok}), (err) => ({err: String(err)}));
const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(what + " timed out"), ms))]);
const timed = async (promise) => {
  const t0 = performance.now();
  const answer = await outcome(promise);
  return {answer, ms: performance.now() - t0};
};
const report = (body) => fetch("/report", {method: "POST", body: JSON.stringify(body)});

async function files() {
  const out = {};
  for (const [name, path] of Object.entries(PATHS)) {
    out[name] = await within(outcome(q.invoke("core:image:from_path", {path})), 10000, name);
  }
  out.trayIcon = await within(outcome(q.invoke("core:tray:new", {options: {icon: PATHS.processMemory}})), 10000,
                              "tray icon");
  out.alive = await outcome(q.invoke("core:app:name"));
  return out;
}

async function headers() {
  const out = {};
  for (const [name, bytes] of Object.entries(HEADERS)) out[name] = await timed(q.invoke("core:image:from_bytes", {bytes}));
  out.small = await timed(q.invoke("core:image:from_bytes", {bytes: SMALL_PNG}));
  return out;
}

// Each kind of page-made resource, up to its bound and one past it.
async function bounds() {
  const out = {};
  const images = [];
  let past = null;
  for (let i = 0; i < 300 && !past; ++i) {
    const made = await outcome(q.invoke("core:image:from_bytes", {bytes: SMALL_PNG}));
    if (made.err) past = {after: images.length, err: made.err};
    else images.push(made.ok);
  }
  out.images = past;
  for (const rid of images) await outcome(q.invoke("core:resources:close", {rid}));

  const wide = await outcome(q.invoke("core:image:from_bytes", {bytes: WIDE_PNG}));
  out.wide = wide.err ? wide : await outcome(q.invoke("core:image:size", {rid: wide.ok}));
  out.readBack = await timed(q.invoke("core:image:rgba", {rid: wide.ok}));
  await outcome(q.invoke("core:resources:close", {rid: wide.ok}));

  const ids = [];
  past = null;
  for (let i = 0; i < 1100 && !past; ++i) {
    const id = await outcome(q.invoke("core:event:listen", {event: "bounds-" + (i % 5)}));
    if (id.err) past = {after: ids.length, err: id.err};
    else ids.push([i % 5, id.ok]);
  }
  out.listeners = past;
  for (const [n, id] of ids) await outcome(q.invoke("core:event:unlisten", {event: "bounds-" + n, id}));
  out.alive = await outcome(q.invoke("core:app:name"));
  return out;
}

// Without any input in the window: no popup.
async function popup() {
  const menu = await outcome(q.invoke("core:menu:new", {kind: "Menu", options: {items: [{id: "a", text: "A"}]}}));
  const out = {menu: menu.err || "made"};
  out.first = await outcome(q.invoke("core:menu:popup", {rid: menu.ok && menu.ok[0], kind: "Menu"}));
  out.second = await outcome(q.invoke("core:menu:popup", {rid: menu.ok && menu.ok[0], kind: "Menu"}));
  return out;
}

// The proxy sends finals as fast as it can; the page counts them, and then stops the session.
async function flood() {
  const out = {};
  let transcripts = 0;
  q.listen("transcript", () => { transcripts += 1; });
  const stopped = new Promise((resolve) => q.listen("capture-stopped", () => resolve(performance.now())));
  await fetch("/baseline?count=1");
  out.start = await outcome(q.invoke("start_capture",
                                     {interviewId: 9, config: {sttProxyUrl: PROXY, supabaseUrl: BACKEND}}));
  await fetch("/flooded?count=1");
  out.duringFlood = transcripts;
  const asked = performance.now();
  out.stop = await within(timed(q.invoke("stop_capture")), 30000, "stop_capture");
  out.stoppedAfterMs = (await within(stopped, 30000, "capture-stopped")) - asked;
  out.transcripts = transcripts;
  return out;
}

(async () => {
  const results = {};
  try {
    await fetch("/started?count=1");
    results.files = await files();
    results.headers = await headers();
    results.bounds = await bounds();
    results.popup = await popup();
    await report({stage: "bounds", results});
    results.flood = await flood();
  } catch (e) {
    results.failure = String(e && e.stack || e);
  }
  await report({stage: "end", results});
})();
