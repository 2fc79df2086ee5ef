/*
 * Decides whether a command name belongs to the shell and whether a calling page is the app's own
 * content. Grant::covers checks the window label, parses the page address, normalizes both
 * addresses and leaves the comparison to is_at_or_below, which does not normalize by itself.
 * core_command_granted goes by the name alone and knows nothing of window or page.
 */
#include "shell/grant.hpp"

#include <boost/url/parse.hpp>

#include "shell/core_commands.hpp"

namespace quorvel::shell {

namespace {

// "core:GROUP:COMMAND", each part lower-case letters, digits and "_": the form of every shell
// command, answered here or not.
bool is_core_name(std::string_view name) {
    constexpr std::string_view prefix = "core:";
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    auto colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    auto part_ok = [](std::string_view part) {
        if (part.empty()) return false;
        for (char c : part) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
        }
        return true;
    };
    return part_ok(name.substr(0, colon)) && part_ok(name.substr(colon + 1));
}

}  // namespace

std::optional<bool> core_command_granted(std::string_view name) {
    // A name with a handler is granted before its form is looked at; false is left for names that
    // have the form but no handler.
    if (find_core_handler(name)) return true;
    if (is_core_name(name)) return false;
    return std::nullopt;
}

namespace {

// Fills in a port the address leaves out, so that an https address without one equals the same
// address with port 443.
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
    // A page address that carries user information is refused even when host, port and path match.
    if (page.has_userinfo()) return false;
    if (page.encoded_host().decode() != address.encoded_host().decode()) return false;
    if (effective_port(page) != effective_port(address)) return false;
    std::string base = address.encoded_path().decode();
    std::string path = page.encoded_path().decode();
    if (path.empty()) path = "/";
    if (base.empty() || base == "/") return true;
    if (path == base) return true;
    // The added slash makes the match end at a whole segment: base "/app" becomes "/app/", which
    // "/app/x" starts with and "/apple" does not.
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
