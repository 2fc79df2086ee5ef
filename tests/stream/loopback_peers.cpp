#include "stream/loopback_peers.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/use_tuple.hpp"

namespace quorvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// The io_context, its thread and the listening socket every peer has.
struct Loop {
    // The acceptor is bound and listening once this returns, so port() is valid and clients can
    // already connect; they wait in the backlog until start(). A null certificate leaves `tls`
    // empty, which makes accept_loop serve plain TCP.
    explicit Loop(const ServerCertificate* certificate, std::uint16_t port = 0)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        if (certificate) {
            tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            tls->use_certificate_chain(asio::buffer(certificate->chain_pem));
            tls->use_private_key(asio::buffer(certificate->key_pem), asio::ssl::context::pem);
        }
    }

    // Spawn the accept loop first: io.run() returns at once when the context has no work.
    void start() {
        thread = std::thread([this] { io.run(); });
    }

    // After the join no handler runs any more, so the members can be destroyed. Destroying a
    // thread that is still joinable would end the process.
    void stop() {
        io.stop();
        if (thread.joinable()) thread.join();
    }

    // Runs `job` on the peer's thread and waits until it ran.
    template <class Job>
    void run_on_loop(Job job) {
        // Must not be called from the loop's own thread, which would then wait for a job that it
        // has to run itself. The promise is set after the job, so the caller sees the job's
        // effects.
        std::promise<void> done;
        asio::post(io, [&] {
            job();
            done.set_value();
        });
        done.get_future().wait_for(std::chrono::seconds(10));
    }

    // Each connection gets its own detached coroutine, so one that stalls or stays silent does not
    // keep others from being accepted. `serve` has to work with both stream types.
    template <class Serve>
    asio::awaitable<void> accept_loop(Serve serve) {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(net::use_tuple);
            // Closing the acceptor, as kill() does, fails the pending accept and ends the loop
            // here.
            if (error) co_return;
            if (tls) {
                asio::co_spawn(io, serve(TlsStream(std::move(socket), *tls)), asio::detached);
            } else {
                asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
            }
        }
    }

    // The choice is made at compile time because a plain tcp_stream has no async_handshake to
    // call.
    template <class Stream>
    static asio::awaitable<void> handshake(Stream& stream) {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        }
    }

    // Declared before the acceptor, which is constructed from it and destroyed before it.
    asio::io_context io;
    tcp::acceptor acceptor;
    std::unique_ptr<asio::ssl::context> tls;
    std::thread thread;
    // Mutable so that the const accessors and waits of the peers can lock and wait.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
};

// An empty result means that the answer is not one of the fixed refusals, and serve() goes on to
// its other modes.
std::optional<http::status> refusal_status(UpgradeAnswer answer) {
    switch (answer) {
        case UpgradeAnswer::unauthorized:
            return http::status::unauthorized;
        case UpgradeAnswer::forbidden:
            return http::status::forbidden;
        case UpgradeAnswer::not_found:
            return http::status::not_found;
        default:
            return std::nullopt;
    }
}

// Copies names and values out of the request, so the list outlives it. A repeated header stays as
// separate entries.
template <class Fields>
HeaderList header_list(const Fields& fields) {
    HeaderList list;
    for (const auto& field : fields) list.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return list;
}

}  // namespace

// ---- the STT proxy ----

struct ProxyPeer::Impl : Loop {
    using Loop::Loop;

    // What a test can do to one upgraded connection. The closures hide whether the stream is plain
    // or TLS and share ownership of it. They are empty for a connection that was refused or has
    // ended, so callers check before calling.
    struct Controls {
        std::function<void(std::string, bool, std::function<void()>)> send;
        std::function<void(std::function<void()>)> partial_and_drop;
        std::function<void()> drop;
        std::function<void(std::uint16_t)> close;
        std::function<void()> resume;
    };

    UpgradeAnswer answer = UpgradeAnswer::accept;
    std::size_t refusals = 0;  // loop only
    // Guarded by `lock`. Entries are appended and not removed, so an index stays valid for the
    // peer's lifetime.
    std::vector<ProxyConnection> records;
    std::vector<Controls> controls;  // used on the loop only

    // Changes one record under the lock and wakes the waiting tests. `change` must not lock again,
    // as the mutex is not recursive.
    template <class Fn>
    void update(std::size_t index, Fn change) {
        std::lock_guard guard(lock);
        change(records[index]);
        changed.notify_all();
    }

    // One connection from handshake to end. Failures and refusals leave by exception, so every
    // path that made a record reaches the block at the bottom that marks it ended.
    template <class Stream>
    asio::awaitable<void> serve(Stream stream) {
        std::size_t index = 0;
        bool recorded = false;
        try {
            co_await handshake(stream);
            // The raw header, so that tests see the bytes as sent (a parser trims values).
            std::string raw;
            co_await asio::async_read_until(stream, asio::dynamic_buffer(raw), "\r\n\r\n", asio::use_awaitable);
            http::request_parser<http::empty_body> parser;
            parser.eager(true);
            boost::system::error_code parse_error;
            parser.put(asio::buffer(raw), parse_error);
            if (parse_error) throw boost::system::system_error(parse_error);
            auto request = parser.release();
            // Grows `controls` together with `records` so that one index serves both. A connection
            // that fails before this point leaves no record.
            auto add_record = [&] {
                std::lock_guard guard(lock);
                records.push_back(ProxyConnection{std::string(request.target()), header_list(request), raw, {}});
                index = records.size() - 1;
                controls.resize(records.size());
                recorded = true;
                changed.notify_all();
            };
            // Counts down per upgrade: with refusals at 2, the first two get 503 and the third is
            // treated according to `answer`. The record is made before the response is written, so
            // a test may see it before the client has its answer.
            if (refusals > 0) {
                --refusals;
                add_record();
                update(index, [](ProxyConnection& c) { c.refused = true; });
                http::response<http::string_body> refusal{http::status::service_unavailable, request.version()};
                refusal.body() = "starting";
                refusal.prepare_payload();
                co_await http::async_write(stream, refusal, asio::use_awaitable);
                throw std::runtime_error("refused");
            }
            // These records keep `refused` false, as that flag stands for the 503 answers above.
            if (auto status = refusal_status(answer)) {
                add_record();
                http::response<http::string_body> refusal{*status, request.version()};
                refusal.body() = "not allowed";
                refusal.prepare_payload();
                co_await http::async_write(stream, refusal, asio::use_awaitable);
                throw std::runtime_error("refused");
            }
            // Reads below TLS and discards the bytes, so that the client hanging up is noticed:
            // the read then throws and the record is marked ended.
            if (answer == UpgradeAnswer::never) {
                add_record();
                char byte;
                for (;;)
                    co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(&byte, 1),
                                                                             asio::use_awaitable);
            }
            // Shared because the control closures and the coroutines they spawn use the stream
            // alongside this one.
            auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
            // The request is passed in because its bytes have already been taken off the stream.
            co_await ws->async_accept(request, asio::use_awaitable);
            // The inner lambda captures nothing and takes all it needs as parameters, which are
            // kept in the coroutine's frame; captures would die with the lambda object while the
            // write is still pending. Errors come back as values, so done() runs even if the write
            // fails and the caller is not left waiting.
            auto send = [this, ws](std::string data, bool binary, std::function<void()> done) {
                asio::co_spawn(
                    io,
                    [](auto ws, std::string data, bool binary, std::function<void()> done) -> asio::awaitable<void> {
                        ws->binary(binary);
                        co_await ws->async_write(asio::buffer(data), net::use_tuple);
                        done();
                    }(ws, std::move(data), binary, std::move(done)),
                    asio::detached);
            };
            auto partial_and_drop = [this, ws](std::function<void()> done) {
                asio::co_spawn(
                    io,
                    [](auto ws, std::function<void()> done) -> asio::awaitable<void> {
                        // FIN + text, 100 bytes announced, 10 sent.
                        static const char frame[] =
                            "\x81\x64"
                            "0123456789";
                        // Written beneath the WebSocket layer, which would otherwise add framing
                        // of its own. 12 is the 2 header bytes plus 10 digits and leaves out the
                        // literal's closing zero.
                        co_await asio::async_write(ws->next_layer(), asio::buffer(frame, 12), net::use_tuple);
                        boost::system::error_code ignored;
                        beast::get_lowest_layer(*ws).socket().close(ignored);
                        done();
                    }(ws, std::move(done)),
                    asio::detached);
            };
            Controls control;
            control.send = std::move(send);
            control.partial_and_drop = std::move(partial_and_drop);
            control.drop = [ws] {
                boost::system::error_code ignored;
                beast::get_lowest_layer(*ws).socket().close(ignored);
            };
            control.close = [this, ws](std::uint16_t code) {
                asio::co_spawn(
                    io,
                    [](auto ws, std::uint16_t code) -> asio::awaitable<void> {
                        co_await ws->async_close(websocket::close_reason(code), net::use_tuple);
                    }(ws, code),
                    asio::detached);
            };
            // A timer that does not expire by itself serves as a signal: cancelling it wakes the
            // coroutine that waits on it.
            auto stalled = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
            control.resume = [stalled, ws] {
                // A window of a few bytes would make the backlog crawl across once reading.
                boost::system::error_code ignored;
                beast::get_lowest_layer(*ws).socket().set_option(asio::socket_base::receive_buffer_size(1 << 20),
                                                                 ignored);
                stalled->cancel();
            };
            // The record becomes visible to tests before its controls are stored, but there is no
            // suspension in between. A job posted by a test therefore finds the controls in place,
            // and a resume cannot come before the wait below has begun.
            add_record();
            controls[index] = std::move(control);
            if (answer == UpgradeAnswer::accept_then_stall) {
                co_await stalled->async_wait(net::use_tuple);
            }
            // Reads under the WebSocket layer, so pings and Close frames are recorded as raw
            // frames and get no reply. With TLS the bytes are already decrypted. The loop is left
            // through the exception.
            while (answer == UpgradeAnswer::accept_then_mute) {
                char bytes[512];
                auto [error, size] = co_await ws->next_layer().async_read_some(asio::buffer(bytes), net::use_tuple);
                if (error) throw boost::system::system_error(error);
                update(index, [&](ProxyConnection& c) { c.raw_after_upgrade.append(bytes, size); });
            }
            // Recorded as it arrives: the client drops the connection without waiting for our
            // answering Close, so the read may end with an error rather than "closed".
            ws->control_callback([this, index, raw = ws.get()](websocket::frame_type kind, beast::string_view) {
                // The callback is stored in the stream itself, so it holds a bare pointer; a
                // shared one would keep the stream alive for good.
                if (kind != websocket::frame_type::close) return;
                // A Close frame may come without a status code, which Beast reports as `none`.
                bool had_code = raw->reason().code != websocket::close_code::none;
                update(index, [&](ProxyConnection& c) {
                    c.close_frame = true;
                    c.close_had_code = had_code;
                });
            });
            // Reading also drives the control callback, so it goes on even when no audio is
            // expected. Text messages are read and not recorded.
            for (;;) {
                beast::flat_buffer message;
                auto [error, size] = co_await ws->async_read(message, net::use_tuple);
                if (error) break;
                if (ws->got_binary()) {
                    update(index,
                           [&](ProxyConnection& c) { c.binary.push_back(beast::buffers_to_string(message.data())); });
                }
            }
        } catch (const std::exception&) {
        }
        // The controls are cleared before `ended` is published, so a test that has seen `ended`
        // finds later calls on this connection to be no-ops.
        if (recorded) {
            controls[index] = {};
            update(index, [](ProxyConnection& c) { c.ended = true; });
        }
    }

    // Does not use run_on_loop, because the write goes on after the posted handler returns; `done`
    // is passed along and set when the write completes. An unknown or ended connection returns
    // without sending.
    void send(std::size_t index, std::string data, bool binary) {
        std::promise<void> done;
        asio::post(io, [&] {
            if (index < controls.size() && controls[index].send) {
                controls[index].send(std::move(data), binary, [&] { done.set_value(); });
            } else {
                done.set_value();
            }
        });
        done.get_future().wait_for(std::chrono::seconds(10));
    }
};

// All settings are made before start(), so the loop thread sees them without a lock. The receive
// buffer has to be set before the first accept.
ProxyPeer::ProxyPeer(UpgradeAnswer answer, const ServerCertificate* tls, std::uint16_t port, std::size_t refusals)
    : impl_(std::make_shared<Impl>(tls, port)) {
    impl_->answer = answer;
    impl_->refusals = refusals;
    if (answer == UpgradeAnswer::accept_then_stall) {
        // Inherited by accepted connections; the kernel's minimum wins over the value asked for.
        impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(1024));
    }
    // The lambda takes a bare pointer: the coroutine belongs to the io_context inside Impl, and a
    // shared one would make Impl own itself.
    asio::co_spawn(impl_->io,
                   impl_->accept_loop([impl = impl_.get()](auto stream) { return impl->serve(std::move(stream)); }),
                   asio::detached);
    impl_->start();
}

ProxyPeer::~ProxyPeer() { impl_->stop(); }

// Throws once kill() has closed the acceptor, so a test that wants to reuse the port must ask for
// it before.
std::uint16_t ProxyPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<ProxyConnection> ProxyPeer::connections() const {
    std::lock_guard guard(impl_->lock);
    return impl_->records;
}

// The condition runs on the caller's thread with the lock held, so it must not call connections().
// Returns false if it still does not hold at the deadline.
bool ProxyPeer::wait_until(std::function<bool(const std::vector<ProxyConnection>&)> condition,
                           std::chrono::milliseconds deadline) const {
    std::unique_lock guard(impl_->lock);
    return impl_->changed.wait_for(guard, deadline, [&] { return condition(impl_->records); });
}

void ProxyPeer::send_text(std::size_t connection, const std::string& text) { impl_->send(connection, text, false); }

void ProxyPeer::send_binary(std::size_t connection, const std::string& bytes) { impl_->send(connection, bytes, true); }

// Waits for the write and the close in the same way as Impl::send.
void ProxyPeer::send_partial_frame_and_drop(std::size_t connection) {
    std::promise<void> done;
    asio::post(impl_->io, [&] {
        if (connection < impl_->controls.size() && impl_->controls[connection].partial_and_drop) {
            impl_->controls[connection].partial_and_drop([&] { done.set_value(); });
        } else {
            done.set_value();
        }
    });
    done.get_future().wait_for(std::chrono::seconds(10));
}

// `ended` is set a little later, when the pending read fails, so tests should wait for it.
void ProxyPeer::drop(std::size_t connection) {
    impl_->run_on_loop([&] {
        if (connection < impl_->controls.size() && impl_->controls[connection].drop) impl_->controls[connection].drop();
    });
}

// The acceptor is closed first and in the same job, so no client can reconnect between the two
// steps.
void ProxyPeer::kill() {
    impl_->run_on_loop([&] {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        for (auto& control : impl_->controls) {
            if (control.drop) control.drop();
        }
    });
}

void ProxyPeer::close(std::size_t connection, std::uint16_t code) {
    impl_->run_on_loop([&] {
        if (connection < impl_->controls.size() && impl_->controls[connection].close)
            impl_->controls[connection].close(code);
    });
}

// Without accept_then_stall nobody waits on the timer, and cancelling it wakes nothing.
void ProxyPeer::resume_reading(std::size_t connection) {
    impl_->run_on_loop([&] {
        if (connection < impl_->controls.size() && impl_->controls[connection].resume) {
            impl_->controls[connection].resume();
        }
    });
}

// ---- the analyze-chunk backend ----

struct BackendPeer::Impl : Loop {
    using Loop::Loop;

    BackendAnswer answer = BackendAnswer::ok;
    std::vector<BackendRequest> records;
    std::size_t connections = 0;                           // loop only
    // Oldest first across all connections, one timer per unanswered request.
    std::deque<std::shared_ptr<asio::steady_timer>> held;  // loop only

    template <class Stream>
    asio::awaitable<void> serve(Stream stream) {
        // Numbered before the handshake, so a connection whose handshake fails uses up a number
        // too.
        const std::size_t connection = connections++;
        try {
            co_await handshake(stream);
            // Kept across requests, since a read may take in bytes of the next one.
            beast::flat_buffer buffer;
            for (;;) {
                http::request<http::string_body> request;
                co_await http::async_read(stream, buffer, request, asio::use_awaitable);
                {
                    // Recorded before any answer, so tests can see a request that is still held.
                    // The lock is released before the next suspension, otherwise waiting tests
                    // would be blocked meanwhile.
                    std::lock_guard guard(lock);
                    records.push_back(BackendRequest{connection, std::string(request.method_string()),
                                                     std::string(request.target()), header_list(request),
                                                     request.body()});
                    changed.notify_all();
                }
                // Leaving destroys the stream, which closes TCP with no response. `never` instead
                // keeps reading, so the connection stays open and further requests are recorded.
                if (answer == BackendAnswer::close_at_once) co_return;
                if (answer == BackendAnswer::never) continue;
                if (answer == BackendAnswer::held) {
                    auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
                    held.push_back(timer);
                    // Cancelling completes the wait with an error, taken as a value here, so the
                    // request goes on to a normal 200 answer.
                    co_await timer->async_wait(net::use_tuple);
                }
                auto status =
                    answer == BackendAnswer::server_error ? http::status::internal_server_error : http::status::ok;
                http::response<http::string_body> response{status, request.version()};
                // Follows the client's wish: a request without keep-alive gets its answer, then
                // the connection ends.
                response.keep_alive(request.keep_alive());
                response.set(http::field::content_type, "application/json");
                response.body() = "{}";
                response.prepare_payload();
                co_await http::async_write(stream, response, asio::use_awaitable);
                if (!response.keep_alive()) co_return;
            }
        } catch (const std::exception&) {
        }
    }
};

BackendPeer::BackendPeer(BackendAnswer answer, const ServerCertificate* tls) : impl_(std::make_shared<Impl>(tls)) {
    impl_->answer = answer;
    asio::co_spawn(impl_->io,
                   impl_->accept_loop([impl = impl_.get()](auto stream) { return impl->serve(std::move(stream)); }),
                   asio::detached);
    impl_->start();
}

BackendPeer::~BackendPeer() { impl_->stop(); }

std::uint16_t BackendPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<BackendRequest> BackendPeer::requests() const {
    std::lock_guard guard(impl_->lock);
    return impl_->records;
}

// Satisfied by `count` or more requests, over all connections together.
bool BackendPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock guard(impl_->lock);
    return impl_->changed.wait_for(guard, deadline, [&] { return impl_->records.size() >= count; });
}

// With nothing held this does nothing, and the release is not saved for a later request. The
// answer is written after the wait resumes, possibly after this returns.
void BackendPeer::release_one() {
    impl_->run_on_loop([&] {
        if (impl_->held.empty()) return;
        impl_->held.front()->cancel();
        impl_->held.pop_front();
    });
}

}  // namespace quorvel::testing
