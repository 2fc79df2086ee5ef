#!/usr/bin/env python3
"""What the development recognizer makes of the candidate's echo in the microphone, with the
echo canceller "off", "auto" and "on". A figures script: it prints what it measures.

  dev/echo_figures.py [--server quorvel-devserver] [--headless quorvel-headless]
                      [--sound pulseaudio,pipewire] [--modes off,auto,on] [--runs N] [--check]

For each sound server (a private one, dev/sound-server.sh or dev/pipewire-server.sh) and each
setting, quorvel-headless runs a session against the development server (its recognizer behind
the proxy). The candidate's speech (another voice than the interviewer's) plays on the speakers
while the microphone gets its echo, 10 dB down through a short room response 60 ms late, both in
real time; the echo is made from what the speakers' monitor says they played, so that, as in a
room, it follows the playback when the player stalls:
  1. the candidate alone: how many of the candidate's words come back, in order, in the
     interviewer's final transcripts;
  2. the interviewer alone, the reference for 3: the word accuracy of the interviewer's finals;
  3. double talk: the interviewer speaks over the candidate; the same accuracy, and how many
     of the interviewer's words are heard at all.
With --check it runs only the first part, "auto" unless told, and fails when more than 5% of
the candidate's words reach the interviewer's finals.
"""
import argparse
import array
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

DEV = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, DEV)
sys.path.insert(0, os.path.join(DEV, "tests"))
import figures  # noqa: E402  (sentences, word errors, and the server harness)
import speak  # noqa: E402  (the voice the recognizer follows best)

harness = figures.harness
RATE = 16000
# Per phase, the (interviewer's, candidate's) sentences, one pair after the other.
PHASES = {
    # Three sentences, 23 words, that the interviewer's stream must not transcribe.
    "candidate alone": [(None, c) for c in figures.SENTENCES["candidate"][:3]],
    # The reference for double talk: what the recognizer makes of the interviewer with no echo.
    "interviewer alone": [(i, None) for i in figures.SENTENCES["interviewer"][:3]],
    # Each interviewer sentence half a second into one of the candidate's.
    "double talk": list(zip(figures.SENTENCES["interviewer"][:3], figures.SENTENCES["candidate"][3:5] +
                            figures.SENTENCES["candidate"][:1])),
}
GAP = 3 * RATE  # silence after each sentence: the recognizer ends the utterance within it
ROOM = [(0, 1.0), (40, 0.6), (85, -0.4), (176, 0.3), (272, -0.2), (464, 0.12), (688, 0.08)]
ECHO_LEVEL = 10 ** (-10 / 20)
ECHO_DELAY = 60 * RATE // 1000
# A call has two people: the interviewer keeps the voice the recognizer follows best, and the
# candidate speaks in another (a woman's), as two real voices differ. With one voice on both
# sides, double talk measured the recognizer's limits more than the canceller.
CANDIDATE_VOICE = ["-v", "en-us+f3", "-s", "150"]


def espeak_at(text, rate, voice=speak.VOICE):
    wav = subprocess.run(["espeak-ng", *voice, "--stdout", text], check=True,
                         capture_output=True, timeout=30).stdout
    raw = subprocess.run(["sox", "-t", "wav", "-", "-r", str(rate), "-c", "1", "-b", "16", "-e",
                          "signed-integer", "-t", "raw", "-", "lowpass", "7000"], input=wav,
                         check=True, capture_output=True, timeout=30).stdout
    return list(memoryview(raw).cast("h"))


def to_bytes(samples):
    return array.array("h", (max(-32768, min(32767, int(round(s)))) for s in samples)).tobytes()


class Scene:
    """The speakers' line (48 kHz), the interviewer's line at the microphone (16 kHz) and the
    phases: per phase, what the interviewer and the candidate said and where the phase ends on
    the microphone's line. The echo is not in the microphone's line: the room makes it from what
    the speakers actually play (see `play`)."""

    def __init__(self, phases):
        # Half a second of silence first, on both lines.
        near_line, far48 = [0.0] * (RATE // 2), [0] * (3 * RATE // 2)
        self.phases = []  # (name, interviewer's text, candidate's text, end in microphone samples)
        for name in phases:
            said = {"interviewer": [], "candidate": []}
            for near_text, far_text in PHASES[name]:
                at = len(near_line)
                f48 = espeak_at(far_text, 48000, CANDIDATE_VOICE) if far_text else []
                near = espeak_at(near_text, RATE) if near_text else []
                near_at = at + RATE // 2 if far_text else at  # over the candidate, half a second in
                end = max(at + len(f48) // 3 + ECHO_DELAY + ROOM[-1][0], near_at + len(near)) + GAP
                near_line.extend([0.0] * (end - len(near_line)))
                if far_text:
                    far48.extend([0] * (3 * at - len(far48)))
                    far48.extend(f48)
                    said["candidate"].append(far_text)
                if near_text:
                    for i, s in enumerate(near):
                        near_line[near_at + i] += s
                    said["interviewer"].append(near_text)
            self.phases.append((name, " ".join(said["interviewer"]), " ".join(said["candidate"]), len(near_line)))
        self.near = near_line
        self.far48 = to_bytes(far48)


def start_sound(kind, folder):
    script = os.path.join(DEV, "pipewire-server.sh" if kind == "pipewire" else "sound-server.sh")
    out = subprocess.run([script, "start", folder], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    env = dict(os.environ)
    for line in out.splitlines():
        key, _, value = line.removeprefix("export ").partition("=")
        env[key] = value
    return script, env


def wait_until_rendering(env):
    """An idle null sink plays out a long block first; a player that starts before it renders
    in short blocks comes out late, behind its own echo."""
    out = subprocess.run("parec --raw --latency-msec=40 --device=quorvel_speakers.monitor --format=s16le "
                         "--rate=16000 --channels=1 | head -c 5120 | wc -c", shell=True, env=env,
                         capture_output=True, text=True, timeout=30).stdout
    if int(out.strip() or 0) < 5120:
        raise AssertionError("the speakers rendered nothing")


class Headless:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1, env=env)
        self.lines = queue.Queue()
        self.finals = []  # (monotonic time, speaker, text)
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                m = json.loads(line)
            except ValueError:
                continue
            if m.get("event") == "transcript" and isinstance(m.get("payload"), dict):
                self.finals.append((time.monotonic(), m["payload"].get("speaker"), m["payload"].get("text", "")))
            self.lines.put(m)
        self.lines.put(None)

    def wait(self, what, predicate, seconds=30):
        for m in self.seen:
            if predicate(m):
                return m
        until = time.monotonic() + seconds
        while True:
            left = until - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %d s" % (what, seconds))
            try:
                m = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if m is None:
                raise AssertionError("quorvel-headless ended before %s" % what)
            self.seen.append(m)
            if predicate(m):
                return m

    def call(self, call_id, cmd, args=None):
        message = {"id": call_id, "cmd": cmd, **({"args": args} if args is not None else {})}
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        return self.wait("the answer to " + cmd, lambda m: m.get("id") == call_id and ("ok" in m or "err" in m))

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            self.proc.kill()
            self.proc.wait(timeout=10)


def room_priority():
    """A room is physics: where the system lets it, its player and its microphone's writer run at
    real-time priority, so that a loaded machine delays the program and the sound server (as on a
    desktop, where the server runs at real-time priority too), never an echo against what played.
    The command prefix for the player; the writer's own priority is raised by `raise_priority`."""
    try:
        subprocess.run(["chrt", "-f", "20", "true"], check=True, capture_output=True, timeout=10)
        return ["chrt", "-f", "20"]
    except (OSError, subprocess.SubprocessError):
        return []


def raise_priority():
    """The calling thread at the room's priority, where it may: what to restore, or None."""
    try:
        old = os.sched_getscheduler(0), os.sched_getparam(0)
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(20))
        return old
    except (OSError, AttributeError):
        return None


class Speakers:
    """What the speakers play, as the room hears it: their monitor at 16 kHz, read as it comes,
    indexed by sample from the first one, with the time that sample played."""

    def __init__(self, env):
        self.proc = subprocess.Popen([*room_priority(), "parec", "--raw", "--device=quorvel_speakers.monitor",
                                      "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=10"],
                                     stdout=subprocess.PIPE, env=env)
        self.samples = array.array("h")
        self.first_at = None
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        old = raise_priority()
        pending = b""
        while True:
            data = self.proc.stdout.read1(4096)
            if not data:
                break
            now = time.monotonic()
            pending += data
            whole = len(pending) - len(pending) % 2
            with self.cond:
                if self.first_at is None:
                    self.first_at = now - whole / 2 / RATE
                self.samples.frombytes(pending[:whole])
                self.cond.notify_all()
            pending = pending[whole:]
        if old:
            os.sched_setscheduler(0, *old)

    def upto(self, count, deadline):
        """Waits until `count` samples have come or the deadline passes; how many have."""
        with self.cond:
            while len(self.samples) < count and time.monotonic() < deadline:
                self.cond.wait(deadline - time.monotonic())
            return len(self.samples)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def play(env, scene):
    """Plays the speakers' line and feeds the microphone in real time: the interviewer's line
    plus the echo of what the speakers played ECHO_DELAY before, through the room's response.
    The echo is made from the speakers' monitor, not from the line as it should have played, so
    that it follows the playback as a room's does when the player stalls."""
    speakers = Speakers(env)
    player = subprocess.Popen([*room_priority(), "pacat", "--playback", "--raw", "--device=quorvel_speakers", "--format=s16le",
                               "--rate=48000", "--channels=1", "--latency-msec=10",
                               "--property=application.name=Call"], stdin=subprocess.PIPE, env=env)
    try:
        wait_until_rendering(env)
        if speakers.upto(RATE // 10, time.monotonic() + 10) < RATE // 10:
            raise AssertionError("the speakers' monitor gave nothing")
        fd = os.open(env["QUORVEL_MIC_PIPE"], os.O_WRONLY)
        old = raise_priority()
        writer = threading.Thread(target=lambda: (player.stdin.write(scene.far48), player.stdin.flush()))
        begin = time.monotonic()
        writer.start()
        # Microphone sample n is heard at begin + n / RATE; the speakers' sample m played at
        # first_at + m / RATE.
        offset = int(round((begin - speakers.first_at) * RATE)) - ECHO_DELAY
        block = RATE // 100
        reach = ROOM[-1][0]
        for i in range(0, len(scene.near), block):
            n = min(block, len(scene.near) - i)
            # The monitor runs a little behind the playback; the echo is 60 ms late, so what it
            # needs has come by now, or within a moment on a busy machine.
            have = speakers.upto(i + n + offset, time.monotonic() + 0.05)
            with speakers.cond:
                heard = speakers.samples[max(0, i + offset - reach):min(have, i + n + offset)]
            base = max(0, i + offset - reach)
            out = []
            for j in range(n):
                echo = 0.0
                for tap, gain in ROOM:
                    k = i + j + offset - tap - base
                    if 0 <= k < len(heard):
                        echo += gain * heard[k]
                out.append(scene.near[i + j] + ECHO_LEVEL * echo)
            os.write(fd, to_bytes(out))
            delay = begin + (i + n) / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)  # the room's clock, not a wait for anything
        os.close(fd)
        writer.join()
        if old:
            os.sched_setscheduler(0, *old)
        return begin
    finally:
        player.stdin.close()
        player.wait(timeout=30)
        speakers.close()


def words_heard(said, heard):
    """How many of the words said appear, in order, in what was heard (their longest common
    subsequence), and how many words were said."""
    ref, hyp = figures.words(said), figures.words(heard)
    row = [0] * (len(hyp) + 1)
    for r in ref:
        prev = 0
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], prev + 1 if r == h else max(row[j], row[j - 1])
    return row[len(hyp)], len(ref)


def one_run(binary, port, env, mode, scene):
    h = Headless(binary, env)
    try:
        config = {"sttProxyUrl": "http://127.0.0.1:%d" % port, "authToken": harness.TOKEN,
                  "echoCancellation": mode}
        reply = h.call(1, "start_capture", {"interviewId": 1, "config": config})
        if "ok" not in reply:
            raise AssertionError("start_capture: %r" % reply)
        h.wait("mic-started", lambda m: m.get("event") == "mic-started")
        begin = play(env, scene)
        time.sleep(1.0)  # the recognizer's last final comes after the room's last silence
        h.call(2, "stop_capture")
        h.wait("capture-stopped", lambda m: m.get("event") == "capture-stopped")
    finally:
        h.close()
    results, start = {}, 0
    for name, near_text, far_text, end in scene.phases:
        # A final belongs to the phase it arrived in, allowing the recognizer its delay.
        lo, hi = begin + start / RATE + 0.5, begin + end / RATE + 0.5
        heard = " ".join(t for at, who, t in h.finals if who == "interviewer" and lo <= at < hi)
        results[name] = (near_text, far_text, heard)
        start = end
    return results


def describe(results):
    """One line of figures for a run's phases."""
    parts = []
    for name, (near_text, far_text, heard) in results.items():
        if name == "candidate alone":
            n, total = words_heard(far_text, heard)
            parts.append("candidate alone: %d/%d of the candidate's words in the interviewer's finals (%.0f%%)"
                         % (n, total, 100 * n / total))
        else:
            # Accuracy counts every word the candidate's voice adds as an error; the words heard
            # tell whether the interviewer's own words come through at all.
            errors, total = figures.word_errors(near_text, heard)
            n, _ = words_heard(near_text, heard)
            parts.append("%s: interviewer word accuracy %.0f%% (%d errors in %d words), %d/%d of the words heard"
                         % (name, 100 * (1 - errors / total), errors, total, n, total))
    return "; ".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(DEV, "..", "build", "run")
    parser.add_argument("--server", default=os.path.join(build, "dev", "quorvel-devserver"))
    parser.add_argument("--headless", default=os.path.join(build, "src", "headless", "quorvel-headless"))
    parser.add_argument("--sound", default="pulseaudio,pipewire")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--modes", help="the settings of echoCancellation to run (off,auto,on; --check: auto)")
    parser.add_argument("--check", action="store_true", help="the candidate alone, \"auto\": at most 5%% leaked")
    parser.add_argument("--verbose", action="store_true", help="print what the recognizer heard")
    args = parser.parse_args()
    modes = (args.modes or ("auto" if args.check else "off,auto,on")).split(",")
    scene = Scene(["candidate alone"] if args.check else list(PHASES))
    server, port = harness.start_server(server=os.path.abspath(args.server))
    failed = False
    try:
        for kind in args.sound.split(","):
            for run in range(args.runs):
                for mode in modes:
                    with tempfile.TemporaryDirectory(prefix="quorvel-echo-") as folder:
                        script, env = start_sound(kind, folder)
                        try:
                            results = one_run(os.path.abspath(args.headless), port, env, mode, scene)
                        finally:
                            subprocess.run([script, "stop", folder], timeout=60)
                    print("%s run %d, \"%s\": %s" % (kind, run + 1, mode, describe(results)), flush=True)
                    if args.verbose:
                        for name, (near_text, far_text, heard) in results.items():
                            print("    %-17s -> %s" % (name, heard), flush=True)
                    n, total = words_heard(*results["candidate alone"][1:])
                    if args.check and n > 0.05 * total:
                        failed = True
    finally:
        server.terminate()
        server.wait(timeout=10)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
