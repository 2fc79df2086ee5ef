#pragma once
// Which requests the development server answers. It listens on loopback, but a page from
// anywhere can reach loopback through the browser: under its own name (a DNS-rebinding page,
// whose requests carry its own Host) or by a cross-origin request (whose Origin is its own).

#include <cstdint>
#include <string_view>

namespace quorvel::devserver {

// True for "localhost", "127.0.0.1" or "[::1]" with this server's port (the name in any
// case; the port may be left out when it is 80).
bool is_own_host(std::string_view host, std::uint16_t port);

// True when a request may use the development controls: it names no origin (a test, a tool)
// or the very origin of the page it was sent to. `host` must already be one of our own.
bool is_own_origin(std::string_view origin, std::string_view host);

}  // namespace quorvel::devserver
