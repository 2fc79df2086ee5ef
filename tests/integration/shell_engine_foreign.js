// A page on another origin that the window navigated to: no bridge, and the message handler
// refuses it even with a well-formed call.
"use strict";

(async () => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  const results = {bridge: typeof window.quorvel, origin: location.origin};
  for (const cmd of ["get_capture_status", "list_audio_devices", "stop_capture", "core:app:name",
                     "core:window:inner_size"]) {
    if (!h) { results[cmd] = {none: true}; continue; }
    try {
      results[cmd] = {answer: JSON.parse(await h.postMessage(JSON.stringify({token: "guess", cmd, args: {}})))};
    } catch (e) {
      results[cmd] = {threw: String(e)};
    }
  }
  await fetch("/report", {method: "POST", body: JSON.stringify({page: "foreign", results})});
})();
