// Tables with a header, a selected row and a scroll offset.
#include "brevalto/term/table.hpp"

#include <algorithm>

#include "brevalto/term/unicode.hpp"

namespace brevalto::term {

namespace {

// Draws a table and works out which rows are in view. Table::scroll and Table::render settle the
// offset through the same place() step and leave it in the caller's TableState. A caller holding
// only the rows in view calls scroll first, fills rows from that offset, sets row_count and then
// renders. scroll does not clip to a buffer, so its area must already fit inside the one drawn
// into.
void draw_row(Buffer& buf, const Row& row, Rect line, const std::vector<Rect>& columns) {
    buf.set_style(line, row.style);
    for (std::size_t c = 0; c < columns.size() && c < row.cells.size(); ++c) {
        buf.set_aligned_line(Rect(columns[c].x, line.y, columns[c].width, 1), row.cells[c]);
    }
}

}  // namespace

namespace {

// The area left for rows inside the block, below the header.
Rect rows_area(const Table& t, Rect area) {
    if (t.block) area = t.block->inner(area);
    // With no height left, the subtraction below would wrap round to 65535.
    if (t.header && area.height > 0) {
        area = Rect(area.x, static_cast<std::uint16_t>(area.y + 1), area.width,
                    static_cast<std::uint16_t>(area.height - 1));
    }
    return area;
}

// Scroll no further than needed to show the last rows, then just enough to show the selected
// one.
void place(TableState& state, std::size_t n, std::size_t visible) {
    // With 3 rows and 2 visible, an offset of 4 becomes 1.
    state.offset = std::min(state.offset, n > visible ? n - visible : 0);
    if (state.selected && *state.selected < n && visible > 0) {
        const std::size_t sel = *state.selected;
        if (sel < state.offset) state.offset = sel;
        // Selecting row 3 from offset 0 with 2 visible gives 3 + 1 - 2 = 2, which puts it on the
        // last line.
        if (sel >= state.offset + visible) state.offset = sel + 1 - visible;
    }
}

}  // namespace

std::size_t Table::scroll(Rect area, TableState& state, std::size_t count) const {
    const std::size_t visible = rows_area(*this, area).height;
    place(state, count, visible);
    // place() never leaves the offset above count, so the subtraction cannot wrap.
    return std::min(visible, count - state.offset);
}

void Table::render(Rect area, Buffer& buf, TableState& state) const {
    area = area.intersection(buf.area());
    if (block) {
        block->render(area, buf);
        area = block->inner(area);
    }
    buf.set_style(area, style);

    const auto symbol_width = static_cast<std::uint16_t>(
        std::min<std::size_t>(display_width(highlight_symbol), area.width));
    // Header and rows alike start right of the symbol's columns, so cells do not shift when the
    // selection moves.
    const Rect cells_area(static_cast<std::uint16_t>(area.x + symbol_width), area.y,
                          static_cast<std::uint16_t>(area.width - symbol_width), area.height);
    const std::vector<Rect> columns =
        split(cells_area, Direction::Horizontal, widths, column_spacing);

    std::uint16_t y = area.y;
    if (header && area.height > 0) {
        draw_row(buf, *header, Rect(area.x, y, area.width, 1), columns);
        ++y;
    }
    const std::size_t visible = static_cast<std::size_t>(area.bottom() - y);
    const std::size_t n = row_count.value_or(rows.size());
    place(state, n, visible);
    // With a row count, rows[0] is the row at the offset.
    const std::size_t first = row_count ? state.offset : 0;

    for (std::size_t i = state.offset; i < n && y < area.bottom(); ++i, ++y) {
        if (i - first >= rows.size()) break;
        const Row& row = rows[i - first];
        const Rect line(area.x, y, area.width, 1);
        draw_row(buf, row, line, columns);
        if (state.selected == i) {
            buf.set_string(area.x, y, highlight_symbol, row.style, symbol_width);
            // Applied last and over the whole line, so that it also covers the symbol and the
            // cells.
            buf.set_style(line, highlight_style);
        }
    }
}

}  // namespace brevalto::term
