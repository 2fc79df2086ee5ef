#include <gtest/gtest.h>

#include "app/capture_backends.hpp"
#include "audio/capture_config.hpp"
#include "fakes/case_name.hpp"
#include "stream/proxy_request.hpp"

namespace quorvel::stream {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

audio::CaptureConfig config_with(std::string proxy_url, std::string token = "tok") {
    audio::CaptureConfig config;
    config.sttProxyUrl = std::move(proxy_url);
    config.authToken = std::move(token);
    return config;
}

struct HandshakeCase {
    std::string name;
    std::string proxy_url;
    std::string token;
    std::string url;
    std::string target;
    std::string host;
    friend void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }
};

class ProxyHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(ProxyHandshake, UrlAndHeadersInOrder) {
    const auto& c = GetParam();
    auto request = build_proxy_request(config_with(c.proxy_url, c.token));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->url, c.url);
    EXPECT_EQ(request->endpoint.target, c.target);
    EXPECT_EQ(request->headers, (Headers{{"Authorization", "Bearer " + c.token},
                                         {"Host", c.host},
                                         {"Connection", "Upgrade"},
                                         {"Upgrade", "websocket"},
                                         {"Sec-WebSocket-Version", "13"}}));
}

const std::string kQuery = "?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16";

INSTANTIATE_TEST_SUITE_P(
    Forms, ProxyHandshake,
    ::testing::Values(HandshakeCase{"DefaultUrl", app::capture_defaults().stt_proxy_url, "tok",
                                    "wss://" + app::capture_defaults().stt_proxy_url.substr(8) + "/ws" + kQuery,
                                    "/ws" + kQuery, app::capture_defaults().stt_proxy_url.substr(8)},
                      HandshakeCase{"HttpWithPort", "http://127.0.0.1:8080", "tok", "ws://127.0.0.1:8080/ws" + kQuery,
                                    "/ws" + kQuery, "127.0.0.1:8080"},
                      HandshakeCase{"TrailingSlash", "https://stt.example.test/", "tok",
                                    "wss://stt.example.test//ws" + kQuery, "//ws" + kQuery, "stt.example.test"},
                      HandshakeCase{"EmptyToken", "ws://localhost:9000", "", "ws://localhost:9000/ws" + kQuery,
                                    "/ws" + kQuery, "localhost:9000"}),
    testing::case_name);

TEST(ProxyRequest, QueryValuesArePercentEncoded) {
    auto config = config_with("http://localhost:1");
    config.provider = "a&b=c";
    config.language = "en US";
    config.model = "nova-3~x_y.z";
    EXPECT_EQ(proxy_connection_url(config),
              "ws://localhost:1/ws?provider=a%26b%3Dc&language=en%20US&model=nova-3~x_y.z&channels=1"
              "&sample_rate=16000&encoding=linear16");
}

TEST(ProxyRequest, RefusedBeforeAnythingIsSent) {
    for (const auto& [url, token] :
         std::vector<std::pair<std::string, std::string>>{{"", "tok"},                         // no host
                                                          {"ftp://host", "tok"},               // not a WebSocket scheme
                                                          {"https://host", "a\r\nX-Evil: 1"},  // would add a header
                                                          {"https://host", std::string("a\0b", 3)},
                                                          {"https://host:99999", "tok"},
                                                          {"http://host", "tok"}}) {  // cleartext to another computer
        EXPECT_FALSE(build_proxy_request(config_with(url, token))) << url;
    }
}

}  // namespace
}  // namespace quorvel::stream
