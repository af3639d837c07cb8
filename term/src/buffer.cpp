// The cell buffer: drawing text with display widths, styles and clipping.
#include "brevalto/term/buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "brevalto/term/unicode.hpp"

namespace brevalto::term {

namespace {
// Draws text, fills and styles into a grid of cells, clipped to the buffer's area. A wide
// character takes two cells: the first holds its bytes, the second an empty symbol. Code that
// replaces symbols in part of a row therefore first calls cut_wide_edges, so that no half is left
// behind at either end. Lines and multi-column fills go through set_string, which moves along by
// display columns, not bytes. The finished grid can be read back as plain text or as a summary of
// styles.
constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD
}

// Empty text marks the cell as the second half of a wide character. Other text is copied up to the
// cell's room, and the bytes are zeroed first so that nothing of a longer, older symbol remains.
void Cell::set_other_symbol(std::string_view text) {
    bytes_ = {};
    if (text.empty()) {
        size_ = kWideTail;
        return;
    }
    std::size_t n = std::min(text.size(), kSymbolBytes);
    // Cut before a continuation byte, never inside a character.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::copy_n(text.begin(), n, bytes_.begin());
    size_ = static_cast<std::uint8_t>(n);
}

// A mark is added whole or dropped, so the cell never ends in a partial character. A blank cell
// stores no bytes, so its space must be written out before a mark can follow it.
void Cell::append_symbol(std::string_view mark) {
    if (size_ == kWideTail) return;
    if (size_ == kBlank) {
        bytes_[0] = ' ';
        size_ = 1;
    }
    if (mark.size() > kSymbolBytes - size_) return;
    std::copy(mark.begin(), mark.end(), bytes_.begin() + size_);
    size_ = static_cast<std::uint8_t>(size_ + mark.size());
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

void Buffer::reset() {
    // A blank cell is all zero bytes.
    std::memset(static_cast<void*>(cells_.data()), 0, cells_.size() * sizeof(Cell));
}

// Copies the rows from top up to, but not including, bottom, clamped to the area; a bottom above
// top copies nothing. The areas must be equal because the same index range is used in both
// buffers.
void Buffer::copy_rows(const Buffer& from, std::uint16_t top, std::uint16_t bottom) {
    if (from.area_ != area_) return;
    const std::uint16_t first = std::clamp(top, area_.y, area_.bottom());
    const std::uint16_t last = std::clamp(bottom, first, area_.bottom());
    const auto begin = static_cast<std::ptrdiff_t>(index(area_.x, first));
    const auto end = static_cast<std::ptrdiff_t>(index(area_.x, last));
    std::copy(from.cells_.begin() + begin, from.cells_.begin() + end, cells_.begin() + begin);
}

// Drops all content, even when the area stays the same.
void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

// Does no clipping: the caller must make sure that x, and x + 1 for a wide character, lie in the
// row. set_string does so with its limit check.
void Buffer::put(std::uint16_t x, std::uint16_t y, const Cell& glyph, int width,
                 const Style& style) {
    // A wide character cut on either side of the columns this one takes loses its other half.
    cut_wide_edges(x, static_cast<std::uint16_t>(x + std::max(width, 1)), y);
    Cell& c = cells_[index(x, y)];
    c.copy_symbol(glyph);
    c.apply(style);
    if (width == 2) {
        Cell& second = cells_[index(static_cast<std::uint16_t>(x + 1), y)];
        second.set_symbol({});
        second.apply(style);
    }
}

// Returns the column after the last character drawn, or x when the start is outside the rows or
// past the right edge. With x 1, max_width 2 and "abcdef", the limit is 3, "ab" is drawn and 3 is
// returned.
std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::uint16_t max_width) {
    if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
    // Added in 32 bits, since x plus a large max_width could wrap in 16.
    const std::uint32_t limit =
        std::min<std::uint32_t>(std::uint32_t{x} + max_width, area_.right());
    std::uint32_t col = x;
    // Columns left of the buffer are skipped, but still counted.
    Cell* last = nullptr;
    while (!text.empty()) {
        // A run of printable ASCII, most of any screen: one byte, one column each, written
        // straight into the row.
        if (col >= area_.x) {
            std::size_t run = 0;
            // col never passes limit, so this cannot wrap. With no room left the run stays empty,
            // and the character goes on to the width check below, which ends the loop.
            const std::size_t room = limit - col;
            while (run < text.size() && run < room) {
                const auto b = static_cast<unsigned char>(text[run]);
                if (b < 0x20 || b >= 0x7f) break;
                ++run;
            }
            if (run > 0) {
                const auto cx = static_cast<std::uint16_t>(col);
                cut_wide_edges(cx, static_cast<std::uint16_t>(col + run), y);
                Cell* cell = &cells_[index(cx, y)];
                const Style own = style;  // a copy the cell writes cannot alias
                for (std::size_t i = 0; i < run; ++i, ++cell) {
                    cell->set_ascii(text[i]);
                    cell->apply(own);
                }
                last = cell - 1;
                col += static_cast<std::uint32_t>(run);
                text.remove_prefix(run);
                continue;
            }
        }
        std::string_view symbol;
        int width = 1;
        if (const auto b = static_cast<unsigned char>(text[0]); b >= 0x20 && b < 0x7f) {
            // Printable ASCII left of the buffer (skipped, but counted) or past the limit.
            symbol = text.substr(0, 1);
            text.remove_prefix(1);
        } else if (const Utf8Char ch = decode_utf8(text); ch.status == Utf8Char::Status::Ok) {
            symbol = text.substr(0, ch.length);
            width = char_width(ch.code_point);
            text.remove_prefix(ch.length);
        } else {
            symbol = replacement;
            // An invalid byte is skipped alone and decoding resumes after it; a character cut off
            // at the end of the text uses up the rest and shows as one replacement.
            text.remove_prefix(ch.status == Utf8Char::Status::Invalid ? ch.length : text.size());
        }
        // Control characters leave `last` as it is, so a mark after one still joins the character
        // drawn before it.
        if (width < 0) continue;
        if (width == 0) {
            // A combining mark joins the character before it, when that was drawn here.
            if (last != nullptr) last->append_symbol(symbol);
            continue;
        }
        // Checked after the zero-width case, so marks still reach the last character that fits. A
        // wide character at column 4 with limit 5 would need 6, so drawing stops there.
        if (col + static_cast<std::uint32_t>(width) > limit) break;
        const auto cx = static_cast<std::uint16_t>(col);
        if (cx >= area_.x) {
            Cell glyph;
            glyph.set_symbol(symbol);
            put(cx, y, glyph, width, style);
            last = &cells_[index(cx, y)];
        } else {
            // Marks that follow a skipped character must not join anything.
            last = nullptr;
        }
        col += static_cast<std::uint32_t>(width);
    }
    return static_cast<std::uint16_t>(col);
}

void Buffer::fill(Rect area, std::string_view symbol, const Style& style) {
    const Rect r = area.intersection(area_);
    if (r.empty() || symbol.empty()) return;
    const Utf8Char ch = decode_utf8(symbol);
    if (ch.status != Utf8Char::Status::Ok || ch.length != symbol.size() ||
        char_width(ch.code_point) != 1) {
        // Not one character of one column: drawn as text, again and again while it fits.
        for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
            std::uint16_t x = r.x;
            while (x < r.right()) {
                const std::uint16_t next =
                    set_string(x, y, symbol, style, static_cast<std::uint16_t>(r.right() - x));
                // Nothing advanced, so trying again would loop forever. "中" over five columns is
                // drawn at 0 and 2; at 4 it does not fit, and that cell keeps its content.
                if (next == x) break;
                x = next;
            }
        }
        return;
    }
    Cell glyph;
    glyph.set_symbol(symbol);
    const Style own = style;  // a copy the cell writes cannot alias
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        cut_wide_edges(r.x, r.right(), y);
        Cell* cell = &cells_[index(r.x, y)];
        for (std::uint16_t x = r.x; x < r.right(); ++x, ++cell) {
            cell->copy_symbol(glyph);
            cell->apply(own);
        }
    }
}

// The spans share max_width: with 10 columns and a first span of 4, the next gets at most 6.
std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::uint16_t max_width) {
    std::uint16_t col = x;
    for (const auto& span : line.spans) {
        const std::uint16_t used = static_cast<std::uint16_t>(col - x);
        if (used >= max_width) break;
        col = set_string(col, y, span.content, line.style.patch(span.style),
                         static_cast<std::uint16_t>(max_width - used));
    }
    return col;
}

void Buffer::set_aligned_line(Rect area, const Line& line) {
    if (area.empty()) return;
    // Uses the first row of the area only. For 5 columns of text in 10, spare is 5, so the offset
    // is 2 when centred and 5 when right-aligned. A line too wide for the area starts at its left
    // edge and is cut on the right.
    std::uint16_t offset = 0;
    // Only a centred or right-aligned line needs its width.
    if (const std::size_t w = line.alignment != Alignment::Left ? line.width() : area.width;
        w < area.width) {
        const auto spare = static_cast<std::uint16_t>(area.width - w);
        offset =
            line.alignment == Alignment::Center ? static_cast<std::uint16_t>(spare / 2) : spare;
    }
    set_line(static_cast<std::uint16_t>(area.x + offset), area.y, line,
             static_cast<std::uint16_t>(area.width - offset));
}

// Changes styles only; symbols stay, so wide characters need no cutting at the edges.
void Buffer::set_style(Rect area, const Style& style) {
    if (style == Style{}) return;
    const Rect r = area.intersection(area_);
    if (r.empty()) return;
    const Style own = style;  // a copy the cell writes cannot alias
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        Cell* cell = &cells_[index(r.x, y)];
        for (std::uint16_t x = r.x; x < r.right(); ++x, ++cell) cell->apply(own);
    }
}

// Resets both symbol and style, unlike filling with spaces, which patches the style over the old
// one.
void Buffer::clear(Rect area) {
    const Rect r = area.intersection(area_);
    if (r.empty()) return;
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        cut_wide_edges(r.x, r.right(), y);
        std::fill_n(&cells_[index(r.x, y)], r.width, Cell{});
    }
}

std::vector<std::string> Buffer::rows() const {
    std::vector<std::string> out;
    out.reserve(area_.height);
    for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
        std::string row;
        // The second half of a wide character adds nothing, so a row's text can have fewer
        // characters than the buffer has columns.
        for (std::uint16_t x = area_.x; x < area_.right(); ++x) row += cells_[index(x, y)].symbol();
        out.push_back(std::move(row));
    }
    return out;
}

// Describes each row as runs of equal style, with columns counted from the buffer's left edge and
// default-styled runs left out. Four gray-on-blue cells with green bold text on the middle two
// give "0:gray,blue 1-2:green,blue,bold 3:gray,blue".
std::vector<std::string> Buffer::style_rows() const {
    std::vector<std::string> out;
    out.reserve(area_.height);
    for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
        std::string row;
        std::uint16_t x = area_.x;
        while (x < area_.right()) {
            const Cell& first = cells_[index(x, y)];
            std::uint16_t end = x;
            while (end + 1 < area_.right() &&
                   cells_[index(static_cast<std::uint16_t>(end + 1), y)].style() == first.style())
                ++end;
            if (first.style() != Cell{}.style()) {
                if (!row.empty()) row += ' ';
                row += fmt::format("{}", x - area_.x);
                if (end != x) row += fmt::format("-{}", end - area_.x);
                row += fmt::format(":{},{}{}", color_name(first.fg), color_name(first.bg),
                                   first.bold ? ",bold" : "");
            }
            x = static_cast<std::uint16_t>(end + 1);
        }
        out.push_back(std::move(row));
    }
    return out;
}

// The colour's numeric value is the index, so the table must follow the order of Color and have a
// name for every value.
std::string_view color_name(Color c) {
    static constexpr std::string_view names[] = {
        "reset",       "black",     "red",          "green",     "yellow",   "blue",
        "magenta",     "cyan",      "gray",         "darkgray",  "lightred", "lightgreen",
        "lightyellow", "lightblue", "lightmagenta", "lightcyan", "white"};
    return names[static_cast<std::size_t>(c)];
}

}  // namespace brevalto::term
