#include "server.hpp"

#include <array>
#include <string>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "http_routes.hpp"
#include "request_bodies.hpp"
#include "stt_stream.hpp"

namespace quorvel::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A request head or body that takes longer than this is a stuck peer.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A refused request's answer, and what it still sends after it, get this long.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr std::size_t kDrainLimit = 16 << 20;

// Answers a request that was not read whole, then closes. What the client still sends is read
// and dropped for a moment first, so that the close does not reset the connection before the
// client has read the answer.
asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, Response response) {
    response.keep_alive(false);
    stream.expires_after(kDrainTimeout);
    auto [ec, written] = co_await http::async_write(stream, response, kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (ec) co_return;
    std::array<char, 16384> scratch;
    for (std::size_t drained = 0; drained < kDrainLimit;) {
        auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
        if (read_ec) co_return;
        drained += got;
    }
}

asio::awaitable<void> serve_connection(beast::tcp_stream stream, ServerState& state) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // No route takes a larger body; each route has its own limit at or below this one.
        parser.body_limit(kDataBodyLimit);
        stream.expires_after(kRequestTimeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (ec == http::error::body_limit) {
            co_await answer_and_close(stream, too_large(parser.get(), kDataBodyLimit));
            co_return;
        }
        if (ec) co_return;  // closed, timed out or malformed: nothing to answer
        Request request = parser.release();
        if (beast::websocket::is_upgrade(request) && is_own_host(request, state)) {
            const std::string_view target = request.target();
            if (target.substr(0, target.find('?')) == "/ws") {
                co_await serve_stt_stream(std::move(stream), std::move(request), state);
                co_return;
            }
        }
        Response response = handle_http(request, state);
        const bool keep_alive = response.keep_alive();
        auto [write_ec, written] = co_await http::async_write(stream, response, kTuple);
        if (write_ec || !keep_alive) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// Over the connection limit: a short answer written without waiting, then the close.
template <class Socket>
void refuse_connection(Socket& socket) {
    static const std::string kBusy = [] {
        const std::string body = R"({"error":"too many open connections"})";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
               "Connection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(kBusy), ignored);
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, ServerState& state) {
    bool refusing = false;  // logged once per run of refusals
    for (;;) {
        // Each connection gets its own strand: a /ws stream's reader and writer share it.
        auto strand = asio::make_strand(acceptor.get_executor());
        auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            spdlog::warn("http: accept failed: {}", ec.message());
            continue;
        }
        if (state.connections.fetch_add(1) >= ServerState::kMaxConnections) {
            state.connections.fetch_sub(1);
            if (!refusing) spdlog::warn("http: {} connections are open; refusing more", ServerState::kMaxConnections);
            refusing = true;
            refuse_connection(socket);
            continue;
        }
        refusing = false;
        auto connection = serve_connection(beast::tcp_stream(std::move(socket)), state);
        asio::co_spawn(strand, std::move(connection), [&state](std::exception_ptr) { state.connections.fetch_sub(1); });
    }
}

Result<tcp::acceptor> open_acceptor(asio::io_context& io, const asio::ip::address& address, std::uint16_t port) {
    beast::error_code ec;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(address, port);
    if (acceptor.open(endpoint.protocol(), ec); !ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        ec = {};
        acceptor.bind(endpoint, ec);
    }
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail("cannot listen on " + address.to_string() + " port " + std::to_string(port) + ": " + ec.message());
    }
    return acceptor;
}

}  // namespace

Result<std::uint16_t> start_server(asio::io_context& io, ServerState& state) {
    auto v4 = open_acceptor(io, asio::ip::address_v4::loopback(), state.options.port);
    if (!v4) return fail(v4.error());
    const std::uint16_t port = v4->local_endpoint().port();
    state.port = port;
    auto v6 = open_acceptor(io, asio::ip::address_v6::loopback(), port);
    if (!v6) spdlog::warn("http: serving IPv4 only: {}", v6.error());

    asio::co_spawn(io, accept_loop(std::move(v4).value(), state), asio::detached);
    if (v6) asio::co_spawn(io, accept_loop(std::move(v6).value(), state), asio::detached);
    return port;
}

}  // namespace quorvel::devserver
