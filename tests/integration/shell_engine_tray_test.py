#!/usr/bin/python3
"""Tray icons of the desktop shell, in the real app under Xvfb, on a private session bus.

Once with a status notifier watcher that the test itself registers on that bus: the page's icon
shows up there with its properties, the desktop's clicks reach the page, the right click opens
the icon's menu (picked with the keyboard), the menu read over dbusmenu is the page's and a
click sent to its item reaches the page as the same pick, a change reaches the desktop (the
menu's with LayoutUpdated), and removing the icon takes it off the bus. Once on a bus with no
watcher: the page is told the desktop has no tray.

usage: shell_engine_tray_test.py PATH_TO_shell_engine_host ARTEFACT_DIR
"""
import os
import subprocess
import sys
import tempfile
import threading
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_engine_test import DEADLINE, Server, end_process, source, start_xvfb, wait_for  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""


def start_bus(root):
    """A private session bus; returns the process and its address."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                             "--address=unix:dir=" + root], stdout=subprocess.PIPE, text=True)
    address = proc.stdout.readline().strip()
    if not address:
        proc.kill()
        raise AssertionError("dbus-daemon gave no address")
    return proc, address


class Watcher:
    """A tiny org.kde.StatusNotifierWatcher: records who registers, on a GLib loop of its own."""

    def __init__(self, address):
        self.items = []
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(address,), daemon=True)
        self.thread.start()
        if not self.ready.wait(DEADLINE):
            raise AssertionError("the watcher did not start")

    def run(self, address):
        self.context.push_thread_default()
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self.on_call, None, None)
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        assert reply.unpack() == (1,), reply
        self.ready.set()
        self.loop.run()

    def watch_menus(self):
        """Records the LayoutUpdated signals of every dbusmenu on the bus, as a tray does."""
        self.layouts_updated = []
        done = threading.Event()

        def subscribe():
            self.bus.signal_subscribe(None, "com.canonical.dbusmenu", "LayoutUpdated", None, None,
                                      Gio.DBusSignalFlags.NONE,
                                      lambda *args: self.layouts_updated.append(args[5].unpack()))
            done.set()
            return False

        self.context.invoke_full(GLib.PRIORITY_DEFAULT, subscribe)
        if not done.wait(DEADLINE):
            raise AssertionError("the watcher did not subscribe")

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.items.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def stop(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, self.loop.quit)
        self.thread.join(10)
        self.bus.close_sync(None)  # gives the watcher's name up


class App:
    """The test build of the app on a private display and bus, showing the tray test's page."""

    def __init__(self, host_binary, artefacts, name, bus_address):
        self.tmp = tempfile.TemporaryDirectory()
        self.own = Server("127.0.0.1", lambda: {
            "/": ("text/html", "<!doctype html><title>tray</title><script src=\"/tray.js\"></script>"),
            "/tray.js": ("text/javascript", source("shell_engine_tray_page.js")),
        }, waits={"/left-click": lambda count: self.on_desktop("Activate", 5, 6),
                  "/right-click": lambda count: self.on_desktop("ContextMenu", 7, 8) and self.keys("Down", "Return"),
                  "/menu-event": lambda count: self.on_menu_item("Stop")})
        self.xvfb, self.display = start_xvfb()
        env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=bus_address,
                   XDG_STATE_HOME=os.path.join(self.tmp.name, "state"), HOME=self.tmp.name,
                   GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        self.log_path = os.path.join(artefacts, name + ".log")
        self.log = open(self.log_path, "w")
        self.item = None  # (bus name, path) once the watcher has it
        self.proc = subprocess.Popen([host_binary, self.own.url], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def on_desktop(self, method, x, y):
        """What the desktop's tray does on a click: calls the item, once the test has found it."""
        if self.item is None:
            return False
        name, path = self.item
        bus = Gio.DBusConnection.new_for_address_sync(
            os.environ["TRAY_TEST_BUS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        bus.call_sync(name, path, "org.kde.StatusNotifierItem", method, GLib.Variant("(ii)", (x, y)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)
        bus.close_sync(None)
        return True

    def on_menu_item(self, label):
        """What a tray that draws the menu does when the user clicks an item of it."""
        if self.item is None:
            return False
        name, _ = self.item
        root = menu_layout(os.environ["TRAY_TEST_BUS"], name)[1]
        ids = [child[0] for child in root[2] if child[1].get("label") == label]
        if len(ids) != 1:
            return False
        dbus_menu_call(os.environ["TRAY_TEST_BUS"], name, "Event",
                       GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0)))
        return True

    def keys(self, *keys):
        """A user's keys; the open menu has the keyboard."""
        env = dict(os.environ, DISPLAY=self.display)
        # The popup opens after the click's reply, from the app's main loop: a second window of
        # the app is mapped then.
        shown = lambda: len(subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "shell_engine_host"],
                                           env=env, timeout=20, capture_output=True, text=True).stdout.split()) >= 2
        wait_for(shown, "the tray icon's menu")
        subprocess.run(["xdotool", "key", "--delay", "100", *keys], env=env, timeout=20, check=True,
                       capture_output=True)
        return True

    def close(self):
        self.own.close()
        end_process(self.proc)
        self.log.close()
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        self.tmp.cleanup()


def properties(address, name, path):
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None, Gio.DBusCallFlags.NONE,
                              5000, None)
        return reply.unpack()[0]
    finally:
        bus.close_sync(None)


def dbus_menu_call(address, name, method, params, reply=None):
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        return bus.call_sync(name, "/MenuBar", "com.canonical.dbusmenu", method, params, reply,
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()
    finally:
        bus.close_sync(None)


def menu_layout(address, name):
    """(revision, (id, properties, children)) of the whole menu, as a tray reads it."""
    return dbus_menu_call(address, name, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                          GLib.VariantType("(u(ia{sv}av))"))


def has_owner(address, name):
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    finally:
        bus.close_sync(None)


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host_binary, cls.artefacts = sys.argv[1], sys.argv[2]
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.bus, cls.address = start_bus(cls.tmp.name)
        os.environ["TRAY_TEST_BUS"] = cls.address

    @classmethod
    def tearDownClass(cls):
        cls.bus.terminate()
        cls.bus.wait(timeout=10)
        cls.tmp.cleanup()

    def test_a_desktop_with_a_tray_shows_the_icon_and_hands_clicks_to_the_page(self):
        watcher = Watcher(self.address)
        watcher.watch_menus()
        app = App(self.host_binary, self.artefacts, "tray_offered", self.address)
        try:
            made = app.own.report()["results"]
            self.assertEqual(made["made"], {"ok": [2, "status"]})
            wait_for(lambda: watcher.items, "the icon registered with the watcher")
            sender, service = watcher.items[0]
            app.item = (service, "/StatusNotifierItem")
            self.assertTrue(service.startswith(":"), service)
            shown = properties(self.address, *app.item)
            self.assertEqual(shown["Id"], "status")
            self.assertEqual(shown["Title"], "Quorvel")
            self.assertEqual(shown["Status"], "Active")
            self.assertEqual(shown["ToolTip"][2:], ("Quorvel", "Idle"))
            (width, height, pixels), = shown["IconPixmap"]
            self.assertEqual((width, height, len(pixels)), (32, 32, 32 * 32 * 4), "the app's icon, in ARGB")

            changed = app.own.report()["results"]
            self.assertEqual(changed["afterLeft"]["ok"],
                             [{"event": "tray", "payload": {"button": "Left", "id": "status",
                                                            "position": {"x": 5, "y": 6}, "type": "Click"}}])
            self.assertIn("ok", changed["afterRight"], changed)
            self.assertEqual(changed["afterRight"]["ok"][1:],
                             [{"event": "tray", "payload": {"button": "Right", "id": "status",
                                                            "position": {"x": 7, "y": 8}, "type": "Click"}},
                              {"event": "menu", "payload": "stop"}])
            self.assertEqual(changed["tooltip"], {"ok": None})
            self.assertEqual(properties(self.address, *app.item)["ToolTip"][3], "Recording")

            # The menu as the desktop draws it: the page's one item, and its click is the pick.
            self.assertEqual(shown["Menu"], "/MenuBar")
            self.assertEqual(changed["afterMenuEvent"]["ok"][2:],
                             [{"event": "menu", "payload": "stop"}, {"event": "menu", "payload": "stop"}])
            self.assertEqual(changed["renamed"], {"ok": None})
            revision, (root_id, root_properties, children) = menu_layout(self.address, service)
            self.assertEqual((root_id, root_properties), (0, {"children-display": "submenu"}))
            self.assertEqual([child[1] for child in children],
                             [{"type": "standard", "label": "Stop__all", "enabled": True, "visible": True}])
            wait_for(lambda: any(r == revision for r, _ in watcher.layouts_updated), "LayoutUpdated of the rename")
            with self.assertRaises(GLib.Error):
                dbus_menu_call(self.address, service, "Event",
                               GLib.Variant("(isvu)", (999, "clicked", GLib.Variant("s", ""), 0)))

            app.own.proceed.set()
            removed = app.own.report()["results"]
            self.assertEqual(removed["removed"], {"ok": None})
            wait_for(lambda: not has_owner(self.address, service), "the icon's connection closed")
            self.assertIsNone(app.proc.poll())
        finally:
            app.close()
            watcher.stop()

    def test_a_desktop_without_a_tray_is_told(self):
        app = App(self.host_binary, self.artefacts, "tray_not_offered", self.address)
        try:
            made = app.own.report()["results"]
            self.assertEqual(made["made"], {"err": "tray icons are not available on this desktop"})
            self.assertIsNone(app.proc.poll())
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
