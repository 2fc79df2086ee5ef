#include "shell/navigation_policy.hpp"

#include <boost/url/parse.hpp>

namespace quorvel::shell {
namespace {

bool is_web(const boost::urls::url_view& url) {
    return (url.scheme_id() == boost::urls::scheme::https || url.scheme_id() == boost::urls::scheme::http) &&
           url.has_authority() && !url.encoded_host().empty();
}

bool is_auth_page(const AppContext& context, const boost::urls::url_view& url) {
    if (url.scheme_id() != boost::urls::scheme::https || url.has_userinfo() || context.auth_host.empty()) return false;
    boost::urls::url normal(url);
    normal.normalize();
    return host_matches(normal.encoded_host().decode(), context.auth_host);
}

}  // namespace

bool host_matches(std::string_view host, std::string_view pattern) {
    if (host.empty()) return false;
    if (!pattern.starts_with("*.")) return host == pattern;
    auto suffix = pattern.substr(1);  // ".accounts.example"
    return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] != '.';
}

Navigation decide_navigation(const AppContext& context, std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return Navigation::refuse;
    if (context.grant.covers(context.window.label, address) || is_auth_page(context, *parsed)) {
        return Navigation::stay;
    }
    auto scheme = parsed->scheme();
    if (scheme == "about" || scheme == "data" || scheme == "blob") return Navigation::stay;
    return is_web(*parsed) ? Navigation::open_outside : Navigation::refuse;
}

}  // namespace quorvel::shell
