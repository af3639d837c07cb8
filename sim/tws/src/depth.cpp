// Depth levels and prints of the simulated market.
#include "depth.hpp"

#include <array>

#include <fmt/format.h>

namespace twssim {

namespace {

constexpr std::array<const char*, 4> kVenues = {"NSDQ", "ARCA", "IEX", "BYX"};

std::string price_text(std::int64_t cents) {
    return fmt_double(static_cast<double>(cents) / 100.0);
}

}  // namespace

std::vector<DepthLevel> book_side(const Quote& quote, bool bid, int rows) {
    std::vector<DepthLevel> out;
    const std::int64_t best = bid ? quote.bid_cents : quote.ask_cents;
    for (int k = 0; k < rows; ++k) {
        const std::int64_t cents = bid ? best - k : best + k;
        if (cents <= 0) break;
        const std::int64_t size = k == 0 ? (bid ? quote.bid_size : quote.ask_size)
                                         : 100 * (1 + (cents * 7 + k * 13) % 15);
        out.push_back({cents, size, kVenues[static_cast<std::size_t>(cents + k) % kVenues.size()]});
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
