// The DXtrade connector's connect function: logs in to the platform, opens the push channel,
// brings the platform to the configured account and hands back a ready broker.
#pragma once

#include <chrono>

#include "brevalto/broker.hpp"
#include "brevalto/config.hpp"
#include "brevalto/credentials.hpp"

namespace brevalto::dxtrade {

// The connector's waits. The defaults are what the terminal uses; tests shorten them.
struct Tuning {
    std::chrono::milliseconds http_connect{30'000};
    std::chrono::milliseconds http_request{20'000};   // a whole request, body included
    std::chrono::milliseconds precheck{2'000};        // the order's pre-check, only logged
    std::chrono::milliseconds ws_handshake{15'000};   // TCP, TLS and the upgrade together
    std::chrono::milliseconds ws_read{15'000};        // one read during the initial read
    std::chrono::milliseconds initial_read{12'000};   // waiting for the accounts message
    std::chrono::milliseconds after_accounts{3'000};  // reading on after it
    std::chrono::milliseconds switch_pause{2'000};    // after the account-switch request
    std::chrono::milliseconds drain{2'000};
    std::chrono::milliseconds drain_read{500};
    std::chrono::milliseconds settings_pause{500};  // after saving the default stock route
    std::chrono::milliseconds tick{5'000};          // the push reader's idle wake-up
    // The platform writes a heartbeat after 60 s without other traffic, so a push channel
    // silent for longer is dead (a link that went away without a FIN or RST): the push reader
    // ends it as broken.
    std::chrono::milliseconds silence_limit{120'000};
};

// Reads the credentials from the credential store, then connects.
Result<Connection> connect(const BrokerConfig& broker, const AccountConfig& account);

Result<Connection> connect(const BrokerConfig& broker, const AccountConfig& account,
                           const Credentials& credentials, const Tuning& tuning = {});

}  // namespace brevalto::dxtrade
