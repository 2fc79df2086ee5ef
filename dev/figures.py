#!/usr/bin/env python3
"""Word accuracy and end-of-speech latency of the development recognizer, for a fixed set of
sentences per speaker. A figures script, not a test: it prints what it measures.

  dev/figures.py [--server PATH_TO_quorvel-devserver]
  dev/figures.py [--server ...] --app APP_COMMAND...   (the whole road; {url} = page address)

It starts the development server on a free port, and for each side streams espeak-ng speech
over /ws at real-time pace, in 20 ms chunks as the capture does, on one connection per side
(both at once, as in a session). Latency is the time from the last chunk of a sentence's speech
to the final "transcript" message for it. Accuracy is 1 - word error rate against the text.

This measures the proxy side of the road. With --app it measures the whole road instead: a
private sound server, the server and the app on the development page (dev/tests/road_stack.py,
under a display); each sentence pair is spoken into the microphone and onto the speakers at
once, and latency runs from the end of a sentence's speech to the page showing its last final
"transcript" event.
"""
import argparse
import asyncio
import json
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tests"))
import devserver_test as harness  # noqa: E402  (server start-up and speech synthesis)
import road_stack  # noqa: E402  (the whole stack, for --app)
import websockets  # noqa: E402

SENTENCES = {
    "interviewer": [
        "Tell me about yourself.",
        "What is your greatest strength?",
        "Why do you want to work here?",
        "Describe a difficult problem you solved.",
        "Where do you see yourself in five years?",
    ],
    "candidate": [
        "I have five years of experience.",
        "My name is John and I am a software engineer.",
        "I enjoy working with a small team.",
        "I fixed a memory leak in our server.",
        "I would like to lead a project.",
    ],
}
CHUNK = 640
QUERY = "provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16"


def words(text):
    return re.sub(r"[^a-z0-9' ]", " ", text.lower()).split()


def word_errors(reference, hypothesis):
    ref, hyp = words(reference), words(hypothesis)
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[len(hyp)], len(ref)


async def one_side(port, side):
    url = "ws://127.0.0.1:%d/ws?%s" % (port, QUERY)
    headers = {"Authorization": "Bearer " + harness.TOKEN}
    results = []
    async with websockets.connect(url, extra_headers=headers, max_size=None) as ws:
        await ws.recv()  # connected
        for sentence in SENTENCES[side]:
            pcm = harness.speech_pcm(sentence)
            speech_bytes = len(pcm) - 16000 * 3  # speech_pcm appends 1.5 s of silence
            finals = asyncio.Queue()

            async def read():
                while True:
                    m = json.loads(await ws.recv())
                    if m.get("type") == "transcript" and m.get("is_final") is True:
                        await finals.put((time.monotonic(), m))

            reader = asyncio.create_task(read())
            begin = time.monotonic()
            end_of_speech = None
            for i in range(0, len(pcm), CHUNK):
                await ws.send(pcm[i:i + CHUNK])
                if end_of_speech is None and i + CHUNK >= speech_bytes:
                    end_of_speech = time.monotonic()
                await asyncio.sleep(max(0.0, begin + (i + CHUNK) / 32000 - time.monotonic()))
            arrived, message = await asyncio.wait_for(finals.get(), 30)
            reader.cancel()
            errors, total = word_errors(sentence, message["text"])
            results.append((sentence, message["text"], errors, total, arrived - end_of_speech))
    return results


async def measure(port):
    return await asyncio.gather(*(one_side(port, side) for side in SENTENCES))


def measure_whole_road(server, app_command):
    """Per side, (sentence, heard, errors, words, latency) as `one_side` gives them."""
    stack = road_stack.Stack(server, app_command, interview_id=1)
    try:
        road_stack.wait_for("capture-started on the page", lambda: stack.seen("capture-started"), 90)
        results = {side: [] for side in SENTENCES}
        for pair in zip(SENTENCES["interviewer"], SENTENCES["candidate"]):
            spoken = dict(zip(SENTENCES, stack.speak([("mic", pair[0]), ("speakers", pair[1])])))

            def finals_after_speech():
                found = {}
                for side, said in spoken.items():
                    shown = [e for e in stack.seen("transcript", speaker=side) if e["at"] / 1000 > said["begin"]]
                    if not shown or shown[-1]["at"] / 1000 < said["end"]:
                        return None
                    found[side] = shown
                return found
            found = road_stack.wait_for("finals for both sentences", finals_after_speech, 60)
            time.sleep(1.5)  # a sentence may end in more than one final; let the rest arrive
            for side, said in spoken.items():
                shown = [e for e in stack.seen("transcript", speaker=side) if e["at"] / 1000 > said["begin"]]
                heard = " ".join(e["payload"]["text"] for e in shown)
                errors, total = word_errors(said["text"], heard)
                results[side].append((said["text"], heard, errors, total, shown[-1]["at"] / 1000 - said["end"]))
        stack.stop_session()
        return [results[side] for side in SENTENCES]
    finally:
        stack.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = os.path.join(os.path.dirname(__file__), "..", "build", "run", "dev", "quorvel-devserver")
    parser.add_argument("--server", default=default)
    parser.add_argument("--app", nargs=argparse.REMAINDER, help="measure the whole road with this app command")
    args = parser.parse_args()
    harness.SERVER = os.path.abspath(args.server)
    if args.app:
        per_side = measure_whole_road(harness.SERVER, args.app)
    else:
        proc, port = harness.start_server()
        try:
            per_side = asyncio.run(asyncio.wait_for(measure(port), 300))
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    for side, results in zip(SENTENCES, per_side):
        errors = sum(r[2] for r in results)
        total = sum(r[3] for r in results)
        latencies = [r[4] for r in results]
        print("%s: word accuracy %.0f%% (%d errors in %d words); end of speech to final: "
              "median %.2f s, max %.2f s" % (side, 100 * (1 - errors / total), errors, total,
                                             statistics.median(latencies), max(latencies)))
        for sentence, heard, e, n, latency in results:
            print("  %.2f s  %d/%d  %-45s -> %s" % (latency, e, n, sentence, heard))


if __name__ == "__main__":
    main()
