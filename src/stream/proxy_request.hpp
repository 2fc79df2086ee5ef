#pragma once
// The STT proxy's connection URL and the handshake headers, built from the session settings.

#include <string>
#include <utility>
#include <vector>

#include "audio/capture_config.hpp"
#include "net/endpoint.hpp"
#include "util/result.hpp"

namespace quorvel::stream {

// The proxy's audio format, fixed for every connection.
inline constexpr int kChannels = 1;
inline constexpr int kSampleRate = 16000;
inline constexpr const char* kEncoding = "linear16";

// sttProxyUrl with http(s) turned into ws(s), then "/ws" and the recognition query. Query
// values are percent-encoded; unreserved characters (all of the defaults) pass unchanged.
std::string proxy_connection_url(const audio::CaptureConfig& config);

struct ProxyRequest {
    std::string url;
    net::Endpoint endpoint;
    // In sending order; the client's Sec-WebSocket-Key follows them.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Fails, before anything is sent, on a URL the client cannot use or a header value that would
// break the request.
Result<ProxyRequest> build_proxy_request(const audio::CaptureConfig& config);

}  // namespace quorvel::stream
