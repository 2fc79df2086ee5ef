#include "shell/grant.hpp"

#include <boost/url/parse.hpp>

#include "shell/core_commands.hpp"

namespace quorvel::shell {

namespace {

constexpr std::string_view kRefused[] = {
    "core:window:set_size",
    "core:window:set_position",
    "core:window:close",
    "core:window:destroy",
    "core:window:minimize",
    "core:window:unminimize",
    "core:window:maximize",
    "core:window:unmaximize",
    "core:window:show",
    "core:window:hide",
    "core:window:set_title",
    "core:window:set_fullscreen",
    "core:window:set_focus",
    "core:window:set_always_on_top",
    "core:window:set_decorations",
    "core:window:set_resizable",
    "core:window:set_min_size",
    "core:window:set_max_size",
    "core:window:center",
    "core:window:start_dragging",
    "core:window:set_icon",
    "core:window:request_user_attention",
    "core:window:set_cursor_position",
    "core:window:set_skip_taskbar",
    "core:window:set_enabled",
    "core:window:set_theme",
    "core:window:create",
    "core:webview:set_webview_size",
    "core:webview:set_webview_position",
    "core:webview:set_webview_focus",
    "core:webview:create_webview",
    "core:webview:create_webview_window",
    "core:webview:webview_close",
    "core:webview:set_webview_zoom",
    "core:webview:reparent",
    "core:app:app_show",
    "core:app:app_hide",
    "core:app:set_app_theme",
    "core:log:write",
};

}  // namespace

std::optional<bool> core_command_granted(std::string_view name) {
    for (auto refused : kRefused) {
        if (refused == name) return false;
    }
    if (find_core_handler(name)) return true;
    return std::nullopt;
}

namespace {

std::uint16_t effective_port(const boost::urls::url_view_base& url) {
    if (url.has_port()) return url.port_number();
    if (url.scheme_id() == boost::urls::scheme::https || url.scheme_id() == boost::urls::scheme::wss) return 443;
    return 80;
}

}  // namespace

std::string origin_of(const boost::urls::url_view_base& url) {
    std::string origin = std::string(url.scheme()) + "://" + std::string(url.encoded_host());
    if (url.has_port()) origin += ":" + std::string(url.port());
    return origin;
}

bool is_at_or_below(const boost::urls::url_view_base& page, const boost::urls::url_view_base& address) {
    if (!page.has_scheme() || !page.has_authority()) return false;
    if (page.scheme_id() != address.scheme_id() || page.scheme_id() == boost::urls::scheme::unknown) return false;
    if (page.has_userinfo()) return false;
    if (page.encoded_host().decode() != address.encoded_host().decode()) return false;
    if (effective_port(page) != effective_port(address)) return false;
    std::string base = address.encoded_path().decode();
    std::string path = page.encoded_path().decode();
    if (path.empty()) path = "/";
    if (base.empty() || base == "/") return true;
    if (path == base) return true;
    if (base.back() != '/') base += '/';
    return path.starts_with(base);
}

bool Grant::covers(std::string_view window_label, std::string_view page) const {
    if (window_label != window) return false;
    auto parsed = boost::urls::parse_uri(page);  // a page address may carry a fragment
    if (!parsed) return false;
    // Compared in normal form: case of scheme and host, percent-encoding and dot segments.
    boost::urls::url normal_page(*parsed);
    normal_page.normalize();
    boost::urls::url normal_own(own_content);
    normal_own.normalize();
    return is_at_or_below(normal_page, normal_own);
}

}  // namespace quorvel::shell
