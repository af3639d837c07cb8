// First-in first-out matching of closing fills against opening fills.
#include "pnl.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace brevalto::tui {
namespace {

// Works out the realised profit of closing orders in two passes over the orders, oldest first. The
// first pass queues opening fills as lots per instrument; the second lets each closing order use
// up lots from the front. The queues carry over from one closing order to the next, so processing
// order decides which prices are matched.
struct Lot {
    double price = 0.0;
    double remaining = 0.0;
};

bool first_leg_effect(const Order& order, std::string_view effect) {
    return order.legs && !order.legs->empty() && order.legs->front().positionEffect == effect;
}

bool is_final(const Order& order) {
    return order.status && is_final_status(*order.status);
}

}  // namespace

std::map<std::string, double> realised_pnl(const std::vector<Order>& newest_first) {
    std::vector<Order> oldest_first = newest_first;
    // Relies on the time texts sorting in time order; equal ones keep their input order.
    std::stable_sort(oldest_first.begin(), oldest_first.end(), [](const Order& a, const Order& b) {
        return order_time_text(a) < order_time_text(b);
    });

    std::map<std::string, std::deque<Lot>> lots;
    for (const Order& o : oldest_first) {
        if (!first_leg_effect(o, "OPENING") || !is_final(o) || !o.averagePrice ||
            !o.filledQuantity || *o.filledQuantity == 0.0 || !o.instrument ||
            o.instrument->empty()) {
            continue;
        }
        lots[*o.instrument].push_back({*o.averagePrice, std::abs(*o.filledQuantity)});
    }

    std::map<std::string, double> result;
    for (const Order& o : oldest_first) {
        const double filled = std::abs(o.filledQuantity.value_or(0.0));
        if (!first_leg_effect(o, "CLOSING") || !is_final(o) || !o.averagePrice || !(filled > 0)) {
            continue;
        }
        const auto& key = order_handle(o);
        if (!key || key->empty() || !o.instrument) continue;
        auto found = lots.find(*o.instrument);
        if (found == lots.end()) continue;
        auto& queue = found->second;
        double remaining = filled;
        double pnl = 0.0;
        // Lots of 100 at 10 and 50 at 11, closed by selling 120 at 12, give 100 * 2 + 20 * 1 = 220
        // and leave 30 at 11.
        while (remaining > 0 && !queue.empty()) {
            Lot& lot = queue.front();
            const double matched = std::min(remaining, lot.remaining);
            // A closing buy ends a short position, so it gains when it fills below the lot's
            // price.
            pnl += o.side == "BUY" ? (lot.price - *o.averagePrice) * matched
                                   : (*o.averagePrice - lot.price) * matched;
            lot.remaining -= matched;
            remaining -= matched;
            // Floating-point subtraction can leave a tiny rest, so a lot below 0.0001 counts as
            // used up.
            if (lot.remaining < 0.0001) queue.pop_front();
        }
        result.insert_or_assign(*key, pnl);
    }
    return result;
}

}  // namespace brevalto::tui
