#!/usr/bin/env python3
"""quorvel-headless streaming both speakers, played from WAV files, to an STT proxy written
with Python's websockets, and posting final transcripts to a local analyze-chunk backend; then
beside a proxy that stops reading, and one whose process is killed and started again."""

import asyncio
import fcntl
import http.server
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from headless_calls_test import Headless, expect  # noqa: E402

DEADLINE = 20.0


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    posts = []
    lock = threading.Condition()

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with Backend.lock:
            Backend.posts.append({"path": self.path, "headers": list(self.headers.items()),
                                  "body": json.loads(body)})
            Backend.lock.notify_all()
        self.send_response(500)  # an error status changes nothing on the client's side
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

    @staticmethod
    def wait_for(count):
        with Backend.lock:
            if not Backend.lock.wait_for(lambda: len(Backend.posts) >= count, timeout=DEADLINE):
                raise AssertionError("backend got %d of %d posts" % (len(Backend.posts), count))
            return list(Backend.posts)


class Proxy:
    """Records each connection's handshake and audio; answers every connection's first audio
    with a scripted set of messages."""

    def __init__(self):
        self.connections = {}
        self.closed = {}
        self.changed = threading.Condition()
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        if not self.ready.wait(DEADLINE):
            raise AssertionError("proxy did not start")

    def _run(self):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(websockets.serve(self.handle, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    async def handle(self, ws):
        params = dict(p.split("=") for p in ws.path.split("?", 1)[1].split("&"))
        record = {"path": ws.path, "headers": list(ws.request_headers.raw_items()), "bytes": 0, "messages": 0}
        speaker_text = None
        try:
            async for message in ws:
                expect(isinstance(message, bytes), "audio only as binary messages")
                record["bytes"] += len(message)
                record["messages"] += 1
                if record["messages"] == 1:
                    speaker_text = "hello from connection %d" % len(self.connections)
                    self.connections[speaker_text] = record
                    await ws.send("not json")
                    await ws.send(b"\x00\x01binary")
                    await ws.send(json.dumps({"type": "connected", "provider": params["provider"]}))
                    await ws.send(json.dumps({"type": "transcript", "is_final": False, "text": "interim"}))
                    await ws.send(json.dumps({"type": "transcript", "is_final": "true", "text": "string true"}))
                    await ws.send(json.dumps({"type": "Transcript", "is_final": True, "text": "wrong case"}))
                    await ws.send(json.dumps({"type": "provider_switch", "from": "deepgram", "extra": [1]}))
                    await ws.send(json.dumps({"type": "transcript", "is_final": True, "text": speaker_text,
                                              "confidence": 1, "provider": {"name": "deepgram"}}))
        except websockets.ConnectionClosed:
            pass
        if speaker_text:
            with self.changed:
                self.closed[speaker_text] = (ws.close_code, ws.close_reason)
                self.changed.notify_all()

    def wait_closed(self, count):
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.closed) >= count, timeout=DEADLINE):
                raise AssertionError("proxy saw %d of %d closes" % (len(self.closed), count))
            return dict(self.closed)


class StalledProxy:
    """Upgrades every connection, then reads nothing more; with small buffers on its side the
    client's writes stall within a second or two of audio."""

    def __init__(self):
        self.sockets = []
        self.changed = threading.Condition()
        self.loop = asyncio.new_event_loop()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)  # inherited when accepted
        listener.bind(("127.0.0.1", 0))
        self.port = listener.getsockname()[1]
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(websockets.serve(self.handle, sock=listener, max_queue=1,
                                                          read_limit=1024, ping_interval=None))
            ready.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        if not ready.wait(DEADLINE):
            raise AssertionError("stalled proxy did not start")

    async def handle(self, ws):
        with self.changed:
            self.sockets.append(ws.transport.get_extra_info("socket"))
            self.changed.notify_all()
        await asyncio.Future()

    def wait_backed_up(self, count):
        """Until `count` connections hold unread audio in the kernel: the proxy's own buffers
        are full, and what the client writes next waits."""
        def unread(sock):
            return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        until = time.monotonic() + DEADLINE
        while time.monotonic() < until:
            with self.changed:
                if len(self.sockets) >= count and all(unread(s) > 0 for s in self.sockets):
                    return
                self.changed.wait(0.05)
        raise AssertionError("the proxy's connections never backed up")


def stop_beside_a_stalled_proxy(binary, mic, system):
    """The stop wins over a proxy that has stopped reading: "capture-stopped" follows within the
    second the stop allows (plus slack), and the program ends cleanly."""
    proxy = StalledProxy()
    h = Headless(binary, "--mic-wav", mic, "--system-wav", system)
    config = {"sttProxyUrl": "http://127.0.0.1:%d" % proxy.port}
    expect(h.call(1, "start_capture", {"interviewId": 1, "config": config}).get("ok"), "started")
    proxy.wait_backed_up(2)
    expect(h.call(2, "stop_capture").get("ok") == "Capture stopped", "stopped")
    until = time.monotonic() + 2.0
    while not any(m.get("event") == "capture-stopped" for m in h.seen):
        left = until - time.monotonic()
        expect(left > 0, "no capture-stopped within 2 s of the stop")
        try:
            line = h.lines.get(timeout=left)
        except queue.Empty:
            raise AssertionError("no capture-stopped within 2 s of the stop")
        expect(line is not None, "output ended before capture-stopped")
        h.seen.append(json.loads(line))
    expect(h.close() == 0, "clean exit")


# A proxy in a process of its own, so that it can be killed: it answers the first audio of
# every connection with one final transcript, then takes audio until it dies.
PROXY_PROCESS = r"""
import asyncio, json, sys, websockets
port, text = int(sys.argv[1]), sys.argv[2]
async def handle(ws):
    first = True
    try:
        async for message in ws:
            if first:
                first = False
                await ws.send(json.dumps({"type": "transcript", "is_final": True, "text": text}))
    except websockets.ConnectionClosed:
        pass
"""


# Serves a proxy script's `handle` on its `port` and prints the port once it listens.
SERVE_PROXY = r"""
async def main():
    server = await websockets.serve(handle, "127.0.0.1", port)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()
asyncio.run(main())
"""


def start_proxy_process(script, *args):
    """Runs a proxy `script` (which defines `port` and `handle`) with `args` until it is killed."""
    proc = subprocess.Popen([sys.executable, "-c", script + SERVE_PROXY, *map(str, args)], stdout=subprocess.PIPE,
                            text=True)
    line = proc.stdout.readline()
    expect(line.strip().isdigit(), "proxy process did not start: %r" % line)
    return proc, int(line)


def proxy_killed_and_back(binary, mic, system):
    """The proxy's process killed mid-session and started again on its port 3 s later: both
    speakers warn the page, reconnect on their own, and transcripts flow again."""
    proxy, port = start_proxy_process(PROXY_PROCESS, 0, "before")
    h = Headless(binary, "--mic-wav", mic, "--system-wav", system)
    config = {"sttProxyUrl": "http://127.0.0.1:%d" % port}
    expect(h.call(1, "start_capture", {"interviewId": 3, "config": config}).get("ok"), "started")

    def count(event, **payload):
        return sum(1 for m in h.seen if m.get("event") == event
                   and all(m["payload"].get(k) == v for k, v in payload.items()))

    h.wait(lambda m: count("transcript", text="before") >= 2)
    proxy.kill()
    proxy.wait(timeout=DEADLINE)
    h.wait(lambda m: count("capture-warning", code="STT_LOST") >= 2)
    time.sleep(3)  # the outage itself
    proxy, _ = start_proxy_process(PROXY_PROCESS, port, "after")
    back = time.monotonic()
    try:
        h.wait(lambda m: count("transcript", text="after") >= 1)
        first_transcript = time.monotonic() - back
        h.wait(lambda m: count("transcript", text="after") >= 2)
        warnings = [(m["payload"]["speaker"], m["payload"]["code"]) for m in h.seen
                    if m.get("event") == "capture-warning"]
        for speaker in ("interviewer", "candidate"):
            mine = [code for who, code in warnings if who == speaker]
            expect(mine == ["STT_LOST", "STT_RESTORED"], warnings)
        expect(h.call(2, "stop_capture").get("ok") == "Capture stopped", "stopped")
        h.event("capture-stopped")
        expect(h.close() == 0, "clean exit")
    finally:
        proxy.kill()
        proxy.wait(timeout=DEADLINE)
    print("figures: proxy process back after 3 s -> first transcript %.0f ms" % (first_transcript * 1000))


def main():
    binary = sys.argv[1]
    workdir = tempfile.mkdtemp()
    mic = os.path.join(workdir, "mic.wav")
    system = os.path.join(workdir, "system.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", mic, "synth", "30", "sine", "440"], check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", system, "synth", "30", "sine", "330"],
                   check=True)

    backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    proxy = Proxy()

    h = Headless(binary, "--mic-wav", mic, "--system-wav", system)
    config = {"sttProxyUrl": "http://127.0.0.1:%d" % proxy.port, "authToken": "user-token",
              "provider": "deepgram", "language": "en", "model": "nova-3",
              "supabaseUrl": "http://127.0.0.1:%d" % backend.server_port,
              "supabaseAnonKey": "anon-key", "internalApiKey": "internal-key"}
    reply = h.call(1, "start_capture", {"interviewId": 77, "config": config})
    expect(reply.get("ok") == "Capture started (mic + system audio)", reply)

    h.wait(lambda m: sum(1 for x in h.seen if x.get("event") == "transcript") >= 2)
    posts = Backend.wait_for(2)
    h.wait(lambda m: sum(1 for x in h.seen if x.get("event") == "provider-switch") >= 2)
    transcripts = [m["payload"] for m in h.seen if m.get("event") == "transcript"]
    expect(sorted(t["speaker"] for t in transcripts) == ["candidate", "interviewer"], transcripts)
    for t in transcripts:
        expect(sorted(t) == ["confidence", "provider", "speaker", "text", "timestamp"], t)
        expect(t["confidence"] == 1.0 and t["provider"] == {"name": "deepgram"}, t)
        expect(t["text"].startswith("hello from connection"), t)
        expect(t["timestamp"].endswith("+00:00"), t)
    switches = [m["payload"] for m in h.seen if m.get("event") == "provider-switch"]
    expect(all(s == {"type": "provider_switch", "from": "deepgram", "extra": [1]} for s in switches), switches)
    expect(not any(m.get("event") == "capture-error" for m in h.seen), "no capture-error")

    # Each event's payload reached the backend whole, with the headers in order.
    for post in posts:
        expect(post["path"] == "/functions/v1/analyze-chunk", post)
        expect(post["body"]["interviewId"] == 77, post)
        expect(post["body"]["chunk"] in transcripts, post)
        names = [k.lower() for k, _ in post["headers"]]
        expect(names.index("authorization") < names.index("x-internal-key"), names)
        headers = {k.lower(): v for k, v in post["headers"]}
        expect(headers["authorization"] == "Bearer anon-key" and headers["x-internal-key"] == "internal-key", post)
        expect(headers["content-type"] == "application/json", post)

    expect(len(proxy.connections) == 2, proxy.connections)
    for record in proxy.connections.values():
        expect(record["path"] == "/ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000"
               "&encoding=linear16", record)
        names = [k for k, _ in record["headers"]]
        expect(names == ["Authorization", "Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                         "Sec-WebSocket-Key"], names)
        expect(record["headers"][0][1] == "Bearer user-token", record)
        expect(record["headers"][1][1] == "127.0.0.1:%d" % proxy.port, record)
        expect(record["bytes"] > 0 and record["bytes"] % 2 == 0, record)

    expect(h.call(2, "stop_capture").get("ok") == "Capture stopped", "stopped")
    h.event("capture-stopped")
    for text, (code, reason) in proxy.wait_closed(2).items():
        expect(code == 1005 and reason == "", "a Close frame without a code: %r" % ((code, reason),))
    expect(len(Backend.posts) == 2, "no request beyond the two final transcripts")

    code = h.close()
    stderr = h.proc.stderr.read()
    expect(code == 0, "exit status %r" % code)
    for secret in ["user-token", "anon-key", "internal-key"]:
        expect(secret not in stderr, "%s never reaches the log" % secret)
    for line in ["WS connecting for interviewer (deepgram)", "WS connecting for candidate (deepgram)",
                 "STT proxy connected (provider: deepgram, language: en, rate: 16000Hz)",
                 "STT proxy confirmed connection: provider=deepgram",
                 "STT provider failover: deepgram \u2192 ?",
                 "Stop signal received for interviewer", "Stop signal received for candidate"]:
        expect(line in stderr, "log line %r in:\n%s" % (line, stderr))
    stop_beside_a_stalled_proxy(binary, mic, system)
    proxy_killed_and_back(binary, mic, system)
    print("stream e2e: 3 passed, 0 failed")


if __name__ == "__main__":
    main()
