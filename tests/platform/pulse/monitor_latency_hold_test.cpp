// The standing request for short fragments on every output's monitor, against a real sound
// server: it stands while its owner lives, follows outputs as they come and go, comes back with
// the server, and goes with its owner.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/eventually.hpp"
#include "platform/pulse/monitor_latency_hold.hpp"
#include "platform/pulse/pulse_server.hpp"

namespace quorvel::platform::pulse {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

// Short, so that the return of a restarted server is noticed quickly.
constexpr auto kRetry = 200ms;

class MonitorLatencyHoldTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override { server.stop(); }

    // The names of the sources that recordings are connected to (nothing else records here).
    std::vector<std::string> recorded() const {
        std::vector<std::string> names;
        auto sources = server.pactl("list short sources");
        auto outputs = server.pactl("list short source-outputs");
        if (!sources || !outputs) return {"(pactl failed)"};
        std::istringstream lines(*outputs);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string output, source;
            fields >> output >> source;
            std::istringstream listed(*sources);
            for (std::string entry; std::getline(listed, entry);) {
                std::istringstream columns(entry);
                std::string index, name;
                columns >> index >> name;
                if (index == source) names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool recorded_is(const std::vector<std::string>& expected) const {
        return eventually([&] { return recorded() == expected; }, 10s);
    }

    // PulseAudio's figure for how far ahead the sink renders: "configured N usec".
    long configured_latency_usec(const std::string& sink) const {
        auto listed = server.pactl("list sinks");
        if (!listed) return -1;
        const auto at = listed->find("Name: " + sink + "\n");
        if (at == std::string::npos) return -1;
        const auto configured = listed->find("configured ", at);
        return configured == std::string::npos ? -1 : std::stol(listed->substr(configured + 11));
    }

    PulseServer server;
};

TEST_F(MonitorLatencyHoldTest, StandsOnEveryOutputFollowsThemAndComesBackWithTheServer) {
    if (server.pipewire()) GTEST_SKIP() << "PipeWire does not render ahead of its quantum: nothing is held there";
    auto hold = std::make_unique<MonitorLatencyHold>(kRetry);
    ASSERT_TRUE(recorded_is({"quorvel_speakers.monitor"}));
    EXPECT_TRUE(eventually([&] { return configured_latency_usec("quorvel_speakers") == 40000; }, 10s))
        << configured_latency_usec("quorvel_speakers");

    // A headset plugged in: held as well, default output or not.
    auto headphones = server.load("module-null-sink sink_name=headphones rate=48000 channels=2");
    ASSERT_TRUE(headphones) << headphones.error();
    EXPECT_TRUE(recorded_is({"headphones.monitor", "quorvel_speakers.monitor"})) << "a new output is held too";
    EXPECT_TRUE(eventually([&] { return configured_latency_usec("headphones") == 40000; }, 10s))
        << configured_latency_usec("headphones");
    ASSERT_TRUE(server.pactl("set-default-sink headphones"));
    ASSERT_TRUE(server.unload_first("module-null-sink")) << "the speakers go";
    EXPECT_TRUE(recorded_is({"headphones.monitor"})) << "an output that goes is let go";
    ASSERT_TRUE(server.unload(*headphones));
    // With no output left, PulseAudio's always-sink module makes a stand-in one.
    EXPECT_TRUE(eventually(
        [&] {
            const auto names = recorded();
            return names.size() == 1 && names.front() != "headphones.monitor";
        },
        10s))
        << "and the output that comes in its place is held";

    server.stop();
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(recorded_is({"quorvel_speakers.monitor"})) << "the request comes back with the server";

    hold.reset();
    EXPECT_TRUE(recorded_is({})) << "the request goes with its owner";
}

}  // namespace
}  // namespace quorvel::platform::pulse
