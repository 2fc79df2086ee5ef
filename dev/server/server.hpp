#pragma once
// The development server: accepts connections on localhost and serves each one, plain HTTP
// or a /ws stream, until it ends.

#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server_state.hpp"
#include "util/result.hpp"

namespace quorvel::devserver {

// Binds 127.0.0.1 and ::1 (browsers and resolvers pick either for "localhost") on
// `options.port`, starts accepting on `io` and returns the port bound. ::1 is best effort:
// machines without IPv6 loopback serve on 127.0.0.1 alone.
Result<std::uint16_t> start_server(boost::asio::io_context& io, ServerState& state);

}  // namespace quorvel::devserver
