#!/usr/bin/env python3
"""The development server against real clients: a WebSocket client streaming espeak-ng
speech to /ws, and HTTP requests to the backend and page routes.

Usage: devserver_test.py PATH_TO_quorvel-devserver [unittest options]
The server is started here on a free port and stopped at the end; every wait has a deadline.
"""
import asyncio
import http.client
import json
import os
import selectors
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse

import websockets

SERVER = None  # path to the binary, from the command line
TOKEN, ANON, INTERNAL = "test-stt-token", "test-anon-key", "test-internal-key"
# A line a client tries to forge in the server's log.
FORGED = "[2026-01-01][00:00:00][devserver][INFO] forged"
GOOD_QUERY = "provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16"
CHUNK = 640  # 20 ms of 16 kHz 16-bit mono, a typical capture buffer


def speech_pcm(text):
    """16 kHz mono s16le PCM of `text` spoken by espeak-ng, then 1.5 s of silence so that the
    recognizer sees the end of the utterance."""
    wav = subprocess.run(["espeak-ng", "-v", "en-us+klatt", "-s", "150", "--stdout", text],
                         check=True, capture_output=True, timeout=30).stdout
    pcm = subprocess.run(["sox", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16",
                          "-e", "signed-integer", "-t", "raw", "-"],
                         input=wav, check=True, capture_output=True, timeout=30).stdout
    return pcm + bytes(16000 * 2 * 3 // 2)


def start_server(*extra, server=None, test_credentials=True):
    """Starts the server on a free port; returns (process, port). Without test credentials it
    keeps its development defaults, which the page's form starts with."""
    credentials = ["--token", TOKEN, "--anon-key", ANON, "--internal-key", INTERNAL]
    proc = subprocess.Popen([server or SERVER, "--port", "0",
                             *(credentials if test_credentials else []), *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    if not sel.select(timeout=20):
        proc.kill()
        raise RuntimeError("the server did not say where it listens within 20 s")
    line = proc.stdout.readline()
    if "listening on http://localhost:" not in line:
        proc.kill()
        raise RuntimeError("unexpected first line: %r; stderr: %s" % (line, proc.stderr.read()))
    return proc, int(line.rsplit(":", 1)[1].strip("/\n"))


def http_request(port, method, path, body=None, headers=None):
    """One request on its own connection; returns (status, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    data = json.dumps(body) if isinstance(body, (dict, list)) else body
    conn.request(method, path, body=data, headers=headers or {})
    response = conn.getresponse()
    payload = response.read()
    conn.close()
    return response.status, payload


class ServerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_server()
        cls.hello = speech_pcm("Hello, my name is John.")
        cls.experience = speech_pcm("I have five years of experience.")

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        try:
            cls.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait(timeout=10)
        log = cls.proc.stderr.read()
        for secret in (TOKEN, ANON, INTERNAL):
            assert secret not in log, "a credential reached the server's log"
        assert "\n" + FORGED not in log, "a client's text started a line of the server's log"
        assert "x\\n" + FORGED in log, "the refused value is in the log, its line break spelled out"

    def setUp(self):
        self.assertIsNone(self.proc.poll(), "the server has exited")

    def tearDown(self):
        self.assertIsNone(self.proc.poll(), "the server has exited")

    # --- helpers

    def ws_url(self, query=GOOD_QUERY):
        return "ws://127.0.0.1:%d/ws?%s" % (self.port, query)

    def connect(self, query=GOOD_QUERY, headers=None):
        if headers is None:
            headers = {"Authorization": "Bearer " + TOKEN}
        return websockets.connect(self.ws_url(query), extra_headers=headers, open_timeout=10,
                                  close_timeout=5, max_size=None,
                                  # Audio goes out faster than real time here, so the server
                                  # may be busy for longer than a ping interval.
                                  ping_interval=None)

    def http(self, method, path, body=None, headers=None):
        return http_request(self.port, method, path, body, headers)

    def run_async(self, coro, deadline=60):
        return asyncio.run(asyncio.wait_for(coro, deadline))

    async def stream_and_collect_final(self, ws, pcm):
        """Sends `pcm` in capture-sized chunks while reading; returns (messages, first final)."""
        messages = []

        async def send():
            for i in range(0, len(pcm), CHUNK):
                await ws.send(pcm[i:i + CHUNK])

        sender = asyncio.create_task(send())
        try:
            while True:
                message = json.loads(await ws.recv())
                messages.append(message)
                if message.get("type") == "transcript" and message.get("is_final") is True:
                    return messages, message
        finally:
            sender.cancel()

    # --- /ws

    def test_recognizes_streamed_speech(self):
        async def run():
            async with self.connect() as ws:
                self.assertEqual(json.loads(await ws.recv()),
                                 {"type": "connected", "provider": "deepgram"})
                return await self.stream_and_collect_final(ws, self.hello)

        messages, final = self.run_async(run())
        self.assertIsInstance(final["text"], str)
        self.assertTrue(final["text"].strip(), final)
        self.assertEqual(final["provider"], "deepgram")
        self.assertIsInstance(final["confidence"], float)
        self.assertTrue(0.0 <= final["confidence"] <= 1.0, final)
        interims = [m for m in messages if m.get("is_final") is False]
        self.assertTrue(interims, "no interim result before the final one")
        for m in interims:
            self.assertEqual(m["type"], "transcript")
            self.assertTrue(m["text"])

    def test_one_final_per_utterance(self):
        async def run():
            async with self.connect() as ws:
                await ws.recv()  # connected
                finals = []
                pcm = self.hello + self.experience
                sender = asyncio.create_task(self._send_all(ws, pcm))
                while len(finals) < 2:
                    m = json.loads(await ws.recv())
                    if m.get("is_final") is True:
                        finals.append(m["text"])
                await sender
                return finals

        finals = self.run_async(run())
        self.assertEqual(len(finals), 2)
        self.assertNotEqual(finals[0], finals[1])

    async def _send_all(self, ws, pcm):
        for i in range(0, len(pcm), CHUNK):
            await ws.send(pcm[i:i + CHUNK])

    def test_refuses_a_bad_token(self):
        cases = {
            "no header": {},
            "wrong token": {"Authorization": "Bearer not-the-token"},
            "empty token": {"Authorization": "Bearer "},
            "other scheme": {"Authorization": "Basic " + TOKEN},
            "token prefix": {"Authorization": "Bearer " + TOKEN[:-1]},
        }
        for name, headers in cases.items():
            with self.subTest(name):
                async def run():
                    async with self.connect(headers=headers) as ws:
                        first = json.loads(await ws.recv())
                        with self.assertRaises(websockets.ConnectionClosed) as closed:
                            await ws.recv()
                        return first, closed.exception.rcvd
                first, close = self.run_async(run(), deadline=20)
                self.assertEqual(first["type"], "error")
                self.assertIn("Unauthorized", first["message"])
                self.assertEqual(close.code, 1008)

    def test_refuses_malformed_query_values(self):
        base = dict(p.split("=") for p in GOOD_QUERY.split("&"))
        cases = {
            "channels=2": ("channels", "2", "unsupported channels '2'"),
            "sample_rate=48000": ("sample_rate", "48000", "unsupported sample_rate"),
            "sample_rate=abc": ("sample_rate", "abc", "unsupported sample_rate 'abc'"),
            "encoding=opus": ("encoding", "opus", "unsupported encoding"),
            "empty provider": ("provider", "", "malformed provider"),
            "provider with a space": ("provider", "deep%20gram", "malformed provider"),
            "language=fr": ("language", "fr", "unsupported language"),
            "language=e": ("language", "e", "malformed language"),
            "model with markup": ("model", "%3Cscript%3E", "malformed model"),
            # Logged as refused: the line break must not start a line of its own in the log.
            "model with a line break": ("model", "x%0A" + urllib.parse.quote(FORGED, safe=""), "malformed model"),
            "missing model": ("model", None, "missing query parameter 'model'"),
        }
        for name, (key, value, expected) in cases.items():
            with self.subTest(name):
                params = dict(base)
                if value is None:
                    del params[key]
                else:
                    params[key] = value
                query = "&".join("%s=%s" % kv for kv in params.items())

                async def run():
                    async with self.connect(query=query) as ws:
                        first = json.loads(await ws.recv())
                        with self.assertRaises(websockets.ConnectionClosed):
                            await ws.recv()
                        return first
                first = self.run_async(run(), deadline=20)
                self.assertEqual(first["type"], "error")
                self.assertIn(expected, first["message"])

    def test_survives_clients_that_vanish_mid_utterance(self):
        half = self.hello[: len(self.hello) // 3]

        async def vanish(how):
            ws = await self.connect()
            await ws.recv()  # connected
            await self._send_all(ws, half)
            if how == "reset":
                ws.transport.abort()
            else:
                await ws.close()

        for how in ("reset", "close"):
            with self.subTest(how):
                self.run_async(vanish(how), deadline=20)

        async def still_serves():
            async with self.connect() as ws:
                await ws.recv()
                return await self.stream_and_collect_final(ws, self.experience)

        _, final = self.run_async(still_serves())
        self.assertTrue(final["text"])

    def test_serves_many_connections_at_once(self):
        count = 6

        async def one(i):
            pcm = self.hello if i % 2 == 0 else self.experience
            async with self.connect() as ws:
                connected = json.loads(await ws.recv())
                _, final = await self.stream_and_collect_final(ws, pcm)
                return connected, final

        async def run():
            return await asyncio.gather(*(one(i) for i in range(count)))

        results = self.run_async(run(), deadline=180)
        self.assertEqual(len(results), count)
        for connected, final in results:
            self.assertEqual(connected["type"], "connected")
            self.assertTrue(final["text"])

    def test_sends_provider_switches_and_errors_on_request(self):
        async def run():
            async with self.connect() as ws:
                await ws.recv()  # connected
                status, body = await asyncio.to_thread(
                    self.http, "POST", "/dev/provider-switch", {"to": "assemblyai"})
                self.assertEqual(status, 200, body)
                switch = json.loads(await ws.recv())
                status, body = await asyncio.to_thread(
                    self.http, "POST", "/dev/proxy-error", {"message": "upstream quota"})
                self.assertEqual(status, 200, body)
                error = json.loads(await ws.recv())
                _, final = await self.stream_and_collect_final(ws, self.hello)
                return switch, error, final

        switch, error, final = self.run_async(run())
        self.assertEqual(switch, {"type": "provider_switch", "from": "deepgram", "to": "assemblyai"})
        self.assertEqual(error, {"type": "error", "message": "upstream quota"})
        self.assertEqual(final["provider"], "assemblyai")

    def test_development_controls_refuse_other_origins_and_bad_bodies(self):
        cases = [
            ("/dev/provider-switch", {"to": "x"}, {"Origin": "http://evil.example"}, 403),
            ("/dev/proxy-error", {"message": "x"}, {"Origin": "http://evil.example"}, 403),
            ("/dev/provider-switch", {"to": ""}, {}, 400),
            ("/dev/provider-switch", "not json", {}, 400),
            ("/dev/proxy-error", {"msg": "x"}, {}, 400),
        ]
        for path, body, headers, status in cases:
            with self.subTest(path=path, body=body, headers=headers):
                self.assertEqual(self.http("POST", path, body, headers)[0], status)

    def test_page_session_without_autostart_and_its_origin_checks(self):
        status, body = self.http("GET", "/dev/page-session")
        self.assertEqual((status, json.loads(body)), (200, {"autostart": None, "stop": False}))
        cases = [
            ("/dev/page-events", {"event": "x"}, {"Origin": "http://evil.example"}, 403),
            ("/dev/page-session/stop", "", {"Origin": "http://evil.example"}, 403),
            ("/dev/page-events", {"payload": 1}, {}, 400),
            ("/dev/page-events", "not json", {}, 400),
        ]
        for path, body, headers, status in cases:
            with self.subTest(path=path, body=body, headers=headers):
                self.assertEqual(self.http("POST", path, body, headers)[0], status)

    # --- hostile requests

    def raw_request(self, request, port=None):
        """Sends `request` bytes on a fresh connection; returns the status line."""
        with socket.create_connection(("127.0.0.1", port or self.port), timeout=10) as sock:
            sock.sendall(request)
            return sock.makefile("rb").readline().decode("latin-1").strip()

    def test_refuses_requests_for_other_hosts(self):
        foreign = "evil.example:%d" % self.port
        cases = [
            ("GET", "/", None, {"Host": foreign}),
            ("GET", "/dev/page-events", None, {"Host": foreign}),
            ("POST", "/dev/provider-switch", {"to": "x"},
             {"Host": foreign, "Origin": "http://" + foreign}),
            ("GET", "/", None, {"Host": "localhost:%d" % (self.port + 1)}),
            ("GET", "/", None, {"Host": "127.0.0.2:%d" % self.port}),
        ]
        for method, path, body, headers in cases:
            with self.subTest(method=method, path=path, headers=headers):
                status, payload = self.http(method, path, body, headers)
                self.assertEqual(status, 421, payload)
                self.assertIn("answers only for localhost", json.loads(payload)["error"])
        for host in ("localhost:%d" % self.port, "127.0.0.1:%d" % self.port, "[::1]:%d" % self.port):
            with self.subTest(host=host):
                self.assertEqual(self.http("GET", "/dev/health", None, {"Host": host})[0], 200)

        upgrade = ("GET /ws?%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "Authorization: Bearer %s\r\n\r\n")
        self.assertEqual(self.raw_request((upgrade % (GOOD_QUERY, foreign, TOKEN)).encode()),
                         "HTTP/1.1 421 Misdirected Request")
        own = "127.0.0.1:%d" % self.port
        self.assertEqual(self.raw_request((upgrade % (GOOD_QUERY, own, TOKEN)).encode()),
                         "HTTP/1.1 101 Switching Protocols")

    def test_development_reads_refuse_other_origins(self):
        for path in ("/dev/page-events", "/dev/segments?interviewId=1", "/dev/page-session",
                     "/dev/health"):
            with self.subTest(path=path):
                status, _ = self.http("GET", path, None, {"Origin": "http://evil.example"})
                self.assertEqual(status, 403)
                own = {"Origin": "http://127.0.0.1:%d" % self.port}
                self.assertEqual(self.http("GET", path, None, own)[0], 200)

    def test_deep_and_oversized_bodies_get_a_clear_status(self):
        keys = {"Authorization": "Bearer " + ANON, "x-internal-key": INTERNAL}
        deep = "[" * 500000 + "]" * 500000
        cases = [
            ("/dev/page-events", '{"event": "x", "payload": %s}' % deep, {}, 400, "nested deeper than 64"),
            ("/functions/v1/analyze-chunk", '{"interviewId": 1, "chunk": {"a": %s}}' % deep, keys, 400,
             "nested deeper than 64"),
            ("/dev/proxy-error", '{"message": %s}' % ("[" * 1000 + "]" * 1000), {}, 400,
             "nested deeper than 64"),
            ("/dev/page-events", json.dumps({"event": "x", "payload": "x" * (2 << 20)}), {}, 413,
             "larger than 1048576 bytes"),
            ("/functions/v1/analyze-chunk", json.dumps({"interviewId": 1, "chunk": {"a": "x" * (2 << 20)}}),
             keys, 413, "larger than 1048576 bytes"),
            ("/dev/provider-switch", json.dumps({"to": "x" * 5000}), {}, 413, "larger than 4096 bytes"),
        ]
        for path, body, headers, status, text in cases:
            with self.subTest(path=path, status=status, text=text):
                got, payload = self.http("POST", path, body, headers)
                self.assertEqual(got, status, payload[:200])
                self.assertIn(text, json.loads(payload)["error"])
                self.assertEqual(self.http("GET", "/dev/health")[0], 200)

        # As deep as a body may be, stored and read back whole.
        allowed = {"event": "deep", "payload": json.loads("[" * 62 + "]" * 62)}
        self.assertEqual(self.http("POST", "/dev/page-events", allowed)[0], 200)
        status, payload = self.http("GET", "/dev/page-events")
        self.assertEqual(status, 200)
        self.assertIn(allowed, json.loads(payload)["events"])

    # --- analyze-chunk and the record of segments

    def test_analyze_chunk_checks_both_keys(self):
        body = {"chunk": {"speaker": "candidate", "text": "refused"}, "interviewId": 99}
        cases = {
            "no headers": {},
            "anon key only": {"Authorization": "Bearer " + ANON},
            "internal key only": {"x-internal-key": INTERNAL},
            "keys swapped": {"Authorization": "Bearer " + INTERNAL, "x-internal-key": ANON},
            "wrong anon key": {"Authorization": "Bearer nope", "x-internal-key": INTERNAL},
            "empty internal key": {"Authorization": "Bearer " + ANON, "x-internal-key": ""},
        }
        for name, headers in cases.items():
            with self.subTest(name):
                status, _ = self.http("POST", "/functions/v1/analyze-chunk", body, headers)
                self.assertEqual(status, 401)
        status, payload = self.http("GET", "/dev/segments?interviewId=99")
        self.assertEqual(json.loads(payload)["segments"], [])

    def test_analyze_chunk_records_segments_per_interview(self):
        keys = {"Authorization": "Bearer " + ANON, "x-internal-key": INTERNAL,
                "Content-Type": "application/json"}
        chunks = [
            (7, {"confidence": 0.8, "provider": "deepgram", "speaker": "interviewer",
                 "text": "first", "timestamp": "2026-01-01T10:00:00+00:00"}),
            (8, {"confidence": 0.9, "provider": None, "speaker": "candidate",
                 "text": "other interview", "timestamp": "2026-01-01T10:00:01+00:00"}),
            (7, {"confidence": 1.0, "provider": "deepgram", "speaker": "candidate",
                 "text": "second", "timestamp": "2026-01-01T10:00:02+00:00"}),
        ]
        for interview, chunk in chunks:
            status, _ = self.http("POST", "/functions/v1/analyze-chunk",
                                  {"chunk": chunk, "interviewId": interview}, keys)
            self.assertEqual(status, 200)

        status, payload = self.http("GET", "/dev/segments?interviewId=7")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(payload),
                         {"interviewId": 7, "segments": [chunks[0][1], chunks[2][1]]})

        bad_bodies = ["not json", {"chunk": "text", "interviewId": 7},
                      {"chunk": {}, "interviewId": "7"}, {"chunk": {}, "interviewId": 1.5},
                      {"interviewId": 7}]
        for body in bad_bodies:
            with self.subTest(body=body):
                status, _ = self.http("POST", "/functions/v1/analyze-chunk", body, keys)
                self.assertEqual(status, 400)
        for query in ("", "?interviewId=", "?interviewId=abc", "?interviewId=99999999999999999999"):
            with self.subTest(query=query):
                self.assertEqual(self.http("GET", "/dev/segments" + query)[0], 400)

    # --- the page

    def test_serves_the_page_and_nothing_else(self):
        for path, kind in (("/", "text/html"), ("/app.js", "text/javascript"),
                           ("/style.css", "text/css")):
            with self.subTest(path):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read().decode()
                conn.close()
                self.assertEqual(r.status, 200)
                self.assertTrue(r.getheader("Content-Type").startswith(kind))
                self.assertTrue(body)
        self.assertIn(b"window.quorvel", self.http("GET", "/app.js")[1])
        for path in ("/../CMakeLists.txt", "/server/main.cpp", "/page/index.html", "/nothing"):
            with self.subTest(path):
                self.assertEqual(self.http("GET", path)[0], 404)


class AutostartCase(unittest.TestCase):
    def test_tells_the_page_to_start_then_stop_and_keeps_its_reports_in_order(self):
        proc, port = start_server("--autostart", "-7")
        try:
            def get(path):
                status, body = http_request(port, "GET", path)
                self.assertEqual(status, 200)
                return json.loads(body)

            self.assertEqual(get("/dev/page-session"), {"autostart": -7, "stop": False})
            same_origin = {"Origin": "http://127.0.0.1:%d" % port}
            reports = [{"seq": i, "event": "transcript", "payload": {"text": str(i)}} for i in range(3)]
            for report in reports:
                self.assertEqual(http_request(port, "POST", "/dev/page-events", report, same_origin)[0], 200)
            self.assertEqual(get("/dev/page-events"), {"events": reports})
            self.assertEqual(http_request(port, "POST", "/dev/page-session/stop", "", same_origin)[0], 200)
            self.assertEqual(get("/dev/page-session"), {"autostart": -7, "stop": True})
        finally:
            proc.terminate()
            proc.wait(timeout=10)


class ConnectionLimitCase(unittest.TestCase):
    LIMIT = 128  # the server's own

    def test_connections_past_the_limit_are_refused_then_served_again(self):
        proc, port = start_server()
        idle = []
        try:
            for _ in range(self.LIMIT):
                idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            with socket.create_connection(("127.0.0.1", port), timeout=10) as extra:
                answer = extra.makefile("rb").read().decode("latin-1")
            self.assertTrue(answer.startswith("HTTP/1.1 503 Service Unavailable"), answer)
            self.assertIn("too many open connections", answer)
            for sock in idle:
                sock.close()
            idle = []
            # The server sees each close on its own time; each try is a real request.
            until = time.monotonic() + 20
            while True:
                try:
                    status, _ = http_request(port, "GET", "/dev/health")
                except (ConnectionError, http.client.HTTPException):
                    status = None
                if status == 200 or time.monotonic() > until:
                    break
            self.assertEqual(status, 200)
            self.assertIsNone(proc.poll())
        finally:
            for sock in idle:
                sock.close()
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()
            proc.stderr.close()


class StalledClientCase(unittest.TestCase):
    def test_a_stream_whose_client_stops_reading_is_cut_off(self):
        proc, port = start_server()
        try:
            sock = socket.socket()
            # A small window, so that the server's queue for this client fills soon.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", port))
            sock.sendall(("GET /ws?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer %s\r\n\r\n"
                          % (GOOD_QUERY, port, TOKEN)).encode())
            self.assertTrue(sock.makefile("rb").readline().startswith(b"HTTP/1.1 101"))
            # From here the client reads nothing. Every switch queues a message of about 8 KB.
            # The server counts the stream only after its answer, once it has checked the
            # request: switches before then reach no stream, and a count of none proves nothing.
            until = time.monotonic() + 120
            told, counted = None, False
            while time.monotonic() < until:
                for name in ("a", "b"):
                    status, body = http_request(port, "POST", "/dev/provider-switch", {"to": name * 4000})
                    self.assertEqual(status, 200)
                    told = json.loads(body)["streams"]
                    counted = counted or told == 1
                if counted and told == 0:
                    break
            self.assertTrue(counted, "the stream was never counted")
            self.assertEqual(told, 0, "the stalled stream is still open")
            self.assertEqual(http_request(port, "GET", "/dev/health")[0], 200)
            sock.close()
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()
            log = proc.stderr.read()
            proc.stderr.close()
        self.assertIn("a client stopped reading; its stream is closed", log)


class OptionsCase(unittest.TestCase):
    def test_refuses_bad_options(self):
        for args in (["--port", "70000"], ["--port", "x"], ["--token", ""], ["--nonsense"],
                     ["--port"], ["--autostart", "1.5"], ["--autostart", "9223372036854775808"],
                     ["--autostart", ""]):
            with self.subTest(args=args):
                r = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 2)
                self.assertIn("quorvel-devserver:", r.stderr)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
