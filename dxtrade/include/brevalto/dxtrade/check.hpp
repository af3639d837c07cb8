// The DXtrade part of the set-up check: the platform's name, the TCP connection, TLS, the login
// page, the login, the push channel and the configured account, each within a time limit.
// Nothing on the platform changes: no account switch, no user settings.
#pragma once

#include "brevalto/check_report.hpp"
#include "brevalto/config.hpp"
#include "brevalto/credentials.hpp"
#include "brevalto/dxtrade/connect.hpp"

namespace brevalto::dxtrade {

// The waits of the check: shorter than a connect's, and no reading on after the accounts.
Tuning check_tuning();

// Reports one line per step up to the first that fails; true when all passed.
bool check(const BrokerConfig& broker, const AccountConfig& account, const Credentials& credentials,
           const CheckReport& report, const Tuning& tuning = check_tuning());

}  // namespace brevalto::dxtrade
