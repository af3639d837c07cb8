// The translation of TWS API data onto the trading records, and the checks done before an
// order leaves: pure functions, tested with tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/error.hpp"
#include "brevalto/event_records.hpp"
#include "brevalto/records.hpp"
#include "brevalto/tws/client.hpp"

namespace brevalto::ibkr {

// The account-summary tags asked for, in the order sent.
extern const std::string_view kSummaryTags;

std::string order_type_text(std::string_view tws_type);
std::string status_text(std::string_view tws_status);
std::string tif_text(std::string_view tws_tif);
std::string side_text(std::string_view tws_action);

// The key an order is known by: its order id when positive; orders entered by hand in TWS carry
// 0 (or less), so they are told apart by their permanent id as "perm:<id>".
std::string order_key(long long order_id, long long perm_id);
inline constexpr std::string_view kPermPrefix = "perm:";

// The client ids this connector uses: the configured one (`first`) up to the one of the current
// connection, one more per connect attempt. Orders of these clients are ours, from this session
// or an earlier one, and keep their order id as key across reconnects.
struct OwnClients {
    long long first = 0;
    long long current = 0;
    [[nodiscard]] bool contains(long long client_id) const {
        return client_id >= first && client_id <= current;
    }
};

// The key of an order seen from the gateway: orders of other clients (another application, or
// TWS itself with client id 0) are keyed by their permanent id, as their order ids may equal
// ours.
std::string order_key(long long order_id, long long perm_id, long long client_id,
                      const OwnClients& own);

// One order from its open-order message and the latest status message of the same order.
Order translate_order(const tws::OpenOrder& open, const tws::OrderStatus* status,
                      const std::optional<std::string>& reject_reason = std::nullopt,
                      const OwnClients* own = nullptr);

// A snapshot of open orders, translated once the whole answer is in, each with the latest status
// of its order (the gateway sends the status after the open order). Only orders of `account`
// are kept, in arrival order.
std::vector<Order> translate_open_orders(const std::vector<tws::OrderMessage>& messages,
                                         std::string_view account, const OwnClients* own = nullptr);

// An open order of the account as a snapshot showed it, with the permanent id that finds it
// again among the completed orders.
struct TrackedOrder {
    Order order;
    long long perm_id = 0;
    long long client_id = 0;  // the client that placed it: only that one is told of its end
};
// The orders of `account` in a snapshot, by key.
std::map<std::string, TrackedOrder> track_open_orders(
    const std::vector<tws::OrderMessage>& messages, std::string_view account,
    const OwnClients& own);
// The tracked order in the final state the completed orders give it.
Order completed_order(const TrackedOrder& tracked, const tws::CompletedOrder& done);

// Positions of `account` that are not flat, in arrival order.
std::vector<Position> to_positions(const std::vector<tws::Position>& rows,
                                   std::string_view account);

// Metrics from the summary rows of `account`; absent when no value of it parsed. Per-currency
// rows of the same tag ($LEDGER:ALL) give their BASE value, else the one in `currency`, else the
// last one.
std::optional<AccountMetrics> to_metrics(const std::vector<tws::AccountSummary>& rows,
                                         std::string_view account,
                                         std::string_view currency = "USD");

// The entry of a managed account: paper accounts begin with "DU".
AccountEntry account_entry(const std::string& name);

// The client id of a connect attempt: the configured one (2001 by default) plus the number of
// earlier attempts, refused outside 0..2147483647.
Result<int> client_id_for(std::optional<std::int32_t> configured, std::uint32_t attempt);

// An order id as the cancel operation accepts it: a signed 32-bit decimal number.
std::optional<long long> parse_order_id(std::string_view text);

// A limit price on the contract's tick: a price within a millionth of a tick of a tick is that
// tick; otherwise it goes toward the passive side (down for a buy, up for a sell), so rounding
// never makes an order more aggressive than asked. The result is the tick multiple written in
// the fewest decimals.
double round_to_tick(double price, double tick, bool buy);

}  // namespace brevalto::ibkr
