#pragma once
// Records of GLib, GTK and WebKit in this process go to the same sink as ours.

namespace quorvel::shell::gtk {

// Targets are the libraries' log domains ("Gtk", "GLib-GIO", ...); every level passes.
void route_glib_log();

}  // namespace quorvel::shell::gtk
