#!/usr/bin/env python3
"""Drives quorvel-headless over its JSON lines: malformed, deep and oversized input, the four
commands, a session played from WAV files, a clean exit at end of input and when its output
closes."""

import json
import os
import queue
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 20.0


class Headless:
    def __init__(self, binary, *args):
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def call(self, call_id, cmd, args=None):
        message = {"id": call_id, "cmd": cmd}
        if args is not None:
            message["args"] = args
        self.send(json.dumps(message))
        return self.wait(lambda m: m.get("id") == call_id and ("ok" in m or "err" in m))

    def wait(self, predicate):
        for m in self.seen:
            if predicate(m):
                return m
        until = time.monotonic() + DEADLINE
        while True:
            left = until - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching line before the deadline; seen: %r" % self.seen)
            line = self.lines.get(timeout=left)
            if line is None:
                raise AssertionError("output ended; seen: %r" % self.seen)
            m = json.loads(line)
            self.seen.append(m)
            if predicate(m):
                return m

    def event(self, name):
        return self.wait(lambda m: m.get("event") == name)

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=DEADLINE)
        for line in self.proc.stdout or []:
            pass
        return code


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    binary = sys.argv[1]
    workdir = tempfile.mkdtemp()
    mic = os.path.join(workdir, "mic.wav")
    system = os.path.join(workdir, "system.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", mic, "synth", "1", "sine", "440"], check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", system, "synth", "1", "sine", "330"],
                   check=True)

    h = Headless(binary, "--mic-wav", mic, "--system-wav", system)

    # Malformed lines get a clear error and change nothing.
    for count, bad in enumerate(["not json", "[1,2]", '{"id":9}', '{"id":9,"cmd":5}'], start=1):
        h.send(bad)
        h.wait(lambda m: sum(1 for x in h.seen if "err" in x and x.get("id") in (None, 9)) >= count)
    for m in h.seen:
        expect(m.get("err"), "an error text: %r" % m)
    # Hostile lines: each gets its error, the process lives on, and the next call is answered.
    deep = "[" * 32000 + "]" * 32000  # as deep as fits in a line
    deepest = "[" * 500000 + "]" * 500000
    hostile = [
        ('{"id": 1, "cmd": "start_capture", "args": %s}' % deep, "nested deeper than 64 levels"),
        ('{"id": %s, "cmd": "get_capture_status"}' % deep, "nested deeper than 64 levels"),
        ('{"id": 1, "cmd": "start_capture", "args": {"interviewId": %s}}' % deep, "nested deeper than 64 levels"),
        ('{"id": 1, "cmd": "start_capture", "args": {"interviewId": %s}}' % deepest, "longer than 65536 bytes"),
        ('{"id": 1, "cmd": "x", "args": "%s"}' % ("x" * (8 << 20)), "longer than 65536 bytes"),
        ("x" * (8 << 20), "longer than 65536 bytes"),
    ]
    for number, (line, error) in enumerate(hostile):
        h.send(line)
        reply = h.call("after %d" % number, "get_capture_status")
        expect(reply.get("ok") == {"isRecording": False}, reply)
        refusals = [m for m in h.seen if m.get("id") is None and "err" in m]
        expect(error in refusals[-1]["err"] and refusals[-1]["err"].startswith("the line is not a call: "),
               "%s: %r" % (error, refusals[-1]))
    # A start whose interviewId is deep but within the limit is refused by the command itself.
    reply = h.call("deep id", "start_capture", {"interviewId": json.loads("[" * 60 + "]" * 60), "config": None})
    expect("err" in reply, reply)

    for name in ["Start_capture", "start_capture ", "stop"]:
        reply = h.call(name, name)
        expect(reply["err"] == "Command %s not found" % name, reply)

    expect(h.call(1, "get_capture_status", {"junk": True})["ok"] == {"isRecording": False}, "idle status")
    devices = h.call(2, "list_audio_devices")["ok"]
    expect(devices == [{"channels": 1, "name": "WAV mic.wav", "sampleRate": 16000}], devices)

    for args in [{}, {"interviewId": 1.5, "config": None}, {"interviewId": "42", "config": None},
                 {"interviewId": 9223372036854775808, "config": None}, {"interviewId": 1}]:
        reply = h.call(3, "start_capture", args)
        expect("err" in reply, "refused: %r" % args)
    expect(h.call(4, "get_capture_status")["ok"] == {"isRecording": False}, "still idle")

    # The proxy is unreachable: each stream tells the page once and keeps retrying until the stop.
    config = {"sttProxyUrl": "http://127.0.0.1:9", "authToken": "secret-token"}
    reply = h.call(5, "start_capture", {"interviewId": -1, "config": config})
    expect(reply.get("ok") == "Capture started (mic + system audio)", reply)
    started = h.event("capture-started")
    expect(started["payload"] == {"mic": True, "systemAudio": True}, started)
    h.event("mic-started")
    expect(h.event("system-audio-started")["payload"] == {"channels": 1, "sampleRate": 48000}, "sck payload")
    for speaker in ("interviewer", "candidate"):
        warning = h.wait(lambda m, s=speaker: m.get("event") == "capture-warning" and m["payload"].get("speaker") == s)
        expect(warning["payload"]["code"] == "STT_CONNECT_FAILED", warning)
        expect("127.0.0.1" not in warning["payload"]["message"], warning)
    expect(h.call(6, "stop_capture").get("ok") == "Capture stopped", "stopped")
    h.event("capture-stopped")

    code = h.close()
    stderr = h.proc.stderr.read()
    expect(code == 0, "exit status %r" % code)
    expect("secret-token" not in stderr, "the token never reaches the log")
    expect("Mic WS error: " in stderr and "SCK WS error: " in stderr, stderr)

    # A start sent just before end of input is answered, and the session it began is stopped.
    h = Headless(binary, "--mic-wav", mic, "--system-wav", system)
    h.send(json.dumps({"id": 7, "cmd": "start_capture", "args": {"interviewId": 2, "config": config}}))
    h.proc.stdin.close()
    h.wait(lambda m: m.get("id") == 7 and m.get("ok") == "Capture started (mic + system audio)")
    h.event("capture-stopped")
    code = h.proc.wait(timeout=DEADLINE)
    expect(code == 0, "exit status %r" % code)

    # Output closed under it: no death by SIGPIPE, a clean exit, idle and with a session whose
    # proxy accepts and never answers.
    stalled = socket.socket()
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(8)
    stalled_config = {"sttProxyUrl": "http://127.0.0.1:%d" % stalled.getsockname()[1]}
    for name, before in [("idle", []),
                         ("recording", [{"id": 1, "cmd": "start_capture",
                                         "args": {"interviewId": 3, "config": stalled_config}}])]:
        log = tempfile.TemporaryFile()
        proc = subprocess.Popen([binary, "--mic-wav", mic, "--system-wav", system], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=log)
        for call in before:
            proc.stdin.write((json.dumps(call) + "\n").encode())
            proc.stdin.flush()
            until = time.monotonic() + DEADLINE
            while True:
                ready, _, _ = select.select([proc.stdout], [], [], max(0, until - time.monotonic()))
                expect(ready, "%s: the start is answered before the deadline" % name)
                if json.loads(proc.stdout.readline()).get("id") == 1:
                    break
        proc.stdout.close()
        # The next line written (this call's reply) finds the output closed; input stays open.
        proc.stdin.write(b'{"id": 2, "cmd": "get_capture_status"}\n')
        proc.stdin.flush()
        code = proc.wait(timeout=30)
        proc.stdin.close()
        log.seek(0)
        stderr = log.read().decode(errors="replace")
        expect(code == 0, "%s: exit status %r; stderr: %s" % (name, code, stderr))
        expect("standard output closed: ending the session" in stderr, "%s: %s" % (name, stderr))
    stalled.close()
    print("headless calls: 3 passed, 0 failed")


if __name__ == "__main__":
    main()
