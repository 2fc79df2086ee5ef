#!/usr/bin/python3
"""The app's own sound left out of the candidate's stream, with the real app: a test build of
the desktop app (shell_engine_host) under Xvfb on a private sound server (PulseAudio, or
PipeWire with QUORVEL_SOUND_SERVER=pipewire). Its page plays a 440 Hz tone from a click (the
web engine plays nothing audible without a gesture) and starts a capture session streaming to a
stand-in proxy here; another program plays 1000 Hz at the same time. The speakers carry both
tones; what the app streams carries the other program's tone only, also when the page's tone is
moved to another output than the default one.

usage: own_audio_app_test.py PATH_TO_shell_engine_host ARTEFACT_DIR
"""
import asyncio
import cmath
import math
import os
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_engine_test import DEADLINE, Server, end_process, start_xvfb, wait_for  # noqa: E402

DEV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dev")
OWN_HZ, OTHER_HZ = 440, 1000
PAGE_JS = """
document.addEventListener("click", async () => {
  const context = new AudioContext();
  const tone = context.createOscillator();
  const gain = context.createGain();
  tone.frequency.value = %d;
  gain.gain.value = 0.25;
  tone.connect(gain).connect(context.destination);
  tone.start();
  await context.resume();
  let started;
  try {
    started = await window.quorvel.invoke("start_capture", {interviewId: 1, config: {sttProxyUrl: "@PROXY@"}});
  } catch (error) {
    started = "refused: " + error;
  }
  await fetch("/report", {method: "POST", body: JSON.stringify({state: context.state, started})});
}, {once: true});
""" % OWN_HZ


def amplitude(samples, hz, rate=16000):
    """The amplitude of the `hz` component of 16-bit samples, as a share of full scale."""
    if not samples:
        return 0.0
    total = sum(s * cmath.exp(-2j * math.pi * hz * n / rate) for n, s in enumerate(samples))
    return 2 * abs(total) / len(samples) / 32768


class Proxy:
    """Takes every connection's binary messages: 16 kHz mono 16-bit audio, one buffer each."""

    def __init__(self):
        self.audio = []
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            server = self.loop.run_until_complete(websockets.serve(self.handle, "127.0.0.1", 0))
            self.port = server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()
        threading.Thread(target=run, daemon=True).start()
        if not ready.wait(DEADLINE):
            raise AssertionError("the proxy did not start")

    async def handle(self, ws):
        received = bytearray()
        with self.lock:
            self.audio.append(received)
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    with self.lock:
                        received.extend(message)
        except websockets.ConnectionClosed:
            pass

    def last_second(self):
        """Per connection, its last second of audio (fewer samples while it has less)."""
        with self.lock:
            streams = [bytes(a[-32000:]) for a in self.audio]
        return [struct.unpack("<%dh" % (len(s) // 2), s) for s in streams]


def sound_server_script():
    name = "pipewire-server.sh" if os.environ.get("QUORVEL_SOUND_SERVER") == "pipewire" else "sound-server.sh"
    return os.path.join(DEV, name)


class OwnAudioApp(unittest.TestCase):
    def setUp(self):
        self.host_binary, self.artefacts = sys.argv[1], sys.argv[2]
        os.makedirs(self.artefacts, exist_ok=True)
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-own-audio-")
        self.addCleanup(self.tmp.cleanup)
        sound = os.path.join(self.tmp.name, "sound")
        lines = subprocess.run([sound_server_script(), "start", sound], check=True, capture_output=True,
                               text=True, timeout=60).stdout
        self.addCleanup(subprocess.run, [sound_server_script(), "stop", sound], timeout=60)
        self.env = dict(os.environ)
        for line in lines.splitlines():
            key, _, value = line.removeprefix("export ").partition("=")
            self.env[key] = value

        self.proxy = Proxy()
        self.page = Server("127.0.0.1", lambda: {
            "/": ("text/html", "<!doctype html><title>own audio</title><p>click to play"
                               "<script src=\"/page.js\"></script>"),
            "/page.js": ("text/javascript", PAGE_JS.replace("@PROXY@", "http://127.0.0.1:%d" % self.proxy.port)),
        })
        self.addCleanup(self.page.close)
        self.xvfb, self.display = start_xvfb()
        self.addCleanup(self.xvfb.wait, 10)
        self.addCleanup(self.xvfb.terminate)

        home = os.path.join(self.tmp.name, "home")
        os.makedirs(home)
        app_env = dict(self.env, DISPLAY=self.display, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                       GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        self.log_path = os.path.join(self.artefacts, "own_audio_app.log")
        log = open(self.log_path, "w")
        self.addCleanup(log.close)
        self.app = subprocess.Popen([self.host_binary, self.page.url], env=app_env, stdout=log,
                                    stderr=subprocess.STDOUT)
        self.addCleanup(end_process, self.app)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=20).stdout

    def play_other_tone(self):
        path = os.path.join(self.tmp.name, "other.raw")
        with open(path, "wb") as f:
            f.write(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * OTHER_HZ * n / 48000)))
                             for n in range(48000 * 60)))
        player = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                   "--channels=1", path], env=self.env)
        self.addCleanup(player.wait, 10)
        self.addCleanup(player.terminate)

    def click(self):
        """A user's click in the middle of the window, once the window is there."""
        def clicked():
            done = subprocess.run(["xdotool", "search", "--name", "^Quorvel$", "mousemove", "--window", "%1",
                                   "400", "300", "click", "1"], env=dict(os.environ, DISPLAY=self.display),
                                  capture_output=True, timeout=20)
            return done.returncode == 0
        wait_for(clicked, "the app's window")

    def monitor_second(self, output="quorvel_speakers"):
        """One second of what `output` plays, as the sink's plain monitor records it."""
        proc = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                 "--device=%s.monitor" % output], env=self.env, stdout=subprocess.PIPE)
        data = b""
        try:
            while len(data) < 3 * 32000:  # the last of three seconds: past the monitor's start
                chunk = proc.stdout.read(32000)
                if not chunk:
                    break
                data += chunk
        finally:
            proc.terminate()
            proc.wait(10)
            proc.stdout.close()
        return struct.unpack("<16000h", data[-32000:])

    def page_stream(self):
        """The index of the web engine's playback stream, or None while it plays nothing."""
        index = None
        for line in self.pactl("list", "sink-inputs").splitlines():
            line = line.strip()
            if line.startswith("Sink Input #"):
                index = line.removeprefix("Sink Input #")
            elif line == 'application.process.binary = "WebKitWebProcess"':
                return index
        return None

    def test_the_page_tone_is_left_out_and_the_other_kept(self):
        self.run_page_tone_test("quorvel_speakers")

    def test_the_page_tone_on_another_output_is_left_out(self):
        self.run_page_tone_test("quorvel_headset")

    def run_page_tone_test(self, page_output):
        if page_output != "quorvel_speakers":
            self.pactl("load-module", "module-null-sink", "sink_name=" + page_output, "rate=48000", "channels=2")
        self.play_other_tone()
        self.click()
        report = self.page.report()
        self.assertEqual(report, {"state": "running", "started": "Capture started (mic + system audio)"})

        # The page's tone plays from the web engine's process, on the default output; it is moved
        # to `page_output` when that is another one, as a call's speaker setting would place it.
        # Under load the engine's stream may start with gaps, or start again as a new stream on
        # the default output, so the test keeps it where it belongs and waits for a second of
        # each output that carries its tone.
        wait_for(lambda: self.page_stream() is not None, "the page's playback stream")
        heard = {}

        def outputs_carry_the_tones():
            stream = self.page_stream()
            if page_output != "quorvel_speakers" and stream is not None:
                # Not checked: the stream may have ended since it was listed.
                subprocess.run(["pactl", "move-sink-input", stream, page_output], env=self.env,
                               capture_output=True, timeout=20)
            page = self.monitor_second(page_output)
            other = self.monitor_second() if page_output != "quorvel_speakers" else page
            heard.update(page=round(amplitude(page, OWN_HZ), 4), other=round(amplitude(other, OTHER_HZ), 4))
            return heard["page"] > 0.1 and heard["other"] > 0.1
        try:
            wait_for(outputs_carry_the_tones, "a second of the outputs with both tones", deadline=40)
        except AssertionError as e:
            raise AssertionError("%s (last: the page's tone %s, the other %s)" % (e, heard.get("page"), heard.get("other")))

        # Every stream the app sent (the candidate's, and the silent microphone's) lacks it.
        wait_for(lambda: any(len(s) == 16000 and amplitude(s, OTHER_HZ) > 0.1 for s in self.proxy.last_second()),
                 "the other program's tone in the candidate's stream")
        streams = self.proxy.last_second()
        sys.stderr.write("own tone per stream: %s; the other: %s\n" % (
            [round(amplitude(s, OWN_HZ), 4) for s in streams], [round(amplitude(s, OTHER_HZ), 4) for s in streams]))
        for samples in streams:
            self.assertLess(amplitude(samples, OWN_HZ), 0.005)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
