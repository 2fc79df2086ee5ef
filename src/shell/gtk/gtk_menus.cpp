/*
 * Builds GTK menus from menu entries: a bar at the top of the window's layout box and one popup at
 * a time. build_item and build_menu call each other to follow submenus, and each pickable item
 * carries its key and a weak pointer to its menu's callback. Replacing or dropping a menu releases
 * that callback first, so a pick that is still waiting in the main loop finds nothing and is
 * dropped.
 */
#include "shell/gtk/gtk_menus.hpp"

#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/main_loop.hpp"

namespace quorvel::shell::gtk {
namespace {

// What one item's "activate" hands on: the key, and the menu's callback while it lasts.
struct Pick {
    // Weak, so items do not keep the callback alive: the shared pointer in GtkMenus alone decides
    // how long picks count.
    std::weak_ptr<MenuActivated> activated;
    std::uint64_t key;
};

void on_activate(GtkMenuItem*, gpointer data) {
    const auto& pick = *static_cast<Pick*>(data);
    // Later, so that the menu (which the engine may rebuild) is not replaced under GTK's feet.
    guard_callback("a menu pick", [&] {
        // Key and pointer are copied into the work because `data` is deleted with the item, which
        // may be gone by the time the work runs.
        post_to_main([activated = pick.activated, key = pick.key] {
            if (auto callback = activated.lock()) (*callback)(key);
        });
    });
}

// Combines the flags into one mask: control and shift together give GDK_CONTROL_MASK |
// GDK_SHIFT_MASK.
GdkModifierType modifiers_of(const Accelerator& accelerator) {
    int mods = 0;
    if (accelerator.control) mods |= GDK_CONTROL_MASK;
    if (accelerator.shift) mods |= GDK_SHIFT_MASK;
    if (accelerator.alt) mods |= GDK_MOD1_MASK;
    if (accelerator.super) mods |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(mods);
}

GtkWidget* build_menu(const MenuEntry& menu, const std::shared_ptr<MenuActivated>& activated, GtkAccelGroup* keys);

// Labels are plain text: no mnemonics, no markup.
GtkWidget* build_item(const MenuEntry& entry, const std::shared_ptr<MenuActivated>& activated, GtkAccelGroup* keys) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
        case MenuKind::predefined:
            // Returns early, so a separator gets no sensitivity, handler or accelerator.
            return gtk_separator_menu_item_new();
        case MenuKind::check:
            item = gtk_check_menu_item_new_with_label(entry.text.c_str());
            // Before "activate" is connected: setting the state activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
            break;
        case MenuKind::submenu:
        case MenuKind::menu:
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry, activated, keys));
            break;
        case MenuKind::item:
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    // Menus and submenus only open, so they report no pick and get no accelerator.
    if (entry.kind == MenuKind::item || entry.kind == MenuKind::check) {
        // The Pick belongs to the signal connection, whose destroy function deletes it when the
        // item goes.
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_activate), new Pick{activated, entry.key},
            [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, static_cast<GConnectFlags>(0));
        if (entry.accelerator) {
            guint key = gdk_keyval_from_name(entry.accelerator->key.c_str());
            // GDK returns VoidSymbol for a key name it does not know; the item then works without
            // an accelerator.
            if (key != GDK_KEY_VoidSymbol && key != 0) {
                gtk_widget_add_accelerator(item, "activate", keys, key, modifiers_of(*entry.accelerator),
                                           GTK_ACCEL_VISIBLE);
            }
        }
    }
    return item;
}

GtkWidget* build_menu(const MenuEntry& menu, const std::shared_ptr<MenuActivated>& activated, GtkAccelGroup* keys) {
    GtkWidget* widget = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(widget), keys);
    for (const auto& entry : menu.items) {
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), build_item(entry, activated, keys));
    }
    return widget;
}

}  // namespace

GtkMenus::~GtkMenus() {
    drop_popup();
    drop_bar();
}

void GtkMenus::drop_bar() {
    // Released before the widgets are destroyed, so no pick posted earlier can reach the old
    // callback.
    bar_activated_.reset();
    if (bar_) {
        // Destroying takes the bar out of its box, and the unref then gives up the reference taken
        // in set_bar. Both are needed: one ends the widget's use, the other our ownership.
        gtk_widget_destroy(bar_);
        g_object_unref(bar_);
    }
    bar_ = nullptr;
    if (bar_keys_) {
        // Without this the window would still react to the old bar's keys.
        gtk_window_remove_accel_group(window_, bar_keys_);
        g_object_unref(bar_keys_);
    }
    bar_keys_ = nullptr;
}

void GtkMenus::drop_popup() {
    popup_activated_.reset();
    if (popup_) {
        gtk_widget_destroy(popup_);
        g_object_unref(popup_);
    }
    popup_ = nullptr;
}

void GtkMenus::set_bar(const std::optional<MenuEntry>& menu, MenuActivated activated) {
    // The old bar goes first even when there is no new one, so an empty `menu` simply removes it.
    drop_bar();
    if (!menu) return;
    bar_activated_ = std::make_shared<MenuActivated>(std::move(activated));
    bar_keys_ = gtk_accel_group_new();
    // Binding the group to the window makes the accelerators work while the bar's menus are
    // closed.
    gtk_window_add_accel_group(window_, bar_keys_);
    // A new widget has a floating reference; sinking it makes it ours, to be released in drop_bar.
    bar_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_bar_new()));
    for (const auto& entry : menu->items) {
        gtk_menu_shell_append(GTK_MENU_SHELL(bar_), build_item(entry, bar_activated_, bar_keys_));
    }
    gtk_box_pack_start(layout_, bar_, FALSE, FALSE, 0);
    // Packing puts the bar after what the box already holds, so it is moved to the top.
    gtk_box_reorder_child(layout_, bar_, 0);
    gtk_widget_show_all(bar_);
}

void GtkMenus::popup(const MenuEntry& menu, std::optional<Position> at, MenuActivated activated) {
    // The popup before is dropped here rather than when it closes, because its picks arrive later,
    // through the main loop.
    drop_popup();
    popup_activated_ = std::make_shared<MenuActivated>(std::move(activated));
    // Keys shown beside the items only: a popup's accelerators are not bound to the window.
    GtkAccelGroup* keys = gtk_accel_group_new();
    popup_ = GTK_WIDGET(g_object_ref_sink(build_menu(menu, popup_activated_, keys)));
    // The menus hold their own references to the group, so ours can go.
    g_object_unref(keys);
    gtk_menu_attach_to_widget(GTK_MENU(popup_), GTK_WIDGET(window_), nullptr);
    gtk_widget_show_all(popup_);
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    // A window that is not realized has no surface to place the menu on.
    if (!surface) return;
    // "At the pointer" is placed by hand: a popup the page or a tray click asks for comes with
    // no input event, which GTK's own pointer placement needs.
    Position point = at.value_or(Position{});
    if (!at) {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
        // Gives the pointer's position relative to the window's surface, the same coordinates `at`
        // is used in.
        gdk_window_get_device_position(surface, pointer, &point.x, &point.y, nullptr);
    }
    GdkRectangle rect{point.x, point.y, 1, 1};
    // The menu's top left corner is anchored to that of the one-pixel rectangle: for a point of
    // 40, 60 it opens there, unless GTK has to move it to fit the screen.
    gtk_menu_popup_at_rect(GTK_MENU(popup_), surface, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace quorvel::shell::gtk
