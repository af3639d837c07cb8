// How long each order the terminal places takes: from the key press that caused it to the
// request on the socket, the broker's acknowledgement and the first order event that shows it.
// Kept in orders.db (order_latency) and summed up in the header.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/broker.hpp"
#include "brevalto/order_latency.hpp"
#include "brevalto/records.hpp"

namespace brevalto::tui {

struct App;

// The moment a key press was taken from the terminal, on the steady and on the wall clock.
struct KeyMoment {
    std::chrono::steady_clock::time_point at{};
    std::int64_t wall_ms = 0;

    static KeyMoment now();
    [[nodiscard]] bool known() const { return at != std::chrono::steady_clock::time_point{}; }
};

// An order sent whose first appearance in the trading state is still awaited.
struct PendingLatency {
    OrderLatency row;
    std::chrono::steady_clock::time_point key;
};

// The session's orders in flight and its latest key-to-acknowledgement times (the program's
// whole run: disconnecting keeps them).
struct LatencyTracker {
    std::vector<PendingLatency> waiting;
    std::deque<std::int64_t> recent_ack_us;
};

// The header shows the median of this many latest orders.
inline constexpr std::size_t kLatencyWindow = 20;
// An order not shown by then is logged without that moment.
inline constexpr std::chrono::seconds kShownWait{60};

// Records an order a place or close call sent for the key press `key` (the current moment when
// it is not known). Any path that places an order calls it once, after the call.
void record_order(App& app, const KeyMoment& key, const OrderTiming& timing,
                  std::string_view symbol);

// An order list that is about to be applied: every awaited order it holds (by clientOrderId or
// orderId) is shown now, and its row goes to the order logger.
void note_orders_shown(App& app, const std::vector<Order>& orders);

// Sends the rows of awaited orders to the order logger without their shown moment: those waited
// for longer than kShownWait, or all of them (`all`, at disconnect).
void flush_latency(App& app, bool all);

// The median key-to-acknowledgement time of the latest kLatencyWindow orders in milliseconds;
// nothing before the first acknowledged order.
std::optional<double> median_ack_ms(const LatencyTracker& tracker);

// place_order and close_position on the connected broker, timed and recorded for `key`.
Result<std::string> place_order_recorded(App& app, const KeyMoment& key, std::string_view symbol,
                                         std::string_view side, std::string_view order_type,
                                         double quantity, std::optional<double> limit_price,
                                         std::string_view time_in_force);
Result<std::string> close_position_recorded(App& app, const KeyMoment& key,
                                            std::string_view position_code,
                                            std::string_view symbol);

}  // namespace brevalto::tui
