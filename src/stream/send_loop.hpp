#pragma once
// The send loop of one connection to the proxy: the backlog, then each chunk as it comes, one
// binary message per chunk; a watch beside each write for a proxy that stops taking audio; at
// the stop, a Close frame of our own under the closing time limit.

#include <boost/asio/awaitable.hpp>

#include "stream/connection_state.hpp"
#include "stream/proxy_socket.hpp"
#include "stream/speaker_stream.hpp"

namespace quorvel::stream {

// Runs until the stop (true) or the loss of the connection (false), then cancels the receive
// task and drops the connection. A chunk counts as sent once its write has completed; one whose
// write failed goes back to the front of the backlog for the next connection, so no chunk is
// sent twice and only one already handed to the kernel can be lost with the connection.
boost::asio::awaitable<bool> send_loop(PlainSocket& socket, ConnectionState& connection, SpeakerStream& speaker_stream);
boost::asio::awaitable<bool> send_loop(TlsSocket& socket, ConnectionState& connection, SpeakerStream& speaker_stream);

}  // namespace quorvel::stream
