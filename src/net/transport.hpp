#pragma once
// The steps every outgoing connection takes: resolve, connect (without Nagle's delay, so each
// message goes on the wire when it is written) and, for TLS, the verified handshake.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/endpoint.hpp"
#include "util/result.hpp"

namespace quorvel::net {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Tries every address the name resolves to, in order.
boost::asio::awaitable<Result<void>> connect_tcp(boost::beast::tcp_stream& stream,
                                                 boost::asio::ip::tcp::resolver& resolver,
                                                 const Endpoint& endpoint);

// SNI and host-name verification against `endpoint.host`, then the handshake.
boost::asio::awaitable<Result<void>> handshake_tls(TlsStream& stream, const Endpoint& endpoint);

}  // namespace quorvel::net
