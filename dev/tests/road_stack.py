"""The whole local stack for one unattended run: a private PulseAudio daemon (pipe source as
the microphone, null sink as the speakers), the development server with --autostart, and the
app (any command showing the page at {url}). The page starts a session by itself and reports
what it shows to the server, which is how callers see the page.
"""
import json
import os
import subprocess
import tempfile
import time

import devserver_test as harness

DEV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def wait_for(what, check, seconds):
    """Polls `check` (a cheap local HTTP read) until it gives a truthy value or time runs out."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s within %d s" % (what, seconds))
        time.sleep(0.2)  # another process's state: there is nothing to await


class Stack:
    def __init__(self, devserver, app_command, interview_id):
        self.interview_id = interview_id
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-stack-")
        self.procs = []
        self.sound = os.path.join(self.tmp.name, "sound")
        self.app_log_path = os.path.join(self.tmp.name, "app.log")
        try:
            lines = subprocess.run([os.path.join(DEV, "sound-server.sh"), "start", self.sound],
                                   check=True, capture_output=True, text=True, timeout=30).stdout
            self.env = dict(os.environ)
            for line in lines.splitlines():
                key, _, value = line.removeprefix("export ").partition("=")
                self.env[key] = value
            server, self.port = harness.start_server("--autostart", str(interview_id), server=devserver,
                                                     test_credentials=False)
            self.procs.append(server)
            url = "http://localhost:%d/" % self.port
            with open(self.app_log_path, "w") as log:
                self.procs.append(subprocess.Popen([a.replace("{url}", url) for a in app_command],
                                                   env=self.env, stdout=log, stderr=subprocess.STDOUT))
        except BaseException:
            self.close()
            raise

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        self.procs = []
        subprocess.run([os.path.join(DEV, "sound-server.sh"), "stop", self.sound], timeout=30)

    def app_output(self):
        with open(self.app_log_path) as log:
            return log.read()

    def get(self, path):
        status, body = harness.http_request(self.port, "GET", path)
        if status != 200:
            raise AssertionError("GET %s: %d" % (path, status))
        return json.loads(body)

    def page_events(self):
        return sorted(self.get("/dev/page-events")["events"], key=lambda e: e["seq"])

    def seen(self, event, **payload):
        return [e for e in self.page_events() if e["event"] == event
                and all(e["payload"].get(k) == v for k, v in payload.items())]

    def segments(self):
        return self.get("/dev/segments?interviewId=%d" % self.interview_id)["segments"]

    def stop_session(self):
        status, _ = harness.http_request(self.port, "POST", "/dev/page-session/stop", "")
        if status != 200:
            raise AssertionError("the server refused to tell the page to stop: %d" % status)

    def speak(self, pairs):
        """Speaks each (side, text) at once, side "mic" or "speakers"; returns, per pair, when
        its speech began and ended (Unix seconds), as dev/speak.py reports."""
        procs = [subprocess.Popen(["/usr/bin/python3", os.path.join(DEV, "speak.py"), side, text],
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for side, text in pairs]
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=120)
            if proc.returncode != 0:
                raise AssertionError("speak.py failed: " + err)
            results.append(json.loads(out))
        return results
