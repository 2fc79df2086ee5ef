/*
 * Judges an address by parsing it as a URI with a scheme and looking at that scheme; both
 * decisions share one test for a web address. What does not parse, such as a relative reference,
 * is refused.
 */
#include "shell/navigation_policy.hpp"

#include <cctype>
#include <string>

#include <boost/url/parse.hpp>

namespace quorvel::shell {
namespace {

bool is_web(const boost::urls::url_view& url) {
    return (url.scheme_id() == boost::urls::scheme::https || url.scheme_id() == boost::urls::scheme::http) &&
           url.has_authority() && !url.encoded_host().empty();
}

}  // namespace

Navigation decide_navigation(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return Navigation::refuse;
    if (is_web(*parsed)) return Navigation::stay;
    std::string scheme(parsed->scheme());
    // The parsed scheme keeps the case it was written in, so "DATA:,x" has to be lowered to match
    // "data".
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "about" || scheme == "data" || scheme == "blob" ? Navigation::stay : Navigation::refuse;
}

Navigation decide_new_window(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    return parsed && is_web(*parsed) ? Navigation::open_outside : Navigation::refuse;
}

}  // namespace quorvel::shell
