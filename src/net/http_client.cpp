/*
 * Sends POST requests over one connection that is kept and reused while the origin stays the same.
 * post arms a Deadline and awaits send, which builds the message, reuses or opens the connection,
 * and hands it to exchange. Expiry calls abort, which closes the socket so that the pending step
 * fails and send can clean up. The connection, origin and buffer belong together and drop resets
 * them together; since requests share them, one post has to finish before the next starts.
 */
#include "net/http_client.hpp"

#include <optional>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/deadline.hpp"
#include "net/endpoint.hpp"
#include "net/transport.hpp"
#include "net/use_tuple.hpp"

namespace quorvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
// Responses are read only to keep the connection usable; nothing needs a large one.
constexpr std::uint64_t kResponseBodyLimit = 1 << 20;

// Works on either stream type. keep_alive is written only after a whole response has been read, so
// on failure the caller's false stands. The result is the HTTP status whatever it is: a 500 is a
// success here, and only transport or parse errors fail.
template <class Stream>
asio::awaitable<Result<unsigned>> exchange(Stream& stream, beast::flat_buffer& buffer,
                                           http::request<http::string_body>& request, bool& keep_alive) {
    auto [write_error, written] = co_await http::async_write(stream, request, use_tuple);
    if (write_error) co_return fail("cannot send the request: " + write_error.message());
    http::response_parser<http::string_body> parser;
    parser.body_limit(kResponseBodyLimit);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) co_return fail("cannot read the response: " + read_error.message());
    keep_alive = parser.get().keep_alive();
    co_return parser.get().result_int();
}
}  // namespace

struct HttpClient::Impl {
    asio::any_io_executor executor;
    platform::TlsClientFactory tls_factory;
    tcp::resolver resolver;
    platform::TlsClientPtr tls_client;
    // The open connection and the origin it leads to.
    std::variant<std::monostate, std::unique_ptr<beast::tcp_stream>, std::unique_ptr<TlsStream>> connection;
    // Empty unless open has succeeded, which is what send tests before connecting.
    std::string origin;
    // Lives as long as the connection, since a read may take in bytes beyond the response it
    // completes.
    beast::flat_buffer buffer;

    explicit Impl(asio::any_io_executor ex, platform::TlsClientFactory tls)
        : executor(ex), tls_factory(std::move(tls)), resolver(ex) {}

    tcp::socket* lowest_layer() {
        if (auto* plain = std::get_if<1>(&connection)) return &(*plain)->socket();
        if (auto* secure = std::get_if<2>(&connection)) return &(*secure)->socket();
        return nullptr;
    }

    // A kept-alive connection that the server has closed (or started to answer unasked) would
    // lose the next request; look before reusing it.
    bool idle_connection_usable() {
        auto* socket = lowest_layer();
        if (!socket || !socket->is_open()) return false;
        auto& raw = *socket;
        boost::system::error_code error;
        raw.non_blocking(true, error);
        if (error) return false;
        char byte;
        raw.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
        // Would-block is the good answer: open and silent. A waiting byte gives no error and a
        // closed peer gives end of file, so both count as unusable.
        return error == asio::error::would_block;
    }

    void drop() {
        if (auto* socket = lowest_layer()) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
        connection = std::monostate{};
        origin.clear();
        buffer.clear();
    }

    asio::awaitable<Result<void>> open(const Endpoint& endpoint) {
        if (!endpoint.tls) {
            // Stored before connecting, so that abort can find the socket while the connect is
            // pending.
            connection = std::make_unique<beast::tcp_stream>(executor);
            co_return co_await connect_tcp(std::get<1>(connection)->socket(), resolver, endpoint);
        }
        if (!tls_client) {
            auto client = make_tls_client(tls_factory);
            if (!client) co_return client.failure();
            tls_client = *client;
        }
        auto secure = tls_client->open(executor, endpoint.host);
        if (!secure) co_return secure.failure();
        connection = std::make_unique<TlsStream>(std::move(*secure));
        auto& stream = *std::get<2>(connection);
        if (auto connected = co_await connect_tcp(stream.socket(), resolver, endpoint); !connected) {
            co_return connected;
        }
        co_return co_await handshake_tls(stream, endpoint);
    }

    asio::awaitable<Result<unsigned>> send(const HttpRequest& request) {
        auto endpoint = parse_endpoint(request.url, UrlKind::http);
        if (!endpoint) co_return endpoint.failure();
        http::request<http::string_body> message{http::verb::post, endpoint->target, 11};
        message.set(http::field::host, endpoint->host_and_port);
        for (const auto& [name, value] : request.headers) {
            if (!header_value_allowed(value))
                co_return fail("header " + name + " has a line break or NUL in its value");
            // insert keeps repeated names, while the set below replaces a Content-Type given among
            // the headers.
            message.insert(name, value);
        }
        if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
        message.body() = request.body;
        // Derives Content-Length from the body, so it comes after the body is in place.
        message.prepare_payload();

        std::string wanted = (endpoint->tls ? "https://" : "http://") + endpoint->host_and_port;
        // Origins are compared as text, so a host written with and without :443 counts as two and
        // switching reconnects. drop empties the origin, which leads into the open below.
        if (wanted != origin || !idle_connection_usable()) drop();
        if (origin.empty()) {
            auto opened = co_await open(*endpoint);
            if (!opened) {
                drop();
                co_return opened.failure();
            }
            origin = wanted;
        }

        bool keep_alive = false;
        Result<unsigned> status = fail("no connection");
        if (auto* plain = std::get_if<1>(&connection)) {
            status = co_await exchange(**plain, buffer, message, keep_alive);
        } else if (auto* secure = std::get_if<2>(&connection)) {
            status = co_await exchange(**secure, buffer, message, keep_alive);
        }
        // After a failure the stream may stand in the middle of a message, so it is not reused.
        if (!status || !keep_alive) drop();
        co_return status;
    }
};

HttpClient::HttpClient(asio::any_io_executor executor, platform::TlsClientFactory tls)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(tls))) {}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<unsigned>> HttpClient::post(const HttpRequest& request,
                                                   std::chrono::steady_clock::duration limit) {
    Deadline deadline(impl_->executor, limit, [this] { abort(); });
    Result<unsigned> status = fail("not sent");
    try {
        status = co_await impl_->send(request);
    } catch (const std::exception& e) {
        // Beast refuses some requests by throwing (a header value over 64 KiB, for one).
        impl_->drop();
        status = fail(std::string("cannot send the request: ") + e.what());
    }
    // Asked last and whatever the status: expiry reaches send as an ordinary socket error, and
    // this names the real cause.
    if (deadline.expired()) co_return fail("the request timed out");
    co_return status;
}

// Only closes the socket; the stream object stays, because a suspended operation in send may still
// be using it. send drops it once that operation has failed.
void HttpClient::abort() {
    impl_->resolver.cancel();
    if (auto* socket = impl_->lowest_layer()) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
}

}  // namespace quorvel::net
