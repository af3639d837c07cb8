// Depth levels and prints of the simulated market.
#include "depth.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace twssim {

namespace {

// Indexed by a price in cents modulo four, here and in print_venue(), so the order of the entries
// decides which venue each price shows.
constexpr std::array<const char*, 4> kVenues = {"NSDQ", "ARCA", "IEX", "BYX"};

std::string price_text(std::int64_t cents) {
    return fmt_double(static_cast<double>(cents) / 100.0);
}

}  // namespace

// Builds the plain levels from the quote, merges the resting orders into them, trims, and sorts
// last: the trim relies on `held`, which is indexed by the unsorted positions.
std::vector<DepthLevel> book_side(const Quote& quote, bool bid, int rows,
                                  const std::vector<DepthLevel>& resting) {
    std::vector<DepthLevel> out;
    const std::int64_t best = bid ? quote.bid_cents : quote.ask_cents;
    for (int k = 0; k < rows; ++k) {
        const std::int64_t cents = bid ? best - k : best + k;
        if (cents <= 0) break;
        // Past the best level the size depends on price and depth alone, from 100 to 1500. An ask
        // of 10002 at k = 2 gives 70040 % 15 = 5, hence 600.
        const std::int64_t size = k == 0 ? (bid ? quote.bid_size : quote.ask_size)
                                         : 100 * (1 + (cents * 7 + k * 13) % 15);
        out.push_back({cents, size, kVenues[static_cast<std::size_t>(cents + k) % kVenues.size()]});
    }
    // Entries below `plain` come from the quote; those from `plain` on exist only because of a
    // resting order.
    const std::size_t plain = out.size();
    std::vector<bool> held(plain, false);
    for (const auto& order : resting) {
        if (order.cents <= 0 || order.size <= 0) continue;
        auto at = std::find_if(out.begin(), out.end(),
                               [&](const DepthLevel& l) { return l.cents == order.cents; });
        if (at != out.end()) {
            at->size += order.size;
            // A second order at a price that was itself appended has no entry in `held`, hence the
            // bound.
            if (auto k = static_cast<std::size_t>(at - out.begin()); k < plain) held[k] = true;
        } else {
            out.push_back({order.cents, order.size, print_venue(order.cents)});
        }
    }
    // Drop the farthest plain levels no order holds while the side is too long.
    for (std::size_t k = plain; k-- > 0 && out.size() > static_cast<std::size_t>(rows);) {
        // Going backwards keeps the lower indexes in step with `held`. With 3 rows at 100, 99, 98
        // and an order at 90, level 98 goes.
        if (!held[k]) out.erase(out.begin() + static_cast<std::ptrdiff_t>(k));
    }
    std::stable_sort(out.begin(), out.end(), [bid](const DepthLevel& a, const DepthLevel& b) {
        return bid ? a.cents > b.cents : a.cents < b.cents;
    });
    // Still too long when the orders hold more prices than there are rows; the worst prices are
    // then cut.
    if (out.size() > static_cast<std::size_t>(std::max(rows, 0))) {
        out.resize(static_cast<std::size_t>(std::max(rows, 0)));
    }
    return out;
}

std::string print_venue(std::int64_t cents) {
    return kVenues[static_cast<std::size_t>(cents) % kVenues.size()];
}

namespace msg {

Fields market_depth(std::int64_t req_id, int position, int operation, int side,
                    const DepthLevel& level) {
    return {"12",
            "1",
            std::to_string(req_id),
            std::to_string(position),
            std::to_string(operation),
            std::to_string(side),
            price_text(level.cents),
            std::to_string(level.size)};
}

// Unlike market_depth(), the venue stands between position and operation, and the smart flag comes
// last.
Fields market_depth_l2(std::int64_t req_id, int position, int operation, int side,
                       const DepthLevel& level, bool smart) {
    return {"13",
            "1",
            std::to_string(req_id),
            std::to_string(position),
            level.venue,
            std::to_string(operation),
            std::to_string(side),
            price_text(level.cents),
            std::to_string(level.size),
            smart ? "1" : "0"};
}

Fields tick_by_tick_trade(std::int64_t req_id, int type, std::int64_t unix_seconds,
                          std::int64_t cents, std::int64_t size, const std::string& exchange) {
    return {"99",
            std::to_string(req_id),
            std::to_string(type),
            std::to_string(unix_seconds),
            price_text(cents),
            std::to_string(size),
            "0",
            exchange,
            ""};
}

}  // namespace msg

}  // namespace twssim
