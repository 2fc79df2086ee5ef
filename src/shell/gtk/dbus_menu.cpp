/*
 * Serves a tray menu on the session's D-Bus connection: it answers the trays' calls from the
 * current layout and turns clicks into picks. GDBus calls on_method, which runs handle_method
 * under the guard; that looks items up by id and builds the reply as GVariants. A click is posted
 * to the main loop and reaches the callback from there. The layout and the callback live in one
 * shared State that DbusMenu owns, while the registration and posted picks hold it weakly, so both
 * notice when the menu is gone.
 */
#include "shell/gtk/dbus_menu.hpp"
#include "shell/gtk/callback_guard.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "shell/dbus_menu_layout.hpp"
#include "shell/gtk/main_loop.hpp"

namespace quorvel::shell::gtk {

// Kept apart from DbusMenu so that calls and posted picks can refer to it weakly and outlast the
// menu object without touching it.
struct DbusMenu::State {
    DbusMenuLayout layout;
    MenuActivated picked;
};

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";

// GDBus checks the arguments of an incoming call against these signatures before on_method runs,
// which is why handle_method can unpack them with fixed format strings. A signature changed here
// must change in the matching g_variant_get and in the reply too.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)XML";

// The XML is parsed on the first call and the node is kept for the life of the process, because
// the interface returned is a pointer into it. Null if the XML does not parse.
GDBusInterfaceInfo* menu_interface() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, kInterface) : nullptr;
}

using WeakState = std::weak_ptr<DbusMenu::State>;

// The names a tray asked for; none asked means all.
struct Wanted {
    std::vector<std::string> names;
    bool has(const std::string& name) const {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    }
};

// Copies the names out of the variant, so the caller may release it right after.
Wanted wanted_of(GVariant* names) {
    Wanted wanted;
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) wanted.names.emplace_back(name);
    return wanted;
}

// Returns a floating variant, which the builder or reply it is put into takes over; callers do not
// unref it. The list of chords comes last because the three other alternatives are ruled out by
// then: one chord of two keys becomes an outer array holding one array of two strings.
GVariant* value_of(const MenuPropertyValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return g_variant_new_string(text->c_str());
    if (const auto* flag = std::get_if<bool>(&value)) return g_variant_new_boolean(*flag);
    if (const auto* number = std::get_if<std::int32_t>(&value)) return g_variant_new_int32(*number);
    GVariantBuilder chords;
    g_variant_builder_init(&chords, G_VARIANT_TYPE("aas"));
    for (const auto& chord : std::get<std::vector<std::vector<std::string>>>(value)) {
        GVariantBuilder keys;
        g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
        for (const auto& key : chord) g_variant_builder_add(&keys, "s", key.c_str());
        g_variant_builder_add_value(&chords, g_variant_builder_end(&keys));
    }
    return g_variant_builder_end(&chords);
}

// Names that were asked for but that the item does not have are left out rather than reported, so
// the result may be an empty dictionary.
GVariant* properties_of(const DbusMenuItem& item, const Wanted& wanted) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : item.properties) {
        if (wanted.has(name)) g_variant_builder_add(&properties, "{sv}", name.c_str(), value_of(value));
    }
    return g_variant_builder_end(&properties);
}

// (ia{sv}av): the item and its children down to `depth` levels (-1: all of them).
GVariant* layout_of(const DbusMenuItem& item, int depth, const Wanted& wanted) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // With depth 1 an item lists its children, and each of those, built with depth 0, has an empty
    // child array even if it has a submenu. A negative depth is passed on as -1 and so never
    // reaches 0.
    if (depth != 0) {
        for (const auto& child : item.children) {
            g_variant_builder_add(&children, "v", layout_of(child, depth < 0 ? -1 : depth - 1, wanted));
        }
    }
    // The "@" formats take the two finished variants as they are, including their floating
    // references.
    return g_variant_new("(i@a{sv}@av)", item.id, properties_of(item, wanted), g_variant_builder_end(&children));
}

// A click on a pickable item goes to the page as the same pick as one in a popup menu.
bool handle_event(const std::shared_ptr<DbusMenu::State>& state, std::int32_t id, std::string_view event) {
    auto key = state->layout.entry_of(id);
    // False means an unknown id, which Event answers with an error and EventGroup collects. The
    // root and separators are found but have no key, so a click on them succeeds and does nothing.
    if (!state->layout.find(id)) return false;
    if (event != "clicked" || !key) return true;  // "opened", "closed", "hovered": nothing to do
    // Only the key is carried along, not the item, since the layout may be replaced before the
    // work runs. The callback is read at that time as well, so a pick already posted goes to
    // whichever callback is set by then.
    post_to_main([weak = WeakState(state), key = *key] {
        auto alive = weak.lock();
        if (alive && alive->picked) alive->picked(key);
    });
    return true;
}

void unknown_item(GDBusMethodInvocation* invocation, std::int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

// Every branch has to end in exactly one reply: the return functions take over the invocation, so
// it must not be used after them.
void handle_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // The lock holds the state for the whole call, so the layout and the items found in it stay
    // valid until the reply is built.
    auto state = static_cast<WeakState*>(data)->lock();
    if (!state) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                              "the menu is gone");
        return;
    }
    const auto& layout = state->layout;
    std::string_view name(method);
    if (name == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = -1;
        GVariant* names = nullptr;
        // "@as" hands out a new reference, hence the unref once the names are copied.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        auto wanted = wanted_of(names);
        g_variant_unref(names);
        const auto* item = layout.find(parent);
        // The parent may be any item, so a tray can read a single submenu; 0 asks for the whole
        // menu.
        if (!item) return unknown_item(invocation, parent);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", layout.revision(), layout_of(*item, depth, wanted)));
    } else if (name == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        auto wanted = wanted_of(names);
        GVariantBuilder found;
        g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
        gsize count = 0;
        // The array points into `ids`, which therefore must not be released before the loop is
        // done.
        const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        for (gsize i = 0; i < count; ++i) {
            // Unknown ids are skipped without an error, so the reply can hold fewer items than
            // were asked for.
            if (const auto* item = layout.find(list[i])) {
                g_variant_builder_add(&found, "(i@a{sv})", item->id, properties_of(*item, wanted));
            }
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        // "&s" borrows the string from the parameters, so it is valid during the call and is not
        // freed.
        g_variant_get(parameters, "(i&s)", &id, &property);
        const auto* item = layout.find(id);
        if (!item) return unknown_item(invocation, id);
        auto value = item->properties.find(property);
        if (value == item->properties.end()) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s",
                                                  property);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value_of(value->second)));
    } else if (name == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        // The event's data and timestamp are not needed; a null pointer makes GLib skip them.
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        if (!handle_event(state, id, event)) return unknown_item(invocation, id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            // One unknown id does not stop the group: with ids 1, 99 and 2, where only 99 is
            // unknown, the events of 1 and 2 are still handled and the reply lists 99.
            if (!handle_event(state, id, event)) g_variant_builder_add(&errors, "i", id);
        }
        // Unpacking "a(isvu)" allocated this iterator, so it is freed here, after the last
        // borrowed event name was used.
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    } else if (name == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (!layout.find(id)) return unknown_item(invocation, id);
        // No update is needed before showing, because set announces each new layout with
        // LayoutUpdated.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai)", &ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gsize count = 0;
        const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        for (gsize i = 0; i < count; ++i) {
            if (!layout.find(list[i])) g_variant_builder_add(&errors, "i", list[i]);
        }
        g_variant_unref(ids);
        // The first array, the items that need an update, is empty for the same reason as in
        // AboutToShow; the second lists the unknown ids.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_builder_end(&errors)));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
}

// Any program on the session bus may call: its call runs guarded, never unwinding into GLib.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
    guard_callback("a dbusmenu call", [&] { handle_method(method, parameters, invocation, data); });
}

// GDBus expects either a value or null with the error set, so an unknown name has to do both of
// the latter.
GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error,
                          gpointer) {
    std::string_view name(property);
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// The null entry is the property setter: all properties of the interface are read-only.
const GDBusInterfaceVTable kMenuTable = {on_method, on_get_property, nullptr, {}};

}  // namespace

Result<std::unique_ptr<DbusMenu>> DbusMenu::publish(GDBusConnection* connection, MenuActivated picked) {
    auto state = std::make_shared<State>();
    state->picked = std::move(picked);
    // Created before the registration so that the failure path below can simply return: with
    // registration_ still 0 the destructor has nothing to unregister.
    std::unique_ptr<DbusMenu> menu(new DbusMenu(connection, state));
    GError* error = nullptr;
    // The registration owns a weak pointer on the heap, and the lambda deletes it when GDBus lets
    // go of the object. A shared pointer here would keep the state alive for as long as the object
    // is registered.
    menu->registration_ = g_dbus_connection_register_object(
        connection, kPath, menu_interface(), &kMenuTable, new WeakState(state),
        [](gpointer data) { delete static_cast<WeakState*>(data); }, &error);
    if (!menu->registration_) {
        std::string why = error ? error->message : "unknown";
        g_clear_error(&error);
        return fail("cannot put the tray menu on the bus: " + why);
    }
    return menu;
}

DbusMenu::~DbusMenu() {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
}

void DbusMenu::set(const std::optional<MenuEntry>& menu) {
    // The layout is replaced before the signal is sent, so that the revision in it is the one a
    // tray gets from its next GetLayout.
    state_->layout.set(menu);
    // The null destination broadcasts to all listeners, and parent 0 names the root, so trays read
    // the whole menu again.
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", state_->layout.revision(), 0), nullptr);
}

void DbusMenu::set_picked(MenuActivated picked) { state_->picked = std::move(picked); }

}  // namespace quorvel::shell::gtk
