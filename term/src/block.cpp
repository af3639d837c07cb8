// Bordered boxes with a title.
#include "brevalto/term/block.hpp"

namespace brevalto::term {

// Draws a box on a buffer and works out the room left inside it. Rendering goes from back to
// front: base style, edge lines, corners, then the title, each writing over what came before. The
// inner area loses one column or row for each border present, and its size stops at zero: one
// column with both side borders gives width 0.
Rect Block::inner(Rect area) const {
    const auto left = static_cast<std::uint16_t>(has(borders, Borders::Left) ? 1 : 0);
    const auto right = static_cast<std::uint16_t>(has(borders, Borders::Right) ? 1 : 0);
    const auto top = static_cast<std::uint16_t>(has(borders, Borders::Top) ? 1 : 0);
    const auto bottom = static_cast<std::uint16_t>(has(borders, Borders::Bottom) ? 1 : 0);
    const auto x = static_cast<std::uint16_t>(area.x + std::min(left, area.width));
    const auto y = static_cast<std::uint16_t>(area.y + std::min(top, area.height));
    const auto w = area.width >= left + right ? area.width - left - right : 0;
    const auto h = area.height >= top + bottom ? area.height - top - bottom : 0;
    return {x, y, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

// The area is clipped first, so a box reaching past the buffer gets its borders on the visible
// edge.
void Block::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    buf.set_style(area, style);
    const auto last_x = static_cast<std::uint16_t>(area.right() - 1);
    const auto last_y = static_cast<std::uint16_t>(area.bottom() - 1);
    const Style bs = style.patch(border_style);
    if (has(borders, Borders::Left)) buf.fill(Rect(area.x, area.y, 1, area.height), "│", bs);
    if (has(borders, Borders::Right)) buf.fill(Rect(last_x, area.y, 1, area.height), "│", bs);
    if (has(borders, Borders::Top)) buf.fill(Rect(area.x, area.y, area.width, 1), "─", bs);
    if (has(borders, Borders::Bottom)) buf.fill(Rect(area.x, last_y, area.width, 1), "─", bs);
    // Edge lines overlap where two borders meet, so corners come after them; with just one of the
    // two borders, its line runs to the end.
    auto corner = [&](Borders a, Borders b, std::uint16_t x, std::uint16_t y, const char* s) {
        if (has(borders, a) && has(borders, b)) buf.set_string(x, y, s, bs, 1);
    };
    corner(Borders::Top, Borders::Left, area.x, area.y, "┌");
    corner(Borders::Top, Borders::Right, last_x, area.y, "┐");
    corner(Borders::Bottom, Borders::Left, area.x, last_y, "└");
    corner(Borders::Bottom, Borders::Right, last_x, last_y, "┘");

    if (title.spans.empty()) return;
    const Rect inside = inner(area);
    // The title takes the first row even without a top border, between any side borders.
    buf.set_aligned_line(Rect(inside.x, area.y, inside.width, 1), title);
}

}  // namespace brevalto::term
