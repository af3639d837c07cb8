// The pre-trade checks, in a fixed order: quantity, notional, price collar, position, day loss,
// then duplicates. Figures in the texts are shown as the trader typed or configured them.
#include "brevalto/risk_gate.hpp"

#include <cmath>

#include <fmt/format.h>

namespace brevalto {
namespace {

// A limit is a decimal number read from text; a product or quotient of such numbers may come out
// a hair above it in binary. That hair is not a breach.
bool above(double value, double limit) {
    // With a limit of 0.3, the product 3 × 0.1 comes out as 0.30000000000000004 and still passes,
    // as the slack is 3e-13. For a limit of 10000 the slack is 1e-8, far below any real breach.
    return value > limit + std::abs(limit) * 1e-12;
}

bool is_buy(std::string_view side) {
    // The match is exact, so every other text, "buy" included, is handled as a sell.
    return side == "BUY";
}

// What is left to fill of a working order (its quantity may be signed).
double remaining(const Order& order) {
    // A reported remainder wins over the computed one. Otherwise a quantity of -10 with -4 filled
    // leaves 6; missing figures count as 0, and an overfilled order leaves 0, not a negative
    // amount.
    if (order.remainingQuantity) return std::abs(*order.remainingQuantity);
    const double total = std::abs(order.quantity.value_or(0.0));
    const double filled = std::abs(order.filledQuantity.value_or(0.0));
    return total > filled ? total - filled : 0.0;
}

// Either sign of an end is enough: the flag, or a final status text even when the flag says false.
// An order with neither counts as working, so its quantity is still reckoned with.
bool working(const Order& order) {
    if (order.finalStatus.value_or(false)) return false;
    return !(order.status && is_final_status(*order.status));
}

// Adds up signed quantities, so rows of 100 and -30 in one symbol give 70. Rows without a finite
// quantity are left out, since a single NaN would make the whole sum NaN and every later
// comparison false.
double position_in(std::span<const Position> positions, std::string_view symbol) {
    double held = 0;
    for (const Position& p : positions) {
        if (p.symbol && *p.symbol == symbol && p.quantity && std::isfinite(*p.quantity)) {
            held += *p.quantity;
        }
    }
    return held;
}

// The quantity still to fill of the working orders of `symbol` on `side`.
double working_on_side(std::span<const Order* const> orders, std::string_view symbol,
                       std::string_view side) {
    double total = 0;
    for (const Order* order : orders) {
        if (order == nullptr || !working(*order)) continue;
        if (!order->instrument || *order->instrument != symbol) continue;
        if (!order->side || *order->side != side) continue;
        const double left = remaining(*order);
        if (std::isfinite(left)) total += left;
    }
    return total;
}

std::string figure(double value) {
    // The plain format gives the shortest text that reads back as the same number: 10000 stays
    // "10000" and 131.2 stays "131.2".
    return fmt::format("{}", value);
}

std::string price_figure(double value) {
    return fmt::format("{:.2f}", value);
}

RiskBlock block(std::string rule, std::string why) {
    return {std::move(rule), fmt::format("Blocked: {}", why)};
}

std::optional<RiskBlock> check_duplicate(const OrderTicket& order, const GateContext& c) {
    const double window = c.limits.duplicate_window_ms;
    if (window <= 0) return std::nullopt;
    for (const PassedOrder& passed : c.recent) {
        // The window includes its end: with 500 ms, an age of 500 still matches and 501 does not.
        // A negative age, as after the clock was set back, never matches.
        const auto age = c.now_ms - passed.time_ms;
        if (age < 0 || static_cast<double>(age) > window) continue;
        // All five fields must be equal. Two orders without a limit price compare equal there, so
        // repeated market orders are caught too.
        if (passed.account != order.account || passed.symbol != order.symbol ||
            passed.side != order.side || passed.quantity != order.quantity ||
            passed.limit_price != order.limit_price) {
            continue;
        }
        return block("duplicate_window_ms",
                     fmt::format("the same order as {} ms ago (duplicate_window_ms {})", age,
                                 figure(window)));
    }
    return std::nullopt;
}

std::optional<RiskBlock> check_notional(const OrderTicket& order, const GateContext& c) {
    const double limit = c.limits.max_order_notional;
    if (limit <= 0) return std::nullopt;
    // The order's own limit price comes first and the reference only stands in for it. With
    // neither, the notional cannot be worked out and the order is refused instead of let through.
    std::optional<double> price = order.limit_price;
    if (!price && c.reference) price = c.reference->price;
    if (!price) {
        return block("max_order_notional",
                     fmt::format("no reference price for {} (max_order_notional {})", order.symbol,
                                 figure(limit)));
    }
    const double notional = order.quantity * *price;
    if (!above(notional, limit)) return std::nullopt;
    return block(
        "max_order_notional",
        fmt::format("notional {} ({} × {}) is above max_order_notional {}", price_figure(notional),
                    figure(order.quantity), price_figure(*price), figure(limit)));
}

std::optional<RiskBlock> check_collar(const OrderTicket& order, const GateContext& c) {
    const double percent = c.limits.price_collar_percent;
    // Unlike the notional check, a missing or non-positive reference lets the order pass here,
    // because there is nothing to measure the distance from.
    if (percent <= 0 || !order.limit_price || !c.reference || !(c.reference->price > 0)) {
        return std::nullopt;
    }
    const double limit = *order.limit_price;
    const double reference = c.reference->price;
    const bool buy = is_buy(order.side);
    // Only the costly direction is refused. With a reference of 200 and 5 percent, a buy above 210
    // or a sell below 190 is blocked, while a buy at 150 passes.
    const bool refused = buy ? above(limit, reference * (1 + percent / 100))
                             : above(reference * (1 - percent / 100), limit);
    if (!refused) return std::nullopt;
    const double off = std::abs(limit / reference - 1) * 100;
    return block("price_collar_percent",
                 fmt::format("limit {} is {:.1f}% {} the {} {} (price_collar_percent {})",
                             price_figure(limit), off, buy ? "above" : "below", c.reference->source,
                             price_figure(reference), figure(percent)));
}

std::optional<RiskBlock> check_position(const OrderTicket& order, const GateContext& c) {
    const double limit = c.limits.max_position;
    if (limit <= 0) return std::nullopt;
    const bool buy = is_buy(order.side);
    const double working = working_on_side(c.orders, order.symbol, order.side);
    // Assumes that all working orders on the same side fill, and ignores those on the other side,
    // which may never do so. Holding 40 with 30 more being bought, a buy of 50 gives 120; with 30
    // being sold, a sell of 50 gives -40.
    const double after = position_in(c.positions, order.symbol) +
                         (buy ? working + order.quantity : -(working + order.quantity));
    if (!above(std::abs(after), limit)) return std::nullopt;
    return block("max_position",
                 fmt::format("position {} in {} after this order and the working ones is above "
                             "max_position {}",
                             figure(after), order.symbol, figure(limit)));
}

std::optional<RiskBlock> check_daily_loss(const GateContext& c) {
    const double limit = c.limits.max_daily_loss;
    if (limit <= 0) return std::nullopt;
    const auto realised = c.metrics ? c.metrics->dayClosedPl : std::nullopt;
    const auto open = c.metrics ? c.metrics->openPl : std::nullopt;
    // A loss that cannot be told is not taken to be small.
    if (!realised && !open) {
        return block("max_daily_loss",
                     fmt::format("the day's P&L is not known (max_daily_loss {})", figure(limit)));
    }
    // One missing part counts as 0 once the other is known. With a limit of 1000, a result of
    // -999.99 passes and -1000 is refused; a sum that is not finite is refused as well.
    const double pl = realised.value_or(0.0) + open.value_or(0.0);
    if (std::isfinite(pl) && pl > -limit) return std::nullopt;
    return block("max_daily_loss", fmt::format("day P&L {} is at or below -{} (max_daily_loss {})",
                                               price_figure(pl), figure(limit), figure(limit)));
}

}  // namespace

std::optional<ReferencePrice> reference_price(const TradingState& state, std::string_view symbol,
                                              std::string_view side) {
    const auto it = state.quotes.find(std::string(symbol));
    if (it == state.quotes.end()) return std::nullopt;
    const Quote& quote = it->second;
    const bool buy = is_buy(side);
    // A buyer meets the ask and a seller the bid; the last trade is used only when that side is
    // missing. The source name ends up in the collar's message.
    if (const auto& preferred = buy ? quote.ask : quote.bid) {
        return ReferencePrice{*preferred, buy ? "ask" : "bid"};
    }
    if (quote.last) return ReferencePrice{*quote.last, "last"};
    return std::nullopt;
}

bool only_reduces(const OrderTicket& order, std::span<const Position> positions,
                  std::span<const Order* const> orders) {
    if (order.closes_position) return true;
    const double held = position_in(positions, order.symbol);
    const bool buy = is_buy(order.side);
    // With nothing held, or an order in the direction of the holding, the position can only grow
    // or open, so the limits apply.
    if (held == 0 || (held > 0) == buy) return false;
    // Orders already working on this side have a claim on the position. Holding 100 with 60 being
    // sold, a sell of 40 only reduces, but 41 could turn the position and gets the full checks.
    const double reducing = working_on_side(orders, order.symbol, order.side);
    return order.quantity <= std::abs(held) - reducing;
}

std::optional<RiskBlock> check_order(const OrderTicket& order, const GateContext& context) {
    // An order that only reduces skips the five limits, so a size or loss limit does not keep the
    // trader in a position. The duplicate check still applies to it. The first refusal is returned
    // and later checks do not run.
    if (!only_reduces(order, context.positions, context.orders)) {
        const RiskConfig& limits = context.limits;
        if (limits.max_order_quantity > 0 && order.quantity > limits.max_order_quantity) {
            return block("max_order_quantity",
                         fmt::format("quantity {} is above max_order_quantity {}",
                                     figure(order.quantity), figure(limits.max_order_quantity)));
        }
        if (auto refused = check_notional(order, context)) return refused;
        if (auto refused = check_collar(order, context)) return refused;
        if (auto refused = check_position(order, context)) return refused;
        if (auto refused = check_daily_loss(context)) return refused;
    }
    return check_duplicate(order, context);
}

bool passed_order_expired(const PassedOrder& passed, const RiskConfig& limits,
                          std::int64_t now_ms) {
    const double window = limits.duplicate_window_ms;
    // Uses the same boundary as `check_duplicate`: an order exactly as old as the window is kept,
    // because it can still match. With the window switched off, every order counts as expired.
    return window <= 0 || static_cast<double>(now_ms - passed.time_ms) > window;
}

}  // namespace brevalto
