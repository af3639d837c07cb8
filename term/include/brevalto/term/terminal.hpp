// Terminal: draws frames on a backend. Each frame is drawn into a fresh buffer, compared with the
// previous one, and only the changed cells are written, in one write, with as few cursor moves
// and style changes as the order of the cells allows. After a size change the screen is cleared
// and drawn in full.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "brevalto/term/backend.hpp"
#include "brevalto/term/buffer.hpp"

namespace brevalto::term {

class Terminal {
  public:
    explicit Terminal(Backend& backend) : backend_(backend) {}

    // Calls `draw_fn(Buffer&)` with a blank buffer of the screen's size (its area() is the whole
    // screen) and writes what changed since the last frame.
    template <class DrawFn>
    std::expected<void, std::error_code> draw(DrawFn&& draw_fn) {
        if (auto ok = begin_frame(std::nullopt); !ok) return std::unexpected(ok.error());
        std::forward<DrawFn>(draw_fn)(current_);
        return end_frame(std::nullopt);
    }

    // Draws again only the rows `rows` covers, the rest of the screen being unchanged since the
    // last frame: calls `part_fn(Buffer&)` with the last frame's cells in those rows, to draw
    // there and nowhere else, and writes what changed in them. When the screen may not show the
    // last frame (none drawn yet, a new size, a write that failed), `full_fn(Buffer&)` draws the
    // whole frame into a blank buffer instead.
    template <class PartFn, class FullFn>
    std::expected<void, std::error_code> draw_over(Rect rows, PartFn&& part_fn, FullFn&& full_fn) {
        auto kept = begin_frame(rows);
        if (!kept) return std::unexpected(kept.error());
        if (!*kept) {
            std::forward<FullFn>(full_fn)(current_);
            return end_frame(std::nullopt);
        }
        std::forward<PartFn>(part_fn)(current_);
        return end_frame(rows);
    }

    // Makes the next frame clear the screen and draw everything.
    void invalidate() { full_repaint_ = true; }
    // The last frame written.
    [[nodiscard]] const Buffer& last_frame() const { return previous_; }
    [[nodiscard]] Backend& backend() { return backend_; }

  private:
    // Readies `current_`: with `rows`, when the screen shows the last frame, the last frame's
    // cells in those rows (true then); otherwise blank (false).
    std::expected<bool, std::error_code> begin_frame(std::optional<Rect> rows);
    // Writes what changed, in `rows` only when given (the rest of `current_` is not a frame).
    std::expected<void, std::error_code> end_frame(std::optional<Rect> rows);

    Backend& backend_;
    Buffer current_;
    Buffer previous_;
    bool full_repaint_ = true;
    std::string out_;
};

}  // namespace brevalto::term
