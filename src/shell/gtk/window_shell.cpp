// The shell on GTK 3 and WebKitGTK: one window "main" with a web view on the app's address,
// the call bridge, the shell's own commands and events to the page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "shell/bridge_script.hpp"
#include "shell/grant.hpp"
#include "shell/gtk/glib_log.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/script_reply.hpp"
#include "shell/refusals.hpp"
#include "shell/shell.hpp"

namespace quorvel::shell {
namespace {

struct ShellState {
    AppContext context;
    Builder builder;
    std::string token = make_bridge_token();
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Event name -> ids of the page's listeners; cleared whenever a new page is committed.
    std::map<std::string, std::set<std::uint64_t>> listeners;
    std::uint64_t next_listener = 1;
    platform::AppHandlePtr app;
};

// Events reach the page on the main thread, in the order they were emitted, and only while
// the window shows the app's own content with a listener for them.
class WindowAppHandle final : public platform::AppHandle {
public:
    explicit WindowAppHandle(std::weak_ptr<ShellState> state) : state_(std::move(state)) {}

    void emit(std::string_view event, const nlohmann::json& payload) override {
        gtk::post_to_main([state = state_, event = std::string(event), payload] {
            auto shell = state.lock();
            if (!shell || !shell->view) return;
            auto found = shell->listeners.find(event);
            if (found == shell->listeners.end() || found->second.empty()) return;
            const char* uri = webkit_web_view_get_uri(shell->view);
            if (!shell->context.grant.covers(shell->context.window.label, uri ? uri : "")) return;
            auto script = event_delivery_script(event, payload);
            webkit_web_view_evaluate_javascript(shell->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        });
    }

private:
    std::weak_ptr<ShellState> state_;
};

void run_core_command(ShellState& shell, const BridgeCall& call, platform::Reply& reply) {
    using namespace core_command;
    const auto& name = call.command;
    if (name == kAppName) return reply.resolve(shell.context.package.display_name);
    if (name == kAppVersion) return reply.resolve(shell.context.package.version);
    if (name == kListen || name == kUnlisten) {
        auto event = call.args.is_object() ? call.args.find("event") : call.args.end();
        if (event == call.args.end() || !event->is_string()) return reply.reject("listen needs an event name");
        auto& ids = shell.listeners[event->get<std::string>()];
        if (name == kListen) {
            auto id = shell.next_listener++;
            ids.insert(id);
            return reply.resolve(id);
        }
        auto id = call.args.find("id");
        if (id != call.args.end() && id->is_number_unsigned()) ids.erase(id->get<std::uint64_t>());
        return reply.resolve(nullptr);
    }
    if (name == kInnerSize) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(shell.window, &width, &height);
        return reply.resolve({{"height", height}, {"width", width}});
    }
    if (name == kIsMaximized) return reply.resolve(static_cast<bool>(gtk_window_is_maximized(shell.window)));
    if (name == kToggleMaximize) {
        if (gtk_window_is_maximized(shell.window)) {
            gtk_window_unmaximize(shell.window);
        } else {
            gtk_window_maximize(shell.window);
        }
        return reply.resolve(nullptr);
    }
    reply.reject(command_not_allowed(name));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* js_reply,
                           gpointer data) {
    auto& shell = *static_cast<ShellState*>(data);
    auto reply = std::make_shared<gtk::ScriptReply>(js_reply, jsc_value_get_context(value));

    std::string message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = text;
        g_free(text);
    }
    auto call = parse_bridge_call(message);

    // The handler is reachable from every frame and every page the window shows; only the
    // bridge in the top frame of the app's own content knows the token.
    const char* uri = webkit_web_view_get_uri(shell.view);
    bool own = !call.token.empty() && call.token == shell.token &&
               shell.context.grant.covers(shell.context.window.label, uri ? uri : "");
    if (!own) {
        reply->reject(command_not_allowed(call.command));
        return TRUE;
    }
    if (auto granted = core_command_granted(call.command)) {
        if (*granted) {
            run_core_command(shell, call, *reply);
        } else {
            reply->reject(command_not_allowed(call.command));
        }
        return TRUE;
    }
    const auto& dispatch = shell.builder.dispatcher();
    if (!dispatch || !dispatch(call.command, call.args, shell.app, reply)) {
        reply->reject(command_not_found(call.command));
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellState*>(data)->listeners.clear();
}

void open_window(ShellState& shell) {
    const auto& config = shell.context.window;

    // The web process runs in bubblewrap's sandbox; WebKit leaves it off unless asked.
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), &shell);
    const auto& own = shell.context.grant.own_content;
    std::string own_path(own.encoded_path());
    auto bridge = bridge_script(origin_of(own), own_path.empty() ? "/" : own_path, shell.token);
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The policy goes in as if every response carried it as a header; a page cannot lift it.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                              "default-content-security-policy",
                                              shell.context.content_security_policy.c_str(), nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, config.javascript);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);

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
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* state = static_cast<ShellState*>(data);
                         state->view = nullptr;
                         state->window = nullptr;
                         gtk_main_quit();
                     }),
                     &shell);
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);
    shell.window = window;
    shell.view = view;
    if (config.visible) {
        gtk_widget_show_all(GTK_WIDGET(window));
        if (config.focused) gtk_window_present(window);
    }
    // "index.html" of a remote app is its address itself.
    webkit_web_view_load_uri(view, shell.context.app_url.c_str());
}

}  // namespace

Result<void> run(Builder builder, AppContext context) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");

    auto state = std::make_shared<ShellState>();
    state->context = std::move(context);
    state->builder = std::move(builder);
    state->app = std::make_shared<WindowAppHandle>(state);

    PluginEnv env{state->context, std::filesystem::path(g_get_user_state_dir()) / state->context.identifier};
    for (const auto& plugin : state->builder.plugins()) {
        if (auto started = plugin.start(env); !started) {
            return fail("the " + plugin.name + " plugin did not start: " + started.error());
        }
    }
    gtk::route_glib_log();

    open_window(*state);
    if (const auto& startup = state->builder.startup()) {
        if (auto started = startup(state->app); !started) return fail("the startup hook failed: " + started.error());
    }
    gtk_main();
    return {};
}

}  // namespace quorvel::shell
