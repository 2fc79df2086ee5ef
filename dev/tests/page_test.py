#!/usr/bin/env python3
"""The development page in a real WebKitGTK web view, against the real development server,
with a stand-in for the app's bridge (window.quorvel) that records calls and lets the test
fire events. Run under a display (xvfb-run).

Usage: page_test.py PATH_TO_quorvel-devserver
"""
import json
import os
import sys
import unittest

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

import devserver_test as harness  # noqa: E402

# A bridge like the app's: invoke returns a Promise, listen returns an unlisten function.
FAKE_BRIDGE = """
window.__calls = [];
window.__handlers = {};
window.quorvel = {
  invoke(name, args) {
    window.__calls.push({name, args});
    if (name === "get_capture_status") return Promise.resolve({isRecording: false});
    if (name === "list_audio_devices")
      return Promise.resolve([{channels: 1, name: "Microphone", sampleRate: 16000},
                              {channels: null, name: "Broken", sampleRate: null}]);
    if (name === "stop_capture") return Promise.reject("Not recording");
    return Promise.resolve("Capture started (mic + system audio)");
  },
  listen(event, handler) {
    (window.__handlers[event] = window.__handlers[event] || []).push(handler);
    return () => {};
  },
};
window.__emit = (event, payload) => (window.__handlers[event] || []).forEach(h => h(payload));
"""


class Page:
    """One web view on the page; `js` runs a script and returns its JSON value."""

    def __init__(self, url, with_bridge):
        self.view = WebKit2.WebView()
        if with_bridge:
            script = WebKit2.UserScript(FAKE_BRIDGE, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                        WebKit2.UserScriptInjectionTime.START, None, None)
            self.view.get_user_content_manager().add_script(script)
        self.window = Gtk.Window()
        self.window.set_default_size(1280, 800)
        self.window.add(self.view)
        self.window.show_all()
        loaded = []
        self.view.connect("load-changed",
                          lambda v, e: loaded.append(1) if e == WebKit2.LoadEvent.FINISHED else None)
        self.view.load_uri(url)
        self._spin(lambda: loaded, 20, "the page did not load")

    def _spin(self, done, seconds, what):
        timed_out = []
        source = GLib.timeout_add(int(seconds * 1000), lambda: timed_out.append(1) or False)
        ctx = GLib.MainContext.default()
        while not done() and not timed_out:
            ctx.iteration(True)
        if not timed_out:
            GLib.source_remove(source)
        if not done():
            raise AssertionError(what + " within %d s" % seconds)

    def js(self, script):
        result = []
        wrapped = "return JSON.stringify((await (async () => { %s })()) ?? null);" % script
        self.view.call_async_javascript_function(
            wrapped, -1, None, None, None, None,
            lambda v, r: result.append(v.call_async_javascript_function_finish(r)))
        self._spin(lambda: result, 10, "the script did not finish")
        return json.loads(result[0].to_string())

    def until(self, script, seconds=10):
        """Waits until `script` gives a truthy value, by the page's own event loop."""
        return self.js("const deadline = Date.now() + %d;"
                       "for (;;) { const v = await (async () => { %s })();"
                       "  if (v || Date.now() > deadline) return v;"
                       "  await new Promise(r => setTimeout(r, 50)); }" % (seconds * 1000, script))


class PageCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = harness.start_server()
        cls.url = "http://localhost:%d/" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=10)

    def test_drives_the_app_and_shows_what_comes_back(self):
        page = Page(self.url, with_bridge=True)
        self.assertTrue(page.js("return document.getElementById('no-bridge').hidden"))

        page.js("document.querySelector('input[name=interviewId]').value = '4242';"
                "document.getElementById('start').click();")
        start = page.until("return window.__calls.find(c => c.name === 'start_capture')")
        self.assertEqual(start["args"]["interviewId"], 4242)
        config = start["args"]["config"]
        self.assertEqual(config["sttProxyUrl"], "http://localhost:%d" % self.port)
        self.assertEqual(config["supabaseUrl"], "http://localhost:%d" % self.port)
        self.assertEqual(config["authToken"], "quorvel-dev-token")
        self.assertEqual(sorted(config), sorted(["authToken", "sttProxyUrl", "language", "provider",
                                                 "model", "supabaseUrl", "supabaseAnonKey",
                                                 "internalApiKey"]))
        self.assertIn("Capture started", page.until("return document.getElementById('last-result').textContent"))

        events = [
            ("capture-started", {"mic": True, "systemAudio": True}),
            ("transcript", {"confidence": 0.8, "provider": "deepgram", "speaker": "interviewer",
                            "text": "tell me about yourself", "timestamp": "2026-01-01T10:00:00+00:00"}),
            ("transcript", {"confidence": 0.5, "provider": None, "speaker": "candidate",
                            "text": "<b>five years</b>", "timestamp": "2026-01-01T10:00:02.5+00:00"}),
            ("provider-switch", {"type": "provider_switch", "from": "deepgram", "to": "assemblyai"}),
            ("capture-error", {"type": "error", "message": "quota"}),
            ("capture-warning", {"code": "MIC_FAILED", "message": "no device"}),
            ("capture-stopped", {}),
        ]
        for name, payload in events:
            page.js("window.__emit(%s, %s)" % (json.dumps(name), json.dumps(payload)))

        columns = page.js("""
            const texts = id => [...document.querySelectorAll('#' + id + ' .text')].map(n => n.textContent);
            return {interviewer: texts('speaker-interviewer'), candidate: texts('speaker-candidate'),
                    confidence: document.querySelector('#speaker-interviewer .confidence').textContent,
                    bold: document.querySelectorAll('#speaker-candidate b').length};""")
        self.assertEqual(columns["interviewer"], ["tell me about yourself"])
        self.assertEqual(columns["candidate"], ["<b>five years</b>"])  # shown as text, not markup
        self.assertEqual(columns["bold"], 0)
        self.assertEqual(columns["confidence"], "80%")
        logged = page.js("return [...document.querySelectorAll('#event-log li')].map(li => li.dataset.event)")
        self.assertEqual(sorted(logged), sorted(n for n, _ in events if n != "transcript"))

        # What the backend receives shows up for the interview in the form.
        keys = {"Authorization": "Bearer " + harness.ANON, "x-internal-key": harness.INTERNAL}
        body = {"chunk": events[1][1], "interviewId": 4242}
        status, _ = harness.http_request(self.port, "POST", "/functions/v1/analyze-chunk", body, keys)
        self.assertEqual(status, 200)
        self.assertEqual(page.until("return [...document.querySelectorAll('#segment-table tbody td')]"
                                    ".map(td => td.textContent).includes('tell me about yourself')"), True)

        page.js("document.getElementById('devices').click()")
        self.assertEqual(page.until("return document.querySelectorAll('#device-table tbody tr').length"), 2)
        page.js("document.getElementById('stop').click()")
        self.assertIn("stop_capture failed: Not recording",
                      page.until("const t = document.getElementById('last-result').textContent;"
                                 "return t.includes('stop_capture') ? t : ''"))

    def test_unattended_run_starts_reports_and_stops(self):
        proc, port = harness.start_server("--autostart", "77")
        try:
            page = Page("http://localhost:%d/" % port, with_bridge=True)
            start = page.until("return window.__calls.find(c => c.name === 'start_capture')")
            self.assertEqual(start["args"]["interviewId"], 77)
            transcript = {"confidence": 0.9, "provider": None, "speaker": "candidate", "text": "hello",
                          "timestamp": "2026-01-01T10:00:00+00:00"}
            page.js("window.__emit('transcript', %s)" % json.dumps(transcript))
            self.assertEqual(harness.http_request(port, "POST", "/dev/page-session/stop", "")[0], 200)
            self.assertTrue(page.until("return window.__calls.some(c => c.name === 'stop_capture')"))
            reported = page.until("""
                const r = await (await fetch('/dev/page-events')).json();
                return r.events.length >= 3 ? r.events : null;""")
            reported.sort(key=lambda e: e["seq"])
            self.assertTrue(all(isinstance(e["at"], int) for e in reported))  # when the page showed it
            self.assertEqual([(e["event"], e["payload"]) for e in reported], [
                ("call", {"name": "start_capture", "ok": True, "value": "Capture started (mic + system audio)"}),
                ("transcript", transcript),
                ("call", {"name": "stop_capture", "ok": False, "error": "Not recording"}),
            ])
        finally:
            proc.terminate()
            proc.wait(timeout=10)

    def test_says_so_without_the_bridge(self):
        page = Page(self.url, with_bridge=False)
        self.assertFalse(page.js("return document.getElementById('no-bridge').hidden"))
        self.assertTrue(page.js("return document.getElementById('start').disabled"))


if __name__ == "__main__":
    harness.SERVER = os.path.abspath(sys.argv.pop(1))
    Gtk.init([])
    unittest.main(verbosity=2)
