// The risk gate as the loop runs it: what it is given of the account, the orders that passed it,
// and the refusals handed to the order logger.
#include "order_gate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "order_entry.hpp"

namespace brevalto::tui {
namespace {

// Puts an order through check_order together with the loop's positions, orders, metrics and price,
// and remembers the ones that pass so that a repeat can be noticed. The price comes from
// live_reference, which turns a symbol away when its data has stopped, before it looks at any
// number. gate_order sends nothing itself: an empty result lets the caller go on, as
// close_through_gate does when it builds the closing order, gates it and then closes the position.
// The record in app.passed_orders carries over from call to call, so an order is gated once, just
// before it is sent.
std::int64_t utc_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string_view side_text(Side side) {
    return side == Side::Buy ? "BUY" : "SELL";
}

std::expected<ReferencePrice, std::string> live_reference(const App& app, std::string_view symbol,
                                                          Side side) {
    // The checks go from the widest cause to the narrowest, so the trader hears of a dead stream
    // before one symbol's ended quote. A price still lying in app.state is not returned once its
    // source has stopped.
    if (app.stream_ended) {
        return std::unexpected(
            fmt::format("No live quote for {}: the {} {} — press d, then c", symbol,
                        app.broker_name == "ibkr" ? "TWS/Gateway connection" : "push channel",
                        *app.stream_ended));
    }
    if (const auto& link = app.state.link_down) {
        return std::unexpected(fmt::format("No live quote for {}: {}", symbol,
                                           link->empty() ? "the market link is down" : *link));
    }
    const auto it = app.state.quotes.find(std::string(symbol));
    if (it != app.state.quotes.end() && it->second.feed == QuoteFeed::Ended) {
        return std::unexpected(
            fmt::format("No live quote for {}: the quote stream ended — press r", symbol));
    }
    if (auto price = reference_price(app.state, symbol, side_text(side))) return *price;
    return std::unexpected(fmt::format("No quote for {} — press r", symbol));
}

std::expected<double, std::string> live_reference_price(const App& app, std::string_view symbol,
                                                        Side side) {
    auto reference = live_reference(app, symbol, side);
    if (!reference) return std::unexpected(std::move(reference.error()));
    return reference->price;
}

std::optional<std::string> gate_order(App& app, OrderTicket order) {
    const std::int64_t now = utc_now_ms();
    const RiskConfig& limits = app.config.risk;
    // Expired entries are dropped with the same `now` that the context gets, so one moment decides
    // both what is forgotten and what is checked.
    std::erase_if(app.passed_orders, [&](const PassedOrder& passed) {
        return passed_order_expired(passed, limits, now);
    });
    order.account = app.state.current_account ? app.state.current_account->id : std::string();
    const Side side = order.side == "BUY" ? Side::Buy : Side::Sell;
    // Having no live price is not a refusal at this point: the reference stays empty and
    // check_order judges the order without it.
    std::optional<ReferencePrice> reference;
    if (auto live = live_reference(app, order.symbol, side)) reference = *live;

    const auto orders = sorted_orders(app);
    const GateContext context{limits,    app.state.positions, orders, app.state.metrics,
                              reference, app.passed_orders,   now};
    if (auto refused = check_order(order, context)) {
        // The refusal is returned whether or not the logger takes the row. The price logged is the
        // order's limit, else the reference price, else nothing.
        if (app.order_log) {
            (void)app.order_log->send(OrderLogRiskBlock{
                now, order.account, order.symbol, order.side, order.order_type, order.quantity,
                order.limit_price ? order.limit_price
                                  : (reference ? std::optional(reference->price) : std::nullopt),
                refused->rule, refused->message});
        }
        return std::move(refused->message);
    }
    // With a window of zero or less no passed order is stored, so the list doesn't grow when the
    // duplicate check is off.
    if (limits.duplicate_window_ms > 0) {
        app.passed_orders.push_back(
            {now, order.account, order.symbol, order.side, order.quantity, order.limit_price});
    }
    return std::nullopt;
}

std::optional<OrderTicket> closing_order(const Position& position, const std::string& symbol) {
    const double held = position.quantity.value_or(0.0);
    // The finite test is needed as well as the zero test, because NaN compares unequal to 0 and
    // would otherwise become an order quantity.
    if (!std::isfinite(held) || held == 0) return std::nullopt;
    // The sign of the holding picks the side: 300 held gives SELL 300, and -300 gives BUY 300.
    return OrderTicket{{},           symbol, held > 0 ? "SELL" : "BUY", "MARKET", std::abs(held),
                       std::nullopt, true};
}

std::string close_through_gate(App& app, const Position& position, const std::string& symbol) {
    const auto order = closing_order(position, symbol);
    if (!order) return fmt::format("No open position in {}", symbol);
    if (auto refused = gate_order(app, *order)) return std::move(*refused);
    const auto closed = close_position_recorded(app, app.key_moment, close_id(position), symbol);
    return closed ? fmt::format("Closing {}", symbol) : send_failure_text("Close", closed.error());
}

}  // namespace brevalto::tui
