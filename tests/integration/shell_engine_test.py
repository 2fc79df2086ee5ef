#!/usr/bin/python3
"""The desktop shell in the real WebKitGTK under Xvfb.

A test build of the app (shell_engine_host) takes a page served here on 127.0.0.1 as its own
origin; a second server on 127.0.0.2 is a foreign origin. The own page calls the app through
window.quorvel and reports what it saw; the test then looks at the window (size hints, a
screenshot) and lets the page navigate to the foreign origin, which reports in turn.

usage: shell_engine_test.py PATH_TO_shell_engine_host ARTEFACT_DIR
"""
import http.server
import json
import math
import os
import queue
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
DEADLINE = 60  # seconds for any one thing the test waits for


def write_tone(path, rate, seconds=1.0, freq=440.0):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = int(rate * seconds)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * freq * i / rate)))
                               for i in range(frames)))


class Server:
    """A loopback HTTP server with a few fixed pages; POST /report queues the body."""

    def __init__(self, host, pages):
        self.reports = queue.Queue()
        self.proceed = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, body, kind="text/plain"):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/proceed":
                    outer.proceed.wait(DEADLINE)
                    return self.reply(200, "go")
                if self.path == "/ping":
                    return self.reply(200, "pong")
                page = outer.pages().get(self.path)
                if page is None:
                    return self.reply(404, "not found")
                self.reply(200, page[1], page[0])

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path == "/report":
                    outer.reports.put(json.loads(body))
                self.reply(200, "ok")

        self.pages = pages
        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://%s:%d/" % (host, self.httpd.server_address[1])
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def report(self):
        try:
            return self.reports.get(timeout=DEADLINE)
        except queue.Empty:
            raise AssertionError("no report from the page within %d s" % DEADLINE)

    def close(self):
        self.proceed.set()
        self.httpd.shutdown()


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    # Xvfb writes the number and then a line feed, not always at once; closing the pipe before
    # the line feed has come would kill it with SIGPIPE.
    text = b""
    deadline = time.monotonic() + 20
    while not text.endswith(b"\n"):
        ready, _, _ = select.select([read_fd], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(read_fd, 64) if ready else b""
        if not chunk:
            proc.kill()
            raise AssertionError("Xvfb did not start within 20 s")
        text += chunk
    os.close(read_fd)
    return proc, ":" + text.decode().strip()


def source(name):
    with open(os.path.join(HERE, name)) as f:
        return f.read()


class ShellEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host_binary, cls.artefacts = sys.argv[1], sys.argv[2]
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.tmp = tempfile.TemporaryDirectory()
        mic, system = os.path.join(cls.tmp.name, "mic.wav"), os.path.join(cls.tmp.name, "system.wav")
        write_tone(mic, 16000)
        write_tone(system, 48000)

        cls.foreign = Server("127.0.0.2", lambda: {
            "/foreign.html": ("text/html", "<!doctype html><title>elsewhere</title>"
                                           "<p>another origin</p><script src=\"/foreign.js\"></script>"),
            "/foreign.js": ("text/javascript", source("shell_engine_foreign.js")),
        })
        cls.own = Server("127.0.0.1", lambda: {
            "/": ("text/html", "<!doctype html><title>own page</title><h1>Shell engine test</h1>"
                               "<script src=\"/test.js\"></script>"),
            "/test.js": ("text/javascript",
                         source("shell_engine_page.js").replace("@FOREIGN@", cls.foreign.url)),
        })

        cls.xvfb, cls.display = start_xvfb()
        env = dict(os.environ, DISPLAY=cls.display, XDG_STATE_HOME=os.path.join(cls.tmp.name, "state"),
                   GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        cls.log = open(os.path.join(cls.artefacts, "shell_engine_host.log"), "w")
        cls.app = subprocess.Popen([cls.host_binary, cls.own.url, mic, system], env=env,
                                   stdout=cls.log, stderr=subprocess.STDOUT)
        try:
            cls.own_report = cls.own.report()["results"]
            cls.window = cls.inspect_window()
            cls.own.proceed.set()
            cls.foreign_report = cls.foreign.report()["results"]
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def inspect_window(cls):
        env = dict(os.environ, DISPLAY=cls.display)
        run = lambda *cmd: subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=20).stdout
        subprocess.run(["import", "-window", "root", os.path.join(cls.artefacts, "shell_window.png")],
                       env=env, timeout=30, check=True)
        tree = run("xwininfo", "-root", "-tree")
        found = re.search(r"(0x[0-9a-f]+) \"Quorvel\": .*?(\d+)x(\d+)", tree)
        if not found:
            raise AssertionError("no window titled Quorvel:\n" + tree)
        hints = run("xprop", "-id", found.group(1), "WM_NORMAL_HINTS")
        return {"size": (int(found.group(2)), int(found.group(3))), "hints": hints}

    @classmethod
    def tearDownClass(cls):
        cls.own.close()
        cls.foreign.close()
        if cls.app.poll() is None:
            cls.app.send_signal(signal.SIGTERM)
            try:
                cls.app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                cls.app.kill()
                cls.app.wait()
        cls.log.close()
        cls.xvfb.terminate()
        cls.xvfb.wait(timeout=10)
        cls.tmp.cleanup()

    def test_page_ran_to_the_end(self):
        self.assertNotIn("failure", self.own_report)
        self.assertEqual(self.own_report["bridge"], "object")

    def test_the_four_commands_are_answered(self):
        r = self.own_report
        self.assertEqual(r["status"], {"ok": {"isRecording": False}})
        self.assertIn("ok", r["devices"])
        self.assertEqual([d["name"] for d in r["devices"]["ok"]], ["WAV mic.wav"])
        self.assertEqual(r["start"], {"ok": "Capture started (mic + system audio)"})
        self.assertEqual(r["stop"], {"err": "Not recording"})

    def test_unknown_names_are_not_found(self):
        for key, name in [("unknown", "no_such_command"), ("capitalised", "Start_capture"),
                          ("trailingBlank", "get_capture_status ")]:
            with self.subTest(name=name):
                self.assertEqual(self.own_report[key], {"err": "Command %s not found" % name})

    def test_granted_core_commands_answer_and_the_rest_are_refused(self):
        r = self.own_report
        self.assertEqual(r["appName"], {"ok": "Quorvel"})
        self.assertEqual(r["appVersion"], {"ok": "0.3.1"})
        self.assertEqual(r["ownRoute"], {"ok": "Quorvel"})
        self.assertEqual(r["innerSize"], {"ok": {"height": 900, "width": 1400}})
        self.assertEqual(r["isMaximized"], {"ok": False})
        for key, name in [("setSize", "core:window:set_size"), ("setPosition", "core:window:set_position"),
                          ("close", "core:window:close"), ("logWrite", "core:log:write")]:
            with self.subTest(name=name):
                self.assertEqual(r[key], {"err": "Command %s not allowed by ACL" % name})

    def test_session_events_reach_the_listeners_in_order(self):
        events = self.own_report["events"]
        names = [e["event"] for e in events]
        self.assertEqual(names[0], "capture-started", names)
        self.assertEqual(events[0]["payload"], {"mic": True, "systemAudio": True})
        self.assertEqual(names.count("capture-started"), 1)
        self.assertEqual(names.count("capture-stopped"), 1)
        self.assertEqual(next(e for e in events if e["event"] == "capture-stopped")["payload"], {})
        self.assertIn("system-audio-started", names)
        self.assertNotIn("heardAfterUnlisten", self.own_report)

    def test_content_security_policy(self):
        r = self.own_report
        self.assertEqual(r["eval"], 42)
        self.assertIn("err", r["foreignFetch"])
        self.assertEqual(r["violation"]["directive"], "connect-src")
        self.assertTrue(r["violation"]["blocked"].startswith(self.foreign.url.rstrip("/")), r["violation"])
        self.assertEqual(r["selfFetch"], {"ok": 200})

    def assert_every_call_refused(self, report, commands):
        self.assertEqual(report["bridge"], "undefined")
        for cmd in commands:
            with self.subTest(cmd=cmd):
                self.assertEqual(report[cmd], {"answer": {"err": "Command %s not allowed by ACL" % cmd}})

    def test_cross_origin_frame_is_refused(self):
        frame = self.own_report["frame"]
        self.assertEqual(frame["origin"], "null")  # a sandboxed frame: an opaque origin
        self.assert_every_call_refused(frame, ["get_capture_status", "list_audio_devices", "start_capture",
                                               "core:app:name", "core:event:listen"])

    def test_page_navigated_to_is_refused(self):
        self.assertEqual(self.foreign_report["origin"], self.foreign.url.rstrip("/"))
        self.assert_every_call_refused(self.foreign_report, ["get_capture_status", "list_audio_devices",
                                                             "stop_capture", "core:app:name",
                                                             "core:window:inner_size"])

    def test_window_size_and_minimum(self):
        self.assertEqual(self.window["size"], (1400, 900))
        self.assertEqual(self.own_report["viewport"], {"height": 900, "width": 1400})
        self.assertIn("program specified minimum size: 800 by 600", self.window["hints"])

    def test_fatal_start_up_failures_exit_with_101(self):
        cases = [("an uncreatable log folder", {"DISPLAY": self.display, "XDG_STATE_HOME": "/dev/null"},
                  "the log plugin did not start: cannot create the log folder /dev/null/dev.brannoc.quorvel"),
                 ("no display", {"DISPLAY": "", "XDG_STATE_HOME": self.tmp.name},
                  "error while running the application: cannot open a display")]
        for what, env, message in cases:
            with self.subTest(what):
                env = dict(os.environ, GDK_BACKEND="x11", **env)
                done = subprocess.run([self.host_binary, self.own.url, "/dev/null", "/dev/null"], env=env,
                                      capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual(done.returncode, 101)
                self.assertIn(message, done.stderr)

    def test_log_file_in_the_state_folder(self):
        path = os.path.join(self.tmp.name, "state", "dev.brannoc.quorvel", "Quorvel.log")
        self.assertTrue(os.path.isfile(path))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
