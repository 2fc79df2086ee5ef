/*
 * Builds a client TLS context and readies single connections, on OpenSSL through Asio.
 * make_tls_client_context settles protocol versions, trusted roots and peer verification;
 * prepare_tls_connection sets the name or address one peer must prove, and has to run before that
 * connection's handshake.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "platform/tls.hpp"

namespace quorvel::platform {

namespace ssl = boost::asio::ssl;

namespace {
// Reports the oldest entry of this thread's OpenSSL error queue, then empties the queue so that a
// later failure does not pick up a stale reason.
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
}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_client_context(const std::string& extra_ca_file) {
    try {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        // With these versions off, a peer must speak at least TLS 1.2.
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        context->set_default_verify_paths();
        if (!extra_ca_file.empty()) context->load_verify_file(extra_ca_file);
        context->set_verify_mode(ssl::verify_peer);
        return context;
    } catch (const boost::system::system_error& e) {
        return fail(std::string("TLS set-up failed: ") + e.what());
    }
}

Result<void> prepare_tls_connection(SSL* connection, const std::string& host) {
    boost::system::error_code parse_error;
    auto address = boost::asio::ip::make_address(host, parse_error);
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    // The parse doubles as the test: an error here means only that the host is a name.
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
    // Refuses wildcards that fill just part of a label, such as www* for www1; a * standing for a
    // whole label still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(connection, host.c_str()) != 1) {
        return fail(openssl_error("cannot set the expected server name"));
    }
    return {};
}

}  // namespace quorvel::platform
