// TLS to the proxy and to the backend: a chain to a trusted root is accepted; an expired
// certificate, a wrong host name, a self-signed certificate and an untrusted root are refused.
// Large messages, the proxy's Close, a proxy that stops reading and kept-alive backend
// connections work over it.

#include <gtest/gtest.h>

#include <filesystem>

#include "net/tls_stream.hpp"
#include "platform/openssl/tls_openssl.hpp"
#include "stream/loopback_peers.hpp"
#include "stream/stream_harness.hpp"
#include "stream/test_certificates.hpp"

namespace quorvel::testing {
namespace {

// Keys and certificates are made once per suite and shared by its tests, which only read them.
// RefusedCertificates inherits the two static functions but is a suite of its own, so it gets a
// fresh set after the other suite's has been removed.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        directory = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                              ("quorvel-tls-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*directory);
        pki = new TestPki(make_test_pki(*directory));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*directory);
        delete pki;
        delete directory;
    }

    // Builds settings whose TLS client trusts the given root file in addition. The lambda holds
    // its own copy of the path, since it can be called after the argument is gone.
    static stream::StreamSettings trusting(std::string extra_ca_file) {
        stream::StreamSettings settings;
        settings.tls = [extra_ca_file] { return platform::openssl::make_openssl_tls_client(extra_ca_file); };
        return settings;
    }
    stream::StreamSettings trusting_test_root() { return trusting(pki->trusted_ca_file.string()); }

    // Uses the name localhost, which kLocalNames covers and the wrong_host certificate does not.
    static std::string https(std::uint16_t port) { return "https://localhost:" + std::to_string(port); }

    static inline std::filesystem::path* directory = nullptr;
    static inline TestPki* pki = nullptr;
    runtime::Runtime runtime{2, 1};
};

TEST_F(Tls, AValidChainIsAcceptedForTheProxyAndTheBackend) {
    ProxyPeer proxy(UpgradeAnswer::accept, &pki->valid);
    BackendPeer backend(BackendAnswer::ok, &pki->valid);
    StreamRun run(runtime, audio::kInterviewer, stream_config(https(proxy.port()), https(backend.port())),
                  {.settings = trusting_test_root()});
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return !c.empty(); }));
    // Index 1 is the Host header. It carries the port as well, because the port isn't the default
    // one for https.
    EXPECT_EQ(proxy.connections()[0].headers[1].second, "localhost:" + std::to_string(proxy.port()));
    ASSERT_TRUE(run.push(StreamRun::chunk(5)));
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].binary.size() == 1; }));
    // A final transcript is what triggers a request to the backend, so its arrival there shows
    // that the second TLS connection was accepted too.
    proxy.send_text(0, R"({"type":"transcript","is_final":true,"text":"secure"})");
    ASSERT_TRUE(backend.wait_for_requests(1));
    EXPECT_EQ(backend.requests()[0].target, "/functions/v1/analyze-chunk");
    run.stop();
    auto result = run.result();
    // The outer value says whether the task ended in time, the inner one whether it ended without
    // an error.
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
}

// Uses the same good certificate as the test above; only the client's trust differs, so a refusal
// here can come from nothing else.
TEST_F(Tls, TheTestRootIsNotTrustedUnlessAdded) {
    ProxyPeer proxy(UpgradeAnswer::accept, &pki->valid);
    StreamRun run(runtime, audio::kInterviewer, stream_config(https(proxy.port())), {.settings = trusting({})});
    // Waits until an attempt has failed before stopping, so that the result carries that failure.
    ASSERT_TRUE(run.app->wait_for("capture-warning"));
    run.stop();
    auto result = run.result();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_TRUE(proxy.connections().empty());
}

// A TLS record holds at most 16384 bytes of data. The 100,000 bytes going out need at least 7
// records (6 hold 98,304), and the 60,000 coming back need at least 4.
TEST_F(Tls, MessagesLargerThanATlsRecordCrossWholeBothWays) {
    ProxyPeer proxy(UpgradeAnswer::accept, &pki->valid);
    StreamRun run(runtime, audio::kInterviewer, stream_config(https(proxy.port())), {.settings = trusting_test_root()});
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return !c.empty(); }));
    // Several records each way, so that reads and writes come back with part of what was asked.
    const auto chunk = StreamRun::chunk(9, 100'000);
    ASSERT_TRUE(run.push(chunk));
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].binary.size() == 1; }));
    EXPECT_EQ(proxy.connections()[0].binary[0], std::string(chunk.begin(), chunk.end()));

    const std::string text(60'000, 'w');
    proxy.send_text(0, R"({"type":"transcript","is_final":true,"text":")" + text + R"("})");
    ASSERT_TRUE(run.app->wait_for("transcript"));
    EXPECT_EQ(run.app->events_named("transcript")[0].payload["text"], text);
    stop_and_expect_close(run, proxy);
}

TEST_F(Tls, AProxyThatClosesIsAnsweredAndReconnected) {
    ProxyPeer proxy(UpgradeAnswer::accept, &pki->valid);
    auto settings = trusting_test_root();
    // Short waits let the second connection come within milliseconds instead of after the default
    // pause.
    settings.reconnect_first_wait = std::chrono::milliseconds(20);
    settings.reconnect_max_wait = std::chrono::milliseconds(100);
    StreamRun run(runtime, audio::kCandidate, stream_config(https(proxy.port())), {.settings = std::move(settings)});
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return !c.empty(); }));

    // The WebSocket answers the Close, then ends the TLS session and the connection.
    proxy.close(0);
    // Ended connections stay in the peer's list, so the new one is index 1 and the old one can
    // still be examined at index 0.
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c.size() == 2; }));
    EXPECT_TRUE(proxy.connections()[0].ended);
    ASSERT_TRUE(run.push(StreamRun::chunk(3)));
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[1].binary.size() == 1; }));
    // Compares the whole list: one loss and one recovery, in that order, with no warning repeated.
    EXPECT_EQ(run.warning_codes(), (std::vector<std::string>{"STT_LOST", "STT_RESTORED"}));
    run.stop();
    ASSERT_TRUE(run.result());
}

TEST_F(Tls, AProxyThatStopsTakingAudioIsDroppedAndReconnected) {
    // Every connection upgrades and then reads nothing until it is told to, so the TLS writes
    // stall once both sides' socket buffers are full.
    ProxyPeer proxy(UpgradeAnswer::accept_then_stall, &pki->valid);
    auto settings = trusting_test_root();
    // A stalled write counts as a lost connection after half a second, which keeps the loop below
    // short.
    settings.write_timeout = std::chrono::milliseconds(500);
    settings.reconnect_first_wait = std::chrono::milliseconds(20);
    settings.reconnect_max_wait = std::chrono::milliseconds(100);
    StreamRun run(runtime, audio::kCandidate, stream_config(https(proxy.port())), {.settings = std::move(settings)});
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return !c.empty(); }));

    // Chunks whose frames still fit one TLS record, so the stalled writes are the gathered ones.
    constexpr std::size_t kLarge = net::TlsStream::kGatherLimit - 64;
    // Tells the chunks apart and bounds the loop. The limit of 250 stops it before the 8-bit
    // counter could wrap at 256 and repeat a value.
    std::uint8_t next = 0;
    // The wait for a second connection doubles as the pause between pushes. At 20 ms each, 250
    // rounds last about 5 seconds, ten times the write timeout.
    while (!proxy.wait_until([](const Connections& c) { return c.size() >= 2; }, std::chrono::milliseconds(20))) {
        ASSERT_TRUE(run.push(StreamRun::chunk(next++, kLarge))) << "the audio queue filled during the stall";
        ASSERT_LT(next, 250) << "the stalled connection was never given up";
    }
    // The second connection stalls after its upgrade just like the first, so it has to be told to
    // read.
    proxy.resume_reading(1);
    const auto last = StreamRun::chunk(next, kLarge);
    ASSERT_TRUE(run.push(last));
    // Chunks queued during the stall may arrive ahead of this one, so the test looks at the newest
    // message instead of counting them.
    ASSERT_TRUE(proxy.wait_until([&](const Connections& c) {
        return !c[1].binary.empty() && c[1].binary.back() == std::string(last.begin(), last.end());
    }));
    // This connection was never told to read, so nothing sent during the stall may show up as
    // received on it.
    EXPECT_TRUE(proxy.connections()[0].binary.empty()) << "the stalled connection read nothing";
    EXPECT_EQ(run.warning_codes(), (std::vector<std::string>{"STT_LOST", "STT_RESTORED"}));
    run.stop();
    ASSERT_TRUE(run.result());
}

// The proxy speaks plain HTTP here, which leaves the backend as the only TLS peer in the test.
TEST_F(Tls, BackendRequestsShareOneConnection) {
    ProxyPeer proxy;
    BackendPeer backend(BackendAnswer::ok, &pki->valid);
    StreamRun run(runtime, audio::kCandidate,
                  stream_config("http://127.0.0.1:" + std::to_string(proxy.port()), https(backend.port())),
                  {.settings = trusting_test_root()});
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return !c.empty(); }));
    for (const char* text : {"one", "two", "three"}) {
        proxy.send_text(0, std::string(R"({"type":"transcript","is_final":true,"text":")") + text + R"("})");
    }
    ASSERT_TRUE(backend.wait_for_requests(3));
    auto requests = backend.requests();
    // Equal connection numbers mean that the later requests reused the first TLS session instead
    // of making a new handshake each.
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
    run.stop();
    ASSERT_TRUE(run.result());
}

// The default settings here name no TLS client. The stream ends by itself, without a stop: this
// error is final and isn't retried.
TEST_F(Tls, WithoutATlsClientNothingIsSent) {
    ProxyPeer proxy(UpgradeAnswer::accept, &pki->valid);
    StreamRun run(runtime, audio::kInterviewer, stream_config(https(proxy.port())));
    auto result = run.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "TLS is not available");
    EXPECT_TRUE(proxy.connections().empty());
}

struct RefusedCase {
    std::string name;
    // A pointer to member, because the parameters are created before SetUpTestSuite has made the
    // certificates. The test applies it to `pki` once that exists.
    ServerCertificate TestPki::*certificate;
    std::string reason;  // as OpenSSL's verification names it
    // GoogleTest finds this by argument-dependent lookup and prints the short name instead of the
    // object's bytes.
    friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedCertificates : public Tls, public ::testing::WithParamInterface<RefusedCase> {};

// Checks one bad certificate twice, first at the proxy and then at the backend behind a plain
// proxy. The two halves need separate streams, because a stream whose proxy is refused never
// receives a transcript to forward.
TEST_P(RefusedCertificates, NothingIsSentToTheProxyOrTheBackend) {
    const auto& c = GetParam();
    const ServerCertificate& certificate = (*pki).*(c.certificate);
    ProxyPeer proxy(UpgradeAnswer::accept, &certificate);
    StreamRun run(runtime, audio::kInterviewer, stream_config(https(proxy.port())), {.settings = trusting_test_root()});
    // Retried like any failed attempt (a network in between may be what presents it); the
    // page hears of it once.
    ASSERT_TRUE(run.app->wait_for("capture-warning"));
    // The attempts go on until the stop, yet the list must hold this one code only.
    EXPECT_EQ(run.warning_codes(), std::vector<std::string>{"STT_CONNECT_FAILED"});
    run.stop();
    auto result = run.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // The two searches check the stage that failed and the cause, so a failure for an unrelated
    // reason doesn't pass.
    EXPECT_NE(result->error().find("TLS handshake"), std::string::npos) << result->error();
    EXPECT_NE(result->error().find(c.reason), std::string::npos) << result->error();
    EXPECT_TRUE(proxy.connections().empty());

    // The backend is held to the same checks: the event goes out, the request does not.
    ProxyPeer plain_proxy;
    BackendPeer backend(BackendAnswer::ok, &certificate);
    StreamRun forwarding(runtime, audio::kCandidate,
                         stream_config("http://127.0.0.1:" + std::to_string(plain_proxy.port()), https(backend.port())),
                         {.settings = trusting_test_root()});
    ASSERT_TRUE(plain_proxy.wait_until([](const Connections& c) { return !c.empty(); }));
    plain_proxy.send_text(0, R"({"type":"transcript","is_final":true,"text":"one"})");
    plain_proxy.send_text(0, R"({"type":"transcript","is_final":true,"text":"two"})");
    // Both transcripts reach the page although the backend's certificate is bad, so a refused
    // backend doesn't hold up the events.
    ASSERT_TRUE(forwarding.app->wait_for("transcript", 2));
    forwarding.stop();
    ASSERT_TRUE(forwarding.result());
    EXPECT_TRUE(backend.requests().empty());
}

// The reasons must match OpenSSL's wording. For UntrustedRoot the server sends its root along with
// the leaf, so OpenSSL finds a complete chain ending in a self-signed certificate it doesn't
// trust; for SelfSigned the leaf itself is that certificate.
INSTANTIATE_TEST_SUITE_P(Certificates, RefusedCertificates,
                         ::testing::Values(RefusedCase{"Expired", &TestPki::expired, "certificate has expired"},
                                           RefusedCase{"WrongHost", &TestPki::wrong_host, "hostname mismatch"},
                                           RefusedCase{"SelfSigned", &TestPki::self_signed, "self-signed certificate"},
                                           RefusedCase{"UntrustedRoot", &TestPki::untrusted_root,
                                                       "self-signed certificate in certificate chain"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::testing
