#!/usr/bin/python3
"""The desktop shell in the real WebKitGTK under Xvfb.

A test build of the app (shell_engine_host) takes a page served here on 127.0.0.1 as its own
origin; a second server on 127.0.0.2 is a foreign origin. The own page calls the app through
window.quorvel, tries what a hostile script in it and in its frames would, and reports what it
saw; the test then looks at the window (size hints, a screenshot) and lets the page try to
leave: downloads, and three ways to the foreign origin. The app's desktop is private to the
test: its default browser is a recorder that writes down every address handed to it.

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


def wait_for(predicate, what, deadline=DEADLINE):
    """Polls a condition on something outside the test's control (a file another process
    writes), with a deadline."""
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("%s: not within %d s" % (what, deadline))
        time.sleep(0.05)


class Server:
    """A loopback HTTP server with a few fixed pages; POST /report queues the body.
    GET /NAME?count=N blocks until waits[NAME](N) is true, so the page can await what only
    the test sees."""

    def __init__(self, host, pages, waits=None, tls=None):
        self.reports = queue.Queue()
        self.commands = queue.Queue()  # GET /command answers the next one
        self.proceed = threading.Event()
        self.requested = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def handle(self):
                # The page's requests in flight end abruptly when its top frame's load is refused.
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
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
                outer.requested.append(self.path)
                if self.path == "/proceed":
                    outer.proceed.wait(DEADLINE)
                    return self.reply(200, "go")
                name, _, count = self.path.partition("?count=")
                if count and name in (waits or {}):
                    try:
                        wait_for(lambda: waits[name](int(count)), name + " " + count)
                    except AssertionError:
                        return self.reply(504, "not yet")
                    return self.reply(200, "done")
                if self.path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", outer.redirect_to)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path in ("/attachment", "/quorvel-probe.desktop"):
                    data = b"[Desktop Entry]\nType=Application\nExec=/bin/false\n"
                    self.send_response(200)
                    self.send_header("Content-Type", "application/x-desktop")
                    self.send_header("Content-Disposition", "attachment; filename=quorvel-probe.desktop")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                if self.path == "/command":
                    try:
                        return self.reply(200, outer.commands.get(timeout=DEADLINE))
                    except queue.Empty:
                        return self.reply(504, "no command")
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
        self.redirect_to = None
        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.httpd.daemon_threads = True
        if tls:
            self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "%s://%s:%d/" % ("https" if tls else "http", host, self.httpd.server_address[1])
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def report(self):
        try:
            return self.reports.get(timeout=DEADLINE)
        except queue.Empty:
            raise AssertionError("no report from the page within %d s" % DEADLINE)

    def close(self):
        self.proceed.set()
        self.httpd.shutdown()


def end_process(proc):
    """Asks a program the test started to end, and kills it if it does not within 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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


def private_desktop(root):
    """XDG folders whose default web browser is a recorder script; returns its record file."""
    record = os.path.join(root, "browser-record.txt")
    open(record, "w").close()
    script = os.path.join(root, "record-browser")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % record)
    os.chmod(script, 0o755)
    apps = os.path.join(root, "data", "applications")
    os.makedirs(apps)
    with open(os.path.join(apps, "recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
    config = os.path.join(root, "config")
    os.makedirs(config)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                "x-scheme-handler/https=recorder.desktop\n")
    return record


def click_window(display):
    """A user's click in the middle of the window."""
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "search", "--name", "^Quorvel$",
                    "mousemove", "--window", "%1", "700", "450", "click", "1"],
                   env=env, timeout=20, check=True, capture_output=True)
    return True


def type_keys(display, *keys):
    """A user's keys, typed with the pointer over the window (no window manager gives it the
    focus otherwise)."""
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "search", "--name", "^Quorvel$", "mousemove", "--sync", "--window", "%1", "700",
                    "450", "key", "--delay", "100", *keys],
                   env=env, timeout=20, check=True, capture_output=True)
    return True


def recorded(record):
    with open(record) as f:
        return [line.strip() for line in f if line.strip()]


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

        cls.home = os.path.join(cls.tmp.name, "home")
        os.makedirs(cls.home)
        cls.browser_record = private_desktop(cls.tmp.name)
        cls.foreign = Server("127.0.0.2", lambda: {
            "/foreign.html": ("text/html", "<!doctype html><title>elsewhere</title><p>another origin</p>"),
            "/popup.html": ("text/html", "<!doctype html><title>popup</title><p>another origin</p>"),
        })
        cls.own = Server("127.0.0.1", lambda: {
            "/": ("text/html", "<!doctype html><title>own page</title><h1>Shell engine test</h1>"
                               "<script src=\"/test.js\"></script>"),
            "/test.js": ("text/javascript",
                         source("shell_engine_page.js").replace("@FOREIGN@", cls.foreign.url)),
        }, waits={"/handed-off": lambda count: len(recorded(cls.browser_record)) >= count,
                  "/not-shown": lambda count: cls.app_log().count("not showing") >= count,
                  "/cancelled": lambda count: cls.app_log().count("cancelled a download") >= count,
                  "/clicked": lambda count: cls.click_window(),
                  # The accelerator of the menu bar's item; then, in the popup, the check item
                  # (the separator is skipped).
                  "/menu-key": lambda count: cls.keys("ctrl+shift+m"),
                  "/menu-popup": lambda count: cls.keys("Down", "Down", "Return")})
        cls.own.redirect_to = cls.foreign.url + "redirected.html"

        cls.xvfb, cls.display = start_xvfb()
        env = dict(os.environ, DISPLAY=cls.display, XDG_STATE_HOME=os.path.join(cls.tmp.name, "state"),
                   HOME=cls.home, XDG_CONFIG_HOME=os.path.join(cls.tmp.name, "config"),
                   XDG_DATA_HOME=os.path.join(cls.tmp.name, "data"), XDG_DOWNLOAD_DIR=cls.home,
                   GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        cls.log_path = os.path.join(cls.artefacts, "shell_engine_host.log")
        cls.log = open(cls.log_path, "w")
        cls.app = subprocess.Popen([cls.host_binary, cls.own.url, mic, system], env=env,
                                   stdout=cls.log, stderr=subprocess.STDOUT)
        try:
            cls.own_report = cls.own.report()["results"]
            cls.window = cls.inspect_window()
            cls.own.proceed.set()
            cls.after_report = cls.own.report()["results"]
            wait_for(lambda: cls.app_log().count("not showing") >= 2, "the attachment in the top frame")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def click_window(cls):
        return click_window(cls.display)

    @classmethod
    def keys(cls, *keys):
        return type_keys(cls.display, *keys)

    @classmethod
    def app_log(cls):
        with open(cls.log_path) as f:
            return f.read()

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
        end_process(cls.app)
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
        self.assertEqual(r["stop"], {"ok": "Capture stopped"})

    def test_unknown_names_are_not_found(self):
        for key, name in [("unknown", "no_such_command"), ("capitalised", "Start_capture"),
                          ("trailingBlank", "get_capture_status ")]:
            with self.subTest(name=name):
                self.assertEqual(self.own_report[key], {"err": "Command %s not found" % name})

    def test_granted_core_commands_answer_and_the_rest_are_refused(self):
        core = self.own_report["core"]
        expected = {
            "core:app:name": {"ok": "Quorvel"},
            "core:app:version": {"ok": "0.3.1"},
            "core:app:identifier": {"ok": "dev.brannoc.quorvel"},
            "core:app:bundle_type": {"ok": None},
            "core:app:shell_version": {"ok": "0.3.1"},
            "core:window:inner_size": {"ok": {"height": 900, "width": 1400}},
            "core:window:is_maximized": {"ok": False},
            "core:window:title": {"ok": "Quorvel"},
            "core:window:get_all_windows": {"ok": ["main"]},
            "core:window:is_visible": {"ok": True},
            "core:window:is_decorated": {"ok": True},
            "core:window:is_resizable": {"ok": True},
            "core:window:scale_factor": {"ok": 1},
            "core:webview:get_all_webviews": {"ok": [{"label": "main", "windowLabel": "main"}]},
            "core:webview:webview_size": {"ok": {"height": 900, "width": 1400}},
            "core:webview:webview_position": {"ok": {"x": 0, "y": 0}},
            "core:webview:internal_toggle_devtools": {"err": "developer tools are only in development builds"},
            "core:path:join": {"ok": "/a/c.txt"},
            "core:path:extname": {"ok": "txt"},
            "core:path:resolve_directory": {"ok": os.path.join(self.tmp.name, "config", "dev.brannoc.quorvel")},
            "core:image:from_bytes": {"ok": 1},
            "imageSize": {"ok": {"height": 1, "width": 1}},
            "imageRgba": {"ok": [255, 0, 0, 255]},
            "imageClose": {"ok": None},
            "imageAfterClose": {"err": "resource id 1 is invalid"},
            "emit": {"ok": None},
            "heard": {"n": 1},
        }
        for key, answer in expected.items():
            with self.subTest(key):
                self.assertEqual(core[key], answer)
        monitor = core["core:window:primary_monitor"]["ok"]
        self.assertEqual(monitor["size"], {"height": 1000, "width": 1600})
        self.assertIn(core["core:window:theme"]["ok"], ("light", "dark"))
        self.assertEqual(self.own_report["ownRoute"], {"ok": "Quorvel"})
        for name in ["core:window:set_size", "core:window:set_position", "core:window:close", "core:log:write"]:
            with self.subTest(name=name):
                self.assertEqual(core[name], {"err": "Command %s not allowed by ACL" % name})

    def test_menus_show_in_the_window_and_picks_reach_the_page(self):
        menus = self.own_report["menus"]
        self.assertEqual(menus["bar"]["ok"][1], "bar")
        self.assertEqual(menus["shown"], {"ok": None})
        self.assertEqual(menus["file"]["ok"][1:], ["file", "Submenu"])
        self.assertEqual(menus["viewBefore"], {"ok": {"x": 0, "y": 0}})
        self.assertEqual(menus["viewAfter"]["ok"]["x"], 0)
        self.assertGreater(menus["viewAfter"]["ok"]["y"], 0, "the bar sits above the view")
        self.assertEqual(menus["byKey"], ["ping"])
        self.assertEqual(menus["popup"], {"ok": None})
        self.assertEqual(menus["fromPopup"], ["ping", "muted"])
        self.assertEqual(menus["checkedAfter"], {"ok": True})
        self.assertEqual(menus["tooDeep"], {"err": "menus nest at most 8 levels deep"})

    def test_session_events_reach_the_listeners_in_order(self):
        events = self.own_report["events"]
        names = [e["event"] for e in events]
        # The sources run beside the start, so their own events may come before "capture-started".
        self.assertEqual(names.count("capture-started"), 1, names)
        started = next(e for e in events if e["event"] == "capture-started")
        self.assertEqual(started["payload"], {"mic": True, "systemAudio": True})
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

    def test_a_hooking_page_cannot_see_or_forge_a_bridge_call(self):
        hostile = self.own_report["hostile"]
        self.assertEqual(hostile["handler"], "undefined")
        self.assertEqual(hostile["deliver"], "undefined")
        self.assertNotIn("failed", hostile)
        self.assertEqual(hostile["appName"], {"ok": "Quorvel"})
        self.assertEqual(hostile["status"], {"ok": {"isRecording": False}})
        self.assertEqual(hostile["seen"], [], "the bridge used something the page had hooked")

    def test_nested_and_huge_calls_are_refused_and_the_app_lives_on(self):
        hostile = self.own_report["hostile"]
        for key in ("nested", "huge"):
            with self.subTest(key):
                self.assertIn("err", hostile[key])
        self.assertTrue(hostile["huge"]["err"].startswith("invalid bridge message"), hostile["huge"])
        self.assertEqual(hostile["aliveAfter"], {"ok": {"isRecording": False}})
        self.assertIsNone(self.app.poll())

    def test_frames_get_no_bridge(self):
        frames = self.own_report["frames"]
        for kind in ("sandboxedSrcdoc", "srcdoc", "aboutBlank"):
            with self.subTest(kind):
                frame = frames[kind]
                self.assertIsInstance(frame, dict, frame)
                self.assertEqual(frame["bridge"], "undefined")
                self.assertEqual(frame["handler"], "undefined")
                self.assertEqual(frame["deliver"], "undefined")
                self.assertNotIn("posted", frame)
                self.assertFalse(frame["ownDocumentAnswered"])
                self.assertEqual(frame["handedKeys"], ["api", "keys", "cookie"])
        # An opaque origin cannot reach the page's document; a data: frame is not even loaded
        # (the content policy allows frames from the app's own origin only).
        self.assertEqual(frames["sandboxedSrcdoc"]["origin"], "null")
        self.assertEqual(frames["sandboxedSrcdoc"]["parentDocument"], "unreachable")
        self.assertTrue(frames["data"] == "blocked" or frames["data"]["bridge"] == "undefined", frames["data"])

    def test_media_and_location_are_denied(self):
        r = self.own_report
        self.assertNotEqual(r["media"].get("ok"), "granted", r["media"])
        self.assertEqual(r["geolocation"], {"err": 1})  # PERMISSION_DENIED
        self.assertIn("denied the page's request", self.app_log())

    def test_foreign_addresses_open_in_the_browser_and_the_window_stays(self):
        self.assertEqual(recorded(self.browser_record), [self.foreign.url + "popup.html"])
        self.assertEqual(self.foreign.requested, [], "the foreign origin was loaded in the window")
        self.assertEqual(self.after_report["location"], self.own.url)
        self.assertEqual(self.after_report["appName"], {"ok": "Quorvel"})
        self.assertIn("opened http://127.0.0.2:%d in the browser" % self.foreign.httpd.server_address[1],
                      self.app_log())
        self.assertNotIn("foreign.html", self.app_log(), "the log names only where an address points")

    def test_downloads_leave_nothing_on_disk(self):
        found = [os.path.join(d, f) for d, _, files in os.walk(self.tmp.name) for f in files
                 if "quorvel-probe" in f]
        self.assertEqual(found, [])
        self.assertEqual(self.app_log().count("cancelled a download from http://127.0.0.1"), 1)
        self.assertEqual(self.app_log().count("not showing http://127.0.0.1"), 2)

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
                # No session bus: with the running app's, this launch would hand over to it.
                env = dict(os.environ, GDK_BACKEND="x11", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent", **env)
                done = subprocess.run([self.host_binary, self.own.url, "/dev/null", "/dev/null"], env=env,
                                      capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual(done.returncode, 101)
                self.assertIn(message, done.stderr)

    def test_log_file_in_the_state_folder(self):
        path = os.path.join(self.tmp.name, "state", "dev.brannoc.quorvel", "Quorvel.log")
        self.assertTrue(os.path.isfile(path))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
