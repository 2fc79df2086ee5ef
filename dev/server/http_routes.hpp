#pragma once
// The plain HTTP side of the development server: the page, the analysis backend's
// analyze-chunk function, and the development controls the page and the tests use.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server_state.hpp"

namespace quorvel::devserver {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Never fails: every problem becomes an error response. A request whose Host is not this
// server's own is refused (421), and so is one to a /dev route from another origin (403).
Response handle_http(const Request& request, ServerState& state);

// 413 for a body over `limit`, which also serves the connection's reader.
Response too_large(const Request& request, std::size_t limit);

// The Host rule, for the /ws upgrade, which is served apart from the routes.
bool is_own_host(const Request& request, const ServerState& state);

}  // namespace quorvel::devserver
