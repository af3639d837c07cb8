// The cell buffer: drawing text with display widths, styles and clipping.
#include "brevalto/term/buffer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brevalto/term/unicode.hpp"

namespace brevalto::term {

namespace {
constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

void Buffer::reset() {
    // Most cells of a frame are blank already: their text is left alone rather than copied.
    for (Cell& c : cells_) {
        if (c.symbol.size() != 1 || c.symbol[0] != ' ') c.symbol.assign(1, ' ');
        c.fg = Color::Reset;
        c.bg = Color::Reset;
        c.bold = false;
    }
}

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
                 const Style& style) {
    Cell& c = cells_[index(x, y)];
    // Overwriting the second half of a wide character leaves its first half blank.
    if (c.symbol.empty() && x > area_.x)
        cells_[index(static_cast<std::uint16_t>(x - 1), y)].symbol = " ";
    const std::uint16_t end = static_cast<std::uint16_t>(x + std::max(width, 1));
    // The cell after this one: blank it if it was the second half of a wide character we
    // replace or cut.
    if (end < area_.right()) {
        Cell& after = cells_[index(end, y)];
        if (after.symbol.empty()) after.symbol = " ";
    }
    c.symbol.assign(symbol);
    c.apply(style);
    if (width == 2) {
        Cell& second = cells_[index(static_cast<std::uint16_t>(x + 1), y)];
        second.symbol.clear();
        second.apply(style);
    }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::uint16_t max_width) {
    if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
    const std::uint32_t limit =
        std::min<std::uint32_t>(std::uint32_t{x} + max_width, area_.right());
    std::uint32_t col = x;
    // Columns left of the buffer are skipped, but still counted.
    Cell* last = nullptr;
    while (!text.empty()) {
        const Utf8Char ch = decode_utf8(text);
        std::string_view symbol;
        int width = 1;
        if (ch.status == Utf8Char::Status::Ok) {
            symbol = text.substr(0, ch.length);
            width = char_width(ch.code_point);
            text.remove_prefix(ch.length);
        } else {
            symbol = replacement;
            text.remove_prefix(ch.status == Utf8Char::Status::Invalid ? ch.length : text.size());
        }
        if (width < 0) continue;
        if (width == 0) {
            // A combining mark joins the character before it, when that was drawn here.
            if (last != nullptr) last->symbol.append(symbol);
            continue;
        }
        if (col + static_cast<std::uint32_t>(width) > limit) break;
        const auto cx = static_cast<std::uint16_t>(col);
        if (cx >= area_.x) {
            put(cx, y, symbol, width, style);
            last = &cells_[index(cx, y)];
        } else {
            last = nullptr;
        }
        col += static_cast<std::uint32_t>(width);
    }
    return static_cast<std::uint16_t>(col);
}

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
    const std::size_t w = line.width();
    std::uint16_t offset = 0;
    if (w < area.width) {
        const auto spare = static_cast<std::uint16_t>(area.width - w);
        if (line.alignment == Alignment::Center) offset = static_cast<std::uint16_t>(spare / 2);
        if (line.alignment == Alignment::Right) offset = spare;
    }
    set_line(static_cast<std::uint16_t>(area.x + offset), area.y, line,
             static_cast<std::uint16_t>(area.width - offset));
}

void Buffer::set_style(Rect area, const Style& style) {
    const Rect r = area.intersection(area_);
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        for (std::uint16_t x = r.x; x < r.right(); ++x) cells_[index(x, y)].apply(style);
    }
}

void Buffer::clear(Rect area) {
    const Rect r = area.intersection(area_);
    for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
        for (std::uint16_t x = r.x; x < r.right(); ++x) {
            put(x, y, " ", 1, {});
            cells_[index(x, y)] = Cell{};
        }
    }
}

std::vector<std::string> Buffer::rows() const {
    std::vector<std::string> out;
    out.reserve(area_.height);
    for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
        std::string row;
        for (std::uint16_t x = area_.x; x < area_.right(); ++x) row += cells_[index(x, y)].symbol;
        out.push_back(std::move(row));
    }
    return out;
}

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

std::string_view color_name(Color c) {
    static constexpr std::string_view names[] = {
        "reset",       "black",     "red",          "green",     "yellow",   "blue",
        "magenta",     "cyan",      "gray",         "darkgray",  "lightred", "lightgreen",
        "lightyellow", "lightblue", "lightmagenta", "lightcyan", "white"};
    return names[static_cast<std::size_t>(c)];
}

}  // namespace brevalto::term
