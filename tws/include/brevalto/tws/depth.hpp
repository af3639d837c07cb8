// A market depth book as the gateway's MARKET_DEPTH / MARKET_DEPTH_L2 rows build it: per side a
// list of rows, best first, each changed by its position as IB's own clients keep it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "brevalto/tws/messages.hpp"

namespace brevalto::tws {

struct DepthRow {
    double price = 0;
    double size = 0;
    std::string market_maker;  // the venue of a SMART book, a market maker, or empty
    friend bool operator==(const DepthRow&, const DepthRow&) = default;
};

struct DepthRows {
    std::vector<DepthRow> bids;
    std::vector<DepthRow> asks;
    void clear() {
        bids.clear();
        asks.clear();
    }
    friend bool operator==(const DepthRows&, const DepthRows&) = default;
};

// Applies one row: insert puts it at its position and moves the rows from there down one (a
// row pushed past `max_rows` is dropped), update replaces the row at its position, delete
// removes it and moves the rows after it up one. A position outside the side's rows (insert:
// beyond its end), an unknown side or operation, or a price or size that is not finite changes
// nothing and gives false.
bool fold_depth(DepthRows& book, const MarketDepth& row, std::size_t max_rows);

}  // namespace brevalto::tws
