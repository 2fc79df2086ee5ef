#pragma once
// Client TLS: the system trust store, peer verification, host-name verification and SNI.
// There is deliberately no way to turn verification off.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "util/result.hpp"

namespace quorvel::platform {

// One TLS connection to one host, over a TCP socket it owns. Used on one strand; at most one
// read and one write under way at a time, as for any Asio stream.
class TlsConnection {
public:
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using ShutdownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    virtual ~TlsConnection() = default;

    // The socket under the TLS layer: connected by the caller before the handshake; closing it
    // ends every operation under way, the handshake included.
    virtual boost::asio::ip::tcp::socket& socket() = 0;

    // The handshake, with the peer verified against the host the connection was opened for. The
    // error says why it failed (the verification's reason when there is one).
    virtual boost::asio::awaitable<Result<void>> handshake() = 0;

    // Like Asio's async_read_some/async_write_some on one buffer: they complete with the bytes
    // moved, which may be fewer than the buffer holds.
    virtual void async_read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void async_write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;

    // Ends the TLS session (close_notify); the TCP connection is left to the caller.
    virtual void async_shutdown(ShutdownHandler handler) = 0;
};

class TlsClient {
public:
    virtual ~TlsClient() = default;

    // A connection that will accept only a peer whose certificate names `host` (a name, which also
    // goes out as SNI, or an IP address). Its socket is not yet connected.
    virtual Result<std::unique_ptr<TlsConnection>> open(boost::asio::any_io_executor executor,
                                                        const std::string& host) = 0;
};

using TlsClientPtr = std::shared_ptr<TlsClient>;

// Builds the client on first need; whoever builds the settings picks the backend this way.
using TlsClientFactory = std::function<Result<TlsClientPtr>()>;

}  // namespace quorvel::platform
