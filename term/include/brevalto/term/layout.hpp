// Layout: splitting a rectangle into rows or columns by constraints, and centring a popup.
//
// Sizes are settled in this order: every part first gets what it asks for (a Length its
// length, a Min its minimum, a Percentage its share of the space left after spacing). Leftover
// space goes to the Min parts (shared evenly, the last ones taking the remainder), or to the
// last part when there is no Min. When the space is too small, the parts shrink, Percentages
// first, then Mins, then Lengths, each time taking one cell from the largest part (the later
// one on a tie), so that one-line parts are the last to vanish.
#pragma once

#include <cstdint>
#include <vector>

#include "brevalto/term/rect.hpp"

namespace brevalto::term {

struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Percentage };
    Kind kind = Kind::Length;
    std::uint16_t value = 0;

    static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
    // Values above 100 count as 100.
    static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }

    friend constexpr bool operator==(const Constraint&, const Constraint&) = default;
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

// One rectangle per constraint, in order, tiling `area` along `direction` with `spacing`
// cells between neighbours. The spacing is set aside first; an area too small to hold it leaves
// nothing for the parts.
[[nodiscard]] std::vector<Rect> split(Rect area, Direction direction,
                                      const std::vector<Constraint>& constraints,
                                      std::uint16_t spacing = 0);

// A rectangle of `width` x `height` centred in `area`, each side limited to the area's; the
// left and top margins are half the leftover, rounded down.
[[nodiscard]] Rect centered_rect(std::uint16_t width, std::uint16_t height, Rect area);

// The same with the size given in percent of the area's width and height.
[[nodiscard]] Rect centered_rect_percent(std::uint16_t percent_x, std::uint16_t percent_y,
                                         Rect area);

}  // namespace brevalto::term
