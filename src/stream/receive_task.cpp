#include "stream/receive_task.hpp"

#include <cstdint>
#include <exception>

#include "stream/messages.hpp"
#include "stream/refusal.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

template <class Socket>
void mark_lost(ConnectionState& connection, Socket& socket) {
    connection.lost = true;
    connection.lost_wake.cancel();
    // A write under way fails now instead of waiting on a dead peer; its chunk is kept.
    drop_connection(socket);
}

template <class Socket>
asio::awaitable<void> receive_until_end(Socket& socket, ConnectionState& connection, SpeakerStream& speaker_stream) {
    try {
        MessageReader reader(kMaxMessageBytes);
        MessageReader::prepare(socket);
        ProxyMessage message;
        bool after_error = false;
        for (;;) {
            auto error = co_await reader.read(socket, connection.receive, message);
            // A read that completed just before the stop leads to no event.
            if (connection.receive.cancelled()) co_return;
            if (error) {
                // The proxy's Close (Beast has answered it): its code tells a refusal from a loss.
                if (error == beast::websocket::error::closed) {
                    const auto code = static_cast<std::uint16_t>(socket.reason().code);
                    if (close_refused(code, after_error)) connection.refusal = close_refusal_text(code, after_error);
                }
                break;
            }
            after_error = false;
            if (!message.is_text || message.too_long) continue;
            // The event goes out now; the backend gets the payload when it is ready for it.
            auto handled = handle_proxy_message(message.text, speaker_stream.speaker, *speaker_stream.app);
            after_error = handled.error;
            if (handled.forward) speaker_stream.forwarder.enqueue(std::move(*handled.forward));
        }
    } catch (const std::exception&) {
        if (connection.receive.cancelled()) co_return;
    }
    // The proxy closed the connection, or it broke: noticed here before any write has to fail.
    mark_lost(connection, socket);
}

}  // namespace

asio::awaitable<void> receive_task(PlainSocket& socket, ConnectionState& connection, SpeakerStream& speaker_stream) {
    co_await receive_until_end(socket, connection, speaker_stream);
}

asio::awaitable<void> receive_task(TlsSocket& socket, ConnectionState& connection, SpeakerStream& speaker_stream) {
    co_await receive_until_end(socket, connection, speaker_stream);
}

}  // namespace quorvel::stream
