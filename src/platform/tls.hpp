#pragma once
// Client TLS: the system trust store, peer verification, host-name verification and SNI.
// There is deliberately no way to turn verification off.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "util/result.hpp"

namespace quorvel::platform {

// A context that trusts the system's roots. `extra_ca_file`, when not empty, adds the roots of
// one PEM file on top of them (tests trust their own certificate authority this way).
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context(
    const std::string& extra_ca_file = {});

// Prepares one connection to `host` (a name or an IP address): sends the name as SNI and
// requires the peer's certificate to match it.
Result<void> prepare_tls_connection(SSL* connection, const std::string& host);

}  // namespace quorvel::platform
