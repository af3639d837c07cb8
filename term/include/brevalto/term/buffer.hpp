// Buffer: the grid of cells one frame is drawn into. Widgets draw into it; the terminal compares
// it with the previous frame and writes only the cells that changed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/term/rect.hpp"
#include "brevalto/term/style.hpp"
#include "brevalto/term/text.hpp"

namespace brevalto::term {

struct Cell {
    // One character (with any combining marks that follow it). A wide character sits in its
    // first cell; the cell after it holds the empty text, so that it is not written again.
    std::string symbol = " ";
    Color fg = Color::Reset;
    Color bg = Color::Reset;
    bool bold = false;

    void apply(const Style& style) {
        if (style.fg) fg = *style.fg;
        if (style.bg) bg = *style.bg;
        if (style.bold) bold = *style.bold;
    }
    [[nodiscard]] Style style() const { return {fg, bg, bold}; }

    friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
  public:
    Buffer() = default;
    // A buffer of blank cells covering `area`.
    explicit Buffer(Rect area);

    [[nodiscard]] Rect area() const { return area_; }
    // The cell at absolute position (x, y), or nullptr outside the buffer.
    [[nodiscard]] Cell* cell(std::uint16_t x, std::uint16_t y) {
        return area_.contains(x, y) ? &cells_[index(x, y)] : nullptr;
    }
    [[nodiscard]] const Cell* cell(std::uint16_t x, std::uint16_t y) const {
        return area_.contains(x, y) ? &cells_[index(x, y)] : nullptr;
    }
    // Every cell, row by row from the top left.
    [[nodiscard]] std::span<const Cell> cells() const { return cells_; }

    // Blanks every cell; resize() also changes the area.
    void reset();
    void resize(Rect area);

    // Draws `text` from (x, y) over at most `max_width` columns, clipped to the buffer, and
    // returns the column after the last one written. Control characters are skipped, invalid
    // bytes drawn as U+FFFD; a wide character that does not fit whole is not drawn.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                             const Style& style, std::uint16_t max_width = UINT16_MAX);
    // Draws a line's spans from (x, y) within `max_width` columns, ignoring its alignment.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                           std::uint16_t max_width = UINT16_MAX);
    // Draws a line on row `area.y` within `area`'s columns, placed by its alignment.
    void set_aligned_line(Rect area, const Line& line);
    // Applies `style` to every cell of `area` (clipped), keeping their characters.
    void set_style(Rect area, const Style& style);
    // Blanks the cells of `area` (clipped) back to spaces in the default style.
    void clear(Rect area);

    // Each row as text, a wide character once; for tests and golden screens.
    [[nodiscard]] std::vector<std::string> rows() const;
    // Each row's styles, for golden screens: the runs of cells whose style is not the default,
    // as "first-last:fg,bg" with ",bold" when bold (one cell: "first:..."), separated by spaces;
    // colours by name ("reset", "darkgray", ...).
    [[nodiscard]] std::vector<std::string> style_rows() const;

  private:
    // Puts one character of `width` columns at (x, y), blanking the halves of wide characters
    // it overwrites. The position must be inside the buffer.
    void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
             const Style& style);
    [[nodiscard]] std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width +
               static_cast<std::uint16_t>(x - area_.x);
    }

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace brevalto::term
