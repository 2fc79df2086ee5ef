/*
 * Builds throwaway keys and X.509 certificates with OpenSSL for tests that need a TLS server.
 * make_test_pki makes two roots, then signs server certificates with one of them or with the
 * certificate's own key, changing one property at a time from the good case. Certificates and keys
 * are handed back as PEM text; only the first root goes to disk, for a client to load. Where an
 * OpenSSL result is checked, a failure throws std::runtime_error, so a broken setup doesn't pass
 * for a refused certificate.
 */
#include "stream/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace quorvel::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Takes OpenSSL calls that return exactly 1 on success; 0 and negative values both throw.
void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("test PKI: key generation");
    return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// The context supplies the certificates that values such as "hash" are computed from.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("test PKI: extension");
    check(X509_add_ext(cert, extension, -1), "add extension");
    // X509_add_ext stored its own copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// `issuer`/`issuer_key` null: self-signed. Validity in days relative to now.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, const char* alt_names, bool is_ca, X509* issuer,
               EVP_PKEY* issuer_key, long not_before_days, long not_after_days) {
    // Shared by all calls, so certificates from the same root get different serial numbers.
    static long serial = 1;
    Cert cert(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2), "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++), "serial");
    // Negative days lie in the past: -30 to -1 gives a certificate that ended 86400 seconds ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * 86400);
    check(X509_set_pubkey(cert.get(), key), "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
          "name");
    // When self-signed, the issuer name is copied from this certificate's own subject, which must
    // therefore be filled in already.
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    // "hash" is computed from the public key, so X509_set_pubkey has to come first.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field above. It returns the
    // signature's size, not 1, so check() doesn't fit.
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) {
        throw std::runtime_error("test PKI: sign");
    }
    return cert;
}

std::string pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's memory, so the bytes are copied before the BIO is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher and no password: the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1";

}  // namespace

TestPki make_test_pki(const std::filesystem::path& directory) {
    TestPki pki;
    Key root_key = new_key();
    Cert root = make_cert(root_key.get(), "Quorvel Test Root", nullptr, true, nullptr, nullptr, -1, 30);
    Key other_root_key = new_key();
    Cert other_root =
        make_cert(other_root_key.get(), "Quorvel Untrusted Root", nullptr, true, nullptr, nullptr, -1, 30);

    // Each leaf gets a key of its own. The issuing root is appended to the chain, so a client sees
    // it even when it doesn't trust it.
    auto issue = [&](const char* names, long from, long to, X509* issuer, EVP_PKEY* issuer_key) {
        Key key = new_key();
        Cert leaf = make_cert(key.get(), "test server", names, false, issuer, issuer_key, from, to);
        return ServerCertificate{pem(leaf.get()) + (issuer ? pem(issuer) : std::string()), pem(key.get())};
    };
    pki.valid = issue(kLocalNames, -1, 30, root.get(), root_key.get());
    pki.expired = issue(kLocalNames, -30, -1, root.get(), root_key.get());
    pki.wrong_host = issue("DNS:other.invalid", -1, 30, root.get(), root_key.get());
    pki.self_signed = issue(kLocalNames, -1, 30, nullptr, nullptr);
    pki.untrusted_root = issue(kLocalNames, -1, 30, other_root.get(), other_root_key.get());

    pki.trusted_ca_file = directory / "test-root.pem";
    // The directory must exist already. The temporary stream closes at the end of the statement,
    // so the file is complete before its path is returned.
    std::ofstream(pki.trusted_ca_file) << pem(root.get());
    return pki;
}

}  // namespace quorvel::testing
