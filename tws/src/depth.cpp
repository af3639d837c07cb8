// Folding depth rows into a book.
#include "brevalto/tws/depth.hpp"

#include <cmath>

namespace brevalto::tws {

// Applies one depth row to the bid or ask side of a book and returns whether it was applied.
// Positions count from zero. Every check runs before the first write, so a false result leaves the
// book unchanged; a missing size counts as 0.
bool fold_depth(DepthRows& book, const MarketDepth& row, std::size_t max_rows) {
    std::vector<DepthRow>* side = nullptr;
    if (row.side == depth::kBid) side = &book.bids;
    if (row.side == depth::kAsk) side = &book.asks;
    if (side == nullptr || row.position < 0) return false;
    const double size = row.size.value_or(0.0);
    const auto at = static_cast<std::size_t>(row.position);
    switch (row.operation) {
        case depth::kInsert: {
            // A position equal to the current size appends, so rows can't leave a gap.
            if (at > side->size() || at >= max_rows) return false;
            if (!std::isfinite(row.price) || !std::isfinite(size)) return false;
            side->insert(side->begin() + static_cast<std::ptrdiff_t>(at),
                         DepthRow{row.price, size, row.market_maker});
            // Inserting into a full side pushes its last row out: with a limit of 3, the fourth is
            // dropped.
            if (side->size() > max_rows) side->resize(max_rows);
            return true;
        }
        case depth::kUpdate:
            if (at >= side->size()) return false;
            if (!std::isfinite(row.price) || !std::isfinite(size)) return false;
            (*side)[at] = DepthRow{row.price, size, row.market_maker};
            return true;
        case depth::kDelete:
            if (at >= side->size()) return false;
            side->erase(side->begin() + static_cast<std::ptrdiff_t>(at));
            return true;
        default:
            return false;
    }
}

}  // namespace brevalto::tws
