// A speaker's stream across proxies that go away and come back: the reconnect, the audio kept
// from the gap, the warnings the page gets, and the stop during a reconnect.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "fakes/case_name.hpp"
#include "fakes/eventually.hpp"
#include "fakes/log_capture.hpp"
#include "stream/audio_backlog.hpp"
#include "stream/loopback_peers.hpp"
#include "stream/stream_harness.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Codes = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 640;  // 20 ms of audio

std::string local_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// A port that was just in use and now has no listener.
std::uint16_t closed_port() {
    ProxyPeer gone;
    return gone.port();
}

// Chunk `index` of a ramp: the index in its first four bytes.
audio::AudioChunk ramp_chunk(std::uint32_t index, std::size_t bytes = kChunkBytes) {
    audio::AudioChunk chunk(bytes, 0);
    for (int i = 0; i < 4; ++i) chunk[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    return chunk;
}

std::uint32_t ramp_index(const std::string& message) {
    std::uint32_t index = 0;
    for (int i = 3; i >= 0; --i) index = (index << 8) | static_cast<std::uint8_t>(message[static_cast<std::size_t>(i)]);
    return index;
}

// The ramp indices the proxy received, connection after connection.
std::vector<std::uint32_t> received(const std::vector<Connections>& proxies) {
    std::vector<std::uint32_t> indices;
    for (const auto& connections : proxies) {
        for (const auto& connection : connections) {
            for (const auto& message : connection.binary) indices.push_back(ramp_index(message));
        }
    }
    return indices;
}

auto has_accepted(std::size_t count) {
    return [count](const Connections& c) {
        return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [](const auto& x) { return !x.refused; })) >=
               count;
    };
}

auto has_received(std::uint32_t index) {
    return [index](const Connections& c) {
        for (const auto& connection : c) {
            for (const auto& message : connection.binary) {
                if (ramp_index(message) == index) return true;
            }
        }
        return false;
    };
}

stream::StreamSettings quick_retries() {
    stream::StreamSettings settings;
    settings.reconnect_first_wait = 20ms;
    settings.reconnect_max_wait = 100ms;
    return settings;
}

class Reconnect : public ::testing::Test {
protected:
    runtime::Runtime runtime{2, 1};
    LogCapture logs;
};

// Feeds a ramp into the queue at the pace of a live source, one 20 ms chunk at a time.
class RampFeeder {
public:
    explicit RampFeeder(StreamRun& run)
        : thread_([this, &run] {
              for (std::uint32_t i = 0; !done_; ++i) {
                  if (!run.push(ramp_chunk(i))) refused_ = true;
                  next_ = i + 1;
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~RampFeeder() { finish(); }

    // The number of chunks fed.
    std::uint32_t finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return next_;
    }
    std::uint32_t fed() const { return next_; }
    bool refused() const { return refused_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::uint32_t> next_{0};
    std::atomic<bool> refused_{false};
    std::thread thread_;
};

TEST_F(Reconnect, AProxyKilledAndBackThreeSecondsLaterLosesAtMostTheChunkOnTheWire) {
    // The default waits between attempts, as the program runs.
    std::optional<ProxyPeer> proxy(std::in_place);
    const auto port = proxy->port();
    StreamRun run(runtime, audio::kCandidate, stream_config(local_url(port)));
    ASSERT_TRUE(proxy->wait_until(has_accepted(1)));
    RampFeeder feeder(run);
    ASSERT_TRUE(proxy->wait_until(has_received(50)));

    proxy->kill();
    const auto first = proxy->connections();
    proxy.reset();
    ASSERT_TRUE(run.app->wait_for("capture-warning", 1));
    std::this_thread::sleep_for(3s);  // the outage itself, not a wait for an outcome

    proxy.emplace(UpgradeAnswer::accept, nullptr, port);
    const auto back = Clock::now();
    ASSERT_TRUE(proxy->wait_until(has_accepted(1)));
    proxy->send_text(0, R"({"type":"transcript","is_final":true,"text":"after the outage"})");
    ASSERT_TRUE(run.app->wait_for("transcript", 1));
    const auto first_transcript = Clock::now() - back;

    const auto last = feeder.fed() + 10;
    ASSERT_TRUE(proxy->wait_until(has_received(last)));
    feeder.finish();
    run.stop();
    ASSERT_TRUE(run.result());
    EXPECT_FALSE(feeder.refused()) << "the audio queue filled during the outage";

    auto indices = received({first, proxy->connections()});
    ASSERT_FALSE(indices.empty());
    EXPECT_EQ(indices.front(), 0u);
    // The chunk on the wire when the proxy died may be lost, or come again: a write that fails
    // keeps its chunk for the next connection, and the dying proxy may have read it whole.
    std::size_t missing = 0;
    std::size_t repeated = 0;
    for (std::size_t i = 1; i < indices.size(); ++i) {
        ASSERT_GE(indices[i], indices[i - 1]) << "out of order at " << i;
        if (indices[i] == indices[i - 1]) {
            ++repeated;
        } else {
            missing += indices[i] - indices[i - 1] - 1;
        }
    }
    EXPECT_LE(missing + repeated, 1u);
    EXPECT_GE(indices.back(), last);

    EXPECT_EQ(run.warning_codes(), (Codes{"STT_LOST", "STT_RESTORED"}));
    auto restored = run.app->events_named("capture-warning")[1].payload;
    EXPECT_EQ(restored["speaker"], "candidate");
    const std::string message = restored["message"];
    EXPECT_EQ(message.find("Transcription of the candidate is connected again after a gap of "), 0u) << message;
    EXPECT_EQ(message.find("lost"), std::string::npos) << message;
    EXPECT_EQ(logs.count_message("STT proxy connection for candidate lost; reconnecting"), 1u);
    std::printf(
        "figures: 3 s proxy outage: %zu of %zu chunks lost, none repeated; proxy back -> first transcript "
        "%.0f ms\n",
        missing, static_cast<std::size_t>(indices.back()) + 1,
        std::chrono::duration<double, std::milli>(first_transcript).count());
}

TEST_F(Reconnect, AProxyThatRefusesTheFirstAttemptsGetsTheBacklogFirst) {
    const auto port = closed_port();
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(port)), {.settings = quick_retries()});
    for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(run.push(ramp_chunk(i)));
    ASSERT_TRUE(run.app->wait_for("capture-warning", 1));

    // Up again, but still answering 503 twice before it takes the upgrade.
    ProxyPeer proxy(UpgradeAnswer::accept, nullptr, port, 2);
    ASSERT_TRUE(proxy.wait_until(has_received(9)));
    for (std::uint32_t i = 10; i < 15; ++i) ASSERT_TRUE(run.push(ramp_chunk(i)));
    ASSERT_TRUE(proxy.wait_until(has_received(14)));
    run.stop();
    ASSERT_TRUE(run.result());

    auto connections = proxy.connections();
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_TRUE(connections[0].refused);
    EXPECT_TRUE(connections[1].refused);
    auto indices = received({connections});
    std::vector<std::uint32_t> ramp(15);
    for (std::uint32_t i = 0; i < 15; ++i) ramp[i] = i;
    EXPECT_EQ(indices, ramp) << "the backlog in order, then the live audio";

    EXPECT_EQ(run.warning_codes(), (Codes{"STT_CONNECT_FAILED", "STT_RESTORED"})) << "one warning per outage";
    auto warnings = run.app->events_named("capture-warning");
    EXPECT_EQ(warnings[0].payload,
              (nlohmann::json{{"code", "STT_CONNECT_FAILED"},
                              {"message",
                               "Transcription of the interviewer cannot connect to the speech-to-text "
                               "service; retrying"},
                              {"speaker", "interviewer"}}));
    const std::string restored = warnings[1].payload["message"];
    EXPECT_EQ(restored.find("lost"), std::string::npos) << restored;
    EXPECT_EQ(restored.find(std::to_string(port)), std::string::npos) << "no address reaches the page";
    std::size_t failure_lines = 0;
    for (const auto& line : logs.lines()) {
        failure_lines += line.find("STT proxy connection for interviewer failed: ") != std::string::npos;
    }
    EXPECT_EQ(failure_lines, 1u) << "one log line per outage, however many attempts";
}

// How the proxy ends a speaker's first connection, and whether that ends the stream.
struct EndingCase {
    std::string name;
    UpgradeAnswer answer;                // accept, or a refused upgrade
    std::vector<std::string> messages;   // sent once the connection is open
    std::optional<std::uint16_t> close;  // the Close's code; nothing: the connection just ends
    std::string refusal;                 // the task's error; empty: a loss, retried
    friend void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }
};

const std::string kProxyError = R"({"type":"error","message":"Unauthorized: invalid or missing token"})";
const std::string kTranscript = R"({"type":"transcript","is_final":true,"text":"hello"})";

class ProxyEndings : public Reconnect, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ProxyEndings, ARefusalEndsTheStreamAndALossIsRetried) {
    const auto& c = GetParam();
    ProxyPeer proxy(c.answer);
    StreamRun run(runtime, audio::kCandidate, stream_config(local_url(proxy.port())), {.settings = quick_retries()});
    ASSERT_TRUE(proxy.wait_until([](const Connections& x) { return !x.empty(); }));
    if (c.answer == UpgradeAnswer::accept) {
        for (const auto& message : c.messages) proxy.send_text(0, message);
        if (c.close) {
            proxy.close(0, *c.close);
        } else {
            proxy.drop(0);
        }
    }
    const auto errors_sent = static_cast<std::size_t>(std::count(c.messages.begin(), c.messages.end(), kProxyError));

    if (!c.refusal.empty()) {
        // Over without a stop, and no attempt after it.
        auto result = run.result(5s);
        ASSERT_TRUE(result) << "the refusal did not end the task";
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error(), c.refusal);
        EXPECT_EQ(proxy.connections().size(), 1u);
        EXPECT_EQ(run.app->count("capture-error"), errors_sent) << "the proxy's error reaches the page once";
        EXPECT_EQ(run.warning_codes(), Codes{}) << "neither a loss nor a failed attempt to tell";
        return;
    }
    ASSERT_TRUE(proxy.wait_until(has_accepted(2))) << "the loss was not retried";
    EXPECT_EQ(run.app->count("capture-error"), errors_sent);
    ASSERT_TRUE(run.app->wait_for("capture-warning", 2));
    EXPECT_EQ(run.warning_codes(), (Codes{"STT_LOST", "STT_RESTORED"}));
    run.stop();
    auto result = run.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyEndings,
    ::testing::Values(
        EndingCase{"ErrorThenPolicyClose",
                   UpgradeAnswer::accept,
                   {kProxyError},
                   1008,
                   "STT proxy reported an error and closed the stream with code 1008"},
        EndingCase{"ErrorThenNormalClose",
                   UpgradeAnswer::accept,
                   {kTranscript, kProxyError},
                   1000,
                   "STT proxy reported an error and closed the stream with code 1000"},
        EndingCase{"PolicyCloseAlone", UpgradeAnswer::accept, {}, 1008, "STT proxy closed the stream with code 1008"},
        EndingCase{
            "ApplicationCloseAlone", UpgradeAnswer::accept, {}, 4003, "STT proxy closed the stream with code 4003"},
        EndingCase{"Upgrade401", UpgradeAnswer::unauthorized, {}, {}, "STT proxy refused the connection (HTTP 401)"},
        EndingCase{"Upgrade403", UpgradeAnswer::forbidden, {}, {}, "STT proxy refused the connection (HTTP 403)"},
        EndingCase{"Upgrade404", UpgradeAnswer::not_found, {}, {}, "STT proxy refused the connection (HTTP 404)"},
        EndingCase{"GoingAway", UpgradeAnswer::accept, {kTranscript}, 1001, ""},
        EndingCase{"ErrorThenTryAgainLater", UpgradeAnswer::accept, {kProxyError}, 1013, ""},
        EndingCase{"ErrorThenVanish", UpgradeAnswer::accept, {kProxyError}, {}, ""},
        EndingCase{"ErrorLongBeforeTheClose", UpgradeAnswer::accept, {kProxyError, kTranscript}, 1000, ""}),
    case_name);

TEST_F(Reconnect, ARefusalDuringAnOutageEndsTheStream) {
    // Lost once, then every new attempt is refused: the token expired meanwhile.
    std::optional<ProxyPeer> proxy(std::in_place);
    const auto port = proxy->port();
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(port)), {.settings = quick_retries()});
    ASSERT_TRUE(proxy->wait_until(has_accepted(1)));
    proxy.reset();
    ASSERT_TRUE(run.app->wait_for("capture-warning", 1));
    proxy.emplace(UpgradeAnswer::unauthorized, nullptr, port);
    auto result = run.result(5s);
    ASSERT_TRUE(result) << "the refusal did not end the task";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "STT proxy refused the connection (HTTP 401)");
    EXPECT_EQ(proxy->connections().size(), 1u);
    EXPECT_EQ(run.warning_codes(), Codes{"STT_LOST"});
}

TEST_F(Reconnect, AnOutageBeyondTheBoundDropsTheOldestAudioAndSaysHowMuch) {
    auto settings = quick_retries();
    settings.backlog_bytes = 10 * kChunkBytes;
    const auto port = closed_port();
    // A queue of two: a chunk goes in only when the stream has taken the one before the last,
    // so the test knows the stream has seen all but the last two.
    StreamRun run(runtime, audio::kCandidate, stream_config(local_url(port)),
                  {.settings = settings, .queue_capacity = 2});
    ASSERT_TRUE(run.app->wait_for("capture-warning", 1));
    for (std::uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(eventually([&] { return run.push(ramp_chunk(i)); }));

    ProxyPeer proxy(UpgradeAnswer::accept, nullptr, port);
    ASSERT_TRUE(proxy.wait_until(has_received(29)));
    run.stop();
    ASSERT_TRUE(run.result());

    // The last two may still have been in the queue, beside a full backlog.
    auto indices = received({proxy.connections()});
    ASSERT_TRUE(indices.size() >= 10 && indices.size() <= 12) << indices.size();
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], 30 - indices.size() + i);

    EXPECT_EQ(run.warning_codes(), (Codes{"STT_CONNECT_FAILED", "STT_RESTORED"}));
    const double lost_seconds = static_cast<double>((30 - indices.size()) * kChunkBytes) / stream::kAudioBytesPerSecond;
    char amount[16];
    std::snprintf(amount, sizeof amount, "%.1f", lost_seconds);
    const std::string message = run.app->events_named("capture-warning")[1].payload["message"];
    EXPECT_NE(message.find("; " + std::string(amount) + " s of its audio was lost"), std::string::npos) << message;
    std::size_t drop_lines = 0;
    for (const auto& line : logs.lines()) {
        drop_lines += line.find("the backlog was full: " + std::string(amount) + " s of the oldest audio dropped") !=
                      std::string::npos;
    }
    EXPECT_EQ(drop_lines, 1u);
}

struct StopCase {
    std::string name;
    UpgradeAnswer answer;  // of a proxy that is there; none when the port is closed
    bool proxy_there;
    friend void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }
};

class StopWhileReconnecting : public Reconnect, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileReconnecting, EndsTheTaskAtOnce) {
    const auto& c = GetParam();
    stream::StreamSettings settings;
    settings.connect_timeout = 2min;
    settings.reconnect_first_wait = 2min;
    settings.reconnect_max_wait = 2min;
    std::optional<ProxyPeer> proxy;
    std::uint16_t port = closed_port();
    if (c.proxy_there) {
        proxy.emplace(c.answer);
        port = proxy->port();
    }
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(port)), {.settings = settings});
    if (c.proxy_there) {
        ASSERT_TRUE(proxy->wait_until([](const Connections& x) { return !x.empty(); }));
    } else {
        ASSERT_TRUE(run.app->wait_for("capture-warning", 1));  // now in the two-minute wait
    }
    run.stop();
    auto result = run.result(1500ms);  // the one-second bound, plus slack
    ASSERT_TRUE(result) << "the stop waited";
    if (c.proxy_there) {
        EXPECT_TRUE(*result) << "no attempt failed";
        ASSERT_TRUE(proxy->wait_until([](const Connections& x) { return x[0].ended; }));
        EXPECT_EQ(proxy->connections().size(), 1u) << "no attempt after the stop";
    } else {
        EXPECT_FALSE(*result) << "the session never connected";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWhileReconnecting,
                         ::testing::Values(StopCase{"DuringTheWaitBeforeARetry", UpgradeAnswer::accept, false},
                                           StopCase{"DuringAnAttemptToAStallingPeer", UpgradeAnswer::never, true}),
                         case_name);

TEST_F(Reconnect, AProxyThatStopsTakingAudioIsDroppedAndTheAudioMeanwhileKept) {
    // Every connection upgrades and then reads nothing until it is told to.
    ProxyPeer proxy(UpgradeAnswer::accept_then_stall);
    auto settings = quick_retries();
    settings.write_timeout = 500ms;
    StreamRun run(runtime, audio::kCandidate, stream_config(local_url(proxy.port())), {.settings = settings});
    ASSERT_TRUE(proxy.wait_until(has_accepted(1)));

    // Large chunks fill the socket buffers of both sides within a second; then the writes stall
    // until the stream gives the connection up and opens another.
    constexpr std::size_t kLarge = 64 * 1024;
    std::uint32_t next = 0;
    while (!proxy.wait_until(has_accepted(2), 20ms)) {
        ASSERT_TRUE(run.push(ramp_chunk(next++, kLarge))) << "the audio queue filled during the stall";
        ASSERT_LT(next, 500u) << "the stalled connection was never given up";
    }
    proxy.resume_reading(1);
    const std::uint32_t last = next + 5;
    while (next <= last) ASSERT_TRUE(run.push(ramp_chunk(next++, kLarge)));
    ASSERT_TRUE(proxy.wait_until(has_received(last)));
    run.stop();
    ASSERT_TRUE(run.result());

    const auto connections = proxy.connections();
    ASSERT_GE(connections.size(), 2u);
    EXPECT_TRUE(connections[0].binary.empty()) << "the stalled connection read nothing";
    // What the stalled connection's socket buffers held is gone with it; everything after comes
    // on the new connection, in order, none repeated, the chunk whose write was given up first.
    auto indices = received({{connections[1]}});
    ASSERT_FALSE(indices.empty());
    EXPECT_GT(indices.front(), 0u);
    for (std::size_t i = 1; i < indices.size(); ++i) ASSERT_EQ(indices[i], indices[i - 1] + 1) << "at " << i;
    EXPECT_EQ(indices.back(), last);

    EXPECT_EQ(run.warning_codes(), (Codes{"STT_LOST", "STT_RESTORED"}));
    EXPECT_EQ(logs.count_message("STT proxy took no audio from the candidate for 500 ms; dropping the connection"), 1u);
}

TEST_F(Reconnect, AProxyThatClosesCleanlyIsReconnectedAndTranscriptsWaitingForTheBackendGoOn) {
    ProxyPeer proxy;
    BackendPeer backend(BackendAnswer::held);
    StreamRun run(runtime, audio::kCandidate,
                  stream_config(local_url(proxy.port()), "http://127.0.0.1:" + std::to_string(backend.port())),
                  {.settings = quick_retries()});
    ASSERT_TRUE(proxy.wait_until(has_accepted(1)));
    ASSERT_TRUE(run.push(ramp_chunk(0)));
    ASSERT_TRUE(proxy.wait_until(has_received(0)));
    proxy.send_text(0, R"({"type":"transcript","is_final":true,"text":"one"})");
    proxy.send_text(0, R"({"type":"transcript","is_final":true,"text":"two"})");
    ASSERT_TRUE(run.app->wait_for("transcript", 2));
    ASSERT_TRUE(backend.wait_for_requests(1));

    proxy.close(0);
    ASSERT_TRUE(run.app->wait_for("capture-warning", 2));
    EXPECT_EQ(run.warning_codes(), (Codes{"STT_LOST", "STT_RESTORED"}));
    ASSERT_TRUE(proxy.wait_until(has_accepted(2)));
    EXPECT_TRUE(proxy.connections()[0].ended);
    ASSERT_TRUE(run.push(ramp_chunk(1)));
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[1].binary.size() == 1; }));
    EXPECT_EQ(ramp_index(proxy.connections()[1].binary[0]), 1u);

    // The transcript read before the loss still reaches the backend.
    backend.release_one();
    ASSERT_TRUE(backend.wait_for_requests(2));
    EXPECT_EQ(nlohmann::json::parse(backend.requests()[1].body)["chunk"]["text"], "two");
    backend.release_one();
    run.stop();
    ASSERT_TRUE(run.result());
}

}  // namespace
}  // namespace quorvel::testing
