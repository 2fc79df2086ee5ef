#!/usr/bin/env python3
"""Drives quorvel-headless on its default backend against a private sound server (PulseAudio, or
PipeWire with QUORVEL_SOUND_SERVER=pipewire): the device list and a session on the real server,
a ramp through the microphone across a proxy killed and started again, then the same calls once
the server is gone."""

import array
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_calls_test import DEADLINE, Headless, expect  # noqa: E402
from stream_e2e_test import start_proxy_process  # noqa: E402

DEV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dev")
SOUND_SERVER = os.path.join(DEV, "pipewire-server.sh" if os.environ.get("QUORVEL_SOUND_SERVER") == "pipewire"
                            else "sound-server.sh")


# A proxy in a process of its own, so that it can be killed: every connection's binary messages
# go to a file of their own, numbered from FIRST in the order the connections came, each message
# as its length (4 bytes, little-endian) and its bytes, flushed as it comes.
RECORDING_PROXY = r"""
import asyncio, itertools, os, struct, sys, websockets
port, folder, first = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
numbers = itertools.count(first)
async def handle(ws):
    with open(os.path.join(folder, "%04d" % next(numbers)), "wb") as out:
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    out.write(struct.pack("<I", len(message)) + message)
                    out.flush()
        except websockets.ConnectionClosed:
            pass
"""

RAMP_TOP = 32767  # the ramp runs 1..RAMP_TOP and again; no sample of it is 0


def feed_ramp(pipe, stop):
    """Writes the ramp into the microphone's pipe at its real pace (16 kHz) until `stop` is set."""
    fd = os.open(pipe, os.O_WRONLY)
    try:
        start, written, value = time.monotonic(), 0, 1
        while not stop.wait(0.01):
            due = int((time.monotonic() - start) * 16000)
            if due <= written:
                continue
            block = array.array("h")
            for _ in range(due - written):
                block.append(value)
                value = value % RAMP_TOP + 1
            os.write(fd, block.tobytes())
            written = due
    finally:
        os.close(fd)


def read_connection(path):
    """The samples of one recorded connection, and its largest message in samples."""
    samples, largest = array.array("h"), 0
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        body = data[at + 4:at + 4 + length]
        if len(body) < length:
            break  # the message the kill cut short in the file
        samples.frombytes(body)
        largest = max(largest, length // 2)
        at += 4 + length
    return samples, largest


def wait_for_ramp(folder, first, seconds):
    """Waits until a connection numbered from `first` has carried `seconds` of the ramp."""
    until = time.monotonic() + DEADLINE
    while True:
        for name in os.listdir(folder):
            if int(name) >= first and sum(1 for v in read_connection(os.path.join(folder, name))[0] if v) >= seconds * 16000:
                return
        expect(time.monotonic() < until, "%.1f s of the ramp did not reach the proxy in time" % seconds)
        time.sleep(0.05)


def ramp_across_a_proxy_restart(binary, workdir):
    """The proxy's process killed mid-session and started again 3 s later: what the microphone's
    two connections carried together is the ramp with at most one message missing at the break,
    nothing repeated, and the page was told of the loss and of the return, in that order."""
    folder = os.path.join(workdir, "proxy")
    os.mkdir(folder)
    stop_feeding = threading.Event()
    feeder = threading.Thread(target=feed_ramp, args=(os.environ["QUORVEL_MIC_PIPE"], stop_feeding))
    feeder.start()
    proxy, port = start_proxy_process(RECORDING_PROXY, 0, folder, 0)
    h = Headless(binary)
    try:
        config = {"sttProxyUrl": "http://127.0.0.1:%d" % port}
        expect(h.call(1, "start_capture", {"interviewId": 4, "config": config}).get("ok"), "started")
        h.event("mic-started")
        wait_for_ramp(folder, 0, 1)
        proxy.kill()
        proxy.wait(timeout=DEADLINE)

        def warned(code):
            return lambda m: (m.get("event") == "capture-warning" and m["payload"].get("speaker") == "interviewer"
                              and m["payload"]["code"] == code)
        h.wait(warned("STT_LOST"))
        time.sleep(3)  # the outage itself
        proxy, _ = start_proxy_process(RECORDING_PROXY, port, folder, 1000)
        h.wait(warned("STT_RESTORED"))
        wait_for_ramp(folder, 1000, 4)  # the 3 s of the gap, then live audio
        expect(h.call(2, "stop_capture").get("ok") == "Capture stopped", "stopped")
        h.event("capture-stopped")
        codes = [m["payload"]["code"] for m in h.seen
                 if m.get("event") == "capture-warning" and m["payload"].get("speaker") == "interviewer"]
        expect(codes == ["STT_LOST", "STT_RESTORED"], codes)
    finally:
        stop_feeding.set()
        feeder.join(timeout=DEADLINE)
        proxy.kill()
        proxy.wait(timeout=DEADLINE)
        h.close()

    # The microphone's connections are those that carried the ramp; the system audio's carried
    # the silent speakers. Zeros are silence the server inserted while the pipe was empty.
    ramp, largest, connections = [], 0, 0
    for name in sorted(os.listdir(folder)):
        samples, biggest = read_connection(os.path.join(folder, name))
        if any(samples):
            connections += 1
            largest = max(largest, biggest)
            ramp.extend(v for v in samples if v != 0)
    expect(connections == 2, "the microphone's audio went over %d connections" % connections)
    lost = 0
    for at, (before, after) in enumerate(zip(ramp, ramp[1:])):
        step = (after - before) % RAMP_TOP
        expect(0 < step < RAMP_TOP // 2, "the ramp went back at sample %d of %d: %r" % (at, len(ramp), ramp[max(at - 5, 0):at + 12]))
        lost += step - 1
    expect(lost <= largest, "%d samples lost; the largest message holds %d" % (lost, largest))
    print("figures: microphone ramp across a 3 s proxy outage: %d samples lost (largest message %d), "
          "%.1f s received" % (lost, largest, len(ramp) / 16000))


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

        # PipeWire resamples the 16 kHz pipe source while its graph runs at the output's 48 kHz,
        # so the ramp does not come through sample for sample there.
        if os.environ.get("QUORVEL_SOUND_SERVER") != "pipewire":
            ramp_across_a_proxy_restart(binary, workdir)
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
