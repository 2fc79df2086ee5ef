#!/usr/bin/env python3
"""Speaks a sentence with espeak-ng into the microphone or the speakers of the sound server
that PULSE_SERVER names, at real-time pace.

  speak.py mic TEXT        into the pipe source (QUORVEL_MIC_PIPE, or found with pactl)
  speak.py speakers TEXT   onto the default sink (paplay)

Prints, as JSON on one line, when the speech began and ended (Unix seconds), so that a caller
can time what follows.
"""
import json
import os
import subprocess
import sys
import time

VOICE = ["-v", "en-us+klatt", "-s", "150"]  # the voice PocketSphinx follows best


def pcm16k(text):
    wav = subprocess.run(["espeak-ng", *VOICE, "--stdout", text], check=True,
                         capture_output=True, timeout=30).stdout
    return subprocess.run(["sox", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16",
                           "-e", "signed-integer", "-t", "raw", "-"], input=wav, check=True,
                          capture_output=True, timeout=30).stdout


def mic_pipe():
    if os.environ.get("QUORVEL_MIC_PIPE"):
        return os.environ["QUORVEL_MIC_PIPE"]
    modules = subprocess.run(["pactl", "list", "modules", "short"], capture_output=True,
                             text=True, timeout=10).stdout
    for line in modules.splitlines():
        fields = line.split("\t")
        if len(fields) > 2 and fields[1] == "module-pipe-source":
            for arg in fields[2].split():
                if arg.startswith("file="):
                    return arg[len("file="):]
    return None


def into_mic(text):
    path = mic_pipe()
    if path is None:
        sys.exit("speak: this sound server has no pipe source to speak into; "
                 "say it into the microphone yourself: " + text)
    pcm = pcm16k(text) + bytes(16000 * 2)  # a second of silence ends the utterance
    chunk = 16000 * 2 // 50  # 20 ms
    # Opening blocks until the pipe has a reader; the pipe source keeps it open.
    with open(path, "wb", buffering=0) as pipe:
        begin = time.time()
        for i in range(0, len(pcm), chunk):
            pipe.write(pcm[i:i + chunk])
            delay = begin + (i + chunk) / 32000 - time.time()
            if delay > 0:
                time.sleep(delay)  # pacing the writes to real time, not waiting for an event
    return begin, begin + (len(pcm) - 16000 * 2) / 32000


def onto_speakers(text):
    wav = subprocess.run(["espeak-ng", *VOICE, "--stdout", text], check=True,
                         capture_output=True, timeout=30).stdout
    begin = time.time()
    subprocess.run(["paplay"], input=wav, check=True, timeout=120)
    end = time.time()
    subprocess.run(["paplay", "--raw", "--rate=16000", "--channels=1", "--format=s16le"],
                   input=bytes(16000 * 2), check=True, timeout=30)
    return begin, end


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("mic", "speakers"):
        sys.exit(__doc__)
    side, text = sys.argv[1], sys.argv[2]
    begin, end = into_mic(text) if side == "mic" else onto_speakers(text)
    print(json.dumps({"side": side, "text": text, "begin": begin, "end": end}), flush=True)
