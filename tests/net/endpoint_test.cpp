// Where a URL points, and which URLs may be used in the clear.

#include <gtest/gtest.h>

#include "fakes/case_name.hpp"
#include "net/endpoint.hpp"

namespace quorvel::net {
namespace {

// One URL and what must come of it. Host and port default to empty, so a row for a refused URL can
// leave them out.
struct EndpointCase {
    std::string name;
    std::string url;
    UrlKind kind;
    std::string error;  // empty: accepted
    std::string host = {};
    std::string port = {};
    // GoogleTest finds this by argument-dependent lookup and shows the name instead of the whole
    // row when a test fails.
    friend void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.name; }
};

class Endpoints : public ::testing::TestWithParam<EndpointCase> {};

// A row with an error text expects exactly that text and ends there; host and port are compared
// only for accepted URLs.
TEST_P(Endpoints, AcceptedOrRefusedWithTheirText) {
    const auto& c = GetParam();
    auto endpoint = parse_endpoint(c.url, c.kind);
    if (!c.error.empty()) {
        ASSERT_FALSE(endpoint);
        // Compared whole, so the row with user:secret in its URL also proves that the refusal does
        // not repeat the credentials.
        EXPECT_EQ(endpoint.error(), c.error);
        return;
    }
    ASSERT_TRUE(endpoint) << endpoint.error();
    // The host keeps its letter case (LocalHost) and loses the brackets of an IPv6 address ([::1]
    // gives ::1).
    EXPECT_EQ(endpoint->host, c.host);
    // Without a port in the URL, the scheme's default is filled in: 80 for ws, 443 for wss and
    // https.
    EXPECT_EQ(endpoint->port, c.port);
}

const std::string kWsRefused = "unencrypted ws is allowed only to this computer (localhost, 127.0.0.0/8, ::1); use wss";
const std::string kHttpRefused =
    "unencrypted http is allowed only to this computer (localhost, 127.0.0.0/8, ::1); use https";
constexpr auto ws = UrlKind::websocket;
constexpr auto http = UrlKind::http;

INSTANTIATE_TEST_SUITE_P(
    Urls, Endpoints,
    ::testing::Values(
        EndpointCase{"WsLocalhost", "ws://localhost:3000/ws", ws, "", "localhost", "3000"},
        EndpointCase{"WsLocalhostAnyCase", "ws://LocalHost/ws", ws, "", "LocalHost", "80"},
        EndpointCase{"WsLoopbackAddress", "ws://127.0.0.1:1/", ws, "", "127.0.0.1", "1"},
        EndpointCase{"WsWholeLoopbackNetwork", "ws://127.255.0.9:1/", ws, "", "127.255.0.9", "1"},
        EndpointCase{"WsIpv6Loopback", "ws://[::1]:9/", ws, "", "::1", "9"},
        EndpointCase{"WsIpv4MappedLoopback", "ws://[::ffff:127.0.0.1]:9/", ws, "", "::ffff:127.0.0.1", "9"},
        EndpointCase{"HttpLocalhost", "http://localhost:3000/functions/v1/analyze-chunk", http, "", "localhost",
                     "3000"},
        EndpointCase{"WssAnywhere", "wss://stt.example.test/ws", ws, "", "stt.example.test", "443"},
        EndpointCase{"HttpsAnywhere", "https://192.0.2.1/x", http, "", "192.0.2.1", "443"},
        EndpointCase{"WsOtherAddress", "ws://192.0.2.1:3000/ws", ws, kWsRefused},
        EndpointCase{"WsOtherName", "ws://stt.example.test/ws", ws, kWsRefused},
        EndpointCase{"WsCredentialsInUrl", "ws://user:secret@stt.example.test/ws", ws, kWsRefused},
        EndpointCase{"WsLocalhostSubdomain", "ws://localhost.example.test/ws", ws, kWsRefused},
        EndpointCase{"WsShortIpv4Form", "ws://127.1/ws", ws, kWsRefused},
        EndpointCase{"WsDecimalIpv4Form", "ws://2130706433/ws", ws, kWsRefused},
        EndpointCase{"WsUnspecified", "ws://0.0.0.0/ws", ws, kWsRefused},
        EndpointCase{"WsIpv6Other", "ws://[2001:db8::1]/ws", ws, kWsRefused},
        EndpointCase{"WsIpv4MappedOther", "ws://[::ffff:192.0.2.1]/ws", ws, kWsRefused},
        EndpointCase{"HttpOtherName", "http://backend.example.test/functions/v1/analyze-chunk", http, kHttpRefused},
        EndpointCase{"HttpOtherAddress", "http://10.0.0.1:8080/x", http, kHttpRefused},
        EndpointCase{"LoopbackAddressAsNamePrefix", "ws://127.0.0.1.example.test:80/ws", ws,
                     "invalid URL: unexpected text after the host"},
        EndpointCase{"TextAfterThePort", "wss://stt.example.test:443.evil/ws", ws,
                     "invalid URL: unexpected text after the host"},
        EndpointCase{"WrongSchemeForKind", "http://localhost/ws", ws,
                     "unsupported URL scheme \"http\" (expected ws or wss)"}),
    testing::case_name);

}  // namespace
}  // namespace quorvel::net
