// The live-account guard and the untimed defaults of the timed order calls.
#include "brevalto/broker.hpp"

namespace brevalto {

// Passes when `allow_live` is set or the account is known to be paper money. Everything else gets
// a live_account_guard error, a missing account included.
Result<void> check_live_account(const std::optional<AccountEntry>& account, bool allow_live) {
    if (allow_live) return {};
    if (!account) return fail(Error::live_account_guard("unknown", std::nullopt));
    // An unset `paperMoney` also compares unequal to true, so an account that does not say what it
    // is gets refused like one that says false.
    if (account->paperMoney != true) {
        return fail(Error::live_account_guard(account->id, account->paperMoney));
    }
    return {};
}

Result<std::string> Broker::place_order_timed(OrderTiming& timing, std::string_view symbol,
                                              std::string_view side, std::string_view order_type,
                                              double quantity, std::optional<double> limit_price,
                                              std::optional<double> stop_price,
                                              std::string_view time_in_force,
                                              std::optional<std::string_view> position_effect,
                                              std::optional<std::string_view> instrument_id) const {
    // Taken right before the untimed call, so the measured span covers all of place_order.
    timing.sent = OrderTiming::Clock::now();
    auto placed = place_order(symbol, side, order_type, quantity, limit_price, stop_price,
                              time_in_force, position_effect, instrument_id);
    // On failure `acknowledged` keeps what the caller passed in, while `sent` is already set.
    if (placed) timing.acknowledged = OrderTiming::Clock::now();
    return placed;
}

Result<std::string> Broker::close_position_timed(OrderTiming& timing,
                                                 std::string_view position_code,
                                                 std::string_view symbol) const {
    // Same scheme as place_order_timed: `sent` is set in either case, `acknowledged` only on
    // success.
    timing.sent = OrderTiming::Clock::now();
    auto closed = close_position(position_code, symbol);
    if (closed) timing.acknowledged = OrderTiming::Clock::now();
    return closed;
}

}  // namespace brevalto
