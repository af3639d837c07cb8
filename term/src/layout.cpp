// Splitting rectangles by constraints, and centring popups.
#include "brevalto/term/layout.hpp"

#include <algorithm>
#include <cstddef>

namespace brevalto::term {

namespace {

using Kind = Constraint::Kind;

// Takes `deficit` cells from the parts of `kind`, always from the largest (the later one on a
// tie): every part above some level is cut down to it, and the cut is then given back one cell
// each to the earliest of the cut parts. Returns what is still missing.
std::uint32_t shrink(std::vector<std::uint32_t>& sizes, const std::vector<Constraint>& cs,
                     Kind kind, std::uint32_t deficit) {
    std::uint32_t total = 0;
    std::uint32_t highest = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (cs[i].kind != kind) continue;
        total += sizes[i];
        highest = std::max(highest, sizes[i]);
    }
    // Capped at what the parts of this kind hold, so level 0 always removes enough and the search
    // has a valid start.
    const std::uint32_t take = std::min(deficit, total);
    if (take == 0) return deficit;
    auto removed_at = [&](std::uint32_t level) {
        std::uint32_t r = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (cs[i].kind == kind && sizes[i] > level) r += sizes[i] - level;
        }
        return r;
    };
    // The highest level at which cutting removes at least `take`.
    std::uint32_t lo = 0;
    std::uint32_t hi = highest;
    while (lo < hi) {
        // Rounds up so that lo = mid makes progress; rounding down would loop forever once hi is
        // lo + 1.
        const std::uint32_t mid = (lo + hi + 1) / 2;
        if (removed_at(mid) >= take) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    // Level lo + 1 would remove too little, so the surplus is smaller than the number of cut parts
    // and one cell each uses it up. Sizes 5 and 5 with a deficit of 3: level 3 removes 4, one cell
    // goes back, leaving 4 and 3.
    std::uint32_t give_back = removed_at(lo) - take;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (cs[i].kind != kind || sizes[i] <= lo) continue;
        sizes[i] = lo;
        if (give_back > 0) {
            ++sizes[i];
            --give_back;
        }
    }
    return deficit - take;
}

}  // namespace

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints,
                        std::uint16_t spacing) {
    const std::size_t n = constraints.size();
    if (n == 0) return {};
    const bool vertical = direction == Direction::Vertical;
    const std::uint32_t total = vertical ? area.height : area.width;
    // Multiplied in 64 bits and capped at the area, so avail cannot wrap below zero: spacing 5
    // between three parts on 3 cells gives gaps 3 and avail 0.
    const auto gaps = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(total, std::uint64_t{spacing} * (n - 1)));
    const std::uint32_t avail = total - gaps;

    std::vector<std::uint32_t> sizes(n);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Constraint& c = constraints[i];
        // A percentage is of the space left after the gaps, rounded down: 28% of 46 cells is 12.
        sizes[i] = c.kind == Kind::Percentage ? avail * std::min<std::uint32_t>(c.value, 100) / 100
                                              : c.value;
        sum += sizes[i];
    }
    if (sum < avail) {
        std::uint32_t excess = avail - sum;
        const auto mins = static_cast<std::uint32_t>(
            std::count_if(constraints.begin(), constraints.end(),
                          [](const Constraint& c) { return c.kind == Kind::Min; }));
        if (mins == 0) {
            // Without a Min part the last one takes the leftover, whatever its kind: 40% and 60%
            // of 101 come to 40 and 60, then the last grows to 61.
            sizes[n - 1] += excess;
        } else {
            const std::uint32_t share = excess / mins;
            std::uint32_t extra = excess % mins;
            // Walk backwards so the remainder lands on the last Min parts.
            for (std::size_t i = n; i-- > 0;) {
                if (constraints[i].kind != Kind::Min) continue;
                sizes[i] += share;
                if (extra > 0) {
                    ++sizes[i];
                    --extra;
                }
            }
        }
    } else if (sum > avail) {
        std::uint32_t deficit = sum - avail;
        // A kind gives up cells only once the one before it has none left. Lengths 1, 4, 1, 1 and
        // a Min of 6 in 6 cells lack 7: the Min drops to 0, then the 4 becomes 3.
        for (Kind kind : {Kind::Percentage, Kind::Min, Kind::Length}) {
            deficit = shrink(sizes, constraints, kind, deficit);
        }
    }

    std::vector<Rect> out;
    out.reserve(n);
    std::uint32_t pos = vertical ? area.y : area.x;
    const std::uint32_t end = pos + total;
    for (std::size_t i = 0; i < n; ++i) {
        // Spacing can push pos past the end; the clamp leaves such parts empty at the edge and
        // keeps end - start from wrapping.
        const auto start = static_cast<std::uint16_t>(std::min(pos, end));
        const auto size = static_cast<std::uint16_t>(std::min(sizes[i], end - start));
        out.push_back(vertical ? Rect(area.x, start, area.width, size)
                               : Rect(start, area.y, size, area.height));
        pos = std::uint32_t{start} + size + spacing;
    }
    return out;
}

// Limiting the size first keeps the halved difference from going negative. An odd leftover cell
// falls to the right or bottom: 10 in 21 starts at 5.
Rect centered_rect(std::uint16_t width, std::uint16_t height, Rect area) {
    const auto w = std::min(width, area.width);
    const auto h = std::min(height, area.height);
    return {static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
            static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

// Percentages above 100 count as 100, so 200 gives the full side.
Rect centered_rect_percent(std::uint16_t percent_x, std::uint16_t percent_y, Rect area) {
    auto part = [](std::uint16_t size, std::uint16_t percent) {
        return static_cast<std::uint16_t>(std::uint32_t{size} *
                                          std::min<std::uint32_t>(percent, 100) / 100);
    };
    return centered_rect(part(area.width, percent_x), part(area.height, percent_y), area);
}

}  // namespace brevalto::term
