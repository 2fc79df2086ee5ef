// What the page hears of one speaker's connection: one warning as an outage starts, one as it
// ends, whatever happens in between.

#include <gtest/gtest.h>

#include "fakes/case_name.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/log_capture.hpp"
#include "stream/connection_warnings.hpp"

namespace quorvel::stream {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

// One call on ConnectionWarnings. `at` is an offset from the test's zero time, not from the step
// before it, and dropped_bytes is read for connect steps only.
struct Step {
    enum Kind { fail, lose, connect } kind;
    std::chrono::milliseconds at;
    std::size_t dropped_bytes = 0;
};

// GoogleTest finds PrintTo by argument lookup and prints a failing case by its name instead of
// dumping the bytes of the struct.
struct WarningsCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::string>> expected;  // code, message
    friend void PrintTo(const WarningsCase& c, std::ostream* out) { *out << c.name; }
};

// The leading :: matters: inside quorvel, plain `testing` finds quorvel::testing, where FakeApp
// lives, and not GoogleTest.
class Warnings : public ::testing::TestWithParam<WarningsCase> {};

// Times are handed in as arguments, so an outage of 70 s is played without waiting. The events are
// compared as one ordered list, so an extra warning, a missing one or two swapped ones each fail
// the case.
TEST_P(Warnings, OnePerOutageStartAndEnd) {
    auto app = std::make_shared<FakeApp>();
    ConnectionWarnings warnings(app, audio::kCandidate);
    const auto zero = ConnectionWarnings::Clock::time_point{};
    for (const auto& step : GetParam().steps) {
        if (step.kind == Step::fail) warnings.attempt_failed("cannot connect to 127.0.0.1:9: refused", zero + step.at);
        if (step.kind == Step::lose) warnings.lost(zero + step.at);
        if (step.kind == Step::connect) warnings.connected(zero + step.at, step.dropped_bytes);
    }
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& event : app->events()) {
        EXPECT_EQ(event.name, "capture-warning");
        EXPECT_EQ(event.payload["speaker"], "candidate");
        seen.emplace_back(event.payload["code"], event.payload["message"]);
    }
    EXPECT_EQ(seen, GetParam().expected);
}

const std::string kFailed = "Transcription of the candidate cannot connect to the speech-to-text service; retrying";
const std::string kLost =
    "Transcription of the candidate lost its connection to the speech-to-text service; reconnecting";

// The gap runs from the call that opened the outage to the connect that ends it: 0 ms to 2200 ms
// gives 2.2 s, and a loss at 1000 ms with a connect at 4000 ms gives 3.0 s, as the failures in
// between do not restart the clock. The 320000 dropped bytes are told as 10.0 s, that is 32000
// bytes a second. A first connect with no failure before it ends no outage, so no event is
// expected.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Warnings,
    ::testing::Values(
        WarningsCase{"FirstConnectionNothingToTell", {{Step::connect, 0ms}}, {}},
        WarningsCase{"FailuresBeforeTheFirstConnection",
                     {{Step::fail, 0ms}, {Step::fail, 500ms}, {Step::fail, 1500ms}, {Step::connect, 2200ms}},
                     {{"STT_CONNECT_FAILED", kFailed},
                      {"STT_RESTORED", "Transcription of the candidate is connected again after a gap of 2.2 s"}}},
        WarningsCase{"ALossWhoseAttemptsFail",
                     {{Step::connect, 0ms},
                      {Step::lose, 1000ms},
                      {Step::fail, 1000ms},
                      {Step::fail, 2000ms},
                      {Step::connect, 4000ms}},
                     {{"STT_LOST", kLost},
                      {"STT_RESTORED", "Transcription of the candidate is connected again after a gap of 3.0 s"}}},
        WarningsCase{"AudioDroppedIsTold",
                     {{Step::connect, 0ms}, {Step::lose, 0ms}, {Step::connect, 70000ms, 320000}},
                     {{"STT_LOST", kLost},
                      {"STT_RESTORED",
                       "Transcription of the candidate is connected again after a gap of 70.0 s; "
                       "10.0 s of its audio was lost"}}},
        WarningsCase{"TwoOutages",
                     {{Step::fail, 0ms}, {Step::connect, 100ms}, {Step::lose, 200ms}, {Step::connect, 300ms}},
                     {{"STT_CONNECT_FAILED", kFailed},
                      {"STT_RESTORED", "Transcription of the candidate is connected again after a gap of 0.1 s"},
                      {"STT_LOST", kLost},
                      {"STT_RESTORED", "Transcription of the candidate is connected again after a gap of 0.1 s"}}}),
    testing::case_name);

// Five failures before the first connection give one line, and five after the loss give one more
// with the new reason: the limit is per outage, not per object.
TEST(Warnings, TheLogHasOneFailureLinePerOutage) {
    testing::LogCapture logs;
    auto app = std::make_shared<FakeApp>();
    ConnectionWarnings warnings(app, audio::kInterviewer);
    // All calls share this time point, hence the gap of 0.0 s in the restored line.
    const auto now = ConnectionWarnings::Clock::now();
    for (int i = 0; i < 5; ++i) warnings.attempt_failed("cannot connect to 127.0.0.1:9: refused", now);
    warnings.connected(now, 0);
    // Opens a second outage that is not ended here, so two outages leave a single restored line.
    warnings.lost(now);
    for (int i = 0; i < 5; ++i) warnings.attempt_failed("WebSocket upgrade failed: bad status", now);
    EXPECT_EQ(logs.count_message(
                  "STT proxy connection for interviewer failed: cannot connect to 127.0.0.1:9: refused; retrying"),
              1u);
    EXPECT_EQ(logs.count_message("STT proxy connection for interviewer failed: WebSocket upgrade failed: bad status; "
                                 "retrying"),
              1u);
    EXPECT_EQ(logs.count_message("STT proxy connection for interviewer restored after 0.0 s"), 1u);
}

}  // namespace
}  // namespace quorvel::stream
