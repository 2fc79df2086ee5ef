#pragma once
// Certificates made at test time: a trusted test root, and server certificates that are good
// or wrong in one way each.

#include <filesystem>
#include <string>

namespace quorvel::testing {

struct ServerCertificate {
    std::string chain_pem;  // leaf first, then its issuer when there is one
    std::string key_pem;
};

struct TestPki {
    std::filesystem::path trusted_ca_file;  // the root a client adds to its trust store
    ServerCertificate valid;                // for "localhost" and 127.0.0.1, issued by the root
    ServerCertificate expired;              // for "localhost", issued by the root, expired
    ServerCertificate wrong_host;           // for "other.invalid", issued by the root
    ServerCertificate self_signed;          // for "localhost", issued by itself
    ServerCertificate untrusted_root;       // for "localhost", issued by a root nobody trusts
};

// Writes the trusted root into `directory`; the rest stays in memory.
TestPki make_test_pki(const std::filesystem::path& directory);

}  // namespace quorvel::testing
