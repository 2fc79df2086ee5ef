#!/usr/bin/env python3
"""quorvel-headless under a call storm: tens of thousands of start, stop, status, device, unknown,
mutated and garbage lines with WAV sources playing, against a proxy port that refuses and one
that accepts and never answers. Every line gets exactly one answer, the answers keep coming
while the storm's sessions wind down, and end of input exits within the documented bound
(docs/page-api.md)."""

import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

LINES = int(os.environ.get("QUORVEL_STORM_LINES", "30000"))
# From end of input, as docs/page-api.md gives it: 2 s for the last session's "capture-stopped",
# plus slack for a loaded machine (calls waiting on a sound server may add up to 15 s; WAV
# sources never wait).
EXIT_BOUND = 4.0
DEADLINE = 120.0


def storm_lines(rng, urls, count):
    """Calls of every kind, some mutated; never an empty line, never a mutated proxy address
    (a mutated host name would wait on name resolution, which is not what this measures)."""
    lines = []
    for n in range(count):
        kind = rng.random()
        if kind < 0.25:
            config = {"sttProxyUrl": rng.choice(urls), "authToken": "t"}
            head = '{"id": %d, "cmd": "start_capture", "args": {"interviewId": %d, ' % (n, rng.randrange(-5, 5))
            line = head + '"config": %s}}' % json.dumps(config)
            mutable = len(head)
        elif kind < 0.5:
            line = json.dumps({"id": n, "cmd": "stop_capture"})
            mutable = len(line)
        elif kind < 0.65:
            line = json.dumps({"id": n, "cmd": "get_capture_status", "args": {"x": [1, 2]}})
            mutable = len(line)
        elif kind < 0.7:
            line = json.dumps({"id": n, "cmd": "list_audio_devices"})
            mutable = len(line)
        elif kind < 0.75:
            line = json.dumps({"id": n, "cmd": rng.choice(["stop", "Start_capture", "", "\u00e9"])})
            mutable = len(line)
        elif kind < 0.8:
            line = rng.choice(["not json", "[1,2]", '{"id":1}', '{"cmd":5}', "{" * 70 + "}" * 70, "null", "\"x\""])
            mutable = 0
        else:
            line = json.dumps({"id": n, "cmd": rng.choice(["start_capture", "stop_capture", "get_capture_status"]),
                               "args": {"interviewId": n, "config": {"sttProxyUrl": urls[0]}}})
            mutable = line.index('"config"')
        data = bytearray(line.encode())
        if mutable and rng.random() < 0.5:
            for _ in range(rng.randint(1, 3)):
                at = rng.randrange(mutable)
                data[at] = rng.choice([b for b in range(1, 256) if b != 0x0A])
        lines.append(bytes(data))
    return lines


def storm(binary, mic, system, urls, count, answers_first):
    """Writes `count` storm lines. With `answers_first`, waits for every answer before end of
    input (the answers do not wait for the storm's sessions to wind down) and holds the exit to
    the documented bound; without, ends input right after the storm: every call read is still
    answered before the exit."""
    lines = storm_lines(random.Random(int(os.environ.get("QUORVEL_STORM_SEED", "7"))), urls, count)
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([binary, "--mic-wav", mic, "--system-wav", system], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=log)
    replies = []
    events = []
    all_answered = threading.Event()

    def read():
        for raw in proc.stdout:
            message = json.loads(raw)
            if "event" in message:
                events.append(message["event"])
            else:
                replies.append(message)
                if len(replies) == len(lines):
                    all_answered.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    started = time.monotonic()
    for line in lines:
        proc.stdin.write(line + b"\n")
    proc.stdin.flush()
    written = time.monotonic()
    if answers_first:
        all_answered.wait(DEADLINE)
    answered = time.monotonic()
    proc.stdin.close()
    try:
        code = proc.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = None
    exited = time.monotonic()
    reader.join(DEADLINE)
    log.seek(0)
    stderr = log.read().decode(errors="replace")

    problems = []
    if len(replies) != len(lines):
        problems.append("%d lines, %d answers" % (len(lines), len(replies)))
    if any(not ("ok" in r or "err" in r) for r in replies):
        problems.append("an answer without ok or err")
    if code != 0:
        problems.append("exit status %r" % code)
    # WAV sources keep no call waiting on a sound server: the bound holds in both cases.
    bound = EXIT_BOUND
    if exited - answered > bound:
        problems.append("exit took %.1f s after end of input (bound %.0f s)" % (exited - answered, bound))
    if "task ended by an exception" in stderr:
        problems.append("a command ended by an exception")
    print("figures: %d lines written in %.1f s, %s after %.1f s, %d events, exit %.1f s after end of input"
          % (len(lines), written - started, "all answered" if answers_first else "input ended",
             answered - started, len(events), exited - answered))
    if problems:
        sys.stderr.write(stderr[-4000:])
        raise AssertionError("; ".join(problems))


def main():
    binary = sys.argv[1]
    workdir = tempfile.mkdtemp()
    mic = os.path.join(workdir, "mic.wav")
    system = os.path.join(workdir, "system.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", mic, "synth", "30", "sine", "440"], check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", system, "synth", "30", "sine", "330"],
                   check=True)

    silent = socket.socket()  # accepts (the kernel does) and never answers the upgrade
    silent.bind(("127.0.0.1", 0))
    silent.listen(4096)
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))
    refused_port = refused.getsockname()[1]
    refused.close()
    urls = ["http://127.0.0.1:%d" % refused_port, "http://127.0.0.1:%d" % silent.getsockname()[1]]

    storm(binary, mic, system, urls, LINES, answers_first=True)
    storm(binary, mic, system, urls, LINES // 3, answers_first=False)
    silent.close()
    print("headless storm: 2 passed, 0 failed")


if __name__ == "__main__":
    main()
