// Buffer: the grid of cells one frame is drawn into. Widgets draw into it; the terminal compares
// it with the previous frame and writes only the cells that changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "brevalto/term/rect.hpp"
#include "brevalto/term/style.hpp"
#include "brevalto/term/text.hpp"

namespace brevalto::term {

// One cell of the screen in 16 bytes, so that clearing and comparing whole frames stays cheap.
// A blank cell in the default style is all zero bytes.
struct Cell {
    // The most bytes of text a cell keeps: a character and a few combining marks.
    static constexpr std::size_t kSymbolBytes = 12;

    // One character with the combining marks that follow it, as UTF-8. A wide character sits in
    // its first cell; the cell after it holds the empty text, so that it is not written again.
    [[nodiscard]] std::string_view symbol() const {
        if (size_ == kBlank) return " ";
        if (size_ == kWideTail) return {};
        return {bytes_.data(), size_};
    }
    // Replaces the text (cut to kSymbolBytes: one character always fits).
    void set_symbol(std::string_view text) {
        if (text.size() == 1) {
            set_ascii(text[0]);
        } else {
            set_other_symbol(text);
        }
    }
    // One single-byte character (the common case, without a look at the text's length).
    void set_ascii(char c) {
        bytes_ = {};
        if (c == ' ') {
            size_ = kBlank;
        } else {
            bytes_[0] = c;
            size_ = 1;
        }
    }
    // Takes the text of `other`, keeping this cell's style.
    void copy_symbol(const Cell& other) {
        bytes_ = other.bytes_;
        size_ = other.size_;
    }
    // Adds a combining mark; one that does not fit is dropped, as terminals drop marks past
    // their own limit.
    void append_symbol(std::string_view mark);
    // Whether this is the second half of a wide character (the empty text).
    [[nodiscard]] bool wide_tail() const { return size_ == kWideTail; }

    Color fg = Color::Reset;
    Color bg = Color::Reset;
    bool bold = false;

    void apply(const Style& style) {
        if (style.fg) fg = *style.fg;
        if (style.bg) bg = *style.bg;
        if (style.bold) bold = *style.bold;
    }
    [[nodiscard]] Style style() const { return {fg, bg, bold}; }

    // The bytes after the text are always zero and a space is always kept as kBlank, so equal
    // cells are equal byte for byte: two loads each.
    friend bool operator==(const Cell& a, const Cell& b) {
        std::uint64_t x[2];
        std::uint64_t y[2];
        std::memcpy(x, &a, sizeof x);
        std::memcpy(y, &b, sizeof y);
        return x[0] == y[0] && x[1] == y[1];
    }

  private:
    void set_other_symbol(std::string_view text);

    static constexpr std::uint8_t kBlank = 0;
    static constexpr std::uint8_t kWideTail = kSymbolBytes + 1;

    std::array<char, kSymbolBytes> bytes_{};
    std::uint8_t size_ = kBlank;
};
// Blanking a frame with memset relies on both.
static_assert(sizeof(Cell) == 16 && std::is_trivially_copyable_v<Cell>);
static_assert(Color::Reset == Color{});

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
    // Takes the cells of rows [top, bottom) from `from`, a buffer of the same area (rows outside
    // it are left out).
    void copy_rows(const Buffer& from, std::uint16_t top, std::uint16_t bottom);

    // Draws `text` from (x, y) over at most `max_width` columns, clipped to the buffer, and
    // returns the column after the last one written. Control characters are skipped, invalid
    // bytes drawn as U+FFFD; a wide character that does not fit whole is not drawn.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                             const Style& style, std::uint16_t max_width = UINT16_MAX);
    // Draws `symbol`, one character, into every cell of `area` (clipped): a border's line.
    void fill(Rect area, std::string_view symbol, const Style& style);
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
    // Puts one character of `width` columns, the text of `glyph`, at (x, y), blanking the halves
    // of wide characters it overwrites. The position must be inside the buffer.
    void put(std::uint16_t x, std::uint16_t y, const Cell& glyph, int width, const Style& style);
    // Before one-column characters are written over columns [x, end) of row y: blanks the first
    // half of a wide character cut at x and the second half of one cut at end. The cells in
    // between are all overwritten, so no wide character inside is left half drawn.
    void cut_wide_edges(std::uint16_t x, std::uint16_t end, std::uint16_t y) {
        if (x > area_.x && cells_[index(x, y)].wide_tail())
            cells_[index(static_cast<std::uint16_t>(x - 1), y)].set_ascii(' ');
        if (end < area_.right() && cells_[index(end, y)].wide_tail())
            cells_[index(end, y)].set_ascii(' ');
    }
    [[nodiscard]] std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width +
               static_cast<std::uint16_t>(x - area_.x);
    }

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace brevalto::term
