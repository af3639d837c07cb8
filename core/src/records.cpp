// Small helpers over the trading records.
#include "brevalto/records.hpp"

#include <array>

namespace brevalto {

// Chooses between fallback fields of an order and recognises its final statuses. The accessors
// return references or a view into the Order, so a result must not outlive the order or a change
// to the chosen field.
const std::optional<std::string>& order_handle(const Order& order) {
    return order.orderChainId ? order.orderChainId : order.orderId;
}

const std::optional<std::string>& order_time(const Order& order) {
    return order.transactionTime ? order.transactionTime : order.issueTime;
}

std::string_view order_time_text(const Order& order) {
    const auto& time = order_time(order);
    return time ? std::string_view(*time) : std::string_view();
}

// The comparison is exact and case-sensitive: "CANCELED" is final, "canceled" is not.
bool is_final_status(std::string_view status) {
    static constexpr std::array<std::string_view, 6> kFinal = {"FILLED",   "COMPLETED", "CANCELLED",
                                                               "CANCELED", "REJECTED",  "EXPIRED"};
    for (auto s : kFinal) {
        if (s == status) return true;
    }
    return false;
}

}  // namespace brevalto
