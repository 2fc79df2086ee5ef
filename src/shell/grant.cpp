#include "shell/grant.hpp"

#include <array>
#include <utility>

#include <boost/url/parse.hpp>

namespace quorvel::shell {

std::optional<bool> core_command_granted(std::string_view name) {
    using namespace core_command;
    static constexpr std::array<std::pair<std::string_view, bool>, 11> table = {{
        {kAppName, true},
        {kAppVersion, true},
        {kListen, true},
        {kUnlisten, true},
        {kInnerSize, true},
        {kIsMaximized, true},
        {kToggleMaximize, true},
        {kSetSize, false},
        {kSetPosition, false},
        {kClose, false},
        {kLogWrite, false},
    }};
    for (const auto& [command, granted] : table) {
        if (command == name) return granted;
    }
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
