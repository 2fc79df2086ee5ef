// One speaker's stream against real servers on loopback: the handshake, the connection
// failures, the audio, the stop, the proxy's messages and the forwarding to the backend.

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/eventually.hpp"
#include "fakes/log_capture.hpp"
#include "stream/loopback_peers.hpp"
#include "stream/proxy_connect.hpp"
#include "stream/stream_harness.hpp"
#include "stream/transcript_payload.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Connections = std::vector<ProxyConnection>;

std::string local_url(std::uint16_t port, const std::string& suffix = {}) {
    return "http://127.0.0.1:" + std::to_string(port) + suffix;
}

auto has_connections(std::size_t count) {
    return [count](const Connections& c) { return c.size() >= count; };
}

const std::string kQuery =
    "?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16";

class StreamTest : public ::testing::Test {
protected:
    runtime::Runtime runtime{2, 1};
    LogCapture logs;
};

struct HandshakeCase {
    std::string suffix;  // after host and port in sttProxyUrl
    std::string token;
    std::string target;
};

class Handshake : public StreamTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, RequestAsTheProxyReceivesIt) {
    const auto& c = GetParam();
    ProxyPeer proxy;
    auto config = stream_config(local_url(proxy.port(), c.suffix));
    config.authToken = c.token;
    StreamRun run(runtime, audio::kInterviewer, config);
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));

    auto request = proxy.connections()[0];
    EXPECT_EQ(request.target, c.target);
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    ASSERT_EQ(names, (std::vector<std::string>{"Authorization", "Host", "Connection", "Upgrade",
                                               "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    // A header value has no trailing whitespace on the wire (RFC 9110), so an empty token
    // goes out as "Bearer", which every receiver reads as the value "Bearer " would be read.
    EXPECT_EQ(request.raw_header.substr(0, request.raw_header.find("\r\nHost:")),
              "GET " + c.target + " HTTP/1.1\r\nAuthorization: Bearer" + (c.token.empty() ? "" : " " + c.token));
    EXPECT_EQ(request.headers[1].second, "127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(request.headers[2].second, "Upgrade");
    EXPECT_EQ(request.headers[3].second, "websocket");
    EXPECT_EQ(request.headers[4].second, "13");
    EXPECT_EQ(request.headers[5].second.size(), 24u);  // 16 bytes in base64

    run.stop();
    auto result = run.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
    EXPECT_TRUE(proxy.connections()[0].close_frame);
    EXPECT_FALSE(proxy.connections()[0].close_had_code);
    EXPECT_TRUE(run.app->events().empty());
    EXPECT_EQ(logs.count_message("WS connecting for interviewer (deepgram)"), 1u);
    EXPECT_EQ(logs.count_message("STT proxy connected (provider: deepgram, language: en, rate: 16000Hz)"), 1u);
    EXPECT_EQ(logs.count_message("Stop signal received for interviewer"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, Handshake,
                         ::testing::Values(HandshakeCase{"", "user-token", "/ws" + kQuery},
                                           HandshakeCase{"/", "user-token", "//ws" + kQuery},
                                           HandshakeCase{"", "", "/ws" + kQuery}));

TEST_F(StreamTest, EachChunkIsOneBinaryMessageInOrder) {
    ProxyPeer proxy;
    StreamRun run(runtime, audio::kCandidate, stream_config(local_url(proxy.port())));
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    std::vector<std::string> sent;
    for (std::uint8_t i = 0; i < 20; ++i) {
        auto chunk = StreamRun::chunk(i, 100 + i);
        sent.emplace_back(chunk.begin(), chunk.end());
        ASSERT_TRUE(run.push(std::move(chunk)));
    }
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].binary.size() >= 20; }));
    EXPECT_EQ(proxy.connections()[0].binary, sent);
    run.stop();
    ASSERT_TRUE(run.result());
}

TEST_F(StreamTest, AnUpgradeAnsweredWithAnotherStatusFails) {
    ProxyPeer proxy(UpgradeAnswer::forbidden);
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())));
    auto result = run.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().find("WebSocket upgrade failed"), std::string::npos) << result->error();
    EXPECT_TRUE(run.app->events().empty());
}

TEST_F(StreamTest, ARefusedConnectionFailsAtOnce) {
    std::uint16_t closed_port;
    {
        ProxyPeer gone;  // a port that was just in use and now has no listener
        closed_port = gone.port();
    }
    stream::StreamSettings settings;
    settings.connect_timeout = std::chrono::minutes(5);
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(closed_port)), settings);
    auto result = run.result();
    ASSERT_TRUE(result) << "still waiting";
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().find("cannot connect"), std::string::npos) << result->error();
}

TEST_F(StreamTest, BadUrlsFailBeforeConnecting) {
    for (const std::string url : {"", "ftp://127.0.0.1:1", "http://"}) {
        StreamRun run(runtime, audio::kInterviewer, stream_config(url));
        auto result = run.result();
        ASSERT_TRUE(result) << url;
        EXPECT_FALSE(*result) << url;
    }
}

TEST_F(StreamTest, AnUnansweredUpgradeTimesOut) {
    ProxyPeer proxy(UpgradeAnswer::never);
    stream::StreamSettings settings;
    settings.connect_timeout = 300ms;
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())), settings);
    auto result = run.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), stream::kConnectTimeoutText);
    EXPECT_EQ(std::string(stream::kConnectTimeoutText).size(), 60u);
}

TEST_F(StreamTest, AnUnansweredUpgradeTimesOutAfterTheRealTenSeconds) {
    ProxyPeer proxy(UpgradeAnswer::never);
    const auto started = std::chrono::steady_clock::now();
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())));
    auto result = run.result(30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), "WebSocket connection timeout (10s) \u2014 STT proxy unreachable");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(StreamTest, AStopWithChunksQueuedClosesAndDropsThem) {
    ProxyPeer proxy;
    // The stop is already there when the connection opens; 50 chunks wait in the queue.
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())), {}, true, 50);
    auto result = run.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return !c.empty() && c[0].ended; }));
    auto connection = proxy.connections()[0];
    EXPECT_TRUE(connection.close_frame);
    // Each pass picks stop or chunk with even odds: all 50 going out has odds of 2^-50.
    EXPECT_LT(connection.binary.size(), 50u);
    EXPECT_FALSE(run.push(StreamRun::chunk(1))) << "the queue is closed once the task is done";
}

TEST_F(StreamTest, AClosedQueueKeepsTheConnectionUntilTheStop) {
    ProxyPeer proxy;
    StreamRun run(runtime, audio::kCandidate, stream_config(local_url(proxy.port())));
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    ASSERT_TRUE(run.push(StreamRun::chunk(3)));
    run.close_queue();
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].binary.size() == 1; }));
    EXPECT_FALSE(run.ended());
    run.stop();
    ASSERT_TRUE(run.result());
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
    EXPECT_TRUE(proxy.connections()[0].close_frame);
}

TEST_F(StreamTest, TheProxyEndingOneConnectionLeavesTheOtherSpeakerStreaming) {
    ProxyPeer proxy;
    auto mic_config = stream_config(local_url(proxy.port()));
    mic_config.authToken = "mic";
    auto sck_config = stream_config(local_url(proxy.port()));
    sck_config.authToken = "sck";
    StreamRun mic(runtime, audio::kInterviewer, mic_config);
    StreamRun sck(runtime, audio::kCandidate, sck_config);
    ASSERT_TRUE(proxy.wait_until(has_connections(2)));
    auto connections = proxy.connections();
    std::size_t mic_index = connections[0].headers[0].second == "Bearer mic" ? 0 : 1;
    std::size_t sck_index = 1 - mic_index;

    proxy.drop(mic_index);
    // The interviewer's stream ends at a send after the loss; which one depends on the kernel.
    EXPECT_TRUE(eventually([&] {
        mic.push(StreamRun::chunk(0));
        return mic.ended();
    }));
    auto mic_result = mic.result();
    ASSERT_TRUE(mic_result);
    EXPECT_TRUE(*mic_result);

    ASSERT_TRUE(sck.push(StreamRun::chunk(9)));
    ASSERT_TRUE(proxy.wait_until([&](const Connections& c) { return c[sck_index].binary.size() == 1; }));
    sck.stop();
    ASSERT_TRUE(sck.result());
    EXPECT_TRUE(mic.app->events().empty());
    EXPECT_TRUE(sck.app->events().empty());
}

// ---- the proxy's messages and the forwarding ----

class Relay : public StreamTest {
protected:
    void start(BackendAnswer answer, stream::StreamSettings settings = {}) {
        backend.emplace(answer);
        run.emplace(runtime, audio::kCandidate,
                    stream_config(local_url(proxy.port()), local_url(backend->port())), settings);
        ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    }
    void say(const std::string& text) {
        proxy.send_text(0, nlohmann::json{{"type", "transcript"}, {"is_final", true}, {"text", text}}.dump());
    }
    void finish() {
        run->stop();
        auto result = run->result();
        ASSERT_TRUE(result) << "the stream did not end";
        EXPECT_TRUE(*result);
    }

    ProxyPeer proxy;
    std::optional<BackendPeer> backend;
    std::optional<StreamRun> run;
};

TEST_F(Relay, AFinalTranscriptReachesThePageThenTheBackend) {
    start(BackendAnswer::ok);
    proxy.send_text(0, R"({"type":"transcript","is_final":false,"text":"interim"})");
    proxy.send_text(0, R"({"type":"connected","provider":"deepgram"})");
    say("first");
    say("second");
    ASSERT_TRUE(run->app->wait_for("transcript", 2));
    ASSERT_TRUE(backend->wait_for_requests(2));

    auto events = run->app->events_named("transcript");
    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& request = requests[i];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/functions/v1/analyze-chunk");
        EXPECT_EQ(request.headers,
                  (HeaderList{{"Host", "127.0.0.1:" + std::to_string(backend->port())},
                              {"Authorization", "Bearer anon-key"},
                              {"x-internal-key", "internal-key"},
                              {"Content-Type", "application/json"},
                              {"Content-Length", std::to_string(request.body.size())}}));
        EXPECT_EQ(request.body, nlohmann::json({{"chunk", events[i].payload}, {"interviewId", 7}}).dump());
    }
    EXPECT_EQ(events[0].payload["text"], "first");
    EXPECT_EQ(events[1].payload["text"], "second");
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "one kept-alive connection";
    finish();
    EXPECT_EQ(run->app->events().size(), 2u) << "interim results never reach the page";
    EXPECT_EQ(backend->requests().size(), 2u) << "nor the backend";
    EXPECT_TRUE(logs.contains("STT proxy confirmed connection: provider=deepgram"));
}

TEST_F(Relay, BadInputIsDroppedAndTheStreamGoesOn) {
    start(BackendAnswer::ok);
    proxy.send_text(0, "not json {");
    proxy.send_binary(0, R"({"type":"transcript","is_final":true,"text":"binary"})");
    proxy.send_text(0, std::string(100000, '[') + std::string(100000, ']'));
    proxy.send_text(0, R"({"type":"error","message":")" + std::string(4 << 20, 'x') + R"("})");
    proxy.send_text(0, R"({"type":"transcript","is_final":true,"text":"x","provider":)" + std::string(5000, '[') +
                           std::string(5000, ']') + "}");
    proxy.send_text(0, R"([1,2,3])");
    say("after the noise");
    ASSERT_TRUE(run->app->wait_for("transcript", 1));
    ASSERT_TRUE(run->app->wait_for("capture-error", 1));  // the large but shallow error is relayed
    ASSERT_TRUE(backend->wait_for_requests(1));
    EXPECT_EQ(run->app->events_named("transcript")[0].payload["text"], "after the noise");
    ASSERT_TRUE(run->push(StreamRun::chunk(1)));
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].binary.size() == 1; }));
    finish();
    EXPECT_EQ(run->app->events().size(), 2u);
    EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(Relay, AProxyClosingMidMessageEndsOnlyTheReceiving) {
    start(BackendAnswer::ok);
    proxy.send_partial_frame_and_drop(0);
    EXPECT_TRUE(eventually([&] {
        run->push(StreamRun::chunk(0));
        return run->ended();
    }));
    auto result = run->result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(run->app->events().empty());
    EXPECT_TRUE(backend->requests().empty());
}

struct BackendCase {
    std::string name;
    BackendAnswer answer;
};

class Backends : public Relay, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(Backends, NoAnswerOfTheBackendHoldsTheStreamBack) {
    stream::StreamSettings settings;
    settings.forward_timeout = 300ms;
    start(GetParam().answer, settings);
    say("one");
    say("two");
    say("three");
    ASSERT_TRUE(run->app->wait_for("transcript", 3));
    ASSERT_TRUE(backend->wait_for_requests(3));
    finish();
    EXPECT_EQ(run->app->events().size(), 3u) << "no event beyond the transcripts";
    EXPECT_FALSE(logs.contains("analyze"));
}

INSTANTIATE_TEST_SUITE_P(Answers, Backends,
                         ::testing::Values(BackendCase{"ServerError", BackendAnswer::server_error},
                                           BackendCase{"ClosesAtOnce", BackendAnswer::close_at_once},
                                           BackendCase{"NeverAnswers", BackendAnswer::never}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Relay, TheNextMessageWaitsForTheBackend) {
    start(BackendAnswer::held);
    say("one");
    say("two");
    ASSERT_TRUE(backend->wait_for_requests(1));
    const auto released = std::chrono::system_clock::now();
    backend->release_one();
    ASSERT_TRUE(backend->wait_for_requests(2));
    ASSERT_TRUE(run->app->wait_for("transcript", 2));
    // The second message was read only after the first request had its answer.
    auto second = run->app->events_named("transcript")[1].payload["timestamp"].get<std::string>();
    EXPECT_GE(second, stream::rfc3339_utc(released)) << second;
    backend->release_one();
    finish();
}

TEST_F(Relay, AStopAbandonsARequestUnderWay) {
    start(BackendAnswer::never);  // the default ten-second limit on the request
    say("one");
    ASSERT_TRUE(backend->wait_for_requests(1));
    run->stop();
    auto result = run->result(5s);
    ASSERT_TRUE(result) << "the stop waited for the request";
    EXPECT_TRUE(*result);
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
}

TEST_F(Relay, WithoutABackendUrlTheEventStillGoesOut) {
    backend.emplace(BackendAnswer::ok);
    run.emplace(runtime, audio::kCandidate, stream_config(local_url(proxy.port()), ""));
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    say("one");
    ASSERT_TRUE(run->app->wait_for("transcript", 1));
    finish();
    EXPECT_TRUE(backend->requests().empty());
}

}  // namespace
}  // namespace quorvel::testing
