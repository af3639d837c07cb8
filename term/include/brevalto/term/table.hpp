// Table: a header row and rows of single-line cells in columns sized by constraints, with a
// highlighted selected row kept in view by a scroll offset the caller keeps between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brevalto/term/block.hpp"
#include "brevalto/term/buffer.hpp"
#include "brevalto/term/layout.hpp"
#include "brevalto/term/text.hpp"

namespace brevalto::term {

struct Row {
    // One line per column, cut to the column's width and placed by its alignment; missing cells
    // are left empty and extra ones ignored.
    std::vector<Line> cells{};
    // Applied to the whole row (spacing included) before the cells are drawn.
    Style style{};
};

// Owned by the caller: which row is selected, and the first row shown.
struct TableState {
    std::optional<std::size_t> selected{};
    std::size_t offset = 0;

    friend bool operator==(const TableState&, const TableState&) = default;
};

struct Table {
    std::vector<Row> rows{};
    std::optional<Row> header{};
    // Column widths, laid out across the inner width with `column_spacing` between columns
    // (a Percentage is a share of the width left after the spacing).
    std::vector<Constraint> widths{};
    std::uint16_t column_spacing = 1;
    std::optional<Block> block{};
    // Applied to the whole area inside the block first.
    Style style{};
    // Patched over the whole selected row after its cells are drawn.
    Style highlight_style{};
    // When not empty, a column of its width is kept before the cells, and the symbol is drawn
    // there on the selected row.
    std::string highlight_symbol{};
    // When set, the table has this many rows in all and `rows` holds only those from
    // `state.offset` on, as `scroll` placed it: a long table then costs only the rows in view.
    std::optional<std::size_t> row_count{};

    // Draws the table and moves `state.offset` just enough to show the selected row, and back
    // when rows were removed, so that no empty rows show below the last one.
    void render(Rect area, Buffer& buf, TableState& state) const;
    // Moves `state.offset` as `render` does for `count` rows in `area` (which lies inside the
    // buffer), and returns how many rows are in view from there.
    std::size_t scroll(Rect area, TableState& state, std::size_t count) const;
};

}  // namespace brevalto::term
