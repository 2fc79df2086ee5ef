#pragma once
// A tray icon's menu exported over D-Bus as com.canonical.dbusmenu, which desktop trays read
// to draw the menu themselves (on X11 and Wayland alike) and to send back what the user picked.

#include <gio/gio.h>

#include <memory>
#include <optional>

#include "shell/shell_host.hpp"

namespace quorvel::shell::gtk {

class DbusMenu {
public:
    static constexpr const char* kPath = "/MenuBar";

    // Exports the (empty) menu on `connection`, which must outlive it. A picked item reaches
    // `picked` from the main loop, after the tray's call was answered.
    static Result<std::unique_ptr<DbusMenu>> publish(GDBusConnection* connection, MenuActivated picked);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    // Shows `menu` in place of the one before, and tells the trays that read it.
    void set(const std::optional<MenuEntry>& menu);
    void set_picked(MenuActivated picked);

    struct State;

private:
    DbusMenu(GDBusConnection* connection, std::shared_ptr<State> state) : connection_(connection), state_(state) {}

    GDBusConnection* connection_;
    std::shared_ptr<State> state_;
    guint registration_ = 0;
};

}  // namespace quorvel::shell::gtk
