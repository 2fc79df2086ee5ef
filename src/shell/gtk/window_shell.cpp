// The shell on GTK 3 and WebKitGTK: one window "main" with a web view on the app's address,
// the bridge engine over it, and its policies.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <memory>
#include <optional>
#include <string>

#include "logging/log.hpp"
#include "shell/bridge_engine.hpp"
#include "shell/bridge_script.hpp"
#include "shell/event_pump.hpp"
#include "shell/grant.hpp"
#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/glib_log.hpp"
#include "shell/gtk/gtk_shell_host.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/script_reply.hpp"
#include "shell/gtk/web_session.hpp"
#include "shell/gtk/web_view_policy.hpp"
#include "shell/refusals.hpp"
#include "shell/shell.hpp"

namespace quorvel::shell {
namespace {

using gtk::guard_callback;

struct ShellState {
    AppContext context;
    Builder builder;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<gtk::GtkShellHost> host;
    std::unique_ptr<BridgeEngine> engine;  // exists while the window does
    platform::AppHandlePtr app;
    GtkApplication* application = nullptr;
    std::optional<std::string> failure;  // why the first activation ended the app
};

// Events reach the page on the main thread, in the order they were emitted, in batches at the
// page's pace.
class WindowAppHandle final : public platform::AppHandle {
public:
    explicit WindowAppHandle(std::weak_ptr<ShellState> state)
        : pump_(EventPump::create(
              gtk::post_to_main, [state = std::move(state)](std::vector<PageEvent> batch, std::function<void()> taken) {
                  auto shell = state.lock();
                  if (shell && shell->engine) return shell->engine->deliver(batch, std::move(taken));
                  taken();
              })) {}

    void emit(std::string_view event, const nlohmann::json& payload) override { pump_->push(event, payload); }

private:
    std::shared_ptr<EventPump> pump_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* js_reply,
                           gpointer data) {
    guard_callback("a call of the page", [&] {
        auto& shell = *static_cast<ShellState*>(data);
        auto reply = std::make_shared<gtk::ScriptReply>(js_reply, jsc_value_get_context(value));
        if (!shell.engine) return reply->reject(command_not_allowed(""));
        std::string message;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            message = text;
            g_free(text);
        }
        // The handler exists only in the bridge world, and the bridge script only in the top
        // frame: WebKit delivers nothing else here.
        shell.engine->on_message({shell.context.window.label, std::string(kBridgeWorld), true}, message, reply);
    });
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& shell = *static_cast<ShellState*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && shell.engine) {
        guard_callback("the change of page", [&] { shell.engine->page_changed(); });
    }
}

// Both scripts at document start of the top frame: the bridge in its own world, the page's
// API in the page's world. Each checks the address itself and stays out of other content.
void add_bridge(WebKitUserContentManager* content, const AppContext& context) {
    std::string world(kBridgeWorld);
    std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), world.c_str());

    const auto& own = context.grant.own_content;
    std::string own_path(own.encoded_path());
    if (own_path.empty()) own_path = "/";
    auto bridge = bridge_world_script(origin_of(own), own_path);
    auto api = page_api_script(origin_of(own), own_path);
    WebKitUserScript* bridge_script =
        webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    WebKitUserScript* api_script =
        webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge_script);
    webkit_user_content_manager_add_script(content, api_script);
    webkit_user_script_unref(bridge_script);
    webkit_user_script_unref(api_script);
}

void open_window(ShellState& shell) {
    const auto& config = shell.context.window;

    WebKitWebContext* web = gtk::open_web_session(shell.context);
    // The web process runs in bubblewrap's sandbox; WebKit leaves it off unless asked.
    webkit_web_context_set_sandbox_enabled(web, TRUE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_bridge(content, shell.context);
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                     G_CALLBACK(on_script_message), &shell);

    // The policy goes in as if every response carried it as a header; a page cannot lift it.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                              "default-content-security-policy",
                                              shell.context.content_security_policy.c_str(), nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, config.javascript);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
    gtk::apply_web_view_policy(view, shell.context);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorated);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, TRUE);
    const auto& icon = shell.context.window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);

    // A menu bar, when the page sets one, goes above the view.
    auto* layout = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_end(layout, GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(layout));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* state = static_cast<ShellState*>(data);
                         state->engine.reset();
                         state->host.reset();
                         state->view = nullptr;
                         state->window = nullptr;
                     }),
                     &shell);
    // Its window keeps the application running; when it is gone, the application ends.
    gtk_window_set_application(window, shell.application);
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);
    shell.window = window;
    shell.view = view;
    shell.host = std::make_unique<gtk::GtkShellHost>(window, layout, view);
    shell.engine = std::make_unique<BridgeEngine>(shell.context, *shell.host, shell.builder.dispatcher(), shell.app);
    if (config.visible) {
        gtk_widget_show_all(GTK_WIDGET(window));
        if (config.focused) gtk_window_present(window);
    }
    // "index.html" of a remote app is its address itself.
    webkit_web_view_load_uri(view, shell.context.app_url.c_str());
}

// Desktops tie a window to its desktop entry (and so to its icon) by its app id on Wayland, which
// must be the entry's own id, and by its class on X11, which stays the program's name as the
// entry's StartupWMClass has it. GTK takes both from the program name, so it is set only once
// the display is known to be Wayland.
void tie_window_to_entry([[maybe_unused]] const AppContext& context) {
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) g_set_prgname(context.identifier.c_str());
#endif
}

// Everything the first instance does once: plugins, the window, the startup hook. A later
// activation (another launch handing over) brings the window to the user.
void start(ShellState& shell) {
    PluginEnv env{shell.context, std::filesystem::path(g_get_user_state_dir()) / shell.context.identifier};
    for (const auto& plugin : shell.builder.plugins()) {
        if (auto started = plugin.start(env); !started) {
            shell.failure = "the " + plugin.name + " plugin did not start: " + started.error();
            return;
        }
    }
    gtk::route_glib_log();
    if (!g_application_get_dbus_connection(G_APPLICATION(shell.application))) {
        logging::target("shell").info("no session bus: this instance runs alone, and a second launch will not find it");
    }

    open_window(shell);
    if (const auto& startup = shell.builder.startup()) {
        if (auto started = startup(shell.app); !started) {
            shell.failure = "the startup hook failed: " + started.error();
            if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
        }
    }
}

void on_activate(GApplication*, gpointer data) {
    auto& shell = *static_cast<ShellState*>(data);
    if (shell.window) {
        gtk_window_present(shell.window);
        return;
    }
    if (shell.failure) return;
    start(shell);
}

}  // namespace

Result<void> run(Builder builder, AppContext context) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
    tie_window_to_entry(context);

    auto state = std::make_shared<ShellState>();
    state->context = std::move(context);
    state->builder = std::move(builder);
    state->app = std::make_shared<WindowAppHandle>(state);

    // One instance per user: a second launch hands over to the first, which raises its window.
    state->application = gtk_application_new(state->context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(state->application, "activate", G_CALLBACK(on_activate), state.get());
    // Without a session bus GLib runs the application as the only one; with a bus, a name that
    // cannot be had is a failure to say.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(state->application), nullptr, &error)) {
        std::string why = error ? error->message : "unknown";
        g_clear_error(&error);
        g_object_unref(state->application);
        return fail("cannot register the application on the session bus: " + why);
    }
    g_application_run(G_APPLICATION(state->application), 0, nullptr);
    g_object_unref(state->application);
    state->application = nullptr;
    if (state->failure) return fail(*state->failure);
    return {};
}

}  // namespace quorvel::shell
