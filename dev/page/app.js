// The development copilot page. It drives the app only through the native bridge,
// window.quorvel: invoke(name, args) returns a Promise of the command's JSON value (rejected
// with the error text) and listen(event, handler) returns a function that stops listening.
"use strict";

const bridge = window.quorvel;
const $ = (id) => document.getElementById(id);

const EVENTS = {
  "capture-started": "good", "capture-stopped": "good", "mic-started": "good",
  "system-audio-started": "good", "capture-warning": "warning", "capture-error": "error",
  "provider-switch": "warning",
};

function clock(date) {
  return date.toLocaleTimeString([], { hour12: false });
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;  // never markup: texts come from outside
  return node;
}

function showResult(text, ok) {
  const p = $("last-result");
  p.textContent = text;
  p.className = "result " + (ok ? "ok" : "error");
}

function logEvent(name, payload) {
  const li = el("li", EVENTS[name] || "");
  li.dataset.event = name;
  li.append(el("span", "time", clock(new Date())), el("span", "name", name),
            el("span", "detail", payload && Object.keys(payload).length ? JSON.stringify(payload) : ""));
  $("event-log").prepend(li);
}

function confidenceText(c) {
  return typeof c === "number" ? Math.round(c * 100) + "%" : "–";
}

function addTranscript(t) {
  const list = $("speaker-" + t.speaker);
  if (!list) return logEvent("transcript", t);  // a speaker this page does not know
  const li = el("li", "segment");
  const when = t.timestamp ? new Date(t.timestamp) : new Date();
  const meta = el("div", "meta");
  meta.append(el("span", "time", clock(when)), el("span", "confidence", confidenceText(t.confidence)),
              el("span", "provider", t.provider == null ? "" : String(t.provider)));
  li.append(meta, el("div", "text", t.text));
  list.append(li);
  list.scrollTop = list.scrollHeight;
}

function setRecording(isRecording) {
  const pill = $("recording");
  pill.textContent = isRecording ? "recording" : "idle";
  pill.className = "pill " + (isRecording ? "recording" : "idle");
  pill.dataset.recording = String(isRecording);
}

function sessionArgs() {
  const form = $("session-form");
  const config = {};
  for (const key of ["authToken", "sttProxyUrl", "language", "provider", "model",
                     "supabaseUrl", "supabaseAnonKey", "internalApiKey"]) {
    config[key] = form.elements[key].value;
  }
  return { interviewId: Number(form.elements.interviewId.value), config };
}

function describe(value) {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) return value.length + (value.length === 1 ? " item" : " items");
  return JSON.stringify(value);
}

async function call(name, args) {
  try {
    const value = await bridge.invoke(name, args || {});
    showResult(name + ": " + describe(value), true);
    return value;
  } catch (error) {
    showResult(name + " failed: " + String(error), false);
    return undefined;
  }
}

async function refreshStatus() {
  try {
    const status = await bridge.invoke("get_capture_status", {});
    setRecording(Boolean(status && status.isRecording));
  } catch (error) {
    showResult("get_capture_status failed: " + String(error), false);
  }
}

async function listDevices() {
  const devices = await call("list_audio_devices");
  if (!Array.isArray(devices)) return;
  const body = $("device-table").tBodies[0];
  body.replaceChildren();
  for (const d of devices) {
    const row = el("tr");
    row.append(el("td", "", d.name), el("td", "", d.sampleRate == null ? "unknown" : d.sampleRate + " Hz"),
               el("td", "", d.channels == null ? "unknown" : String(d.channels)));
    body.append(row);
  }
  if (devices.length === 0) {
    const row = el("tr");
    const cell = el("td", "empty", "No input devices.");
    cell.colSpan = 3;
    row.append(cell);
    body.append(row);
  }
  $("device-table").hidden = false;
}

// The backend's record of the current interview, read from the development server.
let shownInterview = null;
async function refreshSegments() {
  const id = $("session-form").elements.interviewId.value.trim();
  if (!/^-?\d+$/.test(id)) return;
  try {
    const response = await fetch("/dev/segments?interviewId=" + encodeURIComponent(id), { cache: "no-store" });
    if (!response.ok) return;
    const record = await response.json();
    const body = $("segment-table").tBodies[0];
    if (shownInterview !== id || body.rows.length !== record.segments.length) {
      body.replaceChildren();
      for (const s of record.segments) {
        const row = el("tr");
        row.dataset.speaker = s.speaker;
        row.append(el("td", "", s.timestamp ? clock(new Date(s.timestamp)) : ""), el("td", "", s.speaker),
                   el("td", "", s.text), el("td", "", confidenceText(s.confidence)),
                   el("td", "", s.provider == null ? "" : String(s.provider)));
        body.append(row);
      }
      shownInterview = id;
    }
    $("backend-interview").textContent = "interview " + id;
    $("backend-empty").hidden = record.segments.length > 0;
  } catch (_) {
    // The server went away; the next round tries again.
  }
}

// An unattended run (the server was started with --autostart): start a session at once, report
// every event shown and every call's outcome back to the server, and stop when it says so.
async function automate() {
  let told;
  try {
    told = await (await fetch("/dev/page-session", { cache: "no-store" })).json();
  } catch (_) {
    return;
  }
  if (told.autostart == null) return;
  let seq = 0;
  const report = (event, payload) => fetch("/dev/page-events", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ seq: seq++, at: Date.now(), event, payload }),
  }).catch(() => {});
  const invoke = async (name, args) => {
    try {
      report("call", { name, ok: true, value: await bridge.invoke(name, args || {}) });
    } catch (error) {
      report("call", { name, ok: false, error: String(error) });
    }
    refreshStatus();
  };
  for (const name of ["transcript", ...Object.keys(EVENTS)]) bridge.listen(name, (p) => report(name, p));

  $("session-form").elements.interviewId.value = String(told.autostart);
  await invoke("start_capture", sessionArgs());
  const poll = setInterval(async () => {
    try {
      const now = await (await fetch("/dev/page-session", { cache: "no-store" })).json();
      if (!now.stop) return;
    } catch (_) {
      return;
    }
    clearInterval(poll);
    await invoke("stop_capture");
  }, 300);
}

function start() {
  const form = $("session-form");
  const origin = window.location.origin.startsWith("http") ? window.location.origin : "http://localhost:3000";
  form.elements.sttProxyUrl.value = origin;
  form.elements.supabaseUrl.value = origin;
  refreshSegments();
  setInterval(refreshSegments, 1500);

  if (!bridge || typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") {
    $("no-bridge").hidden = false;
    for (const id of ["start", "stop", "status", "devices"]) $(id).disabled = true;
    return;
  }

  bridge.listen("transcript", (payload) => addTranscript(payload));
  for (const name of Object.keys(EVENTS)) {
    bridge.listen(name, (payload) => {
      logEvent(name, payload);
      if (name === "capture-started" || name === "capture-stopped") refreshStatus();
    });
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    await call("start_capture", sessionArgs());
    refreshStatus();
  });
  $("stop").addEventListener("click", async () => { await call("stop_capture"); refreshStatus(); });
  $("status").addEventListener("click", async () => {
    const status = await call("get_capture_status");
    if (status) setRecording(Boolean(status.isRecording));
  });
  $("devices").addEventListener("click", listDevices);
  refreshStatus();
  setInterval(refreshStatus, 3000);
  automate();
}

start();
