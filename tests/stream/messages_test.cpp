/*
 * Feeds raw message texts to handle_proxy_message and checks what comes out: the events sent to
 * the page, the log lines, and the returned payload to forward together with an error flag. A
 * table runs each kind of message and its malformed variants through one test body. Two more tests
 * pin the exact fields of a transcript payload and check that switching logging off does not stop
 * the events.
 */
#include <gtest/gtest.h>

#include <string>

#include "fakes/case_name.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/log_capture.hpp"
#include "stream/messages.hpp"

namespace quorvel::stream {
namespace {

// The defaults describe a message that is ignored. The expected error flag has no field of its
// own, as the test derives it from `event`.
struct MessageCase {
    std::string name;
    std::string text;
    std::string event;        // empty: no event
    std::string log_message;  // empty: no log line
    bool forwarded = false;
    friend void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }
};

// Balanced brackets, so the text is valid JSON and can be turned down only for its depth. Code
// that recursed once per level could run out of stack on it.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

class ProxyMessages : public ::testing::TestWithParam<MessageCase> {};

// The log capture is created before the call so that it sees every line the call writes.
TEST_P(ProxyMessages, ActOnTheTable) {
    const auto& c = GetParam();
    testing::LogCapture logs;
    testing::FakeApp app;
    auto handled = handle_proxy_message(c.text, audio::kInterviewer, app);
    const auto& forwarded = handled.forward;
    EXPECT_EQ(forwarded.has_value(), c.forwarded);
    // Only a relayed "error" counts as one: a Close right after it refuses the stream.
    EXPECT_EQ(handled.error, c.event == "capture-error");
    auto events = app.events();
    if (c.event.empty()) {
        EXPECT_TRUE(events.empty()) << events.front().name;
    } else {
        // Fatal, because the lines below index the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, c.event);
        if (c.event == "transcript") {
            // The page and the backend must get the same transcript, field for field.
            EXPECT_EQ(events[0].payload, *forwarded);
        } else {
            // Relayed whole, as received.
            EXPECT_EQ(events[0].payload, nlohmann::json::parse(c.text));
        }
    }
    auto lines = logs.lines();
    if (c.log_message.empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        // Checks the total as well as the match, so an additional line of any other text fails
        // too.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(logs.count_message(c.log_message), 1u) << lines.front();
    }
}

// is_final must be the boolean true: "true" and 1 are ignored without a log line. A missing
// provider name is logged as "?" and an error message that is not a string as "unknown", while the
// event still carries the original JSON, unknown keys such as x included. The depth bound is fixed
// only loosely: 5 levels, the object and four arrays, must pass and 100001 must not.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyMessages,
    ::testing::Values(
        MessageCase{"Final", R"({"type":"transcript","is_final":true,"text":"hello"})", "transcript", "", true},
        MessageCase{"Interim", R"({"type":"transcript","is_final":false,"text":"hel"})", "", "", false},
        MessageCase{"NoIsFinal", R"({"type":"transcript","text":"hel"})", "", "", false},
        MessageCase{"IsFinalString", R"({"type":"transcript","is_final":"true","text":"hello"})", "", "", false},
        MessageCase{"IsFinalOne", R"({"type":"transcript","is_final":1,"text":"hello"})", "", "", false},
        MessageCase{"EmptyText", R"({"type":"transcript","is_final":true,"text":""})", "", "", false},
        MessageCase{"TextNotString", R"({"type":"transcript","is_final":true,"text":5})", "", "", false},
        MessageCase{"Switch", R"({"type":"provider_switch","from":"deepgram","to":"whisper","x":1})", "provider-switch",
                    "STT provider failover: deepgram \u2192 whisper", false},
        MessageCase{"SwitchNoTo", R"({"type":"provider_switch","from":"deepgram"})", "provider-switch",
                    "STT provider failover: deepgram \u2192 ?", false},
        MessageCase{"Error", R"({"type":"error","message":"quota","code":7})", "capture-error",
                    "STT proxy error: quota", false},
        MessageCase{"ErrorNoMessage", R"({"type":"error","message":{"a":1}})", "capture-error",
                    "STT proxy error: unknown", false},
        MessageCase{"Connected", R"({"type":"connected","provider":"deepgram"})", "",
                    "STT proxy confirmed connection: provider=deepgram", false},
        MessageCase{"ConnectedNoProvider", R"({"type":"connected"})", "", "STT proxy confirmed connection: provider=?",
                    false},
        MessageCase{"WrongCase", R"({"type":"Transcript","is_final":true,"text":"hello"})", "", "", false},
        MessageCase{"Unknown", R"({"type":"metadata","is_final":true,"text":"hello"})", "", "", false},
        MessageCase{"TypeNotString", R"({"type":1})", "", "", false},
        MessageCase{"NoType", R"({"is_final":true,"text":"hello"})", "", "", false},
        MessageCase{"Array", R"([{"type":"error"}])", "", "", false},
        MessageCase{"String", R"("error")", "", "", false}, MessageCase{"NotJson", "error: {", "", "", false},
        MessageCase{"Empty", "", "", "", false},
        MessageCase{"DeeplyNested", R"({"type":"error","message":"m","x":)" + kDeep + "}", "", "", false},
        MessageCase{"NestedWithinBound", R"({"type":"error","message":"m","x":[[[[1]]]]})", "capture-error",
                    "STT proxy error: m", false}),
    testing::case_name);

// Covers the conversion that the table cannot show, since there the payload is compared with
// itself.
TEST(ProxyMessages, TranscriptPayloadFromTheMessage) {
    testing::FakeApp app;
    auto payload =
        handle_proxy_message(
            R"({"type":"transcript","is_final":true,"text":"hi there","confidence":1,"provider":["p"],"extra":true})",
            audio::kCandidate, app)
            .forward;
    ASSERT_TRUE(payload);
    // Compared as text because the JSON library holds 1 and 1.0 to be equal; the integer received
    // has to leave as a float.
    EXPECT_EQ((*payload)["confidence"].dump(), "1.0");
    // Passed on as it came, even though it is not a string.
    EXPECT_EQ((*payload)["provider"], nlohmann::json::array({"p"}));
    EXPECT_EQ((*payload)["speaker"], "candidate");
    EXPECT_EQ((*payload)["text"], "hi there");
    EXPECT_TRUE((*payload)["timestamp"].get<std::string>().ends_with("+00:00"));
    // Exactly confidence, provider, speaker, text and timestamp: `type`, `is_final` and `extra`
    // must not be copied.
    EXPECT_EQ(payload->size(), 5u);
}

// The event must not depend on whether its log line is written.
TEST(ProxyMessages, LinesAreSkippedWhenTheirLevelIsOff) {
    testing::LogCapture logs;
    testing::FakeApp app;
    logging::audio().set_level(spdlog::level::off);
    (void)handle_proxy_message(R"({"type":"error","message":"quota"})", audio::kCandidate, app);
    // The level belongs to the logger and would outlast this test, leaving later ones in the
    // process without the lines they count.
    logging::audio().set_level(spdlog::level::trace);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(app.count("capture-error"), 1u);
}

}  // namespace
}  // namespace quorvel::stream
