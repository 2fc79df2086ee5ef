/*
 * Both public overloads lead to one template that arms the deadline and runs the opening steps in
 * order: TCP connect, TLS where the socket has it, WebSocket upgrade. The first step to fail ends
 * the attempt with its error. The deadline works from outside the steps by closing what they wait
 * on, so socket, resolver and request must outlive the coroutine.
 */
#include "stream/proxy_connect.hpp"

#include "net/deadline.hpp"
#include "net/use_tuple.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// The handshake goes out with exactly the proxy's headers, in their order, and the key the
// client generated (it checks the server's accept value against that key).
void use_proxy_headers(websocket::request_type& request, const ProxyRequest& proxy) {
    // The key is copied out first because clear() frees the field storage it is read from. Without
    // the same key, the server's accept value would not match.
    std::string key(request[beast::http::field::sec_websocket_key]);
    request.clear();
    for (const auto& [name, value] : proxy.headers) request.insert(name, value);
    request.insert(beast::http::field::sec_websocket_key, key);
}

// Nothing to secure on a plain connection; this overload lets open_steps serve both socket types.
asio::awaitable<Result<void>> secure(PlainSocket&, const net::Endpoint&) { co_return Result<void>{}; }

asio::awaitable<Result<void>> secure(TlsSocket& socket, const net::Endpoint& endpoint) {
    co_return co_await net::handshake_tls(socket.next_layer(), endpoint);
}

template <class Socket>
asio::awaitable<ProxyOpening> open_steps(Socket& socket, tcp::resolver& resolver, const ProxyRequest& request) {
    auto& lowest = beast::get_lowest_layer(socket).socket();
    if (auto connected = co_await net::connect_tcp(lowest, resolver, request.endpoint); !connected) {
        co_return ProxyOpening{connected};
    }
    if (auto secured = co_await secure(socket, request.endpoint); !secured) co_return ProxyOpening{secured};

    // The WebSocket keeps its own time-outs from here on; the connection limit is ours.
    socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // Beast runs the decorator during async_handshake, after filling in its own fields. The lambda
    // holds `request` by reference, so it must live until then.
    socket.set_option(websocket::stream_base::decorator(
        [&request](websocket::request_type& upgrade) { use_proxy_headers(upgrade, request); }));
    // The answer is kept for its status: the proxy's refusal of the stream differs from a failure.
    websocket::response_type answer;
    auto [error] = co_await socket.async_handshake(answer, request.endpoint.host_and_port, request.endpoint.target,
                                                   net::use_tuple);
    if (!error) co_return ProxyOpening{};
    ProxyOpening failed{fail("WebSocket upgrade failed: " + error.message())};
    // Set only when the proxy answered with a status other than 101: a 401 gives 401, while a
    // connection broken during the upgrade leaves 0.
    if (error == websocket::error::upgrade_declined) failed.declined_status = answer.result_int();
    co_return failed;
}

template <class Socket>
asio::awaitable<ProxyOpening> open_with_limit(Socket& socket, tcp::resolver& resolver, const ProxyRequest& request,
                                              std::chrono::steady_clock::duration limit) {
    // Either may be what the attempt is waiting on: a name lookup ends by cancelling the resolver,
    // later steps by closing the socket.
    net::Deadline deadline(socket.get_executor(), limit, [&] {
        resolver.cancel();
        drop_connection(socket);
    });
    auto opened = co_await open_steps(socket, resolver, request);
    // Checked before `opened` is used: once the limit has passed, the step's own error is just the
    // effect of the closed socket. Even a success finishing at that moment is reported as a
    // time-out, since its socket is gone.
    if (deadline.expired()) co_return ProxyOpening{fail(kConnectTimeoutText)};
    co_return opened;
}

}  // namespace

asio::awaitable<ProxyOpening> open_proxy_connection(PlainSocket& socket, tcp::resolver& resolver,
                                                    const ProxyRequest& request,
                                                    std::chrono::steady_clock::duration limit) {
    co_return co_await open_with_limit(socket, resolver, request, limit);
}

asio::awaitable<ProxyOpening> open_proxy_connection(TlsSocket& socket, tcp::resolver& resolver,
                                                    const ProxyRequest& request,
                                                    std::chrono::steady_clock::duration limit) {
    co_return co_await open_with_limit(socket, resolver, request, limit);
}

}  // namespace quorvel::stream
