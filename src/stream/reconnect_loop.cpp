#include "stream/reconnect_loop.hpp"

#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "net/use_tuple.hpp"
#include "stream/connection_state.hpp"
#include "stream/proxy_connect.hpp"
#include "stream/receive_task.hpp"
#include "stream/refusal.hpp"
#include "stream/send_loop.hpp"
#include "util/backoff.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

enum class Outcome { stopped, lost, failed, refused };

struct ConnectionEnd {
    Outcome outcome;
    std::string error;  // of a failed attempt or a refusal
};

// A stop while a connection is being opened gives the attempt the closing time limit: a
// connection that opens within it is closed with a Close frame like any other, one that does
// not is abandoned.
template <class Abandon>
asio::awaitable<void> stop_while_opening(SpeakerStream& speaker_stream, Abandon abandon) {
    if (!co_await speaker_stream.stop.wait()) co_return;
    speaker_stream.stop_seen = true;
    asio::steady_timer grace(co_await asio::this_coro::executor, speaker_stream.settings.close_timeout);
    auto [cancelled] = co_await grace.async_wait(net::use_tuple);
    if (!cancelled) abandon();
}

template <class Socket>
asio::awaitable<ConnectionEnd> connect_and_stream(Socket& socket, const ProxyRequest& request,
                                                  SpeakerStream& speaker_stream) {
    tcp::resolver resolver(socket.get_executor());
    ProxyOpening opened{fail("not attempted")};
    auto open = [&]() -> asio::awaitable<void> {
        opened = co_await open_proxy_connection(socket, resolver, request, speaker_stream.settings.connect_timeout);
    };
    auto abandon = [&] {
        resolver.cancel();
        drop_connection(socket);
    };
    co_await (open() || stop_while_opening(speaker_stream, abandon) || speaker_stream.collect_gap());
    if (!opened.result) {
        if (speaker_stream.stop_seen) co_return ConnectionEnd{Outcome::stopped, {}};
        if (upgrade_refused(opened.declined_status)) {
            co_return ConnectionEnd{Outcome::refused, upgrade_refusal_text(opened.declined_status)};
        }
        co_return ConnectionEnd{Outcome::failed, opened.result.error()};
    }

    logging::audio().info("STT proxy connected (provider: {}, language: {}, rate: {}Hz)", speaker_stream.provider,
                          speaker_stream.language, kSampleRate);
    // Opened only to be closed: the page hears of no restored connection.
    if (!speaker_stream.stop_seen) {
        speaker_stream.warnings.connected(std::chrono::steady_clock::now(),
                                          speaker_stream.backlog.take_dropped_bytes());
    }
    ConnectionState connection(socket.get_executor());
    const bool sent_to_stop =
        co_await (receive_task(socket, connection, speaker_stream) && send_loop(socket, connection, speaker_stream));
    if (sent_to_stop) co_return ConnectionEnd{Outcome::stopped, {}};
    if (connection.refusal) co_return ConnectionEnd{Outcome::refused, *connection.refusal};
    co_return ConnectionEnd{Outcome::lost, {}};
}

// One connection on a socket of its own: a socket that failed or was lost is not used again.
asio::awaitable<ConnectionEnd> one_connection(const ProxyRequest& request, platform::TlsClient* tls,
                                              SpeakerStream& speaker_stream) {
    auto executor = co_await asio::this_coro::executor;
    if (!tls) {
        PlainSocket socket(executor);
        co_return co_await connect_and_stream(socket, request, speaker_stream);
    }
    auto secured = tls->open(executor, request.endpoint.host);
    if (!secured) co_return ConnectionEnd{Outcome::failed, secured.error()};
    TlsSocket socket(std::move(*secured));
    co_return co_await connect_and_stream(socket, request, speaker_stream);
}

// True when the stop came during the wait.
asio::awaitable<bool> wait_before_retry(SpeakerStream& speaker_stream, std::chrono::steady_clock::duration wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    bool stopped = false;
    auto sleep = [&]() -> asio::awaitable<void> { co_await timer.async_wait(net::use_tuple); };
    co_await (sleep() || speaker_stream.watch_stop(stopped) || speaker_stream.collect_gap());
    co_return stopped;
}

}  // namespace

asio::awaitable<Result<void>> reconnect_until_stop(const ProxyRequest& request, platform::TlsClient* tls,
                                                   SpeakerStream& speaker_stream) {
    using Clock = std::chrono::steady_clock;
    Backoff backoff(speaker_stream.settings.reconnect_first_wait, speaker_stream.settings.reconnect_max_wait);
    std::string last_error;
    // A stream stopped before its task got to run (a quick start and stop, a storm of calls)
    // opens no connection only to close it again.
    if (speaker_stream.stop.ready()) co_return Result<void>{};
    for (;;) {
        const auto started = Clock::now();
        auto end = co_await one_connection(request, tls, speaker_stream);
        if (end.outcome == Outcome::stopped) break;
        // Asking again would get the same answer: the speaker's stream ends here.
        if (end.outcome == Outcome::refused) co_return fail(end.error);
        if (end.outcome == Outcome::failed) {
            last_error = end.error;
            speaker_stream.warnings.attempt_failed(end.error, started);
        } else {
            speaker_stream.warnings.lost(Clock::now());
            // Only a connection that held for a while earns quick retries again: a proxy that
            // accepts and drops at once is not hammered.
            if (Clock::now() - started >= speaker_stream.settings.reconnect_max_wait) backoff.reset();
        }
        if (co_await wait_before_retry(speaker_stream, backoff.next())) break;
    }
    if (!speaker_stream.warnings.ever_connected() && !last_error.empty()) co_return fail(last_error);
    co_return Result<void>{};
}

}  // namespace quorvel::stream
