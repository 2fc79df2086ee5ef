#pragma once
// The TLS client on OpenSSL.

#include <string>

#include "platform/tls.hpp"

namespace quorvel::platform::openssl {

// Trusts the system's roots. `extra_ca_file`, when not empty, adds the roots of one PEM file on
// top of them (tests trust their own certificate authority this way).
Result<TlsClientPtr> make_openssl_tls_client(const std::string& extra_ca_file = {});

}  // namespace quorvel::platform::openssl
