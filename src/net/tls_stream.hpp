#pragma once
// A TLS connection as an Asio/Beast stream, whatever TLS client made it: HTTP and WebSocket run
// over it like over a socket. Used on one strand.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "platform/tls.hpp"

namespace quorvel::net {

class TlsStream {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit TlsStream(std::unique_ptr<platform::TlsConnection> connection) : connection_(std::move(connection)) {}

    executor_type get_executor() { return connection_->socket().get_executor(); }

    // The TCP socket underneath: connecting it, and closing it to end what is under way.
    boost::asio::ip::tcp::socket& socket() { return connection_->socket(); }

    platform::TlsConnection& connection() { return *connection_; }

    // Each call moves bytes of one buffer only, which a partial read or write allows; composed
    // operations (Beast's, asio::async_write) carry on with the rest.
    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [](auto handler, platform::TlsConnection* connection, boost::asio::mutable_buffer buffer) {
                connection->async_read_some(buffer, std::move(handler));
            },
            token, connection_.get(), first_non_empty<boost::asio::mutable_buffer>(buffers));
    }

    // A sequence small enough for one TLS record is gathered first: Beast hands a WebSocket
    // message over as its frame header and its payload, and each piece written on its own
    // would cost a record and a send of its own.
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [](auto handler, platform::TlsConnection* connection, boost::asio::const_buffer buffer) {
                connection->async_write_some(buffer, std::move(handler));
            },
            token, connection_.get(), gathered(buffers));
    }

    // Beast's WebSocket ends a connection that was closed with these: the TLS session first,
    // then the TCP connection, as for its own TLS streams.
    template <class TeardownHandler>
    friend void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
        boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(TeardownSteps{stream, role},
                                                                                     handler, stream.socket());
    }

    // Beast's WebSocket closes the socket this way when one of its time limits passes.
    friend void beast_close_socket(TlsStream& stream) {
        boost::system::error_code ignored;
        stream.socket().close(ignored);
    }

    // The most a TLS record carries.
    static constexpr std::size_t kGatherLimit = 16 * 1024;

private:
    template <class Sequence>
    boost::asio::const_buffer gathered(const Sequence& buffers) {
        const auto first = first_non_empty<boost::asio::const_buffer>(buffers);
        const std::size_t size = boost::asio::buffer_size(buffers);
        if (first.size() == size || size > kGatherLimit) return first;
        gather_.resize(size);
        boost::asio::buffer_copy(boost::asio::buffer(gather_), buffers);
        return boost::asio::buffer(gather_);
    }

    template <class Buffer, class Sequence>
    static Buffer first_non_empty(const Sequence& buffers) {
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0) return buffer;
        }
        return Buffer{};
    }

    struct TeardownSteps {
        TlsStream& stream;
        boost::beast::role_type role;
        int step = 0;
        boost::system::error_code tls_error{};

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}) {
            switch (step++) {
                case 0:
                    self.reset_cancellation_state(boost::asio::enable_total_cancellation());
                    stream.connection_->async_shutdown(std::move(self));
                    return;
                case 1:
                    tls_error = error;
                    boost::beast::websocket::async_teardown(role, stream.socket(), std::move(self));
                    return;
                default:
                    self.complete(tls_error ? tls_error : error);
            }
        }
    };

    std::unique_ptr<platform::TlsConnection> connection_;
    std::vector<unsigned char> gather_;  // one write is under way at a time, so one buffer serves
};

}  // namespace quorvel::net
