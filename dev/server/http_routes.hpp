#pragma once
// The plain HTTP side of the development server: the page, the analysis backend's
// analyze-chunk function, and the development controls the page and the tests use.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server_state.hpp"

namespace quorvel::devserver {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Never fails: every problem becomes an error response.
Response handle_http(const Request& request, ServerState& state);

}  // namespace quorvel::devserver
