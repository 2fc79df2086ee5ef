/*
 * Implements the TLS client and connection interfaces on OpenSSL through Asio.
 * make_openssl_tls_client builds one context, and the client it returns shares that context with
 * each connection it opens. open() also sets the identity the peer must prove; the caller then
 * connects socket(), awaits handshake(), and only after that reads, writes and shuts down. Set-up
 * errors, thrown or returned by OpenSSL, come out as failed Results.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/openssl/tls_openssl.hpp"

namespace quorvel::platform::openssl {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// Takes the oldest entry of this thread's error queue and drops the rest, so the next failure is
// not blamed on an old cause. With an empty queue the text is just `what`.
std::string openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    std::string text = what;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

// Sends the name as SNI and requires the peer's certificate to match it.
Result<void> expect_peer(SSL* connection, const std::string& host) {
    boost::system::error_code parse_error;
    auto address = asio::ip::make_address(host, parse_error);
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    // A parse error is no failure here: it means the host is a name, handled below.
    if (!parse_error) {
        // An IP address is not a valid server name (RFC 6066), so no SNI; the certificate must
        // name the address itself.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
            return fail(openssl_error("cannot set the expected server address"));
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1) {
        return fail(openssl_error("cannot set the TLS server name"));
    }
    // Must precede the handshake, where the flags apply: a wildcard filling part of a label, such
    // as www* for www1, is refused.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(connection, host.c_str()) != 1) {
        return fail(openssl_error("cannot set the expected server name"));
    }
    return {};
}

class OpenSslConnection final : public TlsConnection {
public:
    OpenSslConnection(asio::any_io_executor executor, std::shared_ptr<ssl::context> context)
        : context_(std::move(context)), stream_(std::move(executor), *context_) {}

    SSL* native_handle() { return stream_.native_handle(); }

    asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }

    asio::awaitable<Result<void>> handshake() override {
        auto [error] = co_await stream_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (!error) co_return Result<void>{};
        std::string text = error.message();
        // The verify result tells why a certificate was turned down: for an expired one the text
        // ends in "(certificate has expired)". X509_V_OK means no certificate error was recorded,
        // so nothing is added.
        long verify = SSL_get_verify_result(stream_.native_handle());
        if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        co_return fail(std::move(text));
    }

    // The buffer is only a view, so the caller keeps its memory alive until the handler runs.
    void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        stream_.async_read_some(buffer, std::move(handler));
    }

    void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
        stream_.async_write_some(buffer, std::move(handler));
    }

    void async_shutdown(ShutdownHandler handler) override { stream_.async_shutdown(std::move(handler)); }

private:
    // Outlives the stream built on it.
    std::shared_ptr<ssl::context> context_;
    // Has to stay declared after context_: its constructor uses *context_, and members are built
    // in declaration order and destroyed in reverse.
    ssl::stream<asio::ip::tcp::socket> stream_;
};

class OpenSslClient final : public TlsClient {
public:
    explicit OpenSslClient(std::shared_ptr<ssl::context> context) : context_(std::move(context)) {}

    Result<std::unique_ptr<TlsConnection>> open(asio::any_io_executor executor, const std::string& host) override {
        try {
            auto connection = std::make_unique<OpenSslConnection>(std::move(executor), context_);
            // Done before the connection is handed out, because the server name travels in the
            // first handshake message and the certificate is checked during the handshake.
            if (auto expected = expect_peer(connection->native_handle(), host); !expected) {
                return expected.failure();
            }
            return std::unique_ptr<TlsConnection>(std::move(connection));
        } catch (const boost::system::system_error& e) {
            // Building the stream throws when OpenSSL cannot create a session.
            return fail(std::string("TLS set-up failed: ") + e.what());
        }
    }

private:
    // Shared ownership lets an open connection outlive this client.
    std::shared_ptr<ssl::context> context_;
};

}  // namespace

Result<TlsClientPtr> make_openssl_tls_client(const std::string& extra_ca_file) {
    try {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        context->set_default_verify_paths();
        // Throws when the file cannot be loaded, so a bad extra file fails the whole client
        // instead of leaving it with the system's roots alone.
        if (!extra_ca_file.empty()) context->load_verify_file(extra_ca_file);
        // Without this, a client handshake would go through even when the certificate check fails.
        context->set_verify_mode(ssl::verify_peer);
        return TlsClientPtr(std::make_shared<OpenSslClient>(std::move(context)));
    } catch (const boost::system::system_error& e) {
        return fail(std::string("TLS set-up failed: ") + e.what());
    }
}

}  // namespace quorvel::platform::openssl
