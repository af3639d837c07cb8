// The IBKR connector's connect function: reaches TWS / IB Gateway over the TWS API, reads the
// managed accounts, checks the live-account guard, takes a snapshot of positions, orders and
// metrics, and hands back a broker whose threads keep them current.
#pragma once

#include <chrono>

#include "brevalto/broker.hpp"
#include "brevalto/config.hpp"

namespace brevalto::ibkr {

// The connector's waits. The defaults are what the terminal uses; tests shorten them.
struct Tuning {
    std::chrono::milliseconds request{10'000};        // connect, handshake and each request
    std::chrono::milliseconds position_poll{10'000};  // between two position fetches
    std::chrono::milliseconds summary_min{5'000};     // at least this long between two summaries
    std::chrono::milliseconds cancel_wait{5'000};     // for the gateway's answer to a cancel
    std::chrono::milliseconds join{1'000};            // for the threads, on disconnect
    std::chrono::milliseconds heartbeat{5'000};       // between two heartbeats to a silent gateway
};

Result<Connection> connect(const BrokerConfig& broker, const AccountConfig& account,
                           const Tuning& tuning = {});

}  // namespace brevalto::ibkr
