#!/usr/bin/env python3
"""quorvel-headless against proxies that refuse the stream and proxies that lose it: a refusal
("error" then close 1008, or an upgrade answered 401) ends each speaker's stream after one
attempt, the page hears the proxy's error once per speaker and "capture-stopped" follows the
second stream's end within a second; a proxy that closes with 1001 or vanishes is retried."""

import asyncio
import http
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from headless_calls_test import Headless, expect  # noqa: E402

DEADLINE = 20.0
ERROR = {"type": "error", "message": "Unauthorized: invalid or missing token"}


class Proxy:
    """Answers every connection as `behaviour` says, and records when each attempt ended."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.attempts = 0
        self.ended = []  # time.monotonic() of each attempt's end, as the proxy saw it
        self.changed = threading.Condition()
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            server = self.loop.run_until_complete(
                websockets.serve(self.handle, "127.0.0.1", 0, process_request=self.upgrade, ping_interval=None))
            self.port = server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        if not ready.wait(DEADLINE):
            raise AssertionError("proxy did not start")

    def _record_end(self):
        with self.changed:
            self.ended.append(time.monotonic())
            self.changed.notify_all()

    async def upgrade(self, path, headers):
        with self.changed:
            self.attempts += 1
            self.changed.notify_all()
        if self.behaviour == "401":
            self._record_end()
            return http.HTTPStatus.UNAUTHORIZED, [], b"invalid token\n"
        return None

    async def handle(self, ws):
        try:
            if self.behaviour == "error then 1008":
                await ws.send(json.dumps(ERROR))
                await ws.close(1008, "Unauthorized")
            elif self.behaviour == "1001":
                await ws.close(1001, "going away")
            elif self.behaviour == "vanish":
                ws.transport.abort()
        except websockets.ConnectionClosed:
            pass
        self._record_end()

    def wait_attempts(self, count):
        with self.changed:
            if not self.changed.wait_for(lambda: self.attempts >= count, timeout=DEADLINE):
                raise AssertionError("proxy saw %d of %d attempts" % (self.attempts, count))


def events(h, name):
    return [m for m in h.seen if m.get("event") == name]


def refused(binary, mic, system, behaviour, errors, log_text):
    proxy = Proxy(behaviour)
    h = Headless(binary, "--mic-wav", mic, "--system-wav", system)
    config = {"sttProxyUrl": "http://127.0.0.1:%d" % proxy.port}
    expect(h.call(1, "start_capture", {"interviewId": 1, "config": config}).get("ok"), "started")
    h.event("capture-stopped")
    stopped = time.monotonic()
    # The proxy may note an attempt's end a moment after the client has moved on.
    with proxy.changed:
        expect(proxy.changed.wait_for(lambda: len(proxy.ended) >= 2, timeout=DEADLINE),
               "%s: both attempts ended: %r" % (behaviour, proxy.ended))
        ended = list(proxy.ended)
    after = stopped - max(ended)
    expect(after < 1.0, "%s: capture-stopped %.2f s after the second stream ended" % (behaviour, after))
    expect(h.call(2, "stop_capture").get("err") == "Not recording", "%s: the session is over" % behaviour)
    expect(h.call(3, "get_capture_status").get("ok") == {"isRecording": False}, behaviour)
    got = [m["payload"] for m in events(h, "capture-error")]
    expect(got == [ERROR] * errors, "%s: the proxy's error once per speaker: %r" % (behaviour, got))
    expect(not events(h, "capture-warning"), "%s: nothing to retry: %r" % (behaviour, events(h, "capture-warning")))
    expect(len(events(h, "capture-stopped")) == 1, behaviour)
    expect(h.close() == 0, "%s: clean exit" % behaviour)
    stderr = h.proc.stderr.read()
    for line in ["Mic WS error: " + log_text, "SCK WS error: " + log_text]:
        expect(line in stderr, "%s: log line %r in:\n%s" % (behaviour, line, stderr))
    expect(proxy.attempts == 2, "%s: one attempt per speaker, no retry: %d" % (behaviour, proxy.attempts))
    print("figures: %s -> capture-stopped %.0f ms after the second stream ended" % (behaviour, after * 1000))


def retried(binary, mic, system, behaviour):
    proxy = Proxy(behaviour)
    h = Headless(binary, "--mic-wav", mic, "--system-wav", system)
    config = {"sttProxyUrl": "http://127.0.0.1:%d" % proxy.port}
    expect(h.call(1, "start_capture", {"interviewId": 1, "config": config}).get("ok"), "started")
    proxy.wait_attempts(4)  # each speaker came back at least once
    expect(h.call(2, "stop_capture").get("ok") == "Capture stopped", "%s: still recording" % behaviour)
    h.event("capture-stopped")
    expect(len(events(h, "capture-stopped")) == 1, behaviour)
    codes = [m["payload"]["code"] for m in events(h, "capture-warning")]
    expect("STT_LOST" in codes, "%s: the loss was told: %r" % (behaviour, codes))
    expect(h.close() == 0, "%s: clean exit" % behaviour)


def main():
    binary = sys.argv[1]
    workdir = tempfile.mkdtemp()
    mic = os.path.join(workdir, "mic.wav")
    system = os.path.join(workdir, "system.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", mic, "synth", "30", "sine", "440"], check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", system, "synth", "30", "sine", "330"],
                   check=True)
    refused(binary, mic, system, "error then 1008", 2,
            "STT proxy reported an error and closed the stream with code 1008")
    refused(binary, mic, system, "401", 0, "STT proxy refused the connection (HTTP 401)")
    retried(binary, mic, system, "1001")
    retried(binary, mic, system, "vanish")
    print("headless refusal: 4 passed, 0 failed")


if __name__ == "__main__":
    main()
