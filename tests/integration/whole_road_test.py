#!/usr/bin/env python3
"""The whole road from voice to page, with every real part: a private PulseAudio daemon, the
development server (page, speech recognition proxy, analysis backend) and the desktop app
showing the development page in WebKitGTK (dev/tests/road_stack.py).

Usage (under a display, e.g. xvfb-run):
  whole_road_test.py DEVSERVER ARTEFACT_DIR -- APP_COMMAND... (with {url} for the page address)
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dev", "tests"))
from road_stack import Stack, wait_for  # noqa: E402

DEVSERVER = ARTEFACTS = None
APP_COMMAND = []
SAYS = {"interviewer": "Tell me about yourself.", "candidate": "I have five years of experience."}


class WholeRoad(unittest.TestCase):
    def setUp(self):
        self.stack = Stack(DEVSERVER, APP_COMMAND, interview_id=4711)

    def tearDown(self):
        subprocess.run(["import", "-window", "root", os.path.join(ARTEFACTS, "whole_road.png")],
                       capture_output=True, timeout=30)
        self.stack.close()
        # ctest shows this only when the test fails.
        sys.stderr.write("--- the app's output, last lines\n" + self.stack.app_output()[-4000:])

    def test_speech_on_both_sides_reaches_the_page_and_the_backend(self):
        s = self.stack
        wait_for("the page's start_capture answered", lambda: s.seen("call", name="start_capture"), 90)
        self.assertEqual(s.seen("call", name="start_capture")[0]["payload"],
                         {"name": "start_capture", "ok": True, "value": "Capture started (mic + system audio)"})
        wait_for("capture-started on the page", lambda: s.seen("capture-started"), 30)
        self.assertEqual(s.seen("capture-started")[0]["payload"], {"mic": True, "systemAudio": True})

        s.speak([("mic", SAYS["interviewer"]), ("speakers", SAYS["candidate"])])

        def both_transcribed():
            t = s.seen("transcript")
            return {e["payload"]["speaker"] for e in t} >= set(SAYS) and t
        transcripts = [e["payload"] for e in wait_for("transcripts of both speakers", both_transcribed, 90)]
        for t in transcripts:
            self.assertIn(t["speaker"], SAYS)
            self.assertTrue(t["text"].strip(), t)
            self.assertIsInstance(t["confidence"], float)
            self.assertTrue(t["timestamp"].endswith("+00:00"), t)

        # The backend received each transcript the page showed, whole, for this interview.
        segments = wait_for("the backend's segments",
                            lambda: (lambda g: g if len(g) >= len(transcripts) else None)(s.segments()), 30)
        for t in transcripts:
            self.assertIn(t, segments)

        s.stop_session()
        wait_for("capture-stopped on the page", lambda: s.seen("capture-stopped"), 30)
        self.assertEqual(s.seen("call", name="stop_capture")[0]["payload"],
                         {"name": "stop_capture", "ok": True, "value": "Capture stopped"})
        names = [e["event"] for e in s.page_events()]
        self.assertNotIn("capture-error", names)
        self.assertNotIn("capture-warning", names)


if __name__ == "__main__":
    split = sys.argv.index("--")
    DEVSERVER, ARTEFACTS = os.path.abspath(sys.argv[1]), sys.argv[2]
    APP_COMMAND = sys.argv[split + 1:]
    del sys.argv[1:]
    os.makedirs(ARTEFACTS, exist_ok=True)
    unittest.main(verbosity=2)
