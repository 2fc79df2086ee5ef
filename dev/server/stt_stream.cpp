#include "stt_stream.hpp"

#include <deque>
#include <memory>
#include <span>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "recognizer_pool.hpp"
#include "runtime/runtime.hpp"
#include "stt_query.hpp"

namespace quorvel::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What may wait for one client to read: minutes of results at the recognizer's pace.
constexpr std::size_t kMaxOutboxMessages = 1024;
constexpr std::size_t kMaxOutboxBytes = 1 << 20;
using Socket = websocket::stream<beast::tcp_stream>;

// The state of one accepted stream. The reader (the serving coroutine) and the writer
// coroutine both run on the connection's strand, so nothing here needs a lock.
struct Stream {
    explicit Stream(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}

    // A client that stops reading would make its queue grow without end: past the limits it
    // is cut off, as a peer that no longer answers.
    void send(const json& message) {
        if (done) return;
        std::string text = message.dump();
        if (outbox.size() >= kMaxOutboxMessages || outbox_bytes + text.size() > kMaxOutboxBytes) {
            spdlog::warn("stt: a client stopped reading; its stream is closed");
            done = true;
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            wake.cancel();
            return;
        }
        outbox_bytes += text.size();
        outbox.push_back(std::move(text));
        wake.cancel();
    }
    void finish() {
        done = true;
        wake.cancel();
    }

    Socket ws;
    asio::steady_timer wake;
    std::deque<std::string> outbox;
    std::size_t outbox_bytes = 0;
    bool done = false;
    std::string provider;
};

json error_message(const std::string& text) { return {{"type", "error"}, {"message", text}}; }

// Writes queued messages one at a time until the stream is done and its queue empty.
asio::awaitable<void> write_loop(std::shared_ptr<Stream> s) {
    for (;;) {
        if (s->outbox.empty()) {
            if (s->done) co_return;
            s->wake.expires_at(asio::steady_timer::time_point::max());
            co_await s->wake.async_wait(kTuple);
            continue;
        }
        std::string message = std::move(s->outbox.front());
        s->outbox.pop_front();
        s->outbox_bytes -= message.size();
        s->ws.text(true);
        auto [ec, written] = co_await s->ws.async_write(asio::buffer(message), kTuple);
        if (ec) {
            // The peer is gone; closing the socket also ends the pending read.
            s->done = true;
            beast::error_code ignored;
            beast::get_lowest_layer(s->ws).socket().close(ignored);
            co_return;
        }
    }
}

// Sends one last message and closes: the stream is refused.
asio::awaitable<void> refuse(Stream& s, const std::string& text, websocket::close_code code) {
    const std::string message = error_message(text).dump();
    s.ws.text(true);
    auto [ec, written] = co_await s.ws.async_write(asio::buffer(message), kTuple);
    if (!ec) {
        const websocket::close_reason reason(code);
        co_await s.ws.async_close(reason, kTuple);  // the peer may already be gone
    }
}

void on_notice(Stream& s, const ProxyNotice& notice) {
    if (s.done) return;
    if (notice.kind == ProxyNotice::Kind::ProviderSwitch) {
        s.send({{"type", "provider_switch"}, {"from", s.provider}, {"to", notice.value}});
        s.provider = notice.value;
    } else {
        s.send(error_message(notice.value));
    }
}

json transcript_message(const Hypothesis& h, const std::string& provider) {
    json m = {{"type", "transcript"}, {"is_final", h.is_final}, {"text", h.text}, {"provider", provider}};
    if (h.is_final) m["confidence"] = h.confidence;
    return m;
}

}  // namespace

asio::awaitable<void> serve_stt_stream(beast::tcp_stream stream, http::request<http::string_body> upgrade,
                                       ServerState& state) {
    auto s = std::make_shared<Stream>(std::move(stream));
    beast::get_lowest_layer(s->ws).expires_never();
    // A session whose source has stopped keeps its stream open and silent until stop; pings
    // tell such a client from a vanished one.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;
    s->ws.set_option(timeouts);
    s->ws.read_message_max(1 << 20);
    auto [accept_ec] = co_await s->ws.async_accept(upgrade, kTuple);
    if (accept_ec) {
        spdlog::info("stt: upgrade failed: {}", accept_ec.message());
        co_return;
    }

    if (!bearer_matches(upgrade[http::field::authorization], state.options.stt_token)) {
        spdlog::warn("stt: refused a stream: wrong or missing bearer token");
        const std::string text = "Unauthorized: invalid or missing token";
        co_await refuse(*s, text, websocket::close_code::policy_error);
        co_return;
    }
    auto query = parse_stt_query(upgrade.target());
    if (!query) {
        spdlog::warn("stt: refused a stream: {}", query.error());
        const std::string text = "Invalid query: " + query.error();
        co_await refuse(*s, text, websocket::close_code::policy_error);
        co_return;
    }
    s->provider = query->provider;

    // Registered before the model is taken so that the stream limit counts loading streams.
    auto executor = s->ws.get_executor();
    std::weak_ptr<Stream> weak = s;
    const std::uint64_t id = state.streams.add([executor, weak](const ProxyNotice& notice) {
        asio::post(executor, [weak, notice] {
            if (auto stream = weak.lock()) on_notice(*stream, notice);
        });
    });
    struct Unregister {
        LiveStreams& streams;
        std::uint64_t id;
        ~Unregister() { streams.remove(id); }
    } unregister{state.streams, id};
    if (state.streams.size() > ServerState::kMaxStreams) {
        spdlog::warn("stt: refused a stream: {} streams are open already", ServerState::kMaxStreams);
        const std::string text = "Too many streams";
        co_await refuse(*s, text, websocket::close_code::try_again_later);
        co_return;
    }

    // Loading a model blocks for about a second; audio waits in the socket meanwhile.
    auto take = [&state] { return state.recognizers.take(); };
    auto taken = co_await runtime::run_blocking(state.blocking, std::move(take));
    if (!taken) {
        spdlog::error("stt: no recognizer: {}", taken.error());
        const std::string text = "Recognizer unavailable: " + taken.error();
        co_await refuse(*s, text, websocket::close_code::internal_error);
        co_return;
    }
    RecognizerLease recognizer = std::move(taken).value();

    spdlog::info("stt: stream open (provider {}, language {}, model {})", query->provider, query->language,
                 query->model);
    s->send({{"type", "connected"}, {"provider", s->provider}});
    asio::co_spawn(executor, write_loop(s), asio::detached);

    beast::flat_buffer buffer;
    std::size_t finals = 0;
    for (;;) {
        auto [ec, n] = co_await s->ws.async_read(buffer, kTuple);
        if (ec) {
            if (ec != websocket::error::closed) spdlog::info("stt: stream lost: {}", ec.message());
            break;
        }
        // Text messages carry nothing this proxy acts on; audio comes as binary.
        if (s->ws.got_binary()) {
            const auto* bytes = static_cast<const std::uint8_t*>(buffer.cdata().data());
            for (const Hypothesis& h : recognizer->feed(std::span(bytes, buffer.size()))) {
                finals += h.is_final ? 1 : 0;
                s->send(transcript_message(h, s->provider));
            }
        }
        buffer.consume(buffer.size());
        if (s->done) break;
    }
    s->finish();
    spdlog::info("stt: stream closed after {} final results", finals);
}

}  // namespace quorvel::devserver
