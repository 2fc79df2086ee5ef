#include "stream/websocket_stream.hpp"

#include <array>
#include <exception>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.hpp"
#include "net/deadline.hpp"
#include "net/transport.hpp"
#include "platform/tls.hpp"
#include "stream/audio_backlog.hpp"
#include "stream/connection_warnings.hpp"
#include "stream/message_reader.hpp"
#include "stream/messages.hpp"
#include "stream/proxy_connect.hpp"
#include "stream/refusal.hpp"
#include "stream/transcript_forwarder.hpp"
#include "util/backoff.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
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

// Everything of one speaker's streaming task that outlives a connection. Used on the task's
// strand only.
struct Session {
    Session(audio::StreamInputs& inputs, const StreamSettings& settings, asio::any_io_executor executor)
        : app(inputs.app),
          speaker(inputs.speaker),
          provider(inputs.config.provider),
          language(inputs.config.language),
          queue(std::move(inputs.queue)),
          stop(std::move(inputs.stop)),
          settings(settings),
          backlog(settings.backlog_bytes),
          warnings(inputs.app, inputs.speaker),
          // Transcripts already read wait for the backend across a reconnect.
          forwarder(std::move(executor), inputs.speaker,
                    ForwardTarget{inputs.config.supabaseUrl, inputs.config.supabaseAnonKey,
                                  inputs.config.internalApiKey, inputs.interview_id},
                    ForwarderSettings{settings.forward_timeout, settings.forward_queue_capacity, settings.tls}) {}

    platform::AppHandlePtr app;
    audio::Speaker speaker;
    std::string provider;
    std::string language;
    audio::AudioReceiver queue;
    audio::StopReceiver stop;
    const StreamSettings& settings;
    AudioBacklog backlog;
    ConnectionWarnings warnings;
    TranscriptForwarder forwarder;
    bool queue_open = true;
    // The stop message was taken while a connection was being opened; the send loop acts on it.
    bool stop_seen = false;
};

// What the send loop and the receive task of one connection share.
struct Link {
    explicit Link(asio::any_io_executor executor)
        : lost_wake(std::move(executor), asio::steady_timer::time_point::max()) {}

    ReadCancel receive;
    // Cancelled when the receiving ends on its own, to wake the send loop.
    asio::steady_timer lost_wake;
    bool lost = false;
    // The proxy ended the connection with a refusal: the task ends with this error.
    std::optional<std::string> refusal;
};

template <class Socket>
void mark_lost(Link& link, Socket& socket) {
    link.lost = true;
    link.lost_wake.cancel();
    // A write under way fails now instead of waiting on a dead peer; its chunk is kept.
    drop_connection(socket);
}

template <class Socket>
asio::awaitable<void> receive_task(Socket& socket, Link& link, Session& session) {
    try {
        MessageReader reader(kMaxMessageBytes);
        MessageReader::prepare(socket);
        ProxyMessage message;
        bool after_error = false;
        for (;;) {
            auto error = co_await reader.read(socket, link.receive, message);
            // A read that completed just before the stop leads to no event.
            if (link.receive.cancelled()) co_return;
            if (error) {
                // The proxy's Close (Beast has answered it): its code tells a refusal from a loss.
                if (error == beast::websocket::error::closed) {
                    const auto code = static_cast<std::uint16_t>(socket.reason().code);
                    if (close_refused(code, after_error)) link.refusal = close_refusal_text(code, after_error);
                }
                break;
            }
            after_error = false;
            if (!message.is_text || message.too_long) continue;
            // The event goes out now; the backend gets the payload when it is ready for it.
            auto handled = handle_proxy_message(message.text, session.speaker, *session.app);
            after_error = handled.error;
            if (handled.forward) session.forwarder.enqueue(std::move(*handled.forward));
        }
    } catch (const std::exception&) {
        if (link.receive.cancelled()) co_return;
    }
    // The proxy closed the connection, or it broke: noticed here before any write has to fail.
    mark_lost(link, socket);
}

enum class StepKind { stop, chunk, lost };

struct NextStep {
    StepKind kind;
    std::optional<audio::AudioChunk> chunk;
};

asio::awaitable<void> watch_stop(audio::StopReceiver& stop, bool& stopped) { stopped = co_await stop.wait(); }

asio::awaitable<void> watch_queue(audio::AudioReceiver& queue, std::optional<audio::AudioChunk>& chunk,
                                  bool& queue_open) {
    try {
        chunk = co_await queue.receive();
        if (!chunk) queue_open = false;
    } catch (const std::exception&) {
        // Cancelled because the stop came first; nothing was taken.
    }
}

asio::awaitable<void> watch_lost(Link& link) {
    if (link.lost) co_return;
    co_await link.lost_wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Until the wait it runs beside is over: every chunk that comes goes to the backlog, so that the
// audio queue never fills while there is no connection.
asio::awaitable<void> collect_gap(Session& session) {
    try {
        while (session.queue_open) {
            // Kept before anything else can run: a chunk taken is never lost to the cancel.
            if (auto chunk = co_await session.queue.receive()) {
                session.backlog.push_back(std::move(*chunk));
            } else {
                session.queue_open = false;
            }
        }
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (const std::exception&) {
        // Cancelled: the wait is over.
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

// Waits for a stop, a chunk (the backlog's first, in order) or the loss of the connection.
// When a stop and a chunk are both ready, each pass picks with even odds which one it looks at
// first.
asio::awaitable<NextStep> next_step(Session& session, Link& link, SendChoice& choice) {
    auto& stop = session.stop;
    auto& queue = session.queue;
    auto stop_ready = [&] { return session.stop_seen || stop.ready(); };
    for (;;) {
        if (link.lost) co_return NextStep{StepKind::lost, {}};
        const bool stop_first = choice.stop_first();
        if (stop_first && stop_ready()) co_return NextStep{StepKind::stop, {}};
        if (auto chunk = session.backlog.pop_front()) co_return NextStep{StepKind::chunk, std::move(chunk)};
        if (session.queue_open) {
            if (auto chunk = queue.try_receive()) co_return NextStep{StepKind::chunk, std::move(chunk)};
            if (queue.closed_and_empty()) session.queue_open = false;
        }
        if (!stop_first && stop_ready()) co_return NextStep{StepKind::stop, {}};

        bool stopped = false;
        std::optional<audio::AudioChunk> chunk;
        if (!session.queue_open) {
            // The source is gone: the connection stays open and idle until the stop.
            co_await (watch_stop(stop, stopped) || watch_lost(link));
        } else {
            // Each side records what it got, so a result that completes alongside the winner is
            // not lost: a taken stop always counts, and a chunk taken with it is dropped as the
            // stop drops every waiting chunk; a chunk taken as the connection is lost is kept.
            co_await (watch_stop(stop, stopped) || watch_queue(queue, chunk, session.queue_open) || watch_lost(link));
        }
        if (stopped) co_return NextStep{StepKind::stop, {}};
        if (chunk && link.lost) session.backlog.push_back(std::move(*chunk));
        if (chunk && !link.lost) co_return NextStep{StepKind::chunk, std::move(chunk)};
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

// A write that is not done within this is waiting on the proxy: from then on, the audio that
// comes goes to the backlog instead of into the queue, which would fill and drop it.
constexpr auto kStallPatience = std::chrono::milliseconds(200);

// Beside each write: a proxy that takes no audio within the write time limit is dropped (the
// write then fails and its chunk is kept), and the audio meanwhile is kept too.
template <class Socket>
asio::awaitable<void> watch_stall(Socket& socket, Session& session, bool& told) {
    asio::steady_timer patience(co_await asio::this_coro::executor, kStallPatience);
    auto [cancelled] = co_await patience.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
    if (!told) {
        // Once per connection: a slow network would otherwise write a line per chunk.
        logging::audio().info("STT proxy is slow to take audio from the {}; keeping what comes meanwhile",
                              session.speaker);
        told = true;
    }
    net::Deadline stalled(socket.get_executor(), session.settings.write_timeout - kStallPatience, [&] {
        logging::audio().warn(
            "STT proxy took no audio from the {} for {} ms; dropping the connection", session.speaker,
            std::chrono::duration_cast<std::chrono::milliseconds>(session.settings.write_timeout).count());
        drop_connection(socket, true);
    });
    co_await collect_gap(session);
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
    co_await asio::async_write(socket.next_layer(), asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
}

// Sends the backlog, then each chunk as it comes, until the stop (true) or the loss of the
// connection (false). A chunk counts as sent once its write has completed; one whose write
// failed goes back to the front of the backlog for the next connection, so no chunk is sent
// twice and only one already handed to the kernel can be lost with the connection.
template <class Socket>
asio::awaitable<bool> send_loop(Socket& socket, Link& link, Session& session) {
    // Armed when the stop is taken; a proxy that has stopped reading cannot hold the stop up.
    std::optional<net::Deadline> closing;
    auto take_stop = [&] {
        logging::audio().info("Stop signal received for {}", session.speaker);
        closing.emplace(socket.get_executor(), session.settings.close_timeout,
                        [&socket] { drop_connection(socket, true); });
    };
    bool stopped = false;
    bool stall_told = false;
    try {
        SendChoice choice;
        socket.binary(true);
        while (!stopped) {
            auto step = co_await next_step(session, link, choice);
            if (step.kind == StepKind::lost) break;
            if (step.kind == StepKind::stop) {
                take_stop();
                stopped = true;
                break;
            }
            // One binary message per chunk, on the wire before the next is taken.
            bool failed = false;
            co_await (stop_during(session.stop, stopped, take_stop) || write_whole(socket, *step.chunk, failed) ||
                      watch_stall(socket, session, stall_told));
            if (failed) {
                // At the stop a chunk is dropped like every other waiting one.
                if (!stopped) session.backlog.push_front(std::move(*step.chunk));
                break;
            }
        }
    } catch (const std::exception&) {
        // Ends the connection like a failed send.
    }
    // A proxy that closed first has had its Close answered already.
    const bool send_close = stopped && socket.is_open();
    link.receive.cancel();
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

enum class Outcome { stopped, lost, failed, refused };

struct ConnectionEnd {
    Outcome outcome;
    std::string error;  // of a failed attempt or a refusal
};

// A stop while a connection is being opened gives the attempt the closing time limit: a
// connection that opens within it is closed with a Close frame like any other, one that does
// not is abandoned.
template <class Abandon>
asio::awaitable<void> stop_while_opening(Session& session, Abandon abandon) {
    if (!co_await session.stop.wait()) co_return;
    session.stop_seen = true;
    asio::steady_timer grace(co_await asio::this_coro::executor, session.settings.close_timeout);
    auto [cancelled] = co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!cancelled) abandon();
}

template <class Socket>
asio::awaitable<ConnectionEnd> connect_and_stream(Socket& socket, const ProxyRequest& request, Session& session) {
    tcp::resolver resolver(socket.get_executor());
    ProxyOpening opened{fail("not attempted")};
    auto open = [&]() -> asio::awaitable<void> {
        opened = co_await open_proxy_connection(socket, resolver, request, session.settings.connect_timeout);
    };
    auto abandon = [&] {
        resolver.cancel();
        drop_connection(socket);
    };
    co_await (open() || stop_while_opening(session, abandon) || collect_gap(session));
    if (!opened.result) {
        if (session.stop_seen) co_return ConnectionEnd{Outcome::stopped, {}};
        if (upgrade_refused(opened.declined_status)) {
            co_return ConnectionEnd{Outcome::refused, upgrade_refusal_text(opened.declined_status)};
        }
        co_return ConnectionEnd{Outcome::failed, opened.result.error()};
    }

    logging::audio().info("STT proxy connected (provider: {}, language: {}, rate: {}Hz)", session.provider,
                          session.language, kSampleRate);
    // Opened only to be closed: the page hears of no restored connection.
    if (!session.stop_seen) {
        session.warnings.connected(std::chrono::steady_clock::now(), session.backlog.take_dropped_bytes());
    }
    Link link(socket.get_executor());
    const bool sent_to_stop = co_await (receive_task(socket, link, session) && send_loop(socket, link, session));
    if (sent_to_stop) co_return ConnectionEnd{Outcome::stopped, {}};
    if (link.refusal) co_return ConnectionEnd{Outcome::refused, *link.refusal};
    co_return ConnectionEnd{Outcome::lost, {}};
}

// One connection on a socket of its own: a socket that failed or was lost is not used again.
asio::awaitable<ConnectionEnd> one_connection(const ProxyRequest& request, platform::TlsClient* tls, Session& session) {
    auto executor = co_await asio::this_coro::executor;
    if (!tls) {
        PlainSocket socket(executor);
        co_return co_await connect_and_stream(socket, request, session);
    }
    auto connection = tls->open(executor, request.endpoint.host);
    if (!connection) co_return ConnectionEnd{Outcome::failed, connection.error()};
    TlsSocket socket(std::move(*connection));
    co_return co_await connect_and_stream(socket, request, session);
}

// True when the stop came during the wait.
asio::awaitable<bool> wait_before_retry(Session& session, std::chrono::steady_clock::duration wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    bool stopped = false;
    auto sleep = [&]() -> asio::awaitable<void> { co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); };
    co_await (sleep() || watch_stop(session.stop, stopped) || collect_gap(session));
    co_return stopped;
}

asio::awaitable<Result<void>> reconnect_until_stop(const ProxyRequest& request, platform::TlsClient* tls,
                                                   Session& session) {
    using Clock = std::chrono::steady_clock;
    Backoff backoff(session.settings.reconnect_first_wait, session.settings.reconnect_max_wait);
    std::string last_error;
    // A session stopped before its task got to run (a quick start and stop, a storm of calls)
    // opens no connection only to close it again.
    if (session.stop.ready()) co_return Result<void>{};
    for (;;) {
        const auto started = Clock::now();
        auto end = co_await one_connection(request, tls, session);
        if (end.outcome == Outcome::stopped) break;
        // Asking again would get the same answer: the speaker's stream ends here.
        if (end.outcome == Outcome::refused) co_return fail(end.error);
        if (end.outcome == Outcome::failed) {
            last_error = end.error;
            session.warnings.attempt_failed(end.error, started);
        } else {
            session.warnings.lost(Clock::now());
            // Only a connection that held for a while earns quick retries again: a proxy that
            // accepts and drops at once is not hammered.
            if (Clock::now() - started >= session.settings.reconnect_max_wait) backoff.reset();
        }
        if (co_await wait_before_retry(session, backoff.next())) break;
    }
    if (!session.warnings.ever_connected() && !last_error.empty()) co_return fail(last_error);
    co_return Result<void>{};
}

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
    Session session(inputs, settings, co_await asio::this_coro::executor);
    Result<void> result;
    auto streaming = [&]() -> asio::awaitable<void> {
        result = co_await reconnect_until_stop(*request, tls.get(), session);
        session.forwarder.stop();
    };
    co_await (streaming() && session.forwarder.run());
    co_return result;
}

}  // namespace

asio::awaitable<Result<void>> run_websocket(audio::StreamInputs inputs, StreamSettings settings) {
    // The send loop, the receive task, the forwarder and the reconnect loop share the socket,
    // the backlog and the forwarding queue, so everything of the task runs on one strand.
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
