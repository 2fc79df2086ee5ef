#pragma once
// The steps every outgoing connection takes: resolve, connect (without Nagle's delay, so each
// message goes on the wire when it is written) and, for TLS, the verified handshake.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/endpoint.hpp"
#include "net/tls_stream.hpp"
#include "platform/tls.hpp"
#include "util/result.hpp"

namespace quorvel::net {

// Tries every address the name resolves to, in order.
boost::asio::awaitable<Result<void>> connect_tcp(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::ip::tcp::resolver& resolver, const Endpoint& endpoint);

// The client the factory builds; fails when there is none to build.
Result<platform::TlsClientPtr> make_tls_client(const platform::TlsClientFactory& factory);

// The handshake, over a connected socket.
boost::asio::awaitable<Result<void>> handshake_tls(TlsStream& stream, const Endpoint& endpoint);

}  // namespace quorvel::net
