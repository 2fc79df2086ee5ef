/*
 * Steps that bring up an outgoing connection, reporting failure as Result text instead of an
 * exception. connect_tcp leaves the socket connected, which handshake_tls needs beneath its
 * stream; make_tls_client only obtains the TLS client.
 */
#include "net/transport.hpp"

#include <boost/asio/connect.hpp>

#include "net/use_tuple.hpp"

namespace quorvel::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<void>> connect_tcp(tcp::socket& socket, tcp::resolver& resolver, const Endpoint& endpoint) {
    auto [resolve_error, addresses] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (resolve_error) co_return fail("cannot resolve " + endpoint.host + ": " + resolve_error.message());

    auto [connect_error, connected] = co_await asio::async_connect(socket, addresses, use_tuple);
    if (connect_error) {
        co_return fail("cannot connect to " + endpoint.host_and_port + ": " + connect_error.message());
    }
    // The error_code overload keeps a refused option from throwing. The socket is already
    // connected here and stays open on this failure, so closing it is left to its owner.
    boost::system::error_code option_error;
    socket.set_option(tcp::no_delay(true), option_error);
    if (option_error) co_return fail("cannot set TCP_NODELAY: " + option_error.message());
    co_return Result<void>{};
}

Result<platform::TlsClientPtr> make_tls_client(const platform::TlsClientFactory& factory) {
    // Calling an empty std::function would throw, so a missing factory becomes an ordinary
    // failure.
    if (!factory) return fail("TLS is not available");
    return factory();
}

asio::awaitable<Result<void>> handshake_tls(TlsStream& stream, const Endpoint& endpoint) {
    auto done = co_await stream.connection().handshake();
    if (!done) co_return fail("TLS handshake with " + endpoint.host_and_port + " failed: " + done.error());
    co_return Result<void>{};
}

}  // namespace quorvel::net
