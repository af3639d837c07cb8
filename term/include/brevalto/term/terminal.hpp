// Terminal: draws frames on a backend. Each frame is drawn into a fresh buffer, compared with the
// previous one, and only the changed cells are written, in one write, with as few cursor moves
// and style changes as the order of the cells allows. After a size change the screen is cleared
// and drawn in full.
#pragma once

#include <expected>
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
        if (auto ok = begin_frame(false); !ok) return std::unexpected(ok.error());
        std::forward<DrawFn>(draw_fn)(current_);
        return end_frame();
    }

    // Calls `part_fn(Buffer&)` with a copy of the last frame, to draw again only the part of the
    // screen that changed, and writes what changed. When the screen may not show the last frame
    // (none drawn yet, a new size, a write that failed), `full_fn(Buffer&)` draws the whole frame
    // into a blank buffer instead.
    template <class PartFn, class FullFn>
    std::expected<void, std::error_code> draw_over(PartFn&& part_fn, FullFn&& full_fn) {
        auto kept = begin_frame(true);
        if (!kept) return std::unexpected(kept.error());
        if (*kept) {
            std::forward<PartFn>(part_fn)(current_);
        } else {
            std::forward<FullFn>(full_fn)(current_);
        }
        return end_frame();
    }

    // Makes the next frame clear the screen and draw everything.
    void invalidate() { full_repaint_ = true; }
    // The last frame written.
    [[nodiscard]] const Buffer& last_frame() const { return previous_; }
    [[nodiscard]] Backend& backend() { return backend_; }

  private:
    // Readies `current_`: a copy of the last frame with `keep_last` when the screen shows it
    // (true then), blank otherwise (false).
    std::expected<bool, std::error_code> begin_frame(bool keep_last);
    std::expected<void, std::error_code> end_frame();

    Backend& backend_;
    Buffer current_;
    Buffer previous_;
    bool full_repaint_ = true;
    std::string out_;
};

}  // namespace brevalto::term
