// Frame output: comparing a frame with the previous one and writing the difference as escape
// sequences.
#include "brevalto/term/terminal.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <utility>

namespace brevalto::term {

namespace {

// SGR colour codes: the eight normal colours, then the eight bright ones.
int fg_code(Color c) {
    const auto i = static_cast<int>(c);
    if (c == Color::Reset) return 39;
    return i <= static_cast<int>(Color::Gray) ? 30 + i - 1
                                              : 90 + i - static_cast<int>(Color::DarkGray);
}

int bg_code(Color c) {
    return fg_code(c) + 10;
}

// A frame writes a few numbers per changed run: written without a format string.
void append_number(std::string& out, std::uint32_t n) {
    char text[10];
    const auto result = std::to_chars(text, text + sizeof text, n);
    out.append(text, result.ptr);
}

struct Pen {
    Color fg = Color::Reset;
    Color bg = Color::Reset;
    bool bold = false;
    friend bool operator==(const Pen&, const Pen&) = default;
};

void change_pen(std::string& out, Pen& pen, const Cell& cell) {
    const Pen want{cell.fg, cell.bg, cell.bold};
    if (want == pen) return;
    out += "\x1b[";
    const char* sep = "";
    if (want.bold != pen.bold) {
        out += want.bold ? "1" : "22";
        sep = ";";
    }
    if (want.fg != pen.fg) {
        out += sep;
        append_number(out, static_cast<std::uint32_t>(fg_code(want.fg)));
        sep = ";";
    }
    if (want.bg != pen.bg) {
        out += sep;
        append_number(out, static_cast<std::uint32_t>(bg_code(want.bg)));
    }
    out += 'm';
    pen = want;
}

// Appends the sequences that turn rows [top, bottom) of the screen showing `prev` into those of
// `next` (same area).
void diff(std::string& out, const Buffer& prev, const Buffer& next, std::uint32_t top,
          std::uint32_t bottom) {
    const Rect a = next.area();
    const std::span<const Cell> now = next.cells();
    const std::span<const Cell> was = prev.cells();
    Pen pen;
    // Where the cursor is known to stand; unknown at the start of a frame.
    std::uint32_t cx = UINT32_MAX;
    std::uint32_t cy = UINT32_MAX;
    std::size_t i = std::size_t{top - a.y} * a.width;
    for (std::uint32_t y = top; y < bottom; ++y) {
        // Most rows of a frame are unchanged: one comparison of the whole row settles them.
        if (std::memcmp(&now[i], &was[i], a.width * sizeof(Cell)) == 0) {
            i += a.width;
            continue;
        }
        for (std::uint32_t x = a.x; x < a.right(); ++x, ++i) {
            const Cell& c = now[i];
            // The second half of a wide character is written with its first half.
            if (c.symbol().empty() || c == was[i]) continue;
            if (cy == y && x > cx && x - cx <= 4) {
                out += "\x1b[";
                append_number(out, x - cx);
                out += 'C';
            } else if (cy != y || cx != x) {
                out += "\x1b[";
                append_number(out, y + 1);
                out += ';';
                append_number(out, x + 1);
                out += 'H';
            }
            change_pen(out, pen, c);
            out += c.symbol();
            const bool wide = x + 1 < a.right() && now[i + 1].symbol().empty();
            cx = x + (wide ? 2u : 1u);
            cy = y;
        }
    }
    if (pen != Pen{}) out += "\x1b[0m";
}

}  // namespace

std::expected<bool, std::error_code> Terminal::begin_frame(std::optional<Rect> rows) {
    const bool resized = backend_.take_resize();
    if (full_repaint_ || resized) {
        auto area = backend_.area();
        if (!area) return std::unexpected(area.error());
        current_.resize(*area);
        previous_.resize(*area);
        full_repaint_ = true;
        return false;
    }
    if (rows) {
        current_.copy_rows(previous_, rows->y, rows->bottom());
        return true;
    }
    current_.reset();
    return false;
}

std::expected<void, std::error_code> Terminal::end_frame(std::optional<Rect> rows) {
    out_.clear();
    // A full repaint starts from a blank screen; previous_ was made blank to match.
    if (full_repaint_) out_ += "\x1b[0m\x1b[?25l\x1b[2J";
    const Rect a = current_.area();
    const std::uint32_t top = rows ? std::clamp<std::uint32_t>(rows->y, a.y, a.bottom()) : a.y;
    const std::uint32_t bottom =
        rows ? std::clamp<std::uint32_t>(rows->bottom(), top, a.bottom()) : a.bottom();
    diff(out_, previous_, current_, top, bottom);
    if (!out_.empty()) {
        if (auto ok = backend_.write(out_); !ok) {
            full_repaint_ = true;  // what the screen shows is now unknown
            return ok;
        }
    }
    full_repaint_ = false;
    if (rows) {
        // Only those rows of `current_` are a frame: they join the last one.
        previous_.copy_rows(current_, static_cast<std::uint16_t>(top),
                            static_cast<std::uint16_t>(bottom));
    } else {
        std::swap(previous_, current_);
    }
    return {};
}

}  // namespace brevalto::term
