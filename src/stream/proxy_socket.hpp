#pragma once
// The two kinds of connection to the STT proxy ("ws" and "wss"), and the way out of either.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/tls_stream.hpp"

namespace quorvel::stream {

using PlainSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsSocket = boost::beast::websocket::stream<net::TlsStream>;

// Closes the connection at once, making every operation under way on it fail. With `discard`,
// unsent data is thrown away and the proxy gets a reset: for a proxy that has stopped reading,
// the kernel would otherwise keep the socket and its backlog long after us.
void drop_connection(PlainSocket& socket, bool discard = false);
void drop_connection(TlsSocket& socket, bool discard = false);

}  // namespace quorvel::stream
