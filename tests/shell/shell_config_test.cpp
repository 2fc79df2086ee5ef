/*
 * Checks what decides which sources the page may use and which pages count as the app's own: the
 * content policy, the grant, the scripts and answers of the bridge, and the context that carries
 * them. The policy, grant and bridge tests feed made-up hosts, addresses and texts to single
 * functions and compare the result. The last test builds the context from the compiled-in
 * configuration and checks that its parts agree, such as the grant holding the same address as the
 * app.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "build_config.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_script.hpp"
#include "shell/content_policy.hpp"
#include "shell/grant.hpp"
#include "shell/refusals.hpp"

namespace quorvel::shell {
namespace {

TEST(ContentSecurityPolicy, DirectivesAndSourcesInTheirOrder) {
    // A source that already names its scheme is kept as it is. A bare host such as
    // stt.example.test becomes two sources, wss and https, while a bare wildcard host becomes an
    // https source alone.
    EXPECT_EQ(content_security_policy({"https://db.example.test", "stt.example.test", "https://app.example.test",
                                       "*.accounts.example.test"}),
              "default-src 'self'; "
              "connect-src 'self' https://db.example.test wss://stt.example.test https://stt.example.test "
              "https://app.example.test https://*.accounts.example.test; "
              "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
              "style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: https:; "
              "font-src 'self' data:");
}

TEST(Grant, OwnContentIsTheAddressAndBelowInWindowMain) {
    Grant grant{"main", boost::urls::url("https://app.quorvel.app/")};
    struct Case {
        const char* window;
        const char* page;
        bool covered;
    };
    // Addresses are compared by their parts, not as text: host case does not matter and :443 is
    // the default port of https, so the third case is covered. In the one with an @, the part
    // before it is user info and the host is evil.test. Empty or unparsable text is simply not
    // covered.
    for (auto [window, page, covered] : {
             Case{"main", "https://app.quorvel.app/", true},
             Case{"main", "https://app.quorvel.app/interviews/7?tab=live#x", true},
             Case{"main", "https://APP.quorvel.app:443/", true},
             Case{"other", "https://app.quorvel.app/", false},
             Case{"main", "http://app.quorvel.app/", false},
             Case{"main", "https://app.quorvel.app:8443/", false},
             Case{"main", "https://app.quorvel.app.evil.test/", false},
             Case{"main", "https://app.quorvel.app@evil.test/", false},
             Case{"main", "https://evil.test/https://app.quorvel.app/", false},
             Case{"main", "about:blank", false},
             Case{"main", "", false},
             Case{"main", "not a url", false},
         }) {
        EXPECT_EQ(grant.covers(window, page), covered) << window << " " << page;
    }
}

TEST(Grant, PathPrefixStopsAtASegment) {
    Grant grant{"main", boost::urls::url("http://localhost:3000/app")};
    EXPECT_TRUE(grant.covers("main", "http://localhost:3000/app"));
    EXPECT_TRUE(grant.covers("main", "http://localhost:3000/app/page"));
    EXPECT_FALSE(grant.covers("main", "http://localhost:3000/application"));
    // The dot segments resolve to /admin, which is outside /app although the text begins with it.
    EXPECT_FALSE(grant.covers("main", "http://localhost:3000/app/../admin"));
    // Hosts are compared as written; localhost is not resolved to its address.
    EXPECT_FALSE(grant.covers("main", "http://127.0.0.1:3000/app"));
}

TEST(Bridge, EventTextCannotBreakOutOfTheScript) {
    auto script = event_delivery_script("transcript", {{"text", "\"); alert(1); (\"\u2028</script>"}});
    // Escaping puts a backslash before the quote, so this exact run of characters appears only if
    // the quote got through raw and ended the literal early.
    EXPECT_EQ(script.find("alert(1); (\""), std::string::npos) << script;
    EXPECT_EQ(script.find("\xe2\x80\xa8"), std::string::npos) << "raw U+2028 left in the script";
    // The second argument opens with a quote: the payload travels as JSON text inside a string
    // literal, not as an object literal.
    EXPECT_TRUE(script.starts_with("window.__quorvelDeliver && window.__quorvelDeliver(\"transcript\", \""));
    EXPECT_EQ(bridge_resolution({{"isRecording", false}}), R"({"ok":{"isRecording":false}})");
    EXPECT_EQ(bridge_rejection("Not recording"), R"({"err":"Not recording"})");
}

TEST(Bridge, ScriptsKeepTheOwnAddressAsLiterals) {
    for (const auto& script : {bridge_world_script("https://app.example\"+alert(1)+\"", "/"),
                               page_api_script("https://app.example\"+alert(1)+\"", "/")}) {
        // The quotes inside the address must come out escaped, so that the whole address stays one
        // literal and alert(1) stays text within it.
        EXPECT_NE(script.find(R"("https://app.example\"+alert(1)+\"")"), std::string::npos) << script;
        EXPECT_EQ(script.find("token"), std::string::npos) << "no secret in the scripts";
    }
}

TEST(AppContext, BuiltFromTheCompiledInConfiguration) {
    auto context = build_app_context();
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->package.display_name, "Quorvel");
    EXPECT_EQ(context->package.version, "0.3.1");
    EXPECT_EQ(context->identifier, "dev.brannoc.quorvel");
    EXPECT_EQ(context->window.label, "main");
    EXPECT_EQ(context->window.title, "Quorvel");
    EXPECT_EQ(std::make_pair(context->window.width, context->window.height), std::make_pair(1400, 900));
    EXPECT_EQ(std::make_pair(context->window.min_width, context->window.min_height), std::make_pair(800, 600));
    // 32 x 32 pixels of 4 bytes each.
    EXPECT_EQ(context->window_icon.rgba.size(), 4096u);
    EXPECT_EQ(context->icon_files,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(context->grant.own_content, context->app_url);
    EXPECT_EQ(context->developer_tools, build_config::kDevelopmentBuild);
    EXPECT_TRUE(context->content_security_policy.starts_with("default-src 'self'; connect-src 'self' https://"));
}

}  // namespace
}  // namespace quorvel::shell
