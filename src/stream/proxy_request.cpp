/*
 * Builds what the WebSocket handshake needs from the capture settings, without any network
 * traffic. The URL comes first, the endpoint is parsed from it, and the headers come last because
 * Host is taken from that endpoint. A bad URL or token ends the build with an error.
 */
#include "stream/proxy_request.hpp"

#include <string_view>

namespace quorvel::stream {

namespace {

// The search resumes behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, so that bytes above 0x7F give a valid index into kHex: "é" in UTF-8 (C3 A9)
    // becomes "%C3%A9", a space "%20".
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string proxy_connection_url(const audio::CaptureConfig& config) {
    std::string url = config.sttProxyUrl;
    replace_all(url, "https://", "wss://");
    replace_all(url, "http://", "ws://");
    url += "/ws?provider=" + percent_encode(config.provider);
    url += "&language=" + percent_encode(config.language);
    url += "&model=" + percent_encode(config.model);
    url += "&channels=" + std::to_string(kChannels);
    url += "&sample_rate=" + std::to_string(kSampleRate);
    url += std::string("&encoding=") + kEncoding;
    return url;
}

Result<ProxyRequest> build_proxy_request(const audio::CaptureConfig& config) {
    ProxyRequest request;
    request.url = proxy_connection_url(config);
    auto endpoint = net::parse_endpoint(request.url, net::UrlKind::websocket);
    if (!endpoint) return endpoint.failure();
    request.endpoint = std::move(*endpoint);
    // Checked before the token is joined into the Authorization line, where a line break would end
    // the header early.
    if (!net::header_value_allowed(config.authToken)) {
        return fail("the access token contains a line break or NUL and cannot be sent in a header");
    }
    request.headers = {
        {"Authorization", "Bearer " + config.authToken},
        {"Host", request.endpoint.host_and_port},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
    };
    return request;
}

}  // namespace quorvel::stream
