#!/usr/bin/env python3
"""Drives quorvel-headless on its default backend against a private sound server (PulseAudio, or
PipeWire with QUORVEL_SOUND_SERVER=pipewire): the device list and a session on the real server,
then the same calls once the server is gone."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_calls_test import Headless, expect  # noqa: E402

DEV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dev")
SOUND_SERVER = os.path.join(DEV, "pipewire-server.sh" if os.environ.get("QUORVEL_SOUND_SERVER") == "pipewire"
                            else "sound-server.sh")


def main():
    binary = sys.argv[1]
    workdir = tempfile.mkdtemp()
    exports = subprocess.run([SOUND_SERVER, "start", workdir], check=True, capture_output=True, text=True,
                             timeout=30).stdout
    for line in exports.splitlines():  # export NAME=value
        name, _, value = line.removeprefix("export ").partition("=")
        os.environ[name] = value
    h = Headless(binary)
    try:
        devices = h.call(1, "list_audio_devices")["ok"]
        expect(devices == [{"channels": 1, "name": "Microphone", "sampleRate": 16000}], devices)

        # Nothing takes the audio here: the streams keep retrying until the stop.
        config = {"sttProxyUrl": "http://127.0.0.1:9"}
        reply = h.call(2, "start_capture", {"interviewId": 1, "config": config})
        expect(reply.get("ok") == "Capture started (mic + system audio)", reply)
        expect(h.event("mic-started")["payload"] == {"device": "Microphone"}, "mic payload")
        expect(h.event("system-audio-started")["payload"] == {"channels": 1, "sampleRate": 48000}, "sck payload")
        expect(h.call(5, "stop_capture").get("ok") == "Capture stopped", "stopped")
        h.event("capture-stopped")
        expect(not any(m.get("event") == "capture-warning" and m["payload"]["code"] in ("MIC_FAILED", "SCK_FAILED")
                       for m in h.seen), h.seen)
    finally:
        subprocess.run([SOUND_SERVER, "stop", workdir], check=True, timeout=30)
        shutil.rmtree(workdir, ignore_errors=True)

    reply = h.call(3, "list_audio_devices")
    expect(reply.get("err") == "cannot connect to the sound server: Connection refused", reply)
    h.seen.clear()
    reply = h.call(4, "start_capture", {"interviewId": 2, "config": config})
    expect("ok" in reply, reply)
    warnings = {}
    for code in ("MIC_FAILED", "SCK_FAILED"):
        warning = h.wait(lambda m, code=code: m.get("event") == "capture-warning" and m["payload"]["code"] == code)
        warnings[code] = warning["payload"]["message"]
    expect(warnings["MIC_FAILED"] == "Mic unavailable: No input device found", warnings)
    expect(warnings["SCK_FAILED"] == "System audio unavailable: ScreenCaptureKit permission denied or unavailable: "
           "cannot connect to the sound server: Connection refused", warnings)
    expect(h.call(6, "stop_capture").get("ok") == "Capture stopped", "stopped")
    h.event("capture-stopped")

    code = h.close()
    expect(code == 0, "exit status %r" % code)
    print("headless on the sound server: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
