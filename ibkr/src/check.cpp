// The IBKR set-up check, on the connector's own client set-up (address, client id, handshake).
#include "brevalto/ibkr/check.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "broker.hpp"
#include "mapping.hpp"

namespace brevalto::ibkr {

// Runs the set-up steps in order: connection, handshake, managed accounts, account. Each step
// reports once, and the first failure ends the run, so the last report shows how far the set-up
// got. Returns true only when the account step passes. No order is placed.
bool check(const BrokerConfig& broker, const AccountConfig& account, const CheckReport& report,
           const Tuning& tuning) try {
    auto ok = [&](std::string name, std::string detail) {
        report({std::move(name), true, fmt::format("ok ({})", detail)});
        return true;
    };
    // Returns false so that `return failed(...)` both reports the step and ends the check.
    auto failed = [&](std::string name, std::string text) {
        report({std::move(name), false, std::move(text)});
        return false;
    };

    const std::string address_text = broker.gateway_address.value_or("127.0.0.1:4002");
    const auto address = parse_address(address_text);
    if (!address) {
        return failed("connection",
                      fmt::format("gateway_address \"{}\" is not a host and a port: set [broker] "
                                  "gateway_address to the API address of TWS or IB Gateway, such "
                                  "as 127.0.0.1:4002",
                                  address_text));
    }
    // The id the terminal's first connect uses.
    auto client_id = client_id_for(broker.client_id, 0);
    // A configured id out of range stops here, under the name "connection", before the gateway is
    // contacted.
    if (!client_id) return failed("connection", client_id.error().text);

    auto client = open_client(*address, *client_id, tuning, std::make_shared<MarketLink>());
    // Only an error of kind Connect fails this step. Any other error falls through: the connection
    // is reported as ok and the same error then fails the handshake step.
    if (!client && client.error().kind == tws::ErrorKind::Connect) {
        // The search only picks the wording of the message; the result is a failure either way.
        const bool refused = client.error().text.find("refused") != std::string::npos;
        return failed(
            "connection",
            fmt::format("the gateway at {} {} ({}): is TWS or IB Gateway running with the API "
                        "enabled on that port?",
                        address_text, refused ? "refused the connection" : "could not be reached",
                        client.error().text));
    }
    ok("connection", address_text);
    if (!client) {
        return failed("handshake",
                      fmt::format("the gateway at {} did not complete the handshake with client "
                                  "id {} ({}){}",
                                  address_text, *client_id, client.error().text,
                                  connect_hint(client.error())));
    }
    ok("handshake",
       fmt::format("server version {}, client id {}", (*client)->server_version(), *client_id));

    // The answer is kept before the disconnect, so the steps below work on it alone and none of
    // their early returns leaves the client id in use at the gateway.
    auto names = (*client)->managed_accounts();
    (*client)->disconnect();
    if (!names) {
        return failed("managed accounts",
                      fmt::format("the gateway did not give its accounts ({}): check that the "
                                  "gateway is logged in",
                                  names.error().text));
    }
    if (names->empty()) {
        return failed("managed accounts",
                      "the gateway has no managed accounts: log it in to your IB account");
    }
    std::string list;
    // Two accounts DU1 and DU2 give "DU1, DU2"; the failure text below reuses the list.
    for (const auto& n : *names) list += (list.empty() ? "" : ", ") + n;
    ok("managed accounts", list);

    // Without a configured id the first account the gateway names is the one checked.
    std::string chosen = names->front();
    if (account.id) {
        if (std::find(names->begin(), names->end(), *account.id) == names->end()) {
            return failed("account",
                          fmt::format("the configured account {} is not among the gateway's "
                                      "accounts ({}): correct [account] id",
                                      *account.id, list));
        }
        chosen = *account.id;
    }
    const AccountEntry entry = account_entry(chosen);
    // Anything but an explicit true counts as live, so a doubtful account needs allow_live.
    const bool paper = entry.paperMoney == true;
    // A paper account passes whatever allow_live says.
    if (!paper && !account.allow_live) {
        return failed("account",
                      fmt::format("{} is a live (real-money) account and allow_live is false: "
                                  "choose a paper account in [account] id, or set allow_live = "
                                  "true to trade real money",
                                  chosen));
    }
    return ok("account", fmt::format("{}, {}", chosen, paper ? "paper" : "live, allow_live"));
} catch (const std::exception& e) {
    // An exception from any step becomes a failed report, so the caller still gets false.
    report({"gateway", false, fmt::format("unexpected failure: {}", e.what())});
    return false;
}

}  // namespace brevalto::ibkr
