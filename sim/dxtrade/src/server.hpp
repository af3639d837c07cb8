// The network layer: HTTP/1.1 (plain or TLS) and WebSocket on 127.0.0.1, driving a Platform.
#pragma once

#include <optional>
#include <string>

#include "options.hpp"

namespace dxsim {

struct ServerTls {
    std::string cert_pem;
    std::string key_pem;
};

// Listens, prints "PORT <n>" as the first line on standard output and serves until SIGINT or
// SIGTERM. Returns the process exit status.
int run_server(const Options& options, const std::optional<ServerTls>& tls);

}  // namespace dxsim
