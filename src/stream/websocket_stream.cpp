/*
 * Runs one speaker's stream from request to final result. The proxy request and, where needed, the
 * TLS client are prepared first, so a failure there returns before any state is built; then the
 * reconnect loop and the transcript forwarder run side by side until the first ends and stops the
 * second.
 */
#include "stream/websocket_stream.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "net/transport.hpp"
#include "stream/proxy_request.hpp"
#include "stream/reconnect_loop.hpp"
#include "stream/speaker_stream.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Takes settings by value because the SpeakerStream below keeps a reference to it; the coroutine
// frame holds it until both loops are done.
asio::awaitable<Result<void>> stream_on_strand(audio::StreamInputs inputs, StreamSettings settings) {
    logging::audio().info("WS connecting for {} ({})", inputs.speaker, inputs.config.provider);
    auto request = build_proxy_request(inputs.config);
    if (!request) co_return request.failure();

    platform::TlsClientPtr tls;
    if (request->endpoint.tls) {
        auto client = net::make_tls_client(settings.tls);
        if (!client) co_return client.failure();
        tls = std::move(*client);
    }
    SpeakerStream speaker_stream(inputs, settings, co_await asio::this_coro::executor);
    Result<void> result;
    auto streaming = [&]() -> asio::awaitable<void> {
        result = co_await reconnect_until_stop(*request, tls.get(), speaker_stream);
        // The && below waits for both sides, and run() returns only after stop(); without this
        // call the task would never finish.
        speaker_stream.forwarder.stop();
    };
    co_await (streaming() && speaker_stream.forwarder.run());
    co_return result;
}

}  // namespace

asio::awaitable<Result<void>> run_websocket(audio::StreamInputs inputs, StreamSettings settings) {
    // The send loop, the receive task, the forwarder and the reconnect loop share the socket,
    // the backlog and the forwarding queue, so everything of the task runs on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // An exception from the spawned coroutine is rethrown at this co_await and becomes a failed
    // Result.
    try {
        co_return co_await asio::co_spawn(strand, stream_on_strand(std::move(inputs), std::move(settings)),
                                          asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(std::string("STT stream failed: ") + e.what());
    }
}

// Each call copies the captured settings, so the two speakers' tasks share no settings object.
audio::StreamingTask websocket_streaming_task(StreamSettings settings) {
    return [settings](audio::StreamInputs inputs) { return run_websocket(std::move(inputs), settings); };
}

}  // namespace quorvel::stream
