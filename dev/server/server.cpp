#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <spdlog/spdlog.h>

#include "http_routes.hpp"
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
// Analyze-chunk bodies are one transcript segment; nothing the server takes is larger.
constexpr std::uint64_t kBodyLimit = 1 << 20;

asio::awaitable<void> serve_connection(beast::tcp_stream stream, ServerState& state) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        stream.expires_after(kRequestTimeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (ec) co_return;  // closed, timed out or malformed: nothing to answer
        Request request = parser.release();
        if (beast::websocket::is_upgrade(request)) {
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

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, ServerState& state) {
    for (;;) {
        // Each connection gets its own strand: a /ws stream's reader and writer share it.
        auto strand = asio::make_strand(acceptor.get_executor());
        auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            spdlog::warn("http: accept failed: {}", ec.message());
            continue;
        }
        auto connection = serve_connection(beast::tcp_stream(std::move(socket)), state);
        asio::co_spawn(strand, std::move(connection), asio::detached);
    }
}

Result<tcp::acceptor> open_acceptor(asio::io_context& io, const asio::ip::address& address,
                                    std::uint16_t port) {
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
        return fail("cannot listen on " + address.to_string() + " port " + std::to_string(port) +
                    ": " + ec.message());
    }
    return acceptor;
}

}  // namespace

Result<std::uint16_t> start_server(asio::io_context& io, ServerState& state) {
    auto v4 = open_acceptor(io, asio::ip::address_v4::loopback(), state.options.port);
    if (!v4) return fail(v4.error());
    const std::uint16_t port = v4->local_endpoint().port();
    auto v6 = open_acceptor(io, asio::ip::address_v6::loopback(), port);
    if (!v6) spdlog::warn("http: serving IPv4 only: {}", v6.error());

    asio::co_spawn(io, accept_loop(std::move(v4).value(), state), asio::detached);
    if (v6) asio::co_spawn(io, accept_loop(std::move(v6).value(), state), asio::detached);
    return port;
}

}  // namespace quorvel::devserver
