/*
 * Compares the Host and Origin headers with fixed loopback names and the server's port as plain
 * text, with no name lookup, so another spelling of the same address is refused.
 */
#include "host_rule.hpp"

#include <array>
#include <charconv>

namespace quorvel::devserver {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool is_own_host(std::string_view host, std::uint16_t port) {
    constexpr std::array<std::string_view, 3> kNames = {"localhost", "127.0.0.1", "[::1]"};
    // The port follows the last ':' that comes after any "]" of an IPv6 literal.
    const std::size_t bracket = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    std::string_view name = host;
    // For "[::1]:3000" the last colon (index 5) lies after the bracket (4), giving the name
    // "[::1]" and the digits "3000". In a bare "[::1]" the last colon (2) belongs to the address,
    // so no port was given and the server's must be 80.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        name = host.substr(0, colon);
        const std::string_view digits = host.substr(colon + 1);
        unsigned long given = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), given);
        // from_chars stops at the first character that is no digit, so the end check is what
        // refuses "3000x".
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || given != port) {
            return false;
        }
    } else if (port != 80) {
        return false;
    }
    for (std::string_view own : kNames) {
        if (equal_ignoring_case(name, own)) return true;
    }
    return false;
}

bool is_own_origin(std::string_view origin, std::string_view host) {
    if (origin.empty()) return true;
    constexpr std::string_view kScheme = "http://";
    return origin.starts_with(kScheme) && equal_ignoring_case(origin.substr(kScheme.size()), host);
}

}  // namespace quorvel::devserver
