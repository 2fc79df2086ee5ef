#pragma once
// The receive task of one connection to the proxy: relays each result to the page at once and
// queues final transcripts for the backend, until the send loop cancels it or the connection
// ends; an end of its own marks the connection lost (or refused, by the proxy's Close code).

#include <boost/asio/awaitable.hpp>

#include "stream/connection_state.hpp"
#include "stream/proxy_socket.hpp"
#include "stream/speaker_stream.hpp"

namespace quorvel::stream {

boost::asio::awaitable<void> receive_task(PlainSocket& socket, ConnectionState& connection,
                                          SpeakerStream& speaker_stream);
boost::asio::awaitable<void> receive_task(TlsSocket& socket, ConnectionState& connection,
                                          SpeakerStream& speaker_stream);

}  // namespace quorvel::stream
