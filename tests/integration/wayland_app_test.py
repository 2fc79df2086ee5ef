#!/usr/bin/python3
"""The app as a Wayland client, under a headless weston on a private runtime folder.

Its window maps (the toplevel acknowledges the compositor's configure and shows a buffer), its
app id is the desktop entry's id, so docks tie it to its entry and icon, the page loads and a
bridge call answers. What the client says to the compositor is read from WAYLAND_DEBUG.

usage: wayland_app_test.py PATH_TO_shell_engine_host ARTEFACT_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_engine_test import DEADLINE, Server, end_process, wait_for  # noqa: E402
from shell_engine_tray_test import start_bus  # noqa: E402

APP_ID = "dev.brannoc.quorvel"
ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", APP_ID + ".desktop")

PAGE = """<!doctype html><title>wayland</title><script>
window.quorvel.invoke("get_capture_status").then(
  (ok) => ({ok}), (err) => ({err: String(err)})).then(
  (status) => fetch("/report", {method: "POST", body: JSON.stringify({page: "loaded", results: {status}})}));
</script>"""


def start_weston(runtime, artefacts):
    """A headless weston on its own socket in `runtime`; returns the process and the socket name."""
    socket = "wayland-quorvel-test"
    log = open(os.path.join(artefacts, "weston.log"), "w")
    proc = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0",
                             "--no-config", "--width=1600", "--height=1000"],
                            env=dict(os.environ, XDG_RUNTIME_DIR=runtime), stdout=log, stderr=subprocess.STDOUT)
    log.close()
    try:
        wait_for(lambda: os.path.exists(os.path.join(runtime, socket)) or proc.poll() is not None, "weston's socket")
    except AssertionError:
        proc.kill()
        raise
    if proc.poll() is not None:
        raise AssertionError("weston ended with status %d" % proc.returncode)
    return proc, socket


def toplevels(protocol):
    """The client's toplevels in a WAYLAND_DEBUG text: app id, whether it acknowledged a
    configure and whether its surface was given a buffer after that."""
    surfaces = {}  # xdg_surface id -> wl_surface id
    found = {}     # xdg_toplevel id -> record
    by_surface = {}
    for line in protocol.splitlines():
        made = re.search(r"-> xdg_wm_base@\d+\.get_xdg_surface\(new id xdg_surface@(\d+), wl_surface@(\d+)\)", line)
        if made:
            surfaces[made.group(1)] = made.group(2)
            continue
        made = re.search(r"-> xdg_surface@(\d+)\.get_toplevel\(new id xdg_toplevel@(\d+)\)", line)
        if made:
            record = {"surface": surfaces.get(made.group(1)), "app_id": None, "acked": False, "buffer": False}
            found[made.group(2)] = record
            by_surface[made.group(1)] = record
            continue
        made = re.search(r"-> xdg_toplevel@(\d+)\.set_app_id\(\"(.*)\"\)", line)
        if made and made.group(1) in found:
            found[made.group(1)]["app_id"] = made.group(2)
            continue
        made = re.search(r"-> xdg_surface@(\d+)\.ack_configure\(", line)
        if made and made.group(1) in by_surface:
            by_surface[made.group(1)]["acked"] = True
            continue
        made = re.search(r"-> wl_surface@(\d+)\.attach\(wl_buffer@", line)
        if made:
            for record in by_surface.values():
                if record["surface"] == made.group(1) and record["acked"]:
                    record["buffer"] = True
    return list(found.values())


class WaylandAppTest(unittest.TestCase):
    def test_the_window_maps_with_the_entry_id_and_the_page_answers(self):
        host_binary, artefacts = sys.argv[1], sys.argv[2]
        os.makedirs(artefacts, exist_ok=True)
        with open(ENTRY) as f:
            entry_id = os.path.basename(ENTRY)[:-len(".desktop")]
            self.assertIn("Icon=" + APP_ID + "\n", f.read(), "the entry's icon is named for the same id")
        self.assertEqual(entry_id, APP_ID)

        tmp = tempfile.TemporaryDirectory()
        runtime = os.path.join(tmp.name, "runtime")
        os.mkdir(runtime, 0o700)
        weston, socket = start_weston(runtime, artefacts)
        bus, address = start_bus(tmp.name)
        own = Server("127.0.0.1", lambda: {"/": ("text/html", PAGE)})
        protocol_path = os.path.join(artefacts, "wayland_app.protocol.log")
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=socket, GDK_BACKEND="wayland", WAYLAND_DEBUG="client",
                   DBUS_SESSION_BUS_ADDRESS=address, HOME=tmp.name,
                   XDG_STATE_HOME=os.path.join(tmp.name, "state"), WEBKIT_DISABLE_COMPOSITING_MODE="1")
        with open(protocol_path, "w") as out:
            app = subprocess.Popen([host_binary, own.url], env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            self.assertIn("ok", own.report()["results"]["status"], "the page loaded and its bridge call answered")

            def protocol():
                with open(protocol_path, errors="replace") as f:
                    return f.read()

            def mapped():
                return [t for t in toplevels(protocol()) if t["buffer"]]

            wait_for(mapped, "the window mapped")
            self.assertEqual([t["app_id"] for t in mapped()], [APP_ID])
            self.assertIsNone(app.poll())
            self.assertIsNone(weston.poll(), "the compositor is still up")
        finally:
            end_process(app)
            own.close()
            end_process(weston)
            bus.terminate()
            bus.wait(timeout=10)
            tmp.cleanup()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
