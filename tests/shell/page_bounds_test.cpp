// What a page can make the native side hold, and what a failure below a call does: bounded
// resources with a clear refusal past each bound, and a thrown failure that ends as the
// rejection of its call.

#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes/core_command_harness.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/log_capture.hpp"
#include "shell/bridge_engine.hpp"
#include "shell/bridge_script.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

class PageBounds : public ::testing::Test, protected testing::CoreCommandHarness {};

TEST_F(PageBounds, EachKindOfPageResourceIsRefusedPastItsBound) {
    // Images by number: small ones, until the count is reached; closing one makes room.
    std::vector<json> rids;
    for (std::size_t i = 0; i < kMaxImages; ++i) {
        auto rid = run("core:image:from_bytes", {{"bytes", {'P', 'N', 'G'}}});
        ASSERT_TRUE(rid) << i << ": " << rid.error();
        rids.push_back(rid.value());
    }
    auto past = run("core:image:from_bytes", {{"bytes", {'P', 'N', 'G'}}});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "too many images (at most 256): close the ones no longer used");
    EXPECT_FALSE(run("core:app:default_window_icon", json::object())) << "the window icon is an image too";
    ASSERT_TRUE(run("core:resources:close", {{"rid", rids.back()}}));
    EXPECT_TRUE(run("core:image:from_bytes", {{"bytes", {'P', 'N', 'G'}}}));
    for (const auto& rid : rids) (void)run("core:resources:close", {{"rid", rid}});
    state.resources.clear();

    // Images by their pixels: 4 MiB each, 64 MiB in all.
    host.image_files["/pics/large.png"] = Image{1024, 1024, std::vector<std::uint8_t>(4u << 20, 7)};
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(run("core:image:from_path", {{"path", "/pics/large.png"}})) << i;
    past = run("core:image:from_path", {{"path", "/pics/large.png"}});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "the images would take more than 64 MiB: close the ones no longer used");
    state.resources.clear();

    // A read-back of pixels: up to 1 MiB of them.
    host.image_files["/pics/edge.png"] = Image{512, 512, std::vector<std::uint8_t>(1u << 20, 1)};
    host.image_files["/pics/over.png"] = Image{513, 512, std::vector<std::uint8_t>(513u * 512 * 4, 1)};
    auto edge = must("core:image:from_path", {{"path", "/pics/edge.png"}});
    auto over = must("core:image:from_path", {{"path", "/pics/over.png"}});
    EXPECT_EQ(must("core:image:rgba", {{"rid", edge}}).size(), 1u << 20);
    auto read_back = run("core:image:rgba", {{"rid", over}});
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error(), "the image is too large to read back (at most 1048576 bytes of pixels)");

    // Event listeners, over every name; unlistening makes room.
    json first;
    for (std::size_t i = 0; i < kMaxListeners; ++i) {
        auto id = run("core:event:listen", {{"event", "e" + std::to_string(i % 10)}});
        ASSERT_TRUE(id) << i << ": " << id.error();
        if (i == 0) first = id.value();
    }
    past = run("core:event:listen", {{"event", "other"}});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "too many event listeners (at most 1024)");
    ASSERT_TRUE(run("core:event:unlisten", {{"event", "e0"}, {"id", first}}));
    EXPECT_TRUE(run("core:event:listen", {{"event", "other"}}));
}

// The program's commands, and one that fails by throwing, as a library below it may.
void throwing_dispatcher(std::string_view name, const json&, platform::AppHandlePtr, platform::ReplyPtr reply) {
    if (name == "throws_logic") throw std::logic_error("a broken invariant");
    if (name == "throws_other") throw 42;
    reply->resolve(json(std::string(name)));
}

TEST(BridgeEntry, AFailureThrownBelowACallRejectsThatCallAndIsLoggedOnce) {
    auto built = build_app_context();
    ASSERT_TRUE(built) << built.error();
    AppContext context = std::move(built.value());
    context.app_url = boost::urls::url("https://app.example.test/");
    context.grant.own_content = context.app_url;
    testing::FakeShellHost host;
    BridgeEngine engine{context, host, throwing_dispatcher, std::make_shared<testing::FakeApp>()};
    const CallSource bridge{"main", std::string(kBridgeWorld), true};

    struct Case {
        const char* command;
        const char* error;
        const char* logged;
    };
    for (const auto& [command, error, logged] : {Case{"throws_logic", "the call failed: a broken invariant",
                                                      "the call of throws_logic failed: a broken invariant"},
                                                 Case{"throws_other", "the call failed: unknown failure",
                                                      "the call of throws_other failed: unknown failure"}}) {
        testing::LogCapture log;
        auto reply = std::make_shared<testing::FakeReply>();
        engine.on_message(bridge, json{{"cmd", command}}.dump(), reply);
        auto answer = reply->answer();
        ASSERT_TRUE(answer) << command;
        EXPECT_FALSE(answer->ok) << command;
        EXPECT_EQ(answer->error, error);
        EXPECT_EQ(log.count_message(logged), 1u) << command;
        EXPECT_EQ(log.lines().size(), 1u) << command;
    }
    // The engine goes on answering.
    auto reply = std::make_shared<testing::FakeReply>();
    engine.on_message(bridge, R"({"cmd":"get_capture_status"})", reply);
    ASSERT_TRUE(reply->answer());
    EXPECT_TRUE(reply->answer()->ok);
}

}  // namespace
}  // namespace quorvel::shell
