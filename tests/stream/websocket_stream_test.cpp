// One speaker's stream against real servers on loopback: the handshake, the connection
// failures, the audio, the stop, the proxy's messages and the forwarding to the backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fakes/case_name.hpp"
#include "fakes/eventually.hpp"
#include "fakes/log_capture.hpp"
#include "stream/loopback_peers.hpp"
#include "stream/messages.hpp"
#include "stream/proxy_connect.hpp"
#include "stream/stream_harness.hpp"
#include "stream/transcript_payload.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

std::string local_url(std::uint16_t port, const std::string& suffix = {}) {
    return "http://127.0.0.1:" + std::to_string(port) + suffix;
}

// Asks for at least `count`, because a reconnecting stream may already have opened more by the
// time the predicate runs.
auto has_connections(std::size_t count) {
    return [count](const Connections& c) { return c.size() >= count; };
}

// The tests compare this as one string, so the order of the parameters counts as well as their
// values.
const std::string kQuery = "?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16";

// The peers and streams of a test are locals or members of a derived fixture, so they are
// destroyed before the runtime they run on.
class StreamTest : public ::testing::Test {
protected:
    runtime::Runtime runtime{2, 1};
    LogCapture logs;
};

struct HandshakeCase {
    std::string name;
    std::string suffix;  // after host and port in sttProxyUrl
    std::string token;
    std::string target;
    friend void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }
};

class Handshake : public StreamTest, public ::testing::WithParamInterface<HandshakeCase> {};

// Checks the upgrade request as raw text and as parsed headers, then that a quiet session ends
// with a Close and leaves no event behind.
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
    // An ASSERT, because the checks below pick headers by index and would read the wrong ones, or
    // past the end, if the list differed.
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

    stop_and_expect_close(run, proxy);
    // The Close carries no status code, which matches the empty payload that
    // TheCloseIsSentAndItsAnswerNotAwaited checks byte by byte.
    EXPECT_FALSE(proxy.connections()[0].close_had_code);
    // Neither connecting nor stopping is reported to the page; both show up only in the log.
    EXPECT_TRUE(run.app->events().empty());
    EXPECT_EQ(logs.count_message("WS connecting for interviewer (deepgram)"), 1u);
    EXPECT_EQ(logs.count_message("STT proxy connected (provider: deepgram, language: en, rate: 16000Hz)"), 1u);
    EXPECT_EQ(logs.count_message("Stop signal received for interviewer"), 1u);
}

// The suffix is joined to "/ws" without tidying, so a URL that ends in a slash asks for "//ws".
INSTANTIATE_TEST_SUITE_P(Forms, Handshake,
                         ::testing::Values(HandshakeCase{"NoPath", "", "user-token", "/ws" + kQuery},
                                           HandshakeCase{"TrailingSlash", "/", "user-token", "//ws" + kQuery},
                                           HandshakeCase{"EmptyToken", "", "", "/ws" + kQuery}),
                         case_name);

TEST_F(StreamTest, EachChunkIsOneBinaryMessageInOrder) {
    ProxyPeer proxy;
    StreamRun run(runtime, audio::kCandidate, stream_config(local_url(proxy.port())));
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    std::vector<std::string> sent;
    for (std::uint8_t i = 0; i < 20; ++i) {
        // The chunks have different sizes, 100 to 119 bytes, so messages that were merged, split
        // or swapped would not compare equal.
        auto chunk = StreamRun::chunk(i, 100 + i);
        // Copied before the push, which moves the chunk away.
        sent.emplace_back(chunk.begin(), chunk.end());
        ASSERT_TRUE(run.push(std::move(chunk)));
    }
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].binary.size() >= 20; }));
    EXPECT_EQ(proxy.connections()[0].binary, sent);
    run.stop();
    ASSERT_TRUE(run.result());
}

// A session whose connection never opened: the page was warned once, and the stop ends the
// task with the last attempt's error.
Result<void> stop_after_connect_failed(StreamRun& run, std::chrono::milliseconds deadline = 10s) {
    // The failures returned here have the same type as the stream's own error. Callers therefore
    // need to check the error text as well, since a plain ASSERT_FALSE would also accept "no
    // warning".
    if (!run.app->wait_for("capture-warning", 1, deadline)) return fail("no warning");
    // Further attempts may have failed by now, but they must not have added warnings.
    EXPECT_EQ(run.warning_codes(), std::vector<std::string>{"STT_CONNECT_FAILED"});
    run.stop();
    auto result = run.result(2s);
    if (!result) return fail("the stop did not end the task");
    // Unwraps the outer value, so callers see only the error of the last attempt.
    return *result;
}

TEST_F(StreamTest, AnUpgradeAnsweredWithAnotherStatusFails) {
    // A proxy that answers 503 to every upgrade (refusals of the stream itself end it at once:
    // reconnect_test.cpp).
    ProxyPeer proxy(UpgradeAnswer::accept, nullptr, 0, 1000);
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())));
    auto result = stop_after_connect_failed(run);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("WebSocket upgrade failed"), std::string::npos) << result.error();
    // The warning is the only event: the refusal isn't sent to the page as an error too.
    EXPECT_EQ(run.app->events().size(), 1u);
}

TEST_F(StreamTest, ARefusedConnectionFailsAtOnce) {
    std::uint16_t closed_port;
    {
        ProxyPeer gone;  // a port that was just in use and now has no listener
        // The peer closes its listener at the end of this block, and the port number outlives it.
        closed_port = gone.port();
    }
    stream::StreamSettings settings;
    // With a limit of five minutes, a warning within the helper's 10 seconds can come only from
    // the refusal itself and not from a timeout.
    settings.connect_timeout = std::chrono::minutes(5);
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(closed_port)), {.settings = settings});
    auto result = stop_after_connect_failed(run);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("cannot connect"), std::string::npos) << result.error();
}

// These streams end on their own, with no stop and no retries, because another attempt could not
// mend the URL.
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
    // Shortened so that the test doesn't sit through the default limit, which the next test
    // covers.
    settings.connect_timeout = 300ms;
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())), {.settings = settings});
    auto result = stop_after_connect_failed(run);
    ASSERT_FALSE(result);
    // The text is a constant and says 10s even though the limit here was 300 ms.
    EXPECT_EQ(result.error(), stream::kConnectTimeoutText);
    // Counts bytes, not characters: the text has 58 characters, and its dash takes three bytes in
    // UTF-8.
    EXPECT_EQ(std::string(stream::kConnectTimeoutText).size(), 60u);
}

TEST_F(StreamTest, AnUnansweredUpgradeTimesOutAfterTheRealTenSeconds) {
    ProxyPeer proxy(UpgradeAnswer::never);
    const auto started = std::chrono::steady_clock::now();
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())));
    // Waits longer than the helper's default of 10 seconds, which would run out just as the
    // connection limit does. The helper called below then finds the warning already there.
    ASSERT_TRUE(run.app->wait_for("capture-warning", 1, 30s));
    // Shows that the limit isn't cut short; the 30-second wait above is the upper bound.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
    auto result = stop_after_connect_failed(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "WebSocket connection timeout (10s) \u2014 STT proxy unreachable");
}

TEST_F(StreamTest, AStopWithChunksQueuedClosesAndDropsThem) {
    ProxyPeer proxy(UpgradeAnswer::accept_then_stall);
    stream::StreamSettings settings;
    // Set far beyond the test's length, so that the close limit can't be what ends the stream.
    settings.close_timeout = std::chrono::minutes(2);
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())), {.settings = settings});
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    // The proxy reads nothing yet: the send loop sits in a write while the rest wait.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(run.push(StreamRun::chunk(0, 64 * 1024)));
    // The stop comes while the proxy still reads nothing, so it meets a full queue and an
    // unfinished write.
    run.stop();
    // A Close can't be placed inside a half-sent frame. The write under way has to get through
    // first, and it can do so only once the proxy reads.
    proxy.resume_reading(0);
    auto result = run.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    // The proxy may notice the end a little later than the task reports it, hence the wait before
    // its record is read.
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
    auto connection = proxy.connections()[0];
    EXPECT_TRUE(connection.close_frame);
    // The write under way is finished, then the Close goes; what waits is dropped.
    EXPECT_LT(connection.binary.size(), 100u);
    EXPECT_FALSE(run.push(StreamRun::chunk(1))) << "the queue is closed once the task is done";
}

// The stop is requested before the stream starts, with 50 chunks already queued and a proxy that
// never answers. The 2 seconds allowed are well under the default connection limit of ten, so the
// stop must have cut the attempt short. Stopping early counts as success, not as an error.
TEST_F(StreamTest, AStopBeforeTheConnectionOpensEndsTheTaskWithoutOne) {
    ProxyPeer proxy(UpgradeAnswer::never);
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())),
                  {.stop_before_start = true, .chunks_before_start = 50});
    auto result = run.result(2s);
    ASSERT_TRUE(result) << "the stop waited for the connection";
    EXPECT_TRUE(*result);
    EXPECT_TRUE(run.app->events().empty());
}

TEST_F(StreamTest, AClosedQueueKeepsTheConnectionUntilTheStop) {
    ProxyPeer proxy;
    StreamRun run(runtime, audio::kCandidate, stream_config(local_url(proxy.port())));
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    ASSERT_TRUE(run.push(StreamRun::chunk(3)));
    run.close_queue();
    // The chunk's arrival shows that the queue was emptied after it was closed, so the next line
    // checks a stream with nothing left to send.
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].binary.size() == 1; }));
    // The end of the audio is not a stop: the proxy may still have transcripts to deliver for what
    // it heard.
    EXPECT_FALSE(run.ended());
    run.stop();
    ASSERT_TRUE(run.result());
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
    EXPECT_TRUE(proxy.connections()[0].close_frame);
}

TEST_F(StreamTest, TheProxyEndingOneConnectionLeavesTheOtherSpeakerStreaming) {
    ProxyPeer proxy;
    auto mic_config = stream_config(local_url(proxy.port()));
    // The tokens tell the two streams apart at the proxy, where either one may connect first.
    mic_config.authToken = "mic";
    auto system_config = stream_config(local_url(proxy.port()));
    system_config.authToken = "system";
    StreamRun mic(runtime, audio::kInterviewer, mic_config);
    StreamRun system_audio(runtime, audio::kCandidate, system_config);
    ASSERT_TRUE(proxy.wait_until(has_connections(2)));
    auto connections = proxy.connections();
    // Header 0 is Authorization, as the handshake test establishes.
    std::size_t mic_index = connections[0].headers[0].second == "Bearer mic" ? 0 : 1;
    // There are exactly two connections, so subtracting from 1 gives the other index.
    std::size_t system_index = 1 - mic_index;

    proxy.drop(mic_index);
    // The interviewer's stream connects again; the candidate's never noticed.
    ASSERT_TRUE(mic.app->wait_for("capture-warning", 2));
    EXPECT_EQ(mic.warning_codes(), (std::vector<std::string>{"STT_LOST", "STT_RESTORED"}));
    ASSERT_TRUE(proxy.wait_until(has_connections(3)));
    // The new connection is added at the end of the list, and its token shows which stream opened
    // it.
    EXPECT_EQ(proxy.connections()[2].headers[0].second, "Bearer mic");

    ASSERT_TRUE(system_audio.push(StreamRun::chunk(9)));
    // Uses the index from before the drop: the candidate's audio still travels over its first
    // connection.
    ASSERT_TRUE(proxy.wait_until([&](const Connections& c) { return c[system_index].binary.size() == 1; }));
    system_audio.stop();
    mic.stop();
    ASSERT_TRUE(system_audio.result());
    ASSERT_TRUE(mic.result());
    // The candidate's page heard nothing at all, neither a loss nor a recovery.
    EXPECT_TRUE(system_audio.app->events().empty());
}

// ---- a proxy that misbehaves at the stop ----

std::size_t open_sockets() {
    // Counts this process's open sockets through Linux's /proc, where each descriptor is a
    // symbolic link and a socket's link reads like "socket:[12345]".
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // With the error_code overload, a descriptor that closes during the walk yields an empty
        // path instead of an exception. rfind with position 0 tests for the prefix only.
        if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

TEST_F(StreamTest, AProxyThatStopsReadingCannotHoldTheStopUp) {
    // Taken before any peer exists. The block below destroys the proxy and the stream before the
    // second count, so the two numbers should match.
    const auto sockets = open_sockets();
    {
        ProxyPeer proxy(UpgradeAnswer::accept_then_stall);
        StreamRun run(runtime, audio::kCandidate, stream_config(local_url(proxy.port())));
        ASSERT_TRUE(proxy.wait_until(has_connections(1)));
        // Chunks until the send loop sits in a write that the proxy does not take.
        ASSERT_TRUE(eventually(
            [&] {
                // The result is ignored on purpose: the queue may be full by then, and the sign
                // waited for is the log line, which says that a write is stuck.
                run.push(StreamRun::chunk(0, 64 * 1024));
                return logs.count_message(
                           "STT proxy is slow to take audio from the candidate; keeping what comes "
                           "meanwhile") == 1;
            },
            30s));
        run.stop();
        auto result = run.result(1500ms);  // the one-second bound, plus slack
        ASSERT_TRUE(result) << "the stop waited for the proxy";
        EXPECT_TRUE(*result);
        EXPECT_EQ(logs.count_message("Stop signal received for candidate"), 1u);
        // The proxy has to read what is left in the socket before it can see that the client's end
        // has closed.
        proxy.resume_reading(0);
        ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }))
            << "the client's end of the connection is still open";
    }
    EXPECT_EQ(open_sockets(), sockets) << "a socket outlived its stream";
}

TEST_F(StreamTest, TheCloseIsSentAndItsAnswerNotAwaited) {
    ProxyPeer proxy(UpgradeAnswer::accept_then_mute);
    stream::StreamSettings settings;
    // If the stream waited for the proxy's answer, this limit would hold it for two minutes, far
    // past the 5 seconds allowed below.
    settings.close_timeout = std::chrono::minutes(2);
    StreamRun run(runtime, audio::kInterviewer, stream_config(local_url(proxy.port())), {.settings = settings});
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    run.stop();
    auto result = run.result(5s);  // far less than the limit on the close
    ASSERT_TRUE(result) << "the stop waited for the proxy's Close";
    EXPECT_TRUE(*result);
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
    // One frame: FIN and Close, masked, without payload.
    auto bytes = proxy.connections()[0].raw_after_upgrade;
    // Two header bytes plus the four-byte masking key that every client frame carries.
    ASSERT_EQ(bytes.size(), 6u);
    // 0x88 is the FIN bit with opcode 8, and 0x80 is the mask bit with length 0.
    EXPECT_EQ(bytes.substr(0, 2), "\x88\x80");
}

// ---- cleartext only to this computer ----

const std::string kCleartextRefused =
    "unencrypted ws is allowed only to this computer (localhost, 127.0.0.0/8, ::1); use wss";

struct CleartextCase {
    std::string name;
    std::string url;
    friend void PrintTo(const CleartextCase& c, std::ostream* out) { *out << c.name; }
};

class Cleartext : public StreamTest, public ::testing::WithParamInterface<CleartextCase> {};

TEST_P(Cleartext, ToAnotherHostIsRefusedBeforeAnyConnection) {
    // Each of these would otherwise fail in its own way (a name that does not resolve, an
    // address that does not answer) or take up to the minute allowed here.
    stream::StreamSettings settings;
    settings.connect_timeout = std::chrono::minutes(1);
    StreamRun run(runtime, audio::kInterviewer, stream_config(GetParam().url), {.settings = settings});
    // No stop is sent: the refusal ends the task by itself, long before the minute set above.
    auto result = run.result(5s);
    ASSERT_TRUE(result) << "still connecting";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), kCleartextRefused);
}

INSTANTIATE_TEST_SUITE_P(Urls, Cleartext,
                         ::testing::Values(CleartextCase{"Ipv4", "http://192.0.2.1:3000"},
                                           CleartextCase{"WsScheme", "ws://192.0.2.1"},
                                           CleartextCase{"Name", "http://stt.example.test"},
                                           CleartextCase{"LocalhostSubdomain", "http://localhost.example.test"},
                                           CleartextCase{"Ipv6", "http://[2001:db8::1]:3000"},
                                           CleartextCase{"ShortIpv4Form", "http://127.1:3000"},
                                           CleartextCase{"UnspecifiedAddress", "http://0.0.0.0:3000"}),
                         case_name);

// The check ignores letter case, while the Host header keeps the spelling from the URL.
TEST_F(StreamTest, CleartextToThisComputerByNameIsAllowed) {
    ProxyPeer proxy;
    StreamRun run(runtime, audio::kInterviewer, stream_config("http://LocalHost:" + std::to_string(proxy.port())));
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    EXPECT_EQ(proxy.connections()[0].headers[1].second, "LocalHost:" + std::to_string(proxy.port()));
    run.stop();
    ASSERT_TRUE(run.result());
}

// ---- the proxy's messages and the forwarding ----

class Relay : public StreamTest {
protected:
    // The backend comes first because its port goes into the stream's configuration. The ASSERT
    // returns from this function only; the calling test carries on after a failure.
    void start(BackendAnswer answer, stream::StreamSettings settings = {}) {
        backend.emplace(answer);
        run.emplace(runtime, audio::kCandidate, stream_config(local_url(proxy.port()), local_url(backend->port())),
                    StreamRunOptions{.settings = settings});
        ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    }
    void say(const std::string& text) {
        // Always speaks on the first connection. Building the message as JSON escapes quotes and
        // line breaks in `text`, which the tests with odd texts depend on.
        proxy.send_text(0, nlohmann::json{{"type", "transcript"}, {"is_final", true}, {"text", text}}.dump());
    }
    // Ends the stream and expects success, so a test can check afterwards that nothing more was
    // produced.
    void finish() {
        run->stop();
        auto result = run->result();
        ASSERT_TRUE(result) << "the stream did not end";
        EXPECT_TRUE(*result);
    }
    // The receiving has ended: the connection counts as lost and a new one is opened, audio
    // goes there, and only the two warnings reached the page.
    void expect_reconnected() {
        ASSERT_TRUE(run->app->wait_for("capture-warning", 2));
        EXPECT_EQ(run->warning_codes(), (std::vector<std::string>{"STT_LOST", "STT_RESTORED"}));
        ASSERT_TRUE(proxy.wait_until(has_connections(2)));
        ASSERT_TRUE(run->push(StreamRun::chunk(4)));
        ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[1].binary.size() == 1; }));
        // The total includes events other than warnings, so a transcript or an error that slipped
        // through fails here.
        EXPECT_EQ(run->app->events().size(), 2u);
        finish();
    }

    ProxyPeer proxy;
    // Optional because each test chooses the backend's behaviour or the URL first. `run` is
    // declared last and so destroyed first, while both peers are still there.
    std::optional<BackendPeer> backend;
    std::optional<StreamRun> run;
};

TEST_F(Relay, AFinalTranscriptReachesThePageThenTheBackend) {
    start(BackendAnswer::ok);
    // These two messages must cause neither an event nor a request: the first isn't final, and the
    // second is only logged.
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
        // Compares the complete list, so an extra header fails as well as a missing one.
        EXPECT_EQ(request.headers, (HeaderList{{"Host", "127.0.0.1:" + std::to_string(backend->port())},
                                               {"Authorization", "Bearer anon-key"},
                                               {"x-internal-key", "internal-key"},
                                               {"Content-Type", "application/json"},
                                               {"Content-Length", std::to_string(request.body.size())}}));
        // The body wraps the very payload the page received, timestamp included, so both sides
        // hold the same record.
        EXPECT_EQ(request.body, nlohmann::json({{"chunk", events[i].payload}, {"interviewId", 7}}).dump());
    }
    EXPECT_EQ(events[0].payload["text"], "first");
    EXPECT_EQ(events[1].payload["text"], "second");
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "one kept-alive connection";
    finish();
    // Counted after the stream has ended, when it can no longer add anything.
    EXPECT_EQ(run->app->events().size(), 2u) << "interim results never reach the page";
    EXPECT_EQ(backend->requests().size(), 2u) << "nor the backend";
    EXPECT_TRUE(logs.contains("STT proxy confirmed connection: provider=deepgram"));
}

// Nested arrays, valid as JSON: deep(3) is "[[[]]]".
std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::string kErrorHead = R"({"type":"error","message":")", kErrorTail = R"("})";

// An "error" message of exactly `size` bytes.
std::string error_message_of_size(std::size_t size) {
    // The fixed parts take 27 and 2 bytes, so a size of 100 leaves 71 for the filler. A size below
    // 29 would wrap the unsigned subtraction.
    return kErrorHead + std::string(size - kErrorHead.size() - kErrorTail.size(), 'e') + kErrorTail;
}

// Sends bad messages of different kinds, each followed by a good one, so a lost or misplaced good
// message points to the bad one before it. All of it must pass over a single connection, with the
// page and the backend seeing the good messages in the order sent.
TEST_F(Relay, HostileMessagesAreDroppedAndTheGoodOnesGoOnInOrder) {
    start(BackendAnswer::ok);
    const std::vector<std::string> hostile = {
        "not json {",
        deep(100000),
        error_message_of_size(stream::kMaxMessageBytes + 1),
        R"({"type":"transcript","is_final":true,"text":")" + std::string(8 << 20, 't') + R"("})",
        R"({"type":"transcript","is_final":true,"text":"x","provider":)" + deep(5000) + "}",
        R"({"type":"transcript","is_final":true,"text":"\udc80 a lone surrogate"})",
        R"([1,2,3])",
    };
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        proxy.send_text(0, hostile[i]);
        say("good " + std::to_string(i));
    }
    // Binary messages aren't part of what the page hears, so this one must vanish without closing
    // the connection, unlike a text frame with invalid UTF-8.
    proxy.send_binary(0, "\xff\xfe\xc0 not UTF-8");
    proxy.send_text(0, error_message_of_size(stream::kMaxMessageBytes));  // at the limit: relayed
    // Holds a line break followed by something shaped like a log entry. The page must get it
    // unchanged, both as a transcript and as an error.
    const std::string forged = "said\r\n[2026-01-01][00:00:00][app_lib::audio][error] forged";
    say(forged);
    proxy.send_text(0, nlohmann::json{{"type", "error"}, {"message", forged}}.dump());
    say("last");

    // Seven good messages, the forged text and "last" make 9 transcripts; with the two errors that
    // is 11 events.
    const std::size_t transcripts = hostile.size() + 2;
    ASSERT_TRUE(run->app->wait_for("transcript", transcripts));
    ASSERT_TRUE(run->app->wait_for("capture-error", 2));
    auto events = run->app->events();
    ASSERT_EQ(events.size(), transcripts + 2);
    std::vector<std::string> seen;
    for (const auto& event : events) {
        // Errors are noted by length alone, as one of them is almost kMaxMessageBytes long and
        // would swamp a failure report.
        seen.push_back(event.name == "transcript"
                           ? event.payload["text"].get<std::string>()
                           : event.name + " of " + std::to_string(event.payload["message"].get<std::string>().size()));
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < hostile.size(); ++i) expected.push_back("good " + std::to_string(i));
    expected.push_back("capture-error of " +
                       std::to_string(stream::kMaxMessageBytes - kErrorHead.size() - kErrorTail.size()));
    expected.push_back(forged);
    expected.push_back("capture-error of " + std::to_string(forged.size()));
    expected.push_back("last");
    EXPECT_EQ(seen, expected);
    // Events 0 to 6 are the good ones, 7 is the large error, 8 the forged transcript and 9 the
    // forged error, which is seven plus two.
    EXPECT_EQ(events[hostile.size() + 2].payload["message"], forged) << "relayed as received";

    ASSERT_TRUE(backend->wait_for_requests(transcripts));
    auto requests = backend->requests();
    auto texts = run->app->events_named("transcript");
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Requests are matched to events by position, so this checks the order of forwarding too.
        EXPECT_EQ(nlohmann::json::parse(requests[i].body)["chunk"]["text"], texts[i].payload["text"]);
    }
    // The stream is still up: audio goes out, and the stop closes it as usual.
    ASSERT_TRUE(run->push(StreamRun::chunk(1)));
    // Still connection 0: none of the bad messages made the stream reconnect.
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].binary.size() == 1; }));
    finish();
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
    EXPECT_TRUE(proxy.connections()[0].close_frame);
}

// Beast fails the connection on a text frame that is not UTF-8, as RFC 6455 8.1 requires: the
// connection is lost, and a new one opened.
TEST_F(Relay, ATextFrameThatIsNotUtf8EndsTheReceiving) {
    start(BackendAnswer::ok);
    proxy.send_text(0, "{\"type\":\"error\",\"message\":\"\xff\"}");
    // Sent behind the broken frame on the same connection. It must not reach the page, since
    // expect_reconnected allows two warnings and nothing else.
    say("after");
    expect_reconnected();
}

TEST_F(Relay, AProxyClosingMidMessageEndsOnlyTheReceiving) {
    start(BackendAnswer::ok);
    proxy.send_partial_frame_and_drop(0);
    expect_reconnected();
    // The incomplete message was not forwarded either.
    EXPECT_TRUE(backend->requests().empty());
}

struct BackendCase {
    std::string name;
    BackendAnswer answer;
    friend void PrintTo(const BackendCase& c, std::ostream* out) { *out << c.name; }
};

class Backends : public Relay, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(Backends, NoAnswerOfTheBackendHoldsTheStreamBack) {
    stream::StreamSettings settings;
    // Bounds the case that never answers: three requests, one after the other, take about 900 ms
    // instead of 30 seconds at the default limit.
    settings.forward_timeout = 300ms;
    start(GetParam().answer, settings);
    say("one");
    say("two");
    say("three");
    ASSERT_TRUE(run->app->wait_for("transcript", 3));
    // All three requests arrive, so a failed or unanswered one is given up and the next one still
    // goes out.
    ASSERT_TRUE(backend->wait_for_requests(3));
    finish();
    EXPECT_EQ(run->app->events().size(), 3u) << "no event beyond the transcripts";
    // The request path contains this word, so the check shows that failed requests don't put it in
    // the log.
    EXPECT_FALSE(logs.contains("analyze"));
}

INSTANTIATE_TEST_SUITE_P(Answers, Backends,
                         ::testing::Values(BackendCase{"ServerError", BackendAnswer::server_error},
                                           BackendCase{"ClosesAtOnce", BackendAnswer::close_at_once},
                                           BackendCase{"NeverAnswers", BackendAnswer::never}),
                         case_name);

TEST_F(Relay, EventsKeepPaceWithTheProxyWhileTheBackendHangs) {
    start(BackendAnswer::held);  // with the default ten-second limit on each request
    for (int i = 0; i < 5; ++i) say("final " + std::to_string(i));
    // Well before the first request's limit: no event waits for the backend.
    ASSERT_TRUE(run->app->wait_for("transcript", 5, 5s));
    ASSERT_TRUE(backend->wait_for_requests(1));
    // The other four wait in the queue until the first is answered.
    EXPECT_EQ(backend->requests().size(), 1u) << "one request at a time";
    // Each release lets exactly one more request out: the rounds run from 1 to 4, and after the
    // last one all five have arrived.
    for (std::size_t answered = 1; answered < 5; ++answered) {
        backend->release_one();
        ASSERT_TRUE(backend->wait_for_requests(answered + 1));
    }
    auto requests = backend->requests();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(nlohmann::json::parse(requests[i].body)["chunk"]["text"], "final " + std::to_string(i));
    }
    // Answers the fifth request, so that the stop in finish() has nothing left to abandon.
    backend->release_one();
    finish();
}

// Request 1 is under way and outside the queue, which holds two. Then 2 and 3 fill it, 4 pushes
// out 2, 5 pushes out 3 and 6 pushes out 4. That leaves 5 and 6 to send and three dropped.
TEST_F(Relay, AFullForwardingQueueDropsTheOldestWithOneLogLine) {
    stream::StreamSettings settings;
    settings.forward_queue_capacity = 2;
    start(BackendAnswer::held, settings);
    say("1");
    ASSERT_TRUE(backend->wait_for_requests(1));  // under way, out of the queue
    for (int i = 2; i <= 6; ++i) say(std::to_string(i));
    // All six must have come through before the first release; otherwise the queue would drain in
    // between and fewer would be dropped.
    ASSERT_TRUE(run->app->wait_for("transcript", 6));
    // Two releases bring out the two survivors, for three requests in total.
    for (std::size_t answered = 1; answered < 3; ++answered) {
        backend->release_one();
        ASSERT_TRUE(backend->wait_for_requests(answered + 1));
    }
    std::vector<std::string> texts;
    for (const auto& request : backend->requests()) {
        texts.push_back(nlohmann::json::parse(request.body)["chunk"]["text"]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "5", "6"}));
    EXPECT_EQ(logs.count_message("Transcript forwarding for candidate fell behind the backend: dropped the 3 oldest"),
              1u);
    backend->release_one();
    finish();
    // Checked again after the end: the dropped transcripts aren't sent late.
    EXPECT_EQ(backend->requests().size(), 3u);
}

TEST_F(Relay, AStopAbandonsWhatWaitsForTheBackend) {
    start(BackendAnswer::never);  // the default ten-second limit on the request
    say("one");
    ASSERT_TRUE(backend->wait_for_requests(1));
    say("two");
    say("three");
    ASSERT_TRUE(run->app->wait_for("transcript", 3));
    // Stops directly instead of through finish(), because the 5-second limit below is the point:
    // it is shorter than the ten seconds the open request could take.
    run->stop();
    auto result = run->result(5s);
    ASSERT_TRUE(result) << "the stop waited for the request";
    EXPECT_TRUE(*result);
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
    // The three are the request under way, which never got its answer, and the two still waiting.
    EXPECT_EQ(logs.count_message("Transcript forwarding for candidate stopped: 3 not forwarded"), 1u);
}

TEST_F(Relay, ACleartextBackendElsewhereIsRefusedAndToldOnce) {
    // Bypasses start(), which would point the stream at a local backend.
    run.emplace(runtime, audio::kCandidate, stream_config(local_url(proxy.port()), "http://192.0.2.1:3000"));
    ASSERT_TRUE(proxy.wait_until(has_connections(1)));
    say("one");
    // A second transcript gives the notice a chance to repeat; the log must still hold it once.
    say("two");
    ASSERT_TRUE(run->app->wait_for("transcript", 2));
    // The stream itself succeeds: a refused backend turns off the forwarding and nothing else.
    finish();
    EXPECT_EQ(logs.count_message("Transcript forwarding for candidate is off: unencrypted http is allowed only to "
                                 "this computer (localhost, 127.0.0.0/8, ::1); use https"),
              1u);
    EXPECT_FALSE(logs.contains("192.0.2.1")) << "the address stays out of the log";
}

TEST_F(Relay, WithoutABackendUrlTheEventStillGoesOut) {
    // The backend is listening, but the stream isn't given its address, so a request arriving here
    // would mean that one was made up.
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
