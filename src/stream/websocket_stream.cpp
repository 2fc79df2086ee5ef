#include "stream/websocket_stream.hpp"

#include <array>
#include <exception>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.hpp"
#include "net/deadline.hpp"
#include "platform/tls.hpp"
#include "stream/message_reader.hpp"
#include "stream/messages.hpp"
#include "stream/proxy_connect.hpp"
#include "stream/transcript_forwarder.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

namespace {

// With `discard`, unsent data is thrown away and the proxy gets a reset: for a proxy that has
// stopped reading, the kernel would otherwise keep the socket and its backlog long after us.
template <class Socket>
void drop_connection(Socket& socket, bool discard = false) {
    auto& raw = beast::get_lowest_layer(socket).socket();
    boost::system::error_code ignored;
    if (discard) raw.set_option(asio::socket_base::linger(true, 0), ignored);
    raw.close(ignored);
}

// What the send loop, the receive task and the forwarder share; all run on the connection's
// strand.
struct Shared {
    template <class... Args>
    explicit Shared(Args&&... forwarder_args) : forwarder(std::forward<Args>(forwarder_args)...) {}

    ReadCancel receive;
    TranscriptForwarder forwarder;
};

// Cancels the receive task wherever it waits: on the socket or for the backend.
void end_receiving(Shared& shared) {
    shared.receive.cancel();
    shared.forwarder.stop();
}

template <class Socket>
asio::awaitable<void> receive_task(Socket& socket, Shared& shared, audio::Speaker speaker, platform::AppHandle& app) {
    try {
        MessageReader reader(kMaxMessageBytes);
        MessageReader::prepare(socket);
        ProxyMessage message;
        for (;;) {
            auto error = co_await reader.read(socket, shared.receive, message);
            // A read that completed just before the stop leads to no event.
            if (error || shared.receive.cancelled()) co_return;
            if (!message.is_text || message.too_long) continue;
            // The event goes out now; the backend gets the payload when it is ready for it.
            if (auto payload = handle_proxy_message(message.text, speaker, app)) {
                shared.forwarder.enqueue(std::move(*payload));
            }
        }
    } catch (const std::exception&) {
        // Cancelled or failed: the task just ends, as a lost connection does.
    }
}

struct NextStep {
    bool stop = false;
    std::optional<audio::AudioChunk> chunk;
};

asio::awaitable<void> watch_stop(audio::StopReceiver& stop, bool& stopped) {
    stopped = co_await stop.wait();
}

asio::awaitable<void> watch_queue(audio::AudioReceiver& queue, std::optional<audio::AudioChunk>& chunk,
                                  bool& queue_open) {
    try {
        chunk = co_await queue.receive();
        if (!chunk) queue_open = false;
    } catch (const std::exception&) {
        // Cancelled because the stop came first; nothing was taken.
    }
}

class SendChoice {
public:
    SendChoice() : random_(std::random_device{}()) {}
    bool stop_first() { return coin_(random_); }

private:
    std::minstd_rand random_;
    std::bernoulli_distribution coin_{0.5};
};

// Waits for a stop or a chunk. When both are ready, each pass picks with even odds which one
// it looks at first.
asio::awaitable<NextStep> next_step(audio::AudioReceiver& queue, audio::StopReceiver& stop, bool& queue_open,
                                    SendChoice& choice) {
    for (;;) {
        const bool stop_first = choice.stop_first();
        if (stop_first && stop.ready()) co_return NextStep{true, {}};
        if (queue_open) {
            if (auto chunk = queue.try_receive()) co_return NextStep{false, std::move(chunk)};
            if (queue.closed_and_empty()) queue_open = false;
        }
        if (!stop_first && stop.ready()) co_return NextStep{true, {}};

        if (!queue_open) {
            // The source is gone: the connection stays open and idle until the stop.
            if (co_await stop.wait()) co_return NextStep{true, {}};
            continue;
        }
        bool stopped = false;
        std::optional<audio::AudioChunk> chunk;
        // Each side records what it got, so a result that completes alongside the winner is
        // not lost: a taken stop always counts, and a chunk taken with it is dropped as the
        // stop drops every waiting chunk.
        co_await (watch_stop(stop, stopped) || watch_queue(queue, chunk, queue_open));
        if (stopped) co_return NextStep{true, {}};
        if (chunk) co_return NextStep{false, std::move(chunk)};
    }
}

// A stop that comes during a write does not cut the frame short (the Close could not follow
// a broken frame): it starts the closing time limit, which bounds the rest of the write.
template <class Socket>
asio::awaitable<void> write_whole(Socket& socket, const audio::AudioChunk& chunk, bool& failed) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto [error, written] = co_await socket.async_write(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    failed = static_cast<bool>(error);
}

template <class OnStop>
asio::awaitable<void> stop_during_write(audio::StopReceiver& stop, bool& stopped, OnStop on_stop) {
    stopped = co_await stop.wait();
    if (stopped) on_stop();
}

// A Close frame without status code or reason, written straight to the connection: Beast's
// close reads on until the proxy's answering Close comes, and the stop does not wait for
// that. It goes out after the receive task's read was cancelled, so no pong of Beast's is
// written beside it. A client's frame is masked (RFC 6455 5.3); the key masks nothing here but
// is random all the same.
template <class Socket>
asio::awaitable<void> send_close_frame(Socket& socket) {
    std::array<unsigned char, 6> frame{0x88, 0x80};
    std::random_device random;
    for (std::size_t i = 2; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(random());
    co_await asio::async_write(socket.next_layer(), asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
}

struct SendInputs {
    audio::Speaker speaker;
    audio::AudioReceiver queue;
    audio::StopReceiver stop;
    std::chrono::steady_clock::duration close_timeout;
};

template <class Socket>
asio::awaitable<void> send_loop(Socket& socket, Shared& shared, SendInputs inputs) {
    // Armed when the stop is taken; a proxy that has stopped reading cannot hold the stop up.
    std::optional<net::Deadline> closing;
    auto take_stop = [&] {
        logging::audio().info("Stop signal received for {}", inputs.speaker);
        closing.emplace(socket.get_executor(), inputs.close_timeout, [&socket] { drop_connection(socket, true); });
    };
    bool stopped = false;
    try {
        SendChoice choice;
        bool queue_open = true;
        socket.binary(true);
        while (!stopped) {
            auto step = co_await next_step(inputs.queue, inputs.stop, queue_open, choice);
            if (step.stop) {
                take_stop();
                stopped = true;
                break;
            }
            // One binary message per chunk, on the wire before the next is taken.
            bool failed = false;
            co_await (stop_during_write(inputs.stop, stopped, take_stop) || write_whole(socket, *step.chunk, failed));
            if (failed) {
                stopped = false;
                break;
            }
        }
    } catch (const std::exception&) {
        // Ends the stream like a failed send.
    }
    // A proxy that closed first has had its Close answered already.
    const bool send_close = stopped && socket.is_open();
    end_receiving(shared);
    if (send_close) {
        try {
            co_await send_close_frame(socket);
        } catch (const std::exception&) {
            // A failed close changes nothing.
        }
    }
    drop_connection(socket);
}

template <class Socket>
asio::awaitable<Result<void>> connect_and_stream(Socket& socket, const ProxyRequest& request,
                                                 audio::StreamInputs inputs, const StreamSettings& settings) {
    auto opened = co_await open_proxy_connection(socket, request, settings.connect_timeout);
    if (!opened) co_return opened;

    const auto& config = inputs.config;
    logging::audio().info("STT proxy connected (provider: {}, language: {}, rate: {}Hz)", config.provider,
                          config.language, kSampleRate);
    Shared shared(socket.get_executor(), inputs.speaker,
                  ForwardTarget{config.supabaseUrl, config.supabaseAnonKey, config.internalApiKey,
                                inputs.interview_id},
                  ForwarderSettings{settings.forward_timeout, settings.forward_queue_capacity,
                                    settings.extra_ca_file});
    auto app = inputs.app;
    SendInputs send{inputs.speaker, std::move(inputs.queue), std::move(inputs.stop), settings.close_timeout};
    co_await (receive_task(socket, shared, inputs.speaker, *app) && shared.forwarder.run() &&
              send_loop(socket, shared, std::move(send)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> stream_on_strand(audio::StreamInputs inputs, StreamSettings settings) {
    logging::audio().info("WS connecting for {} ({})", inputs.speaker, inputs.config.provider);
    auto request = build_proxy_request(inputs.config);
    if (!request) co_return Error{request.error()};

    auto executor = co_await asio::this_coro::executor;
    if (!request->endpoint.tls) {
        PlainSocket socket(executor);
        co_return co_await connect_and_stream(socket, *request, std::move(inputs), settings);
    }
    auto context = platform::make_tls_client_context(settings.extra_ca_file);
    if (!context) co_return Error{context.error()};
    TlsSocket socket(executor, **context);
    co_return co_await connect_and_stream(socket, *request, std::move(inputs), settings);
}

}  // namespace

asio::awaitable<Result<void>> run_websocket(audio::StreamInputs inputs, StreamSettings settings) {
    // The send loop, the receive task and the forwarder share the socket and the forwarding
    // queue, so everything of one connection runs on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    try {
        co_return co_await asio::co_spawn(strand, stream_on_strand(std::move(inputs), std::move(settings)),
                                          asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(std::string("STT stream failed: ") + e.what());
    }
}

audio::StreamingTask websocket_streaming_task(StreamSettings settings) {
    return [settings](audio::StreamInputs inputs) { return run_websocket(std::move(inputs), settings); };
}

}  // namespace quorvel::stream
