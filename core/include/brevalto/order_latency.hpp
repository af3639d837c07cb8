// One order's way from the key press to the screen, as the order log keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevalto {

// The moments are microseconds after the key press that caused the order (which is moment
// zero), on the steady clock; a moment that never came is absent.
struct OrderLatency {
    // What the broker's order events know the order by: DXtrade's client request id, IBKR's
    // order id.
    std::string order_id;
    std::string account;
    std::string symbol;
    // The key press on the wall clock, UTC milliseconds since 1970.
    std::int64_t key_time_ms = 0;
    // The request handed to the socket, the broker's acknowledgement, and the first order event
    // that showed the order in the trading state.
    std::optional<std::int64_t> sent_us;
    std::optional<std::int64_t> ack_us;
    std::optional<std::int64_t> shown_us;

    friend bool operator==(const OrderLatency&, const OrderLatency&) = default;
};

}  // namespace brevalto
