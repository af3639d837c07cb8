// The translation of TWS API data onto the trading records, and the order checks.
#include "mapping.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace brevalto::ibkr {

// Turns order, position and account-summary messages into the trading records, and checks client
// ids, order ids and limit prices. Order messages first go through order_key, which gives an open
// order and its status the same key. translate_open_orders joins the two by that key and lets
// translate_order fill the record; track_open_orders adds the permanent and client ids, so
// completed_order can later put the final state on the same row. Nothing is remembered between
// calls, so calls whose keys are compared should get the same client id range.
const std::string_view kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,"
    "SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// Types outside these four pass through unchanged, so TRAIL stays TRAIL.
std::string order_type_text(std::string_view t) {
    if (t == "MKT") return "MARKET";
    if (t == "LMT") return "LIMIT";
    if (t == "STP") return "STOP";
    if (t == "STP LMT") return "STOP_LIMIT";
    return std::string(t);
}

// An unknown status such as PendingCancel passes through as it came, so callers can meet words
// outside the five mapped ones.
std::string status_text(std::string_view s) {
    if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
    if (s == "Submitted") return "WORKING";
    if (s == "Filled") return "FILLED";
    if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
    if (s == "Inactive") return "REJECTED";
    return std::string(s);
}

// Unlike the type and status tables, this one does not pass unknown text on: OPG or an empty value
// becomes DAY.
std::string tif_text(std::string_view t) {
    if (t == "GTC" || t == "IOC" || t == "GTD") return std::string(t);
    return "DAY";
}

// Whatever is not BUY counts as a sale, which takes in SSHORT as well as SELL.
std::string side_text(std::string_view action) {
    return action == "BUY" ? "BUY" : "SELL";
}

std::string order_key(long long order_id, long long perm_id) {
    if (order_id > 0) return std::to_string(order_id);
    return fmt::format("{}{}", kPermPrefix, perm_id);
}

std::string order_key(long long order_id, long long perm_id, long long client_id,
                      const OwnClients& own) {
    // Passing 0 as the order id forces the two-argument version onto its permanent-id branch:
    // order 5 of client 7 with permanent id 901 becomes perm:901. With permanent id 0 the order id
    // is the better key, even for a foreign client.
    if (!own.contains(client_id) && perm_id != 0) return order_key(0, perm_id);
    return order_key(order_id, perm_id);
}

Order translate_order(const tws::OpenOrder& open, const tws::OrderStatus* status,
                      const std::optional<std::string>& reject_reason, const OwnClients* own) {
    Order o;
    if (!open.order.account.empty()) o.account = open.order.account;
    // The raw number, which can be 0 or equal another client's; orderChainId below is what tells
    // rows apart.
    o.orderId = std::to_string(open.order_id);
    o.orderChainId = own ? order_key(open.order_id, open.order.perm_id, open.order.client_id, *own)
                         : order_key(open.order_id, open.order.perm_id);
    o.instrument = open.contract.symbol;
    o.type = order_type_text(open.order.order_type);
    o.side = side_text(open.order.action);
    o.tif = tif_text(open.order.tif);
    o.timeInForce = o.tif;
    // The separate status message wins over the status inside the open order. Without one, the
    // fill fields below stay unset rather than 0.
    o.status = status_text(status ? status->status : open.status);
    o.quantity = open.order.total_quantity;
    // A market order may carry 0 where the gateway means "no limit price".
    if (open.order.limit_price &&
        !(open.order.order_type == "MKT" && *open.order.limit_price == 0)) {
        o.limitPrice = open.order.limit_price;
    }
    if (status) {
        // An average of 0 means no fill to price, so the field stays unset.
        if (status->average_fill_price > 0) o.averagePrice = status->average_fill_price;
        o.filledQuantity = status->filled;
        o.remainingQuantity = status->remaining;
    }
    o.rejectReason = reject_reason;
    return o;
}

// Works in two passes: the first files open orders and statuses by key, the second joins them. A
// status therefore finds its order wherever it stands in the snapshot, and one with no open order
// is dropped.
std::vector<Order> translate_open_orders(const std::vector<tws::OrderMessage>& messages,
                                         std::string_view account, const OwnClients* own) {
    std::vector<std::string> keys;  // arrival order of the open orders
    std::map<std::string, tws::OpenOrder> opens;
    std::map<std::string, tws::OrderStatus> statuses;
    for (const auto& m : messages) {
        if (const auto* open = std::get_if<tws::OpenOrder>(&m)) {
            auto key =
                own ? order_key(open->order_id, open->order.perm_id, open->order.client_id, *own)
                    : order_key(open->order_id, open->order.perm_id);
            // A repeated open order replaces the earlier content but keeps its first place in the
            // output.
            if (!opens.contains(key)) keys.push_back(key);
            opens[key] = *open;
        } else {
            const auto& s = std::get<tws::OrderStatus>(m);
            statuses[own ? order_key(s.order_id, s.perm_id, s.client_id, *own)
                         : order_key(s.order_id, s.perm_id)] = s;
        }
    }
    std::vector<Order> out;
    for (const auto& key : keys) {
        const auto& open = opens.at(key);
        if (open.order.account != account) continue;
        auto s = statuses.find(key);
        out.push_back(
            translate_order(open, s == statuses.end() ? nullptr : &s->second, std::nullopt, own));
    }
    return out;
}

// Translates the snapshot as usual, then looks up each row's source message again, because Order
// as filled here does not carry the permanent and client ids. The pointers refer into `messages`
// and are not kept past the call.
std::map<std::string, TrackedOrder> track_open_orders(
    const std::vector<tws::OrderMessage>& messages, std::string_view account,
    const OwnClients& own) {
    std::map<std::string, const tws::OpenOrder*> opens;
    for (const auto& m : messages) {
        if (const auto* open = std::get_if<tws::OpenOrder>(&m)) {
            opens[order_key(open->order_id, open->order.perm_id, open->order.client_id, own)] =
                open;
        }
    }
    std::map<std::string, TrackedOrder> out;
    for (auto& order : translate_open_orders(messages, account, &own)) {
        // Copied before the order is moved from below. Both sides build this key with the same
        // `own`, so the lookup finds the message the row came from.
        const std::string key = order.orderChainId.value_or("");
        const tws::OpenOrder* open = opens[key];
        out[key] = TrackedOrder{std::move(order), open ? open->order.perm_id : 0,
                                open ? open->order.client_id : 0};
    }
    return out;
}

// Starts from the tracked row, so symbol, side, quantity and key survive; only what the completion
// reports is overwritten.
Order completed_order(const TrackedOrder& tracked, const tws::CompletedOrder& done) {
    Order o = tracked.order;
    o.status = status_text(done.status);
    if (done.filled_quantity) {
        o.filledQuantity = done.filled_quantity;
        // An order for 10 with 4 filled leaves 6; the floor at 0 keeps a fill above the known
        // quantity from giving a negative rest.
        if (o.quantity) o.remainingQuantity = std::max(0.0, *o.quantity - *done.filled_quantity);
    }
    // Replaces a price but never adds one, so a market order whose 0 was dropped in
    // translate_order does not get it back.
    if (done.order.limit_price && o.limitPrice) o.limitPrice = done.order.limit_price;
    return o;
}

std::vector<Position> to_positions(const std::vector<tws::Position>& rows,
                                   std::string_view account) {
    std::vector<Position> out;
    for (const auto& row : rows) {
        if (row.account != account || row.position == 0) continue;
        Position p;
        const std::string con_id = std::to_string(row.contract.con_id);
        p.uid = fmt::format("{}-{}", row.account, con_id);
        p.accountId = row.account;
        p.positionKey = PositionKey{con_id, row.contract.symbol};
        p.symbol = row.contract.symbol;
        p.quantity = row.position;
        p.costBasis = row.average_cost;
        // The absolute value keeps a short's cost positive: -20 shares at 10.5 cost 210, while
        // quantity keeps the sign.
        p.cost = std::fabs(row.position) * row.average_cost;
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    const auto* first = text.data();
    const auto* last = text.data() + text.size();
    // from_chars does not accept a leading plus, so it is skipped here.
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    // The whole text must be one number: trailing characters fail, and so do "inf" and "nan",
    // which from_chars would accept.
    if (ec != std::errc{} || end != last || first == last || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<AccountMetrics> to_metrics(const std::vector<tws::AccountSummary>& rows,
                                         std::string_view account, std::string_view currency) {
    struct Pick {
        double value = 0;
        int rank = 0;
    };
    std::map<std::string, Pick, std::less<>> values;
    for (const auto& row : rows) {
        if (row.account != account) continue;
        const auto value = parse_number(row.value);
        if (!value) continue;
        // BASE beats the wanted currency, which beats the rest. A new Pick has rank 0, so the
        // first parsed row of a tag is always taken.
        const int rank = row.currency == "BASE" ? 3 : row.currency == currency ? 2 : 1;
        auto& pick = values[row.tag];
        // Equal ranks replace, so the last row wins among equals; a lower rank never displaces a
        // higher one, whatever the arrival order.
        if (rank >= pick.rank) pick = Pick{*value, rank};
    }
    if (values.empty()) return std::nullopt;
    auto get = [&](std::string_view tag) -> std::optional<double> {
        auto it = values.find(tag);
        if (it == values.end()) return std::nullopt;
        return it->second.value;
    };
    AccountMetrics m;
    m.availableFunds = get("AvailableFunds");
    // Neither this tag nor RealizedPnL is named in kSummaryTags: the $LEDGER:ALL entry brings
    // them, one row per currency, which is why rows are ranked.
    m.openPl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initialMargin = get("InitMarginReq");
    m.maintenanceMargin = get("MaintMarginReq");
    m.netLiquidation = get("NetLiquidation");
    m.cashWithoutLoan = get("TotalCashValue");
    m.stockBuyingPower = get("BuyingPower");
    m.dayClosedPl = get("RealizedPnL");
    return m;
}

AccountEntry account_entry(const std::string& name) {
    AccountEntry e;
    e.id = name;
    e.accountCode = name;
    e.currency = "USD";
    e.paperMoney = name.starts_with("DU");
    return e;
}

Result<int> client_id_for(std::optional<std::int32_t> configured, std::uint32_t attempt) {
    const std::int64_t base = configured.value_or(2001);
    // Added in 64 bits, so 2147483647 plus 1 is seen as too large instead of overflowing.
    const std::int64_t id = base + static_cast<std::int64_t>(attempt);
    // The attempt count is unsigned, so checking the base is enough for the lower bound.
    if (base < 0 || id > std::numeric_limits<std::int32_t>::max()) {
        return fail(Error::config(
            fmt::format("client_id {} with {} earlier connect attempt(s) gives client id {}, "
                        "outside 0..2147483647: choose a smaller client_id",
                        base, attempt, id)));
    }
    return static_cast<int>(id);
}

std::optional<long long> parse_order_id(std::string_view text) {
    std::int32_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
        // Without this, "+-1" would lose its plus and be read as -1.
        if (first != last && *first == '-') return std::nullopt;
    }
    if (first == last || (*first == '-' && first + 1 == last)) return std::nullopt;
    const auto [end, ec] = std::from_chars(first, last, value);
    // Numbers beyond 32 bits set ec; "1x" parses as 1 but stops before the end, so it fails too.
    if (ec != std::errc{} || end != last) return std::nullopt;
    return value;
}

double round_to_tick(double price, double tick, bool buy) {
    // Written as a negated comparison so that NaN also falls back to a cent.
    if (!(tick > 0) || !std::isfinite(tick)) tick = 0.01;
    const double steps = price / tick;
    const double nearest = std::round(steps);
    double n = nearest;
    // Sells round up and buys down: 10.305 on a 0.01 tick is 1030.5 steps, so a buy takes 1030 and
    // gives 10.3.
    if (std::fabs(steps - nearest) > 1e-6) n = buy ? std::floor(steps) : std::ceil(steps);
    // As many decimals as the tick has, so 1030 × 0.01 reads 10.3 and not 10.299999999999999.
    const std::string tick_text = fmt::format("{}", tick);
    // Used when the tick prints with an exponent and its decimals cannot be counted; "0.01" gives
    // 4 - 1 - 1 = 2.
    int decimals = 10;
    if (tick_text.find_first_of("eE") == std::string::npos) {
        const auto dot = tick_text.find('.');
        decimals = dot == std::string::npos ? 0 : static_cast<int>(tick_text.size() - dot - 1);
    }
    const std::string text = fmt::format("{:.{}f}", n * tick, decimals);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace brevalto::ibkr
