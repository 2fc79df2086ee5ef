#include "shell/gtk/web_view_policy.hpp"

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>

#include "logging/log.hpp"
#include "shell/navigation_policy.hpp"

namespace quorvel::shell::gtk {
namespace {

spdlog::logger& log() { return logging::target("shell"); }

// Addresses can carry sign-in codes in their query; the log keeps only where they point.
std::string where(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) {
        // data: addresses often carry what a URI may not (WebKit passes them as written).
        auto scheme = boost::urls::parse_uri(std::string(address.substr(0, address.find(':') + 1)) + "x");
        return scheme ? std::string(scheme->scheme()) + " (an unreadable address)" : "an unreadable address";
    }
    std::string text(parsed->scheme());
    if (parsed->has_authority()) text += "://" + std::string(parsed->encoded_host_and_port());
    return text;
}

void open_outside(const char* uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        log().info("opened {} in the browser", where(uri));
        return;
    }
    log().warn("cannot open {} in the browser: {}", where(uri), error ? error->message : "no handler");
    if (error) g_error_free(error);
}

// What the policy keeps per view.
struct ViewState {
    // A click or key in the view that has not handed an address to the browser yet.
    bool unused_input = false;
};

// Acts on a navigation the view asked about; true when the view goes ahead with it.
bool follow(ViewState& state, WebKitNavigationAction* action, bool new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    if (!new_window) {
        if (decide_navigation(address) == Navigation::stay) return true;
        log().warn("refused to open {}", where(address));
        return false;
    }
    // The browser starts only for the user's own click or key, and one input answers one
    // request at most: a page can neither start it on its own nor many times over.
    bool asked = std::exchange(state.unused_input, false) && webkit_navigation_action_is_user_gesture(action);
    if (decide_new_window(address) != Navigation::open_outside) {
        log().warn("refused a new window for {}", where(address));
        return false;
    }
    if (!asked) {
        log().warn("refused a new window for {}: not asked for by the user", where(address));
        return false;
    }
    open_outside(address.c_str());
    return false;
}

bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    return disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto& state = *static_cast<ViewState*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
            if (follow(state, action, new_window)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
            const char* uri = webkit_uri_response_get_uri(response);
            // A redirect can end the top frame's load anywhere: the answer decides, not the link.
            if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision) &&
                decide_navigation(uri ? uri : "") != Navigation::stay) {
                log().warn("refused a page from {}", where(uri ? uri : ""));
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // What the view cannot show would otherwise become a download.
            if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) || is_attachment(response)) {
                const char* mime = webkit_uri_response_get_mime_type(response);
                log().warn("not showing {} ({}): the app saves no files", where(uri ? uri : ""),
                           mime ? mime : "no type");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<ViewState*>(data)->unused_input = true;
    return FALSE;
}

// Alt+Left (or the keyboard's Back key) leaves a page the window navigated to, as in a browser.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    static_cast<ViewState*>(data)->unused_input = true;
    auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    bool back = event->keyval == GDK_KEY_Back ||
                ((event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left) && modifiers == GDK_MOD1_MASK);
    auto* view = WEBKIT_WEB_VIEW(widget);
    if (!back || !webkit_web_view_can_go_back(view)) return FALSE;
    webkit_web_view_go_back(view);
    return TRUE;
}

// The native side does every capture itself; the page gets no device, place or notice.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    log().info("denied the page's request for {}", G_OBJECT_TYPE_NAME(request));
    webkit_permission_request_deny(request);
    return TRUE;
}

// Downloads that start without a response decision (a link with a download attribute).
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    log().warn("cancelled a download from {}: the app saves no files", where(uri ? uri : ""));
    webkit_download_cancel(download);
}

}  // namespace

void apply_web_view_policy(WebKitWebView* view, const AppContext& context) {
    auto* state = new ViewState;
    g_object_set_data_full(
        G_OBJECT(view), "quorvel-view-policy", state, +[](gpointer data) { delete static_cast<ViewState*>(data); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), state);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), state);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started), nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, context.developer_tools);
    // A page brought back from the cache would keep a bridge whose listeners the shell dropped
    // when it left: going back loads the page anew.
    webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace quorvel::shell::gtk
