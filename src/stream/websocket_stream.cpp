#include "stream/websocket_stream.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "logging/log.hpp"
#include "net/deadline.hpp"
#include "net/http_client.hpp"
#include "platform/tls.hpp"
#include "stream/forwarding.hpp"
#include "stream/messages.hpp"
#include "stream/proxy_connect.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

// What the send loop and the receive task share. Both run on the connection's strand.
struct Shared {
    std::unique_ptr<net::HttpClient> http;
    // Set when the send loop has ended: a read that completed just before must not lead to an
    // event or a request.
    bool cancelled = false;
};

template <class Socket>
void drop_connection(Socket& socket) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
}

// Cancels the receive task wherever it waits: on the socket or in a forwarding request.
template <class Socket>
void cancel_receive(Socket& socket, Shared& shared) {
    shared.cancelled = true;
    drop_connection(socket);
    if (shared.http) shared.http->abort();
}

struct ReceiveInputs {
    audio::Speaker speaker;
    platform::AppHandlePtr app;
    ForwardTarget target;
    std::chrono::steady_clock::duration forward_timeout;
    std::string extra_ca_file;
};

template <class Socket>
asio::awaitable<void> receive_task(Socket& socket, Shared& shared, ReceiveInputs inputs) {
    try {
        shared.http = std::make_unique<net::HttpClient>(co_await asio::this_coro::executor, inputs.extra_ca_file);
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [error, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (error || shared.cancelled) co_return;
            if (!socket.got_text()) continue;
            std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            auto payload = handle_proxy_message(text, inputs.speaker, *inputs.app);
            // The next message waits until the backend has had this one.
            if (payload) co_await forward_transcript(*shared.http, inputs.target, *payload, inputs.forward_timeout);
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

struct SendInputs {
    audio::Speaker speaker;
    audio::AudioReceiver queue;
    audio::StopReceiver stop;
    std::chrono::steady_clock::duration close_timeout;
};

template <class Socket>
asio::awaitable<void> send_loop(Socket& socket, Shared& shared, SendInputs inputs) {
    try {
        SendChoice choice;
        bool queue_open = true;
        socket.binary(true);
        for (;;) {
            auto step = co_await next_step(inputs.queue, inputs.stop, queue_open, choice);
            if (step.stop) {
                logging::audio().info("Stop signal received for {}", inputs.speaker);
                net::Deadline deadline(socket.get_executor(), inputs.close_timeout, [&socket] { drop_connection(socket); });
                // No status code and no reason. A failed close changes nothing.
                co_await socket.async_close(websocket::close_reason(websocket::close_code::none),
                                            asio::as_tuple(asio::use_awaitable));
                break;
            }
            // One binary message per chunk, on the wire before the next is taken.
            auto [error, written] =
                co_await socket.async_write(asio::buffer(*step.chunk), asio::as_tuple(asio::use_awaitable));
            if (error) break;
        }
    } catch (const std::exception&) {
        // Ends the stream like a failed send.
    }
    cancel_receive(socket, shared);
}

template <class Socket>
asio::awaitable<Result<void>> connect_and_stream(Socket& socket, const ProxyRequest& request,
                                                 audio::StreamInputs inputs, const StreamSettings& settings) {
    auto opened = co_await open_proxy_connection(socket, request, settings.connect_timeout);
    if (!opened) co_return opened;

    const auto& config = inputs.config;
    logging::audio().info("STT proxy connected (provider: {}, language: {}, rate: {}Hz)", config.provider,
                          config.language, kSampleRate);
    Shared shared;
    ReceiveInputs receive{inputs.speaker, inputs.app,
                          ForwardTarget{config.supabaseUrl, config.supabaseAnonKey, config.internalApiKey,
                                        inputs.interview_id},
                          settings.forward_timeout, settings.extra_ca_file};
    SendInputs send{inputs.speaker, std::move(inputs.queue), std::move(inputs.stop), settings.close_timeout};
    co_await (receive_task(socket, shared, std::move(receive)) && send_loop(socket, shared, std::move(send)));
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
    // The send loop and the receive task share the socket, so everything of one connection
    // runs on one strand.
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
