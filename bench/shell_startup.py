#!/usr/bin/python3
"""Start-up and idle memory of the desktop app, in the real WebKitGTK under Xvfb.

Start-up is the time from exec of the app to the moment the loopback page's first call
(get_capture_status) has its answer, as the page reports it. Idle memory is the resident set
of the app and of the web engine's processes it started, a few seconds after that answer.

usage: shell_startup.py PATH_TO_shell_engine_host [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import shell_engine_test as harness  # noqa: E402

PAGE = """<!doctype html><title>start-up</title><script src="/start.js"></script>"""
SCRIPT = """
window.quorvel.invoke("get_capture_status").then(() =>
  fetch("/report", {method: "POST", body: JSON.stringify({answeredAt: performance.timeOrigin + performance.now()})}));
"""
IDLE_SECONDS = 5


def descendants(pid):
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            children = []
        found += children
        frontier += children
    return found


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(binary, server, display, state):
    env = dict(os.environ, DISPLAY=display, XDG_STATE_HOME=state, GDK_BACKEND="x11")
    started = time.time()
    app = subprocess.Popen([binary, server.url, "/dev/null", "/dev/null"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        answered = server.report()["answeredAt"] / 1000.0
        time.sleep(IDLE_SECONDS)  # measuring the idle state, not waiting for an event
        own = rss_kib(app.pid)
        engine = sum(rss_kib(pid) for pid in descendants(app.pid))
        return answered - started, own, engine
    finally:
        app.terminate()
        app.wait(timeout=10)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = harness.Server("127.0.0.1", lambda: {"/": ("text/html", PAGE),
                                                   "/start.js": ("text/javascript", SCRIPT)})
    xvfb, display = harness.start_xvfb()
    try:
        with tempfile.TemporaryDirectory() as state:
            results = [one_run(binary, server, display, state) for _ in range(runs)]
    finally:
        server.close()
        xvfb.terminate()
        xvfb.wait(timeout=10)
    startup = [r[0] * 1000 for r in results]
    own = [r[1] / 1024 for r in results]
    engine = [r[2] / 1024 for r in results]
    print("runs: %d" % runs)
    print("start-up to first call answered: median %.0f ms (min %.0f, max %.0f)"
          % (statistics.median(startup), min(startup), max(startup)))
    print("idle resident memory, app process: median %.1f MiB" % statistics.median(own))
    print("idle resident memory, web engine processes: median %.1f MiB" % statistics.median(engine))
    print("idle resident memory, total: median %.1f MiB"
          % statistics.median(a + b for a, b in zip(own, engine)))


if __name__ == "__main__":
    main()
