#pragma once
// Reads the proxy's messages whole but keeps at most a bounded number of bytes of each: a longer
// message is read to its end and thrown away, and the stream goes on. (Beast's own
// read_message_max would fail the connection instead, and buffers up to it first.)

#include <array>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "net/use_tuple.hpp"

namespace quorvel::stream {

// Cancels a task's reads: the one under way and every later one. One strand only.
class ReadCancel {
public:
    void cancel() {
        cancelled_ = true;
        signal_.emit(boost::asio::cancellation_type::terminal);
    }
    bool cancelled() const { return cancelled_; }
    boost::asio::cancellation_slot slot() { return signal_.slot(); }

private:
    boost::asio::cancellation_signal signal_;
    bool cancelled_ = false;
};

struct ProxyMessage {
    std::string text;
    bool is_text = false;
    // Longer than the limit: `text` is empty and the message is to be dropped.
    bool too_long = false;
};

class MessageReader {
public:
    explicit MessageReader(std::size_t limit) : limit_(limit) {}

    // The WebSocket's own limit is lifted: this reader enforces one that skips instead of failing.
    template <class Socket>
    static void prepare(Socket& socket) {
        socket.read_message_max(0);
    }

    // The next message, or the error that ended the stream.
    template <class Socket>
    boost::asio::awaitable<boost::system::error_code> read(Socket& socket, ReadCancel& cancel, ProxyMessage& message) {
        namespace asio = boost::asio;
        message.text.clear();
        message.too_long = false;
        do {
            if (cancel.cancelled()) co_return asio::error::operation_aborted;
            auto [error, size] = co_await socket.async_read_some(
                asio::buffer(piece_), asio::bind_cancellation_slot(cancel.slot(), net::use_tuple));
            if (error) co_return error;
            if (message.too_long) continue;
            if (message.text.size() + size > limit_) {
                message.too_long = true;
                std::string().swap(message.text);
                continue;
            }
            message.text.append(piece_.data(), size);
        } while (!socket.is_message_done());
        message.is_text = socket.got_text();
        co_return boost::system::error_code{};
    }

private:
    std::size_t limit_;
    std::array<char, 16 * 1024> piece_{};
};

}  // namespace quorvel::stream
