// Block: a box with single-line borders and square corners, a title on its top border, and the
// inner area the content is drawn in.
#pragma once

#include <cstdint>

#include "brevalto/term/buffer.hpp"
#include "brevalto/term/rect.hpp"
#include "brevalto/term/style.hpp"
#include "brevalto/term/text.hpp"

namespace brevalto::term {

enum class Borders : std::uint8_t { None = 0, Top = 1, Right = 2, Bottom = 4, Left = 8, All = 15 };

constexpr Borders operator|(Borders a, Borders b) {
    return static_cast<Borders>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Borders set, Borders side) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(side)) != 0;
}

struct Block {
    Borders borders = Borders::All;
    // Style of the border characters only.
    Style border_style{};
    // Drawn on the top row after the corner, clipped to the space between the corners, placed by
    // its alignment. Its style is patched over the border's, so an unstyled title takes the
    // border's colour.
    Line title{};
    // Applied to the whole area before anything is drawn.
    Style style{};

    // The area inside the borders.
    [[nodiscard]] Rect inner(Rect area) const;
    void render(Rect area, Buffer& buf) const;
};

}  // namespace brevalto::term
