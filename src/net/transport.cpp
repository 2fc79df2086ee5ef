#include "net/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/tls.hpp"

namespace quorvel::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<void>> connect_tcp(boost::beast::tcp_stream& stream, tcp::resolver& resolver,
                                          const Endpoint& endpoint) {
    auto [resolve_error, addresses] = co_await resolver.async_resolve(
        endpoint.host, endpoint.port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return fail("cannot resolve " + endpoint.host + ": " + resolve_error.message());

    auto [connect_error, connected] =
        co_await stream.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
    if (connect_error) {
        co_return fail("cannot connect to " + endpoint.host_and_port + ": " + connect_error.message());
    }
    boost::system::error_code option_error;
    stream.socket().set_option(tcp::no_delay(true), option_error);
    if (option_error) co_return fail("cannot set TCP_NODELAY: " + option_error.message());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> handshake_tls(TlsStream& stream, const Endpoint& endpoint) {
    if (auto prepared = platform::prepare_tls_connection(stream.native_handle(), endpoint.host); !prepared) {
        co_return Error{prepared.error()};
    }
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                   asio::as_tuple(asio::use_awaitable));
    if (error) {
        std::string text = "TLS handshake with " + endpoint.host_and_port + " failed: " + error.message();
        long verify = SSL_get_verify_result(stream.native_handle());
        if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        co_return fail(std::move(text));
    }
    co_return Result<void>{};
}

}  // namespace quorvel::net
