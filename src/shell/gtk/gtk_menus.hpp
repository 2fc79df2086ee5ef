#pragma once
// The page's menus as GTK widgets: the window's menu bar above the web view, and one popup at a
// time. Picks are handed on from an idle callback, after GTK is done with the menu, and never
// after the menus (or the host holding them) are gone.

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "shell/shell_host.hpp"

namespace quorvel::shell::gtk {

class GtkMenus {
public:
    // `layout` is the window's vertical box; the bar goes first in it.
    GtkMenus(GtkWindow* window, GtkBox* layout) : window_(window), layout_(layout) {}
    ~GtkMenus();
    GtkMenus(const GtkMenus&) = delete;
    GtkMenus& operator=(const GtkMenus&) = delete;

    void set_bar(const std::optional<MenuEntry>& menu, MenuActivated activated);
    void popup(const MenuEntry& menu, std::optional<Position> at, MenuActivated activated);
    bool popup_shown() const { return popup_ && gtk_widget_get_visible(popup_); }

private:
    void drop_bar();
    void drop_popup();

    GtkWindow* window_;
    GtkBox* layout_;
    GtkWidget* bar_ = nullptr;
    GtkAccelGroup* bar_keys_ = nullptr;
    std::shared_ptr<MenuActivated> bar_activated_;
    GtkWidget* popup_ = nullptr;
    std::shared_ptr<MenuActivated> popup_activated_;
};

}  // namespace quorvel::shell::gtk
