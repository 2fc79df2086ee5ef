/*
 * Splits a URL into what a connection needs and refuses cleartext to other machines.
 * parse_endpoint checks scheme, host and port in turn and stops at the first failure, so an
 * Endpoint comes back only when complete. is_loopback_host supplies the cleartext rule, and
 * header_value_allowed is a separate test for header values.
 */
#include "net/endpoint.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace quorvel::net {

bool is_loopback_host(std::string_view host) {
    // Only the literal name: other names (even "*.localhost") are left to a resolver we do
    // not control.
    if (host.size() == 9) {
        std::string lower(host);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "localhost") return true;
    }
    boost::system::error_code error;
    // The overload with an error code does not throw: any other name simply fails to parse and
    // counts as not loopback.
    auto address = boost::asio::ip::make_address(std::string(host), error);
    if (error) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

Result<Endpoint> parse_endpoint(std::string_view url, UrlKind kind) {
    auto parsed = boost::urls::parse_uri(url);
    // The URL itself stays out of the text: it may carry credentials, and errors get logged.
    if (!parsed) return fail("invalid URL: " + parsed.error().message());
    const auto& view = *parsed;

    Endpoint endpoint;
    const std::string scheme(view.scheme());
    const char* plain = kind == UrlKind::websocket ? "ws" : "http";
    const char* secure = kind == UrlKind::websocket ? "wss" : "https";
    if (scheme == secure) {
        endpoint.tls = true;
    } else if (scheme != plain) {
        return fail("unsupported URL scheme \"" + scheme + "\" (expected " + plain + " or " + secure + ")");
    }
    if (!view.has_authority() || view.encoded_host().empty()) return fail("URL has no host");
    // After an authority the path is empty or starts with "/". Boost.URL 1.81 reads
    // "127.0.0.1.example.test" as the address 127.0.0.1 followed by a path ".example.test".
    if (auto path = view.encoded_path(); !path.empty() && path.front() != '/') {
        return fail("invalid URL: unexpected text after the host");
    }

    endpoint.host = view.host_address();
    if (!endpoint.tls && !is_loopback_host(endpoint.host)) {
        return fail(std::string("unencrypted ") + plain + " is allowed only to this computer (localhost, " +
                    "127.0.0.0/8, ::1); use " + secure);
    }
    if (view.has_port() && !view.port().empty()) {
        auto text = view.port();
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first non-digit, so the end must match too. 65536 parses but
        // fails the range test.
        if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
            return fail("invalid port \"" + std::string(text) + "\"");
        }
        endpoint.port = std::string(view.port());
    } else {
        endpoint.port = endpoint.tls ? "443" : "80";
    }
    endpoint.host_and_port = std::string(view.encoded_host_and_port());
    endpoint.target = std::string(view.encoded_target());
    // A URL with a query but no path has a target such as ?x=1; the request line needs a path, so
    // it becomes /?x=1.
    if (endpoint.target.empty() || endpoint.target.front() != '/') endpoint.target.insert(0, "/");
    return endpoint;
}

bool header_value_allowed(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace quorvel::net
