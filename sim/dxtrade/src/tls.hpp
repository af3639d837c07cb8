// A private certificate authority and a server certificate for 127.0.0.1 and localhost, made at
// start with OpenSSL, so that TLS needs no files from outside.
#pragma once

#include <expected>
#include <string>

namespace dxsim {

struct TlsMaterial {
    std::string ca_pem;    // the authority clients are told to trust
    std::string cert_pem;  // the server certificate
    std::string key_pem;   // its private key
};

// With `foreign`, the server certificate is signed by a second authority, not the one in
// `ca_pem`: a client that checks the chain must refuse it.
std::expected<TlsMaterial, std::string> make_tls_material(bool foreign);

}  // namespace dxsim
