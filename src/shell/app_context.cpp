/*
 * Turns the compiled-in constants into one AppContext, checking them on the way and returning the
 * first failure instead of a partly filled context. Addresses are parsed first, because the app
 * address, the content security policy and the grant are all derived from them. Both the
 * production and the development address must parse, whichever of them this build opens.
 */
#include "shell/app_context.hpp"

#include <charconv>
#include <string_view>

#include <boost/url/parse.hpp>

#include "build_config.hpp"
#include "config/app_config.hpp"
#include "shell/content_policy.hpp"

namespace quorvel::shell {
namespace {

Result<boost::urls::url> parse_address(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
        return fail("not an absolute address: " + std::string(text));
    }
    // The parse result is a view into text; building a url from it copies the characters, so the
    // result can outlive them.
    return boost::urls::url(*parsed);
}

// MAJOR.MINOR.PATCH, each a decimal number without a leading zero.
bool is_semantic_version(std::string_view text) {
    // Each round cuts one number off the front, and the third takes all that is left. "1.20.3"
    // gives 1, 20 and 3; "1.2" fails for want of a second dot, and "1.02.3" for its leading zero,
    // while a lone "0" passes.
    for (int part = 0; part < 3; ++part) {
        auto end = part < 2 ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0) return false;
        auto number = text.substr(0, end);
        if (number.size() > 1 && number.front() == '0') return false;
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // from_chars stops at the first character that is no digit, so the pointer check is what
        // refuses "3-beta" or a fourth part; the error code refuses an empty match or a number too
        // big for unsigned.
        if (ec != std::errc() || ptr != number.data() + number.size()) return false;
        text.remove_prefix(part < 2 ? end + 1 : end);
    }
    return text.empty();
}

}  // namespace

Result<AppContext> build_app_context() {
    namespace cfg = build_config;
    namespace win = app_config::window;
    AppContext context;

    auto production = parse_address(cfg::kProductionUrl);
    if (!production) return production.failure();
    auto development = parse_address(cfg::kDevelopmentUrl);
    if (!development) return development.failure();
    auto proxy = parse_address(cfg::kDefaultSttProxyUrl);
    if (!proxy) return proxy.failure();
    context.production_url = *production;
    context.development_url = *development;
    context.app_url = cfg::kDevelopmentBuild ? *development : *production;

    if (!is_semantic_version(cfg::kVersion)) return fail("not a semantic version: " + std::string(cfg::kVersion));
    context.package = {cfg::kProductName, cfg::kVersion, std::string(app_config::kAuthors), cfg::kDescription,
                       cfg::kPackageName};
    context.identifier = cfg::kIdentifier;

    // These values are matched to the fields by position, so they must keep the order of
    // WindowConfig: two swapped flags would still compile.
    context.window = {std::string(win::kLabel), cfg::kProductName, win::kWidth,     win::kHeight,
                      win::kMinWidth,           win::kMinHeight,   win::kResizable, win::kDecorated,
                      win::kFullscreen,         win::kMaximized,   win::kVisible,   win::kFocused,
                      win::kAlwaysOnTop,        win::kSkipTaskbar, win::kJavascript};

    std::string proxy_host(proxy->encoded_host());
    if (proxy->has_port()) proxy_host += ":" + std::string(proxy->port());
    context.content_security_policy =
        content_security_policy({cfg::kSupabaseOrigin, proxy_host, origin_of(*production), cfg::kAuthAccountsHost});

    context.grant = Grant{std::string(win::kLabel), context.app_url};
    context.developer_tools = cfg::kDevelopmentBuild;
    for (auto file : app_config::kIconFiles) context.icon_files.emplace_back(file);
    context.window_icon = default_window_icon();
    // Four bytes per pixel, so an icon of 32 by 32 must hold 4096 bytes; the sizes compared are
    // the ones the icon itself reports.
    if (context.window_icon.rgba.size() !=
        static_cast<std::size_t>(4 * context.window_icon.width * context.window_icon.height)) {
        return fail("the window icon is not 32 x 32 RGBA");
    }
    return context;
}

}  // namespace quorvel::shell
