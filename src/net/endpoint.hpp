#pragma once
// Where a ws/wss or http/https URL points: what to resolve, which port, whether to use TLS,
// and the request target to send.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::net {

enum class UrlKind { websocket, http };

struct Endpoint {
    bool tls = false;
    std::string host;           // for name resolution and certificate checks; IPv6 without brackets
    std::string port;           // the URL's port, or the scheme's default
    std::string host_and_port;  // as written in the URL, for the "Host" header
    std::string target;         // path and query, "/" when the URL has neither
};

// Accepts "ws"/"wss" URLs for UrlKind::websocket and "http"/"https" for UrlKind::http. The
// cleartext schemes only to a loopback host: audio, tokens and keys never cross a network
// unencrypted.
Result<Endpoint> parse_endpoint(std::string_view url, UrlKind kind);

// "localhost" or an address in 127.0.0.0/8 or ::1 (also written as an IPv4-mapped IPv6 address).
bool is_loopback_host(std::string_view host);

// False for a value that would split or end a header line (CR, LF or NUL).
bool header_value_allowed(std::string_view value);

}  // namespace quorvel::net
