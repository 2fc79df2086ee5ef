/*
 * Puts tray icons on the session bus as status notifier items, each on its own connection together
 * with its menu. Showing a known key updates the item and signals what changed; a new key needs a
 * running watcher, then gets an exported object that is registered with it. Trays read the icon
 * through the property getter and send clicks as method calls, which are answered at once and
 * passed on from the main loop. A shared connection serves to find the watcher, register icons and
 * notice when a watcher starts.
 */
#include "shell/gtk/status_notifier.hpp"
#include "shell/gtk/callback_guard.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>

#include "logging/log.hpp"
#include "shell/gtk/dbus_menu.hpp"
#include "shell/gtk/main_loop.hpp"

namespace quorvel::shell::gtk {

// The notifier's map is the lasting owner; bus callbacks hold weak handles. The struct has no
// destructor that ends the connection, so close() must run before an item is dropped.
struct StatusNotifier::Item {
    std::uint64_t key = 0;
    TrayIcon icon;
    TrayClicked clicked;
    GDBusConnection* connection = nullptr;  // its own, so that closing it removes the icon
    // 0 means that no object is exported, which close() relies on.
    guint registration = 0;
    std::unique_ptr<DbusMenu> menu;  // on the same connection
};

namespace {

spdlog::logger& log() { return logging::target("shell"); }

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kUnavailable = "tray icons are not available on this desktop";
// The bus daemon answers at once; a watcher gets a little longer before the app stops waiting.
constexpr int kBusTimeoutMs = 2000;
constexpr int kWatcherTimeoutMs = 5000;

// GDBus checks calls against this description before the handlers run, so undeclared names and
// wrong argument types do not reach them. A property added here also needs a branch in
// property_of.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GDBusInterfaceInfo* item_interface() {
    // Parsed on the first call and kept for the life of the process; the returned interface is
    // borrowed from the node.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// a(iiay): the picture in ARGB32, network byte order, as the protocol has it.
GVariant* pixmaps_of(const std::optional<Image>& image) {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    // Without a picture the result is an empty array of the right type, which the tooltip uses as
    // well.
    if (image) {
        std::string argb(image->rgba.size(), '\0');
        // Moves alpha to the front of each pixel: the RGBA bytes 10 20 30 255 become 255 10 20 30.
        // Working on bytes gives the same order on any machine. The bound skips an incomplete last
        // pixel: with 10 bytes, i takes 0 and 4, and bytes 8 and 9 stay zero.
        for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
            argb[i] = static_cast<char>(image->rgba[i + 3]);
            argb[i + 1] = static_cast<char>(image->rgba[i]);
            argb[i + 2] = static_cast<char>(image->rgba[i + 1]);
            argb[i + 3] = static_cast<char>(image->rgba[i + 2]);
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        // The builder takes over the floating reference of `bytes`.
        g_variant_builder_add(&pixmaps, "(ii@ay)", image->width, image->height, bytes);
    }
    return g_variant_builder_end(&pixmaps);
}

// Builds a fresh value from the item's current state at each read, so the state must be updated
// before a change is signalled. Null means an unknown name and becomes a bus error in
// on_get_property.
GVariant* property_of(const StatusNotifier::Item& item, const char* name) {
    std::string_view property(name);
    const auto& icon = item.icon;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(icon.id.c_str());
    if (property == "Title") return g_variant_new_string(icon.title.c_str());
    // Hiding an icon does not take it off the bus: it stays registered and reports itself as
    // passive.
    if (property == "Status") return g_variant_new_string(icon.visible ? "Active" : "Passive");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName") return g_variant_new_string("");
    if (property == "IconPixmap") return pixmaps_of(icon.icon);
    if (property == "ToolTip") {
        // The title is part of the tooltip too, which is why show() sends NewToolTip when only the
        // title has changed.
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps_of(std::nullopt), icon.title.c_str(), icon.tooltip.c_str());
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // "/" holds no menu: a tray then sends ContextMenu, as it does for an icon without one.
    if (property == "Menu") return g_variant_new_object_path(icon.menu ? DbusMenu::kPath : "/");
    return nullptr;
}

using WeakItem = std::weak_ptr<StatusNotifier::Item>;

void handle_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    std::string_view name(method);
    const char* button = name == "Activate"            ? "Left"
                         : name == "SecondaryActivate" ? "Middle"
                         : name == "ContextMenu"       ? "Right"
                                                       : nullptr;
    // Each method is answered here, Scroll included, so the tray does not wait for the page to
    // handle the click.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!button) return;  // scrolling means nothing here
    gint32 x = 0;
    gint32 y = 0;
    // Only the three click methods get this far, each declared with two ints; Scroll's int and
    // string would not fit this format.
    g_variant_get(parameters, "(ii)", &x, &y);
    // On Wayland a popup needs a parent surface and the serial of the input that asked for it,
    // and a call over the bus carries neither: trays there draw the icon's dbusmenu.
    bool popup = true;
#ifdef GDK_WINDOWING_WAYLAND
    popup = !GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#endif
    // After the reply, from the main loop: the page may answer a click with a menu.
    post_to_main([weak = *static_cast<WeakItem*>(data), click = TrayClick{button, {x, y}, popup}] {
        // The handle was copied into the work because the exported object's own one is freed on
        // removal. Once the icon is removed the lock fails and a queued click is dropped; while
        // the handler runs, the lock keeps the item alive.
        if (auto item = weak.lock()) item->clicked(item->key, click);
    });
}

// Any program on the session bus may call: its call runs guarded, never unwinding into GLib.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
    guard_callback("a status notifier call", [&] { handle_method(method, parameters, invocation, data); });
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error,
                          gpointer data) {
    auto item = static_cast<WeakItem*>(data)->lock();
    GVariant* value = item ? property_of(*item, property) : nullptr;
    // GDBus requires an error whenever null is returned. An item that is already gone gives the
    // same answer as an unknown name.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
}

const GDBusInterfaceVTable kItemTable = {on_method, on_get_property, nullptr, {}};

void emit(const StatusNotifier::Item& item, const char* signal, GVariant* parameters) {
    // No destination is named, so the signal is broadcast. It goes out on the item's own
    // connection, because listeners tell icons apart by their sender.
    g_dbus_connection_emit_signal(item.connection, nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
}

}  // namespace

// Each remove() erases its entry, so the loop ends. The watch goes before the connection it was
// made on, and its callback holds `this`, so it must not outlive the notifier.
StatusNotifier::~StatusNotifier() {
    while (!items_.empty()) remove(items_.begin()->first);
    if (watch_) g_bus_unwatch_name(watch_);
    if (bus_) g_object_unref(bus_);
}

// Connects on first use. After a failure bus_ stays null and the next call tries again; after a
// success the early return keeps the watch from being set up twice.
Result<GDBusConnection*> StatusNotifier::bus() {
    if (bus_) return bus_;
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
        log().info("no session bus for tray icons: {}", error ? error->message : "unknown");
        g_clear_error(&error);
        return fail(kUnavailable);
    }
    // A watcher that starts (again) after the icons were made is told of each of them.
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto& self = *static_cast<StatusNotifier*>(data);
            for (const auto& [key, item] : self.items_) self.register_with_watcher(*item);
        },
        nullptr, this, nullptr);
    return bus_;
}

// Sends the unique name of the item's connection, such as ":1.42", while the call itself travels
// over the shared one. The flag keeps the bus from starting a watcher just for this. The callback
// gets no item, so it may arrive after the icon is removed.
void StatusNotifier::register_with_watcher(const Item& item) {
    g_dbus_connection_call(
        bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", g_dbus_connection_get_unique_name(item.connection)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) g_variant_unref(reply);
            // show() has already reported success by now, so a refusal can only be logged.
            if (error) log().warn("the tray did not take an icon: {}", error->message);
            g_clear_error(&error);
        },
        nullptr);
}

Result<void> StatusNotifier::show(std::uint64_t key, const TrayIcon& icon, TrayClicked clicked, MenuActivated picked) {
    auto connection = bus();
    if (!connection) return connection.failure();
    if (auto found = items_.find(key); found != items_.end()) {
        auto& item = *found->second;
        // The old state is kept for the comparisons, and the new one is stored before any signal
        // goes out, since a tray answers a signal by reading the properties again. The callbacks
        // are replaced each time, as std::function objects cannot be compared.
        auto before = std::move(item.icon);
        item.icon = icon;
        item.clicked = std::move(clicked);
        item.menu->set_picked(std::move(picked));
        // Only what changed: a tray redraws the icon on each signal.
        if (before.icon != icon.icon) emit(item, "NewIcon", nullptr);
        if (before.title != icon.title) emit(item, "NewTitle", nullptr);
        if (before.title != icon.title || before.tooltip != icon.tooltip) emit(item, "NewToolTip", nullptr);
        if (before.visible != icon.visible) {
            emit(item, "NewStatus", g_variant_new("(s)", icon.visible ? "Active" : "Passive"));
        }
        if (before.menu != icon.menu) item.menu->set(icon.menu);
        return {};
    }

    GError* error = nullptr;
    // Asks the bus daemon rather than the watcher, and waits for the reply, so that a desktop
    // without a tray is reported to the caller. A failed or timed-out call leaves has_watcher
    // false and counts as no watcher.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    gboolean has_watcher = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &has_watcher);
        g_variant_unref(owned);
    }
    // Also resets the pointer to null, which GLib requires before the same variable is passed to
    // the calls below.
    g_clear_error(&error);
    if (!has_watcher) return fail(kUnavailable);

    auto item = std::make_shared<Item>();
    item->key = key;
    item->icon = icon;
    item->clicked = std::move(clicked);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
        // g_bus_get_sync would hand back the shared connection, so a private one is opened by
        // address. The message bus flag makes GIO say hello to the daemon, which assigns the
        // unique name that registration needs.
        item->connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (item->connection) {
        // The object gets a weak handle of its own, freed when it is unregistered. A strong one
        // would form a cycle: the item holds the connection, the connection the object, and the
        // object the item.
        item->registration = g_dbus_connection_register_object(
            item->connection, kItemPath, item_interface(), &kItemTable, new WeakItem(item),
            [](gpointer data) { delete static_cast<WeakItem*>(data); }, &error);
    }
    // One test covers three failures, as registration stays 0 without an address, without a
    // connection, or when the export is refused.
    if (!item->registration) {
        log().warn("could not put a tray icon on the bus: {}", error ? error->message : "unknown");
        g_clear_error(&error);
        close(*item);
        return fail(kUnavailable);
    }
    auto menu = DbusMenu::publish(item->connection, std::move(picked));
    if (!menu) {
        log().warn("{}", menu.error());
        close(*item);
        return fail(kUnavailable);
    }
    item->menu = std::move(menu.value());
    item->menu->set(icon.menu);
    // Comes after the object and its menu are exported, because a tray may read both as soon as
    // the watcher announces the icon.
    register_with_watcher(*item);
    items_.emplace(key, std::move(item));
    return {};
}

// Undoes show() in reverse: the menu and the object leave the connection before it is closed. Also
// works on a half-built item, as each step allows for a part that was never made, and a second
// call does nothing. The close is not waited for.
void StatusNotifier::close(Item& item) {
    item.menu.reset();
    if (item.registration) g_dbus_connection_unregister_object(item.connection, item.registration);
    item.registration = 0;
    if (item.connection) {
        g_dbus_connection_close(item.connection, nullptr, nullptr, nullptr);
        g_object_unref(item.connection);
    }
    item.connection = nullptr;
}

// An unknown key is ignored. The key is taken by value, so the destructor can pass one that lives
// in the entry being erased.
void StatusNotifier::remove(std::uint64_t key) {
    auto found = items_.find(key);
    if (found == items_.end()) return;
    close(*found->second);
    items_.erase(found);
}

}  // namespace quorvel::shell::gtk
