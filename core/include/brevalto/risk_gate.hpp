// The pre-trade risk gate: the checks every order passes before it is sent, and the reference
// price of a symbol that orders are priced from and checked against. Pure functions: no I/O,
// no clock (the caller passes the time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brevalto/config.hpp"
#include "brevalto/records.hpp"
#include "brevalto/trading_state.hpp"

namespace brevalto {

// The price to trade a symbol at on one side, and which quote field gave it.
struct ReferencePrice {
    double price = 0;
    std::string_view source;  // "ask", "bid" or "last"

    friend bool operator==(const ReferencePrice&, const ReferencePrice&) = default;
};

// The ask to buy ("BUY") and the bid to sell (any other side), else the last price; nothing
// without a quote of the symbol or with neither value.
std::optional<ReferencePrice> reference_price(const TradingState& state, std::string_view symbol,
                                              std::string_view side);

// An order as the gate sees it.
struct OrderTicket {
    std::string account;
    std::string symbol;
    std::string side;        // "BUY" or "SELL"
    std::string order_type;  // "LIMIT" or "MARKET"
    double quantity = 0;
    std::optional<double> limit_price;
    // A close of a whole position: it only reduces, whatever the position shows.
    bool closes_position = false;
};

// An order that passed the gate, for the duplicate check.
struct PassedOrder {
    std::int64_t time_ms = 0;
    std::string account;
    std::string symbol;
    std::string side;
    double quantity = 0;
    std::optional<double> limit_price;
};

// What the gate looks at besides the order.
struct GateContext {
    const RiskConfig& limits;
    // The account's positions and orders (working or not; final ones are skipped) and metrics.
    std::span<const Position> positions;
    std::span<const Order* const> orders;
    const std::optional<AccountMetrics>& metrics;
    // The live reference price of the order's symbol for its side; nothing when there is none
    // or the quote is stale.
    std::optional<ReferencePrice> reference;
    std::span<const PassedOrder> recent;
    std::int64_t now_ms = 0;
};

// A refusal: the configuration member of the check, and the text shown ("Blocked: ...").
struct RiskBlock {
    std::string rule;
    std::string message;

    friend bool operator==(const RiskBlock&, const RiskBlock&) = default;
};

// True when the order only reduces the account's position in its symbol: a close, or an order on
// the position's opposite side no larger than the position less the working orders already
// reducing it.
bool only_reduces(const OrderTicket& order, std::span<const Position> positions,
                  std::span<const Order* const> orders);

// Nothing when the order may go; else the first check that refuses it. An order that only
// reduces is checked by `duplicate_window_ms` alone.
std::optional<RiskBlock> check_order(const OrderTicket& order, const GateContext& context);

// True when a passed order is older than the duplicate window (always when that check is off):
// the gate no longer needs it.
bool passed_order_expired(const PassedOrder& passed, const RiskConfig& limits, std::int64_t now_ms);

}  // namespace brevalto
