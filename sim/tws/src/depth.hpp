// The simulator's order book and prints: depth levels derived from each stock's walking quote
// (so the book moves with it) and the messages that carry them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "market.hpp"
#include "wire.hpp"

namespace twssim {

struct DepthLevel {
    std::int64_t cents = 0;
    std::int64_t size = 0;
    std::string venue;
    bool operator==(const DepthLevel&) const = default;
};

// `rows` levels of one side, best first: the quote's own price and size, then a tick further
// away for each level, with sizes and venues that follow the prices. The side's resting limit
// orders (price and remaining size) are in it too: added to a level at their price, or levels
// of their own that take the place of the farthest plain ones, so a client finds its orders.
std::vector<DepthLevel> book_side(const Quote& quote, bool bid, int rows,
                                  const std::vector<DepthLevel>& resting = {});

// The venue that printed a trade at this price.
std::string print_venue(std::int64_t cents);

namespace msg {
// MARKET_DEPTH (12) and MARKET_DEPTH_L2 (13); side 0 ask, 1 bid; operation 0 insert, 1 update,
// 2 delete.
Fields market_depth(std::int64_t req_id, int position, int operation, int side,
                    const DepthLevel& level);
Fields market_depth_l2(std::int64_t req_id, int position, int operation, int side,
                       const DepthLevel& level, bool smart);
// TICK_BY_TICK (99) of type 1 (Last) or 2 (AllLast).
Fields tick_by_tick_trade(std::int64_t req_id, int type, std::int64_t unix_seconds,
                          std::int64_t cents, std::int64_t size, const std::string& exchange);
}  // namespace msg

}  // namespace twssim
