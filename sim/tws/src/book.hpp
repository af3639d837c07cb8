// The simulated brokerage records: accounts with cash and positions, and the orders of every
// client, with the matching rules that fill them against the quotes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace twssim {

struct Position {
    std::size_t instrument = 0;
    double quantity = 0;
    double avg_cost = 0;
    double day_ref = 0;  // price the day's P&L is measured from
};

struct Account {
    std::string code;
    std::map<std::string, double> cash;  // per currency
    std::vector<Position> positions;     // in the order they were opened
    double realized_today = 0;           // against the average cost
    double day_closed = 0;               // closed today, against the day's reference price
    std::map<std::string, std::string> summary_overrides;  // tag -> value text sent as it is
};

struct Order {
    std::int64_t order_id = 0;
    int client_id = 0;
    std::int64_t perm_id = 0;
    std::string account;
    std::size_t instrument = 0;
    std::string exchange = "SMART";
    std::string action;  // BUY / SELL / SSHORT
    double quantity = 0;
    std::string order_type;  // MKT / LMT
    std::optional<double> lmt_price;
    std::string tif;
    std::string order_ref;
    bool outside_rth = false;
    std::string status;  // PreSubmitted, Submitted, Filled, Cancelled, Inactive
    double filled = 0;
    double avg_fill_price = 0;
    double last_fill_price = 0;
    // Starting orders: fill at the market this long after the first client started (-1: rest).
    std::int64_t fill_after_ms = -1;
    bool cancel_pending = false;  // a cancel was taken and completes on the next quote move

    bool working() const { return status == "PreSubmitted" || status == "Submitted"; }
    bool buy() const { return action == "BUY"; }
    double remaining() const { return quantity - filled; }
};

// Currency values in the account's base currency (USD).
inline constexpr double kEurUsd = 1.08;
double to_base(const std::string& currency, double amount);

}  // namespace twssim
