#!/usr/bin/python3
"""The desktop window's web session and navigation, in the real WebKitGTK under Xvfb.

A test build of the app (shell_engine_host) takes a page served here on 127.0.0.1 as its own
origin; a foreign site is served over https on 127.0.0.3 with a self-signed certificate that
the test build accepts. The app's desktop is private to the test (its own XDG folders), and its
default browser is a recorder that writes down every address handed to it.

One run of the app: the page keeps a cookie with a lifetime and a local-storage value; a
sandboxed frame's links ask for new windows; a flood of scripted new-window requests comes
without any input, then one click whose handler asks for 30, then one click on a link; a custom
scheme goes nowhere; the page goes to the foreign site through a redirect, which loads in the
window and has no way to call the app; Alt+Left brings the app's page back. A second run finds
the cookie and the value again; a third starts on a damaged cookie file.

usage: web_session_test.py PATH_TO_shell_engine_host ARTEFACT_DIR
"""
import json
import os
import sqlite3
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_engine_test import (DEADLINE, Server, click_window, end_process, private_desktop,  # noqa: E402
                               recorded, source, start_xvfb, type_keys, wait_for)

IDENTIFIER = "dev.brannoc.quorvel"
FOREIGN_PAGE = """<!doctype html><title>elsewhere</title><p>another site</p><script>
fetch("/report", {method: "POST", body: JSON.stringify({
  phase: "foreign", location: location.href, bridge: typeof window.quorvel,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel)})});
</script>"""


def self_signed(root, host):
    """A certificate and key for `host` (an IP address); returns an SSL context that serves
    them and the certificate's path."""
    cert, key = os.path.join(root, "foreign.pem"), os.path.join(root, "foreign.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=IP:" + host, "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=DEADLINE)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    return tls, cert


def file_holds(folder, text):
    """True when a file under `folder` holds `text` (in UTF-8 or UTF-16, as databases keep it)."""
    needles = [text.encode(), text.encode("utf-16-le")]
    for parent, _, files in os.walk(folder):
        for name in files:
            try:
                with open(os.path.join(parent, name), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n in data for n in needles):
                return True
    return False


def saved_cookie(path, name):
    """The value of cookie `name` in WebKit's SQLite cookie file, or None."""
    if not os.path.exists(path):
        return None
    try:
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=1) as db:
            row = db.execute("SELECT value FROM moz_cookies WHERE name = ?", (name,)).fetchone()
    except sqlite3.Error:
        return None
    return row[0] if row else None


class App:
    """One run of the test build, its output in its own log file."""

    def __init__(self, test, name):
        self.log_path = os.path.join(test.artefacts, "web_session_%s.log" % name)
        self.log = open(self.log_path, "w")
        env = dict(os.environ, DISPLAY=test.display, HOME=test.home, XDG_STATE_HOME=test.state,
                   XDG_CONFIG_HOME=test.config, XDG_DATA_HOME=test.data, XDG_CACHE_HOME=test.cache,
                   GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1",
                   SHELL_ENGINE_TEST_CERT="127.0.0.3=" + test.cert)
        self.proc = subprocess.Popen([test.host_binary, test.own.url], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        end_process(self.proc)
        self.log.close()


class WebSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host_binary, cls.artefacts = sys.argv[1], sys.argv[2]
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.home, cls.state, cls.cache = (os.path.join(root, d) for d in ("home", "state", "cache"))
        cls.config, cls.data = os.path.join(root, "config"), os.path.join(root, "data")
        os.makedirs(cls.home)
        cls.browser_record = private_desktop(root)  # makes the config and data folders
        cls.session_folder = os.path.join(cls.data, IDENTIFIER)
        cls.cache_folder = os.path.join(cls.cache, IDENTIFIER)
        cls.cookie_file = os.path.join(cls.session_folder, "cookies.sqlite")

        tls, cls.cert = self_signed(root, "127.0.0.3")
        cls.foreign = Server("127.0.0.3", lambda: {"/page.html": ("text/html", FOREIGN_PAGE)}, tls=tls)
        cls.own = Server("127.0.0.1", lambda: {
            "/": ("text/html", "<!doctype html><title>own page</title><h1>Web session test</h1>"
                               "<script src=\"/page.js\"></script>"),
            "/page.js": ("text/javascript", source("web_session_page.js")),
        })
        # What an earlier version left with looser modes is tightened at start.
        os.makedirs(os.path.join(cls.session_folder, "old"), mode=0o755)
        with open(os.path.join(cls.session_folder, "old", "leftover"), "w") as f:
            f.write("x")
        for path, mode in ((cls.session_folder, 0o755), (os.path.join(cls.session_folder, "old"), 0o755),
                           (os.path.join(cls.session_folder, "old", "leftover"), 0o644)):
            os.chmod(path, mode)
        cls.xvfb, cls.display = start_xvfb()
        cls.runs = {}
        try:
            cls.first_run()
            cls.second_run()
            cls.damaged_run()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def command(cls, server, **command):
        server.commands.put(json.dumps(command))
        return server.report()

    @classmethod
    def first_run(cls):
        app = App(cls, "first")
        r = cls.runs["first"] = {"app": app}
        r["loaded"] = cls.own.report()
        r["remembered"] = cls.command(cls.own, do="remember", value="kept-7f3a")

        # A sandboxed frame (scripts and popups allowed, top navigation not) asks for new windows
        # at a user's click: one for the app's own address, one for a data: document.
        sandbox = "allow-scripts allow-popups"
        cls.command(cls.own, do="overlay", sandbox=sandbox, href=cls.own.url + "opened-from-frame")
        click_window(cls.display)
        wait_for(lambda: len(recorded(cls.browser_record)) >= 1, "the own address handed to the browser")
        r["afterOwnFromFrame"] = cls.command(cls.own, do="state")
        cls.command(cls.own, do="overlay", sandbox=sandbox,
                    href="data:text/html,<script>document.title='escaped'</script>escaped")
        click_window(cls.display)
        wait_for(lambda: "refused a new window for data" in app.text(), "the data: window refused")
        r["afterDataFromFrame"] = cls.command(cls.own, do="state")

        # Scripted new windows without input; one click whose handler asks for 30; then one click
        # on a link. The view decides in order, so the record after the last click holds what
        # all of them started.
        r["flooded"] = cls.command(cls.own, do="flood", href=cls.foreign.url + "flood.html", count=30)
        cls.command(cls.own, do="overlay", burst=30, href=cls.foreign.url + "burst.html")
        click_window(cls.display)
        wait_for(lambda: len(recorded(cls.browser_record)) >= 2, "one of the burst handed to the browser")
        cls.command(cls.own, do="overlay", href=cls.foreign.url + "clicked.html")
        click_window(cls.display)
        wait_for(lambda: len(recorded(cls.browser_record)) >= 3, "the clicked address handed to the browser")
        r["afterClick"] = cls.command(cls.own, do="state")
        r["record"] = recorded(cls.browser_record)

        # Other schemes go nowhere (WebKit itself keeps a web page from file: addresses).
        cls.own.commands.put(json.dumps({"do": "try", "href": "quorvel-test://open?x=1"}))
        wait_for(lambda: "refused to open quorvel-test" in app.text(), "the custom scheme refused")
        r["afterSchemes"] = cls.command(cls.own, do="state")

        # Away to the foreign site (through a redirect), in the window, and back with Alt+Left.
        cls.own.redirect_to = cls.foreign.url + "page.html"
        cls.own.commands.put(json.dumps({"do": "go", "href": cls.own.url + "redirect"}))
        r["foreign"] = cls.foreign.report()
        type_keys(cls.display, "alt+Left")
        r["back"] = cls.own.report()

        # The session is on disk before the app ends (WebKit writes local storage a moment later).
        wait_for(lambda: saved_cookie(cls.cookie_file, "session") == "kept-7f3a", "the cookie saved")
        wait_for(lambda: file_holds(cls.session_folder, "stored-kept-7f3a"), "local storage saved")
        cls.command_rest()
        r["modes"] = cls.modes()
        app.stop()

    @classmethod
    def command_rest(cls):
        cls.own.commands.put(json.dumps({"do": "rest"}))

    @classmethod
    def second_run(cls):
        app = App(cls, "second")
        cls.runs["second"] = {"app": app, "loaded": cls.own.report()}
        cls.command_rest()
        app.stop()

    @classmethod
    def damaged_run(cls):
        with open(cls.cookie_file, "wb") as f:
            f.write(b"not a database at all " * 200)
        app = App(cls, "damaged")
        r = cls.runs["damaged"] = {"app": app, "loaded": cls.own.report()}
        r["remembered"] = cls.command(cls.own, do="remember", value="again-51c2")
        wait_for(lambda: saved_cookie(cls.cookie_file, "session") == "again-51c2", "the new cookie saved")
        r["alive"] = app.proc.poll() is None
        cls.command_rest()
        app.stop()

    @classmethod
    def modes(cls):
        """Every folder and file of the session with its permission bits."""
        found = {}
        for top in (cls.session_folder, cls.cache_folder):
            for parent, folders, files in os.walk(top):
                for name in [""] + folders + files:
                    path = os.path.join(parent, name) if name else parent
                    found[path] = stat.S_IMODE(os.lstat(path).st_mode)
        return found

    @classmethod
    def tearDownClass(cls):
        cls.own.close()
        cls.foreign.close()
        for run in cls.runs.values():
            end_process(run["app"].proc)
        cls.xvfb.terminate()
        cls.xvfb.wait(timeout=10)
        cls.tmp.cleanup()

    def test_cookie_with_a_lifetime_and_local_storage_survive_a_restart(self):
        first, second = self.runs["first"], self.runs["second"]
        self.assertEqual(first["loaded"]["cookie"], "")
        self.assertIsNone(first["loaded"]["stored"])
        self.assertIn("session=kept-7f3a", first["remembered"]["cookie"])
        self.assertIn("no saved web session", first["app"].text())
        loaded = second["loaded"]
        self.assertEqual(loaded["phase"], "loaded")
        self.assertEqual(loaded["cookie"], "session=kept-7f3a", "the session cookie goes with the run")
        self.assertEqual(loaded["stored"], "stored-kept-7f3a")
        self.assertEqual(loaded["appName"], {"ok": "Quorvel"})

    def test_the_session_is_the_users_alone(self):
        modes = self.runs["first"]["modes"]
        self.assertEqual(modes[self.session_folder], 0o700)
        self.assertEqual(modes[self.cache_folder], 0o700)
        self.assertIn(self.cookie_file, modes)
        self.assertIn(os.path.join(self.session_folder, "old", "leftover"), modes)
        self.assertTrue(any("localstorage" in p.lower() for p in modes), sorted(modes))
        loose = {p: oct(m) for p, m in modes.items() if m & 0o077}
        self.assertEqual(loose, {})

    def test_a_damaged_cookie_file_starts_an_empty_session(self):
        damaged = self.runs["damaged"]
        self.assertEqual(damaged["loaded"]["cookie"], "")
        self.assertEqual(damaged["loaded"]["stored"], "stored-kept-7f3a", "site storage is kept apart")
        self.assertIn("is damaged", damaged["app"].text())
        self.assertIn("starting an empty one", damaged["app"].text())
        self.assertTrue(damaged["alive"])
        self.assertTrue(os.path.exists(self.cookie_file + ".damaged"))

    def test_new_windows_from_a_sandboxed_frame_leave_the_app_page_in_place(self):
        first = self.runs["first"]
        for key in ("afterOwnFromFrame", "afterDataFromFrame"):
            with self.subTest(key):
                state = first[key]
                self.assertEqual(state["phase"], "state", "the app page was replaced")
                self.assertEqual(state["location"], self.own.url)
                self.assertEqual(state["appName"], {"ok": "Quorvel"})
        self.assertEqual(first["record"][0], self.own.url + "opened-from-frame")
        self.assertIn("refused a new window for data", first["app"].text())
        self.assertNotIn("escaped", "".join(str(v) for v in first.values()))

    def test_scripted_new_windows_never_start_the_browser_and_a_click_starts_it_once_at_most(self):
        first = self.runs["first"]
        self.assertEqual(first["flooded"]["phase"], "flooded")
        self.assertEqual(first["record"], [self.own.url + "opened-from-frame", self.foreign.url + "burst.html?n=0",
                                           self.foreign.url + "clicked.html"])
        self.assertEqual(recorded(self.browser_record), first["record"], "nothing launched later")
        self.assertGreaterEqual(first["app"].text().count("not asked for by the user"), 29, "the burst's rest")
        self.assertEqual(first["afterClick"]["location"], self.own.url)
        self.assertEqual([p for p in self.foreign.requested if "flood" in p or "burst" in p], [],
                         "a new window loaded in the app")

    def test_other_schemes_go_nowhere(self):
        state = self.runs["first"]["afterSchemes"]
        self.assertEqual((state["phase"], state["location"]), ("state", self.own.url))
        self.assertEqual(len(recorded(self.browser_record)), 3, "handed to no program either")

    def test_a_foreign_page_loads_in_the_window_without_the_bridge_and_alt_left_comes_back(self):
        first = self.runs["first"]
        foreign = first["foreign"]
        self.assertEqual(foreign["location"], self.foreign.url + "page.html")
        self.assertEqual(foreign["bridge"], "undefined")
        self.assertEqual(foreign["handler"], "undefined")
        back = first["back"]
        self.assertEqual(back["phase"], "loaded")
        self.assertEqual(back["location"], self.own.url)
        self.assertEqual(back["appName"], {"ok": "Quorvel"}, "granted again")
        self.assertEqual(back["stored"], "stored-kept-7f3a")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
