#pragma once
// Opens one connection to the STT proxy: name resolution, TCP, TLS for "wss" and the upgrade,
// all under one time limit.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/transport.hpp"
#include "stream/proxy_request.hpp"
#include "stream/proxy_socket.hpp"
#include "util/result.hpp"

namespace quorvel::stream {

inline constexpr const char* kConnectTimeoutText = "WebSocket connection timeout (10s) \u2014 STT proxy unreachable";
inline constexpr std::chrono::seconds kConnectTimeout{10};

struct ProxyOpening {
    // On failure the error is the client's description, or the time-out text once the limit
    // passed.
    Result<void> result;
    // The status the upgrade was answered with when it was not 101; 0 when no answer came.
    unsigned declined_status = 0;
};

// The caller owns the resolver, so that it can abandon the attempt at once (cancel the resolver,
// close the socket).
boost::asio::awaitable<ProxyOpening> open_proxy_connection(PlainSocket& socket,
                                                           boost::asio::ip::tcp::resolver& resolver,
                                                           const ProxyRequest& request,
                                                           std::chrono::steady_clock::duration limit);
boost::asio::awaitable<ProxyOpening> open_proxy_connection(TlsSocket& socket, boost::asio::ip::tcp::resolver& resolver,
                                                           const ProxyRequest& request,
                                                           std::chrono::steady_clock::duration limit);

}  // namespace quorvel::stream
