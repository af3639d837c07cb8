// The IBKR part of the set-up check: the TCP connection to TWS / IB Gateway, the version
// handshake, the managed accounts and the configured account, each within a time limit.
// Nothing is requested but the account list.
#pragma once

#include "brevalto/check_report.hpp"
#include "brevalto/config.hpp"
#include "brevalto/ibkr/connect.hpp"

namespace brevalto::ibkr {

// Reports one line per step up to the first that fails; true when all passed.
bool check(const BrokerConfig& broker, const AccountConfig& account, const CheckReport& report,
           const Tuning& tuning = {});

}  // namespace brevalto::ibkr
