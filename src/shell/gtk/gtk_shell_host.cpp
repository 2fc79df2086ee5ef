/*
 * Turns the bridge engine's requests into GTK, WebKitGTK and GLib calls on one window and its web
 * view, and copies the answers into plain structs and strings. Queries read the live widgets on
 * each call, so no window state is cached here. Key presses, button presses, touches and tray
 * clicks are reported to the popup gate, and popup_menu asks that gate before the menus show
 * anything. Scripts and event batches run in the bridge's own script world, and pictures go
 * through the off-thread decoder.
 */
#include "shell/gtk/gtk_shell_host.hpp"

#include <array>
#include <memory>

#include "shell/bridge_script.hpp"
#include "shell/gtk/callback_guard.hpp"
#include "shell/pixbuf/decode_off_thread.hpp"
#include "shell/pixbuf/image_decoder.hpp"

namespace quorvel::shell::gtk {
namespace {

// GDK gives both rectangles in application pixels, so a 3840 by 2160 panel at scale 2 comes back
// as 1920 by 1080 with a scale factor of 2. The model name may be null, which a std::string cannot
// be built from.
Monitor monitor_of(GdkMonitor* monitor) {
    GdkRectangle area{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    return {model ? model : "", {area.x, area.y},          {area.width, area.height},
            {work.x, work.y},   {work.width, work.height}, static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}

// Either sign is enough: the dark preference, or a theme name with "dark" or "Dark" in it.
// "Adwaita-dark" gives "dark" even with the preference off, where plain "Adwaita" gives "light".
std::string theme_of(GtkWidget* widget) {
    GtkSettings* settings = gtk_widget_get_settings(widget);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    // The theme name comes back as a copy that has to be freed here.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    bool dark = prefer_dark || (theme && std::string_view(theme).find("dark") != std::string_view::npos) ||
                (theme && std::string_view(theme).find("Dark") != std::string_view::npos);
    g_free(theme);
    return dark ? "dark" : "light";
}

}  // namespace

GtkShellHost::GtkShellHost(GtkWindow* window, GtkBox* layout, WebKitWebView* view)
    : window_(window), view_(view), menus_(window, layout) {
    // Ahead of the widgets' own handlers, which take the events; never stops them. Keys go to
    // the window first (it hands them to the focus, or to an accelerator); presses go to the
    // widget under the pointer, the view, and only reach the window if the view leaves them.
    auto noted = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<PopupGate*>(data)->user_input(PopupGate::Clock::now());
        return FALSE;
    };
    for (auto [widget, signal] :
         {std::pair{GTK_WIDGET(window_), "key-press-event"}, std::pair{GTK_WIDGET(window_), "button-press-event"},
          std::pair{GTK_WIDGET(view_), "button-press-event"}, std::pair{GTK_WIDGET(view_), "touch-event"}}) {
        // The handlers hold the address of popups_, so the host must stay where it was built; the
        // deleted copy operations keep it there.
        input_handlers_.emplace_back(widget, g_signal_connect(widget, signal, G_CALLBACK(noted), &popups_));
    }
}

// The widgets outlive the host, so a handler left connected would write to a popup gate that is
// gone. The body runs before the members are destroyed, so popups_ still exists here.
GtkShellHost::~GtkShellHost() {
    for (auto [widget, handler] : input_handlers_) g_signal_handler_disconnect(widget, handler);
}

std::string GtkShellHost::page_address() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}

void GtkShellHost::run_in_bridge_world(const std::string& script) {
    std::string world(kBridgeWorld);
    // With no callback given, the script's result and its errors are dropped.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
}

// The batch travels as a named argument, which the function body sees as the variable `events`, so
// it needs no quoting as script source. `done` moves to the heap, because the call ends long after
// this method has returned.
void GtkShellHost::deliver_events(const std::string& events, std::function<void()> done) {
    std::string world(kBridgeWorld);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "events", "s", events.c_str());
    // Held here, so it is released whether or not WebKit takes the floating reference.
    GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
    // GIO calls back every asynchronous call exactly once, whether it ran or failed.
    webkit_web_view_call_async_javascript_function(
        view_, kEventBatchFunction.data(), static_cast<gssize>(kEventBatchFunction.size()), held, world.c_str(),
        nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            // Owned from the first line on, so the function is freed on each path, after it has
            // run.
            std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            // Neither the value nor the error is passed on: `done` learns that the batch is over,
            // not whether the script succeeded.
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            guard_callback("the delivery of events", *done);
        },
        new std::function<void()>(std::move(done)));
    g_variant_unref(held);
}

// Also works before the window is realized, when there is no GdkWindow yet: the outer size then
// equals the inner one, the positions keep their defaults, and minimized, fullscreen and
// always_on_top read false.
WindowState GtkShellHost::window_state() const {
    WindowState state;
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkWindow* surface = gtk_widget_get_window(widget);
    const char* title = gtk_window_get_title(window_);
    state.title = title ? title : "";
    gtk_window_get_size(window_, &state.inner_size.width, &state.inner_size.height);
    state.outer_size = state.inner_size;
    GdkWindowState flags = static_cast<GdkWindowState>(0);
    if (surface) {
        GdkRectangle frame{};
        // The frame includes what the window manager draws around the window. With a 30-pixel
        // title bar and no borders, an 800 by 600 window at (100, 100) has an outer size of 800 by
        // 630 and an inner position of (100, 130).
        gdk_window_get_frame_extents(surface, &frame);
        state.outer_position = {frame.x, frame.y};
        state.outer_size = {frame.width, frame.height};
        gdk_window_get_origin(surface, &state.inner_position.x, &state.inner_position.y);
        flags = gdk_window_get_state(surface);
    }
    state.scale_factor = gtk_widget_get_scale_factor(widget);
    state.theme = theme_of(widget);
    state.maximized = gtk_window_is_maximized(window_);
    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    state.focused = gtk_window_is_active(window_);
    state.visible = gtk_widget_is_visible(widget);
    state.decorated = gtk_window_get_decorated(window_);
    state.resizable = gtk_window_get_resizable(window_);
    // GTK 3 has no separate switch for maximizing or minimizing, so the first follows resizable
    // and the second is fixed.
    state.maximizable = state.resizable;
    state.minimizable = true;
    state.closable = gtk_window_get_deletable(window_);
    state.enabled = gtk_widget_is_sensitive(widget);
    state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    state.always_on_top = flags & GDK_WINDOW_STATE_ABOVE;
    return state;
}

std::vector<Monitor> GtkShellHost::monitors() const {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    std::vector<Monitor> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        list.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    }
    return list;
}

std::optional<Monitor> GtkShellHost::current_monitor() const {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!surface) return std::nullopt;
    // For a window spread over several monitors GDK picks the one holding its largest part. Before
    // the window is realized there is nothing to compare, hence the early return above.
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window_)), surface);
    if (!monitor) return std::nullopt;
    return monitor_of(monitor);
}

std::optional<Monitor> GtkShellHost::primary_monitor() const {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    // X servers without RandR output names (Xvfb) report no primary; the first one is it.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return monitor_of(monitor);
}

Position GtkShellHost::cursor_position() const {
    Position position;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Coordinates are those of the whole screen, not of the window; without a seat or pointer the
    // default Position is returned.
    if (pointer) gdk_device_get_position(pointer, nullptr, &position.x, &position.y);
    return position;
}

// Both calls are requests to the window manager, so window_state may still report the old value
// right afterwards.
void GtkShellHost::toggle_maximize() {
    if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
    } else {
        gtk_window_maximize(window_);
    }
}

Position GtkShellHost::webview_position() const {
    Position position;
    // Maps the view's top left corner into the window. A 25-pixel menu bar as the only thing above
    // the view gives (0, 25). If the widgets are not realized, GTK stores nothing and the defaults
    // stand.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), GTK_WIDGET(window_), 0, 0, &position.x, &position.y);
    return position;
}

Size GtkShellHost::webview_size() const {
    return {gtk_widget_get_allocated_width(GTK_WIDGET(view_)), gtk_widget_get_allocated_height(GTK_WIDGET(view_))};
}

void GtkShellHost::toggle_devtools() {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    // The inspector has a web view of its own only while it is open, so this serves as the open
    // flag.
    if (webkit_web_inspector_get_web_view(inspector)) {
        webkit_web_inspector_close(inspector);
    } else {
        webkit_web_inspector_show(inspector);
    }
}

// Names must match a table key exactly: "picture" is found, "pictures" is not. An unknown name and
// a user folder that is not configured both give nullopt, so callers cannot tell them apart.
std::optional<std::string> GtkShellHost::base_directory(std::string_view name) const {
    using Lookup = const char* (*)();
    static constexpr std::array<std::pair<std::string_view, Lookup>, 7> kBase = {{
        {"home", g_get_home_dir},
        {"config", g_get_user_config_dir},
        {"data", g_get_user_data_dir},
        {"cache", g_get_user_cache_dir},
        {"state", g_get_user_state_dir},
        {"runtime", g_get_user_runtime_dir},
        {"temp", g_get_tmp_dir},
    }};
    static constexpr std::array<std::pair<std::string_view, GUserDirectory>, 8> kSpecial = {{
        {"desktop", G_USER_DIRECTORY_DESKTOP},
        {"document", G_USER_DIRECTORY_DOCUMENTS},
        {"download", G_USER_DIRECTORY_DOWNLOAD},
        {"music", G_USER_DIRECTORY_MUSIC},
        {"picture", G_USER_DIRECTORY_PICTURES},
        {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
        {"template", G_USER_DIRECTORY_TEMPLATES},
        {"video", G_USER_DIRECTORY_VIDEOS},
    }};
    for (const auto& [key, lookup] : kBase) {
        // These GLib lookups do not return null, unlike g_get_user_special_dir below, so the
        // string can be built unchecked.
        if (key == name) return std::string(lookup());
    }
    for (const auto& [key, folder] : kSpecial) {
        if (key != name) continue;
        const char* path = g_get_user_special_dir(folder);
        if (!path) return std::nullopt;
        return std::string(path);
    }
    return std::nullopt;
}

std::string GtkShellHost::current_directory() const {
    gchar* dir = g_get_current_dir();
    std::string path(dir);
    g_free(dir);
    return path;
}

Result<Image> GtkShellHost::decode_image(const std::vector<std::uint8_t>& bytes) const {
    // The closure owns a copy of the bytes, so it does not depend on the caller's buffer while it
    // is on another thread.
    return pixbuf::decode_off_thread([bytes] { return pixbuf::decode_image(bytes); });
}

Result<Image> GtkShellHost::read_image(const std::string& path) const {
    return pixbuf::decode_off_thread([path] { return pixbuf::read_image(path); });
}

void GtkShellHost::set_menu_bar(const std::optional<MenuEntry>& menu, MenuActivated activated) {
    menus_.set_bar(menu, std::move(activated));
}

Result<void> GtkShellHost::popup_menu(const MenuEntry& menu, std::optional<Position> at, MenuActivated activated) {
    // The gate is asked first and told whether a popup is already up. Its refusal goes back as it
    // is, with the menus untouched and `activated` never called.
    if (auto may = popups_.open(PopupGate::Clock::now(), menus_.popup_shown()); !may) return may;
    menus_.popup(menu, at, std::move(activated));
    return {};
}

Result<void> GtkShellHost::show_tray_icon(std::uint64_t key, const TrayIcon& icon, TrayClicked clicked,
                                          MenuActivated picked) {
    // The tray lives as long as this host: it is one of its members. A click on it is the
    // user's input, after which the tray's own menu may open.
    return trays_.show(
        key, icon,
        [this, clicked = std::move(clicked)](std::uint64_t tray, const TrayClick& click) {
            // Must come before `clicked`: a handler that opens a menu straight away goes through
            // popup_menu, and the gate has to know of the click by then.
            popups_.user_input(PopupGate::Clock::now());
            clicked(tray, click);
        },
        std::move(picked));
}

void GtkShellHost::remove_tray_icon(std::uint64_t key) { trays_.remove(key); }

}  // namespace quorvel::shell::gtk
