#!/usr/bin/python3
"""What a page of the app's own origin can make the real app hold or do, under Xvfb.

The test build of the app (shell_engine_host) shows a page served here as its own origin. The
page names files that must not be read (the process's memory, a FIFO, a folder, ...), hands over
image headers that claim 30000 x 30000 pixels, makes each kind of resource past its bound, asks
for a popup menu without any input, and finally runs a session whose proxy (a process of its
own on loopback) sends final transcripts as fast as it can for 20 s, then stops it. The test
watches the app's resident memory throughout.

usage: page_bounds_test.py PATH_TO_shell_engine_host ARTEFACT_DIR
"""
import http.server
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from shell_engine_test import (DEADLINE, Server, end_process, private_desktop, source,  # noqa: E402
                               start_xvfb, write_tone)

FLOOD_SECONDS = 20

# Final transcripts as fast as the socket takes them, for as long as asked, on every connection;
# the audio coming the other way is read and dropped.
FLOOD_PROXY = r"""
import asyncio, json, sys, time, websockets
seconds = float(sys.argv[1])
async def handle(ws):
    async def drain():
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass
    reader = asyncio.ensure_future(drain())
    end = time.monotonic() + seconds
    n = 0
    try:
        while time.monotonic() < end and not reader.done():
            n += 1
            await ws.send(json.dumps({"type": "transcript", "is_final": True, "text": "flood %d" % n,
                                      "confidence": 0.9}))
    except websockets.ConnectionClosed:
        pass
    await reader
async def main():
    server = await websockets.serve(handle, "127.0.0.1", 0, max_size=2 ** 20)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()
asyncio.run(main())
"""


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def png(width, height, rows=None):
    """An RGBA PNG; without `rows`, transparent black."""
    raw = rows if rows is not None else b"".join(b"\0" + bytes(4 * width) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def huge_png():
    """A header claiming 30000 x 30000 RGBA over a few bytes of image data."""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 30000, 30000, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


def huge_gif():
    """35 bytes: a GIF whose screen and image claim 30000 x 30000."""
    return (b"GIF89a" + struct.pack("<HHBBB", 30000, 30000, 0, 0, 0) +
            b"," + struct.pack("<HHHHB", 0, 0, 30000, 30000, 0) + b"\x02\x02\x44\x01\x00;")


def huge_jpeg():
    """A baseline JPEG header (tables, frame, scan) claiming 30000 x 30000, with one byte of scan."""
    def segment(marker, data):
        return b"\xff" + marker + struct.pack(">H", len(data) + 2) + data
    quant = segment(b"\xdb", b"\x00" + bytes([1] * 64))
    frame = segment(b"\xc0", struct.pack(">BHHB", 8, 30000, 30000, 1) + b"\x01\x11\x00")
    # One Huffman table of one code each for DC and AC.
    huff = segment(b"\xc4", b"\x00" + bytes([1] + [0] * 15) + b"\x00" + b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    scan = segment(b"\xda", b"\x01\x01\x00\x00\x3f\x00")
    return b"\xff\xd8" + quant + frame + huff + scan + b"\x00\xff\xd9"


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class MemoryWatch:
    """Samples the resident memory of the app and of its web processes, keeping the peaks since
    the last mark."""

    def __init__(self, pid):
        self.pid = pid
        self.lock = threading.Lock()
        self.running = True
        self.mark()
        threading.Thread(target=self._run, daemon=True).start()

    def sample(self):
        return rss_kib(self.pid), sum(rss_kib(child) for child in descendants(self.pid))

    def mark(self):
        app, web = self.sample()
        with self.lock:
            self.base = (app, web)
            self.peak = (app, web)
            self.timeline = []

    def _run(self):
        while self.running:
            app, web = self.sample()
            with self.lock:
                self.peak = (max(self.peak[0], app), max(self.peak[1], web))
                self.timeline.append((time.monotonic(), app, web))
            time.sleep(0.1)  # a sampling rate, not a wait for anything

    def growth_mib(self):
        with self.lock:
            return (self.peak[0] - self.base[0]) / 1024, (self.peak[1] - self.base[1]) / 1024


class Backend(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        # The app gives up on requests of a flood it cannot keep up with.
        try:
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")
        except (BrokenPipeError, ConnectionResetError):
            pass


class PageBoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host_binary, cls.artefacts = sys.argv[1], sys.argv[2]
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.tmp = tempfile.TemporaryDirectory()
        mic, system = os.path.join(cls.tmp.name, "mic.wav"), os.path.join(cls.tmp.name, "system.wav")
        write_tone(mic, 16000)
        write_tone(system, 48000)
        fifo = os.path.join(cls.tmp.name, "fifo")
        os.mkfifo(fifo)
        folder = os.path.join(cls.tmp.name, "folder.png")
        os.makedirs(folder)
        home = os.path.join(cls.tmp.name, "home")
        os.makedirs(home)
        private_desktop(cls.tmp.name)

        cls.proxy = subprocess.Popen([sys.executable, "-c", FLOOD_PROXY, str(FLOOD_SECONDS)],
                                     stdout=subprocess.PIPE, text=True)
        port = cls.proxy.stdout.readline().strip()
        if not port.isdigit():
            end_process(cls.proxy)
            raise AssertionError("the flood proxy did not start")
        cls.backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
        cls.backend.daemon_threads = True
        threading.Thread(target=cls.backend.serve_forever, daemon=True).start()

        cls.watch = None
        cls.flood_started = None
        paths = {"processMemory": "/proc/self/mem", "pageMap": "/proc/self/pagemap", "fifo": fifo,
                 "folder": folder, "missing": os.path.join(cls.tmp.name, "missing.png")}
        headers = {"png": list(huge_png()), "gif": list(huge_gif()), "jpeg": list(huge_jpeg())}
        page = (source("page_bounds_page.js")
                .replace("@PATHS@", json.dumps(paths)).replace("@HEADERS@", json.dumps(headers))
                .replace("@SMALL_PNG@", json.dumps(list(png(1, 1))))
                .replace("@WIDE_PNG@", json.dumps(list(png(600, 600))))
                .replace("@PROXY@", "http://127.0.0.1:%s" % port)
                .replace("@BACKEND@", "http://127.0.0.1:%d" % cls.backend.server_address[1]))
        cls.own = Server("127.0.0.1", lambda: {
            "/": ("text/html", "<!doctype html><title>bounds</title><script src=\"/test.js\"></script>"),
            "/test.js": ("text/javascript", page),
        }, waits={"/started": lambda count: cls.watch.mark() or True, "/baseline": lambda count: cls.mark_baseline(),
                  "/flooded": lambda count: cls.flooded()})

        cls.xvfb, cls.display = start_xvfb()
        env = dict(os.environ, DISPLAY=cls.display, XDG_STATE_HOME=os.path.join(cls.tmp.name, "state"),
                   HOME=home, XDG_CONFIG_HOME=os.path.join(cls.tmp.name, "config"),
                   XDG_DATA_HOME=os.path.join(cls.tmp.name, "data"), GDK_BACKEND="x11",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1")
        cls.log_path = os.path.join(cls.artefacts, "page_bounds_host.log")
        cls.log = open(cls.log_path, "w")
        cls.app = subprocess.Popen([cls.host_binary, cls.own.url, mic, system], env=env,
                                   stdout=cls.log, stderr=subprocess.STDOUT)
        try:
            cls.watch = MemoryWatch(cls.app.pid)
            first = cls.own.reports.get(timeout=4 * DEADLINE)
            cls.bounds = first["results"]
            cls.memory_before_flood = cls.watch.growth_mib()
            last = first if first["stage"] == "end" else cls.own.reports.get(timeout=4 * DEADLINE)
            cls.results = last["results"]
            cls.flood_growth = cls.watch.growth_mib()
            with cls.watch.lock:
                cls.watch_timeline = list(cls.watch.timeline)
            cls.alive = cls.app.poll() is None
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def mark_baseline(cls):
        cls.watch.mark()
        cls.flood_started = time.monotonic()
        return True

    @classmethod
    def flooded(cls):
        # Blocks the page's request (not the page) until the proxy has flooded for its time.
        time.sleep(max(0, cls.flood_started + FLOOD_SECONDS - time.monotonic()))
        return True

    @classmethod
    def tearDownClass(cls):
        if cls.watch:
            cls.watch.running = False
        cls.own.close()
        end_process(cls.app)
        end_process(cls.proxy)
        cls.backend.shutdown()
        cls.log.close()
        cls.xvfb.terminate()
        cls.xvfb.wait(timeout=10)
        cls.tmp.cleanup()

    def test_page_ran_to_the_end(self):
        self.assertNotIn("failure", self.results)
        self.assertTrue(self.alive, "the app ended")

    def test_files_that_are_not_plain_images_are_refused_and_the_app_lives_on(self):
        files = self.bounds["files"]
        for name, why in [("processMemory", "the file is empty"), ("pageMap", "the file is empty"),
                          ("fifo", "not a regular file"), ("folder", "not a regular file"),
                          ("missing", "No such file or directory"), ("trayIcon", "the file is empty")]:
            with self.subTest(name):
                self.assertIn("err", files[name])
                self.assertIn(why, files[name]["err"])
        self.assertEqual(files["alive"], {"ok": "Quorvel"})

    def test_huge_image_headers_are_refused_at_once(self):
        headers = self.bounds["headers"]
        for name, why in [("png", "the image is larger than 2048 x 2048"),
                          ("jpeg", "the image is larger than 2048 x 2048"),
                          ("gif", "only PNG, JPEG and ICO images are accepted")]:
            with self.subTest(name):
                self.assertIn(why, headers[name]["answer"].get("err", ""))
                self.assertLess(headers[name]["ms"], 100)
        self.assertIn("ok", headers["small"]["answer"])
        app_growth, _ = self.memory_before_flood
        self.assertLess(app_growth, 100, "MiB the app grew by before the flood")

    def test_page_made_resources_are_refused_past_their_bounds(self):
        bounds = self.bounds["bounds"]
        self.assertEqual(bounds["images"]["after"], 255, "the small image made by the header test stays")
        self.assertIn("too many images (at most 256)", bounds["images"]["err"])
        self.assertEqual(bounds["wide"], {"ok": {"height": 600, "width": 600}})
        self.assertIn("too large to read back", bounds["readBack"]["answer"]["err"])
        self.assertEqual(bounds["listeners"]["after"], 1024)
        self.assertIn("too many event listeners (at most 1024)", bounds["listeners"]["err"])
        self.assertEqual(bounds["alive"], {"ok": "Quorvel"})

    def test_a_popup_without_input_is_refused(self):
        popup = self.bounds["popup"]
        self.assertEqual(popup["menu"], "made")
        for attempt in ("first", "second"):
            self.assertEqual(popup[attempt], {"err": "a popup menu opens only right after the user's input in the "
                                                     "window"})

    def test_a_transcript_flood_stays_bounded_and_the_page_can_stop_it(self):
        flood = self.results["flood"]
        self.assertEqual(flood["start"], {"ok": "Capture started (mic + system audio)"})
        self.assertGreater(flood["duringFlood"], 100, "the page heard the flood")
        self.assertIn("ok", flood["stop"]["answer"])
        self.assertLess(flood["stop"]["ms"], 1000, "stop_capture answered within a second")
        self.assertLess(flood["stoppedAfterMs"], 10000, "capture-stopped delivered")
        app_growth, web_growth = self.flood_growth
        print("flood: %d transcripts heard, app +%.0f MiB, web processes +%.0f MiB, stop answered in %.0f ms"
              % (flood["transcripts"], app_growth, web_growth, flood["stop"]["ms"]), file=sys.stderr)
        start = self.watch_timeline[0][0] if self.watch_timeline else 0
        for at, app, web in self.watch_timeline[::20]:
            print("  %5.1f s: app %d MiB, web %d MiB" % (at - start, app // 1024, web // 1024), file=sys.stderr)
        self.assertLess(app_growth, 64, "MiB the app grew by during the flood")
        self.assertLess(web_growth, 100, "MiB the web processes grew by during the flood")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
