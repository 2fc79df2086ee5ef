#!/usr/bin/python3
"""One app at a time, in the real app under Xvfb on a private session bus.

A second launch hands over to the running instance, which brings its window back to the user
(it takes the input focus from another program's window), and exits with status 0 without a
window of its own. Where there is no session bus the app still runs, and says so in its log.

usage: single_instance_test.py PATH_TO_shell_engine_host ARTEFACT_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_engine_test import DEADLINE, Server, end_process, start_xvfb, wait_for  # noqa: E402
from shell_engine_tray_test import has_owner, start_bus  # noqa: E402

APP_ID = "dev.brannoc.quorvel"

# Reports once loaded, with the answer of one bridge call.
PAGE = """<!doctype html><title>single</title><script>
window.quorvel.invoke("get_capture_status").then(
  (ok) => ({ok}), (err) => ({err: String(err)})).then(
  (status) => fetch("/report", {method: "POST", body: JSON.stringify({page: "loaded", results: {status}})}));
</script>"""

# Another program's window, which takes the focus when asked; prints its X window id.
OTHER_WINDOW = """
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gtk, GdkX11
window = Gtk.Window(title="another program")
window.connect("destroy", Gtk.main_quit)
window.show_all()
print(window.get_window().get_xid(), flush=True)
Gtk.main()
"""


class Desktop:
    """A private display and home; apps started on it log to the artefact folder."""

    def __init__(self, host_binary, artefacts, bus_address):
        self.host_binary, self.artefacts = host_binary, artefacts
        self.tmp = tempfile.TemporaryDirectory()
        self.own = Server("127.0.0.1", lambda: {"/": ("text/html", PAGE)})
        self.xvfb, self.display = start_xvfb()
        self.env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=bus_address,
                        XDG_STATE_HOME=os.path.join(self.tmp.name, "state"), HOME=self.tmp.name,
                        GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        self.procs = []

    def launch(self, name):
        log = open(os.path.join(self.artefacts, name + ".log"), "w")
        proc = subprocess.Popen([self.host_binary, self.own.url], env=self.env, stdout=log,
                                stderr=subprocess.STDOUT)
        log.close()
        self.procs.append(proc)
        return proc

    def log(self, name):
        with open(os.path.join(self.artefacts, name + ".log"), errors="replace") as f:
            return f.read()

    def log_file(self):
        try:
            with open(os.path.join(self.tmp.name, "state", APP_ID, "Quorvel.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def x(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display), timeout=20,
                              capture_output=True, text=True).stdout.split()

    def app_windows(self):
        return self.x("search", "--onlyvisible", "--name", "^Quorvel$")

    def close(self):
        for proc in self.procs:
            end_process(proc)
        self.own.close()
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        self.tmp.cleanup()


class SingleInstanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host_binary, cls.artefacts = sys.argv[1], sys.argv[2]
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.bus, cls.address = start_bus(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.bus.terminate()
        cls.bus.wait(timeout=10)
        cls.tmp.cleanup()

    def test_a_second_launch_raises_the_first_and_exits_0(self):
        desktop = Desktop(self.host_binary, self.artefacts, self.address)
        other = None
        try:
            first = desktop.launch("single_first")
            self.assertIn("ok", desktop.own.report()["results"]["status"])
            self.assertTrue(has_owner(self.address, APP_ID), "the app holds its id on the session bus")
            wait_for(lambda: len(desktop.app_windows()) == 1, "the first window")
            window, = desktop.app_windows()

            other = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_WINDOW], env=desktop.env,
                                     stdout=subprocess.PIPE, text=True)
            other_id = other.stdout.readline().strip()
            self.assertTrue(other_id, "the other program's window")
            desktop.x("windowfocus", "--sync", other_id)
            wait_for(lambda: desktop.x("getwindowfocus") == [other_id], "the other program has the focus")

            second = desktop.launch("single_second")
            self.assertEqual(second.wait(timeout=DEADLINE), 0, desktop.log("single_second"))
            wait_for(lambda: desktop.x("getwindowfocus") == [window], "the first window back with the user")
            self.assertEqual(desktop.app_windows(), [window], "no second window")
            self.assertIsNone(first.poll(), "the first instance runs on")
            self.assertEqual(desktop.own.reports.qsize(), 0, "the page was loaded once")
        finally:
            if other:
                end_process(other)
            desktop.close()

    def test_without_a_session_bus_the_app_runs_alone(self):
        desktop = Desktop(self.host_binary, self.artefacts,
                          "unix:path=" + os.path.join(self.tmp.name, "no-bus-here"))
        try:
            app = desktop.launch("single_without_bus")
            self.assertIn("ok", desktop.own.report()["results"]["status"])
            self.assertIsNone(app.poll())
            wait_for(lambda: "][shell][INFO] no session bus: " in desktop.log_file(), "the log file saying so")
        finally:
            desktop.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
