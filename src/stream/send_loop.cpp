#include "stream/send_loop.hpp"

#include <array>
#include <exception>
#include <optional>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.hpp"
#include "net/deadline.hpp"
#include "net/use_tuple.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

enum class StepKind { stop, chunk, lost };

struct NextStep {
    StepKind kind;
    std::optional<audio::AudioChunk> chunk;
};

asio::awaitable<void> watch_queue(audio::AudioReceiver& queue, std::optional<audio::AudioChunk>& chunk,
                                  bool& queue_open) {
    try {
        chunk = co_await queue.receive();
        if (!chunk) queue_open = false;
    } catch (const std::exception&) {
        // Cancelled because the stop came first; nothing was taken.
    }
}

asio::awaitable<void> watch_lost(ConnectionState& connection) {
    if (connection.lost) co_return;
    co_await connection.lost_wake.async_wait(net::use_tuple);
}

// When a stop and a chunk are both ready, a coin decides which one is looked at first, so that
// neither a steady flow of audio holds the stop up nor the stop always cuts the flow short.
class FairTurn {
public:
    FairTurn() : random_(std::random_device{}()) {}
    bool stop_goes_first() { return coin_(random_); }

private:
    std::minstd_rand random_;
    std::bernoulli_distribution coin_{0.5};
};

// Waits for a stop, a chunk (the backlog's first, in order) or the loss of the connection.
asio::awaitable<NextStep> next_step(SpeakerStream& speaker_stream, ConnectionState& connection, FairTurn& turn) {
    auto& queue = speaker_stream.queue;
    auto stop_ready = [&] { return speaker_stream.stop_seen || speaker_stream.stop.ready(); };
    for (;;) {
        if (connection.lost) co_return NextStep{StepKind::lost, {}};
        const bool stop_goes_first = turn.stop_goes_first();
        if (stop_goes_first && stop_ready()) co_return NextStep{StepKind::stop, {}};
        if (auto chunk = speaker_stream.backlog.pop_front()) co_return NextStep{StepKind::chunk, std::move(chunk)};
        if (speaker_stream.queue_open) {
            if (auto chunk = queue.try_receive()) co_return NextStep{StepKind::chunk, std::move(chunk)};
            if (queue.closed_and_empty()) speaker_stream.queue_open = false;
        }
        if (!stop_goes_first && stop_ready()) co_return NextStep{StepKind::stop, {}};

        bool stopped = false;
        std::optional<audio::AudioChunk> chunk;
        if (!speaker_stream.queue_open) {
            // The source is gone: the connection stays open and idle until the stop.
            co_await (speaker_stream.watch_stop(stopped) || watch_lost(connection));
        } else {
            // Each side records what it got, so a result that completes alongside the winner is
            // not lost: a taken stop always counts, and a chunk taken with it is dropped as the
            // stop drops every waiting chunk; a chunk taken as the connection is lost is kept.
            co_await (speaker_stream.watch_stop(stopped) || watch_queue(queue, chunk, speaker_stream.queue_open) ||
                      watch_lost(connection));
        }
        if (stopped) co_return NextStep{StepKind::stop, {}};
        if (chunk && connection.lost) speaker_stream.backlog.push_back(std::move(*chunk));
        if (chunk && !connection.lost) co_return NextStep{StepKind::chunk, std::move(chunk)};
    }
}

// A stop that comes during a write does not cut the frame short (the Close could not follow
// a broken frame): it starts the closing time limit, which bounds the rest of the write.
template <class Socket>
asio::awaitable<void> write_whole(Socket& socket, const audio::AudioChunk& chunk, bool& failed) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto [error, written] = co_await socket.async_write(asio::buffer(chunk), net::use_tuple);
    failed = static_cast<bool>(error);
}

// A write that is not done within this is waiting on the proxy: from then on, the audio that
// comes goes to the backlog instead of into the queue, which would fill and drop it.
constexpr auto kStallPatience = std::chrono::milliseconds(200);

// Beside each write: a proxy that takes no audio within the write time limit is dropped (the
// write then fails and its chunk is kept), and the audio meanwhile is kept too.
template <class Socket>
asio::awaitable<void> watch_stall(Socket& socket, SpeakerStream& speaker_stream, bool& told) {
    asio::steady_timer patience(co_await asio::this_coro::executor, kStallPatience);
    auto [cancelled] = co_await patience.async_wait(net::use_tuple);
    if (cancelled) co_return;
    if (!told) {
        // Once per connection: a slow network would otherwise write a line per chunk.
        logging::audio().info("STT proxy is slow to take audio from the {}; keeping what comes meanwhile",
                              speaker_stream.speaker);
        told = true;
    }
    const auto write_timeout = speaker_stream.settings.write_timeout;
    net::Deadline stalled(socket.get_executor(), write_timeout - kStallPatience, [&] {
        logging::audio().warn("STT proxy took no audio from the {} for {} ms; dropping the connection",
                              speaker_stream.speaker,
                              std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout).count());
        drop_connection(socket, true);
    });
    co_await speaker_stream.collect_gap();
}

template <class OnStop>
asio::awaitable<void> stop_during(audio::StopReceiver& stop, bool& stopped, OnStop on_stop) {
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
    co_await asio::async_write(socket.next_layer(), asio::buffer(frame), net::use_tuple);
}

template <class Socket>
asio::awaitable<bool> send_until_end(Socket& socket, ConnectionState& connection, SpeakerStream& speaker_stream) {
    // Armed when the stop is taken; a proxy that has stopped reading cannot hold the stop up.
    std::optional<net::Deadline> closing;
    auto take_stop = [&] {
        logging::audio().info("Stop signal received for {}", speaker_stream.speaker);
        closing.emplace(socket.get_executor(), speaker_stream.settings.close_timeout,
                        [&socket] { drop_connection(socket, true); });
    };
    bool stopped = false;
    bool stall_told = false;
    try {
        FairTurn turn;
        socket.binary(true);
        while (!stopped) {
            auto step = co_await next_step(speaker_stream, connection, turn);
            if (step.kind == StepKind::lost) break;
            if (step.kind == StepKind::stop) {
                take_stop();
                stopped = true;
                break;
            }
            // One binary message per chunk, on the wire before the next is taken.
            bool failed = false;
            co_await (stop_during(speaker_stream.stop, stopped, take_stop) ||
                      write_whole(socket, *step.chunk, failed) || watch_stall(socket, speaker_stream, stall_told));
            if (failed) {
                // At the stop a chunk is dropped like every other waiting one.
                if (!stopped) speaker_stream.backlog.push_front(std::move(*step.chunk));
                break;
            }
        }
    } catch (const std::exception&) {
        // Ends the connection like a failed send.
    }
    // A proxy that closed first has had its Close answered already.
    const bool send_close = stopped && socket.is_open();
    connection.receive.cancel();
    if (send_close) {
        try {
            co_await send_close_frame(socket);
        } catch (const std::exception&) {
            // A failed close changes nothing.
        }
    }
    drop_connection(socket);
    co_return stopped;
}

}  // namespace

asio::awaitable<bool> send_loop(PlainSocket& socket, ConnectionState& connection, SpeakerStream& speaker_stream) {
    co_return co_await send_until_end(socket, connection, speaker_stream);
}

asio::awaitable<bool> send_loop(TlsSocket& socket, ConnectionState& connection, SpeakerStream& speaker_stream) {
    co_return co_await send_until_end(socket, connection, speaker_stream);
}

}  // namespace quorvel::stream
