// Per-order latency: recording, matching with the order events, the header's median.
#include "latency.hpp"

#include <algorithm>

#include "app.hpp"

namespace brevalto::tui {

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole microseconds. The result is negative when `to` lies before `from`, which is
// why record_order puts a floor under it.
std::int64_t micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// Without an order logger the row is dropped. A failed send is ignored on purpose, so logging
// can't change the result of an order call.
void log_latency(App& app, OrderLatency row) {
    if (app.order_log) (void)app.order_log->send(OrderLogLatency{std::move(row)});
}

}  // namespace

KeyMoment KeyMoment::now() {
    using namespace std::chrono;
    // The steady reading is for differences, since wall-clock adjustments don't move it. The
    // system reading only dates the row, in milliseconds since the epoch.
    return {steady_clock::now(),
            duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()};
}

void record_order(App& app, const KeyMoment& key, const OrderTiming& timing,
                  std::string_view symbol) {
    // An unset key holds the steady clock's zero point, and measuring from that would give a
    // meaningless duration, so the current moment stands in for it.
    const KeyMoment moment = key.known() ? key : KeyMoment::now();
    PendingLatency pending;
    pending.key = moment.at;
    OrderLatency& row = pending.row;
    row.order_id = timing.order_id;
    row.account = app.state.current_account ? app.state.current_account->id : std::string();
    row.symbol = std::string(symbol);
    row.key_time_ms = moment.wall_ms;
    // A moment before the key counts as 0, as when the fallback moment above was taken after the
    // request had gone out. A request sent 150 µs after the key gives 150.
    if (timing.sent) row.sent_us = std::max<std::int64_t>(0, micros(moment.at, *timing.sent));
    if (timing.acknowledged) {
        // The acknowledgement is never recorded as earlier than the send: with sent_us at 150, a
        // measured 120 becomes 150 and 2500 stays.
        row.ack_us = std::max<std::int64_t>(row.sent_us.value_or(0),
                                            micros(moment.at, *timing.acknowledged));
        app.latency.recent_ack_us.push_back(*row.ack_us);
        // Arrivals go in at the back, so the front is the oldest: the 21st acknowledgement pushes
        // out the first.
        while (app.latency.recent_ack_us.size() > kLatencyWindow) {
            app.latency.recent_ack_us.pop_front();
        }
    }
    // An order without an acknowledgement waits too, because one whose outcome is unknown may
    // still turn up in an order event.
    app.latency.waiting.push_back(std::move(pending));
}

void note_orders_shown(App& app, const std::vector<Order>& orders) {
    auto& waiting = app.latency.waiting;
    if (waiting.empty()) return;
    const auto now = Clock::now();
    std::erase_if(waiting, [&](PendingLatency& pending) {
        const std::string& id = pending.row.order_id;
        // An empty id would match an order whose own id is an empty string. Such a row stays until
        // flush_latency sends it.
        if (id.empty()) return false;
        const bool shown = std::any_of(orders.begin(), orders.end(), [&](const Order& o) {
            return o.clientOrderId == id || o.orderId == id;
        });
        if (!shown) return false;
        // Keeps the moments in order: shown is at least the acknowledgement, or the send when
        // there was none, or 0 when neither is known.
        pending.row.shown_us = std::max(
            pending.row.ack_us.value_or(pending.row.sent_us.value_or(0)), micros(pending.key, now));
        log_latency(app, std::move(pending.row));
        return true;
    });
}

void flush_latency(App& app, bool all) {
    auto& waiting = app.latency.waiting;
    if (waiting.empty()) return;
    const auto now = Clock::now();
    std::erase_if(waiting, [&](PendingLatency& pending) {
        // `all` skips the age test. Otherwise a row stays while it is younger than kShownWait; at
        // exactly 60 s it goes.
        if (!all && now - pending.key < kShownWait) return false;
        log_latency(app, std::move(pending.row));
        return true;
    });
}

std::optional<double> median_ack_ms(const LatencyTracker& tracker) {
    if (tracker.recent_ack_us.empty()) return std::nullopt;
    // Sorts a copy, since record_order relies on the deque staying in arrival order to drop the
    // oldest.
    std::vector<std::int64_t> sorted(tracker.recent_ack_us.begin(), tracker.recent_ack_us.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // Three values take index 1. Twenty take the mean of indexes 9 and 10, so 1 to 20 ms give 10.5
    // ms.
    const double us =
        n % 2 == 1
            ? static_cast<double>(sorted[n / 2])
            : (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) / 2.0;
    return us / 1000.0;
}

Result<std::string> place_order_recorded(App& app, const KeyMoment& key, std::string_view symbol,
                                         std::string_view side, std::string_view order_type,
                                         double quantity, std::optional<double> limit_price,
                                         std::string_view time_in_force) {
    const auto broker = app.broker;
    if (!broker) return fail(Error::config("Not connected"));
    OrderTiming timing;
    auto sent = broker->place_order_timed(timing, symbol, side, order_type, quantity, limit_price,
                                          std::nullopt, time_in_force, std::nullopt, std::nullopt);
    // A refused request placed nothing; one whose outcome is unknown may have.
    if (sent || sent.error().kind == ErrorKind::OutcomeUnknown) {
        record_order(app, key, timing, symbol);
    }
    return sent;
}

// Follows the same rule as place_order_recorded: success and an unknown outcome are recorded,
// other errors are not, and the broker's result is returned unchanged.
Result<std::string> close_position_recorded(App& app, const KeyMoment& key,
                                            std::string_view position_code,
                                            std::string_view symbol) {
    const auto broker = app.broker;
    if (!broker) return fail(Error::config("Not connected"));
    OrderTiming timing;
    auto closed = broker->close_position_timed(timing, position_code, symbol);
    if (closed || closed.error().kind == ErrorKind::OutcomeUnknown) {
        record_order(app, key, timing, symbol);
    }
    return closed;
}

}  // namespace brevalto::tui
