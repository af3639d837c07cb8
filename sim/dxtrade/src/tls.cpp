// Certificate generation with OpenSSL's library.
#include "tls.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace dxsim {

namespace {

// Builds a certificate authority and a server certificate in memory and returns them as PEM text.
// make_tls_material generates the P-256 keys, has make_cert produce the self-signed authority and
// then the server certificate, and turns the results into text with to_pem. The OpenSSL objects
// that outlive a single step sit in unique_ptrs sharing one Deleter, so an early return frees
// them. Failures travel up as strings in std::expected, worded by openssl_error from OpenSSL's
// error queue.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

// Takes the oldest entry off the thread's error queue, so call it right after the failing step.
std::string openssl_error(const char* what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// The context lets OpenSSL derive values from the certificates: "hash" reads the subject's public
// key, "keyid" the issuer's key identifier. X509_add_ext stores a copy, so the local extension is
// still freed here.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Deleter> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A null issuer and issuer_key make the certificate self-signed: it becomes its own signer and
// `key` signs it.
std::expected<Cert, std::string> make_cert(const char* common_name, EVP_PKEY* key, X509* issuer,
                                           EVP_PKEY* issuer_key, bool ca) {
    Cert cert(X509_new());
    if (!cert) return std::unexpected(openssl_error("X509_new"));
    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
        return std::unexpected(openssl_error("RAND_bytes"));
    }
    // With the top bit clear the serial fits 16 bytes in DER, where a leading byte of 0x80 or more
    // would need a zero in front.
    serial_bytes[0] &= 0x7f;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    const bool serial_ok = serial != nullptr &&
                           BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(serial);
    if (!serial_ok) return std::unexpected(openssl_error("serial"));
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    // Starting an hour in the past tolerates a client whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), ca ? 10L * 365 * 86400 : 30L * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("brevalto dxsim"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    // The subject must be complete by now, because a self-signed certificate copies its own
    // subject as issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Every certificate gets its key identifier first; an authority without one would make the
    // "keyid:always" below fail for the certificates it signs.
    bool ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
             add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    if (!ok) return std::unexpected(openssl_error("certificate extension"));
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        return std::unexpected(openssl_error("X509_sign"));
    }
    return cert;
}

// `write` must return 1 on success. An empty string stands for failure, and the text is copied out
// because the BIO owns the buffer.
template <class Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::expected<TlsMaterial, std::string> make_tls_material(bool foreign) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) return std::unexpected(openssl_error("EVP_EC_gen"));
    auto ca = make_cert("brevalto dxsim test CA", ca_key.get(), nullptr, nullptr, true);
    if (!ca) return std::unexpected(ca.error());
    Key other_key;
    Cert other;
    // These two only borrow; `other` and `other_key` are declared outside the branch so that they
    // outlive the signing.
    X509* signer = ca->get();
    EVP_PKEY* signer_key = ca_key.get();
    if (foreign) {
        other_key.reset(EVP_EC_gen("P-256"));
        if (!other_key) return std::unexpected(openssl_error("EVP_EC_gen"));
        auto made = make_cert("brevalto dxsim foreign CA", other_key.get(), nullptr, nullptr, true);
        if (!made) return std::unexpected(made.error());
        other = std::move(*made);
        signer = other.get();
        signer_key = other_key.get();
    }
    auto server = make_cert("127.0.0.1", server_key.get(), signer, signer_key, false);
    if (!server) return std::unexpected(server.error());
    TlsMaterial out;
    out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
    out.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, server->get()); });
    out.key_pem = to_pem([&](BIO* b) {
        // No cipher is given, so the private key is written unencrypted.
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (out.ca_pem.empty() || out.cert_pem.empty() || out.key_pem.empty()) {
        return std::unexpected(openssl_error("PEM"));
    }
    return out;
}

}  // namespace dxsim
