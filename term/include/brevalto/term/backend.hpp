// Backend: what the toolkit needs from a console. The POSIX console is one; an in-memory one
// serves tests; a Windows console would be another.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "brevalto/term/event.hpp"
#include "brevalto/term/rect.hpp"

namespace brevalto::term {

class Backend {
  public:
    virtual ~Backend() = default;

    // The screen, as a rectangle at the origin.
    [[nodiscard]] virtual std::expected<Rect, std::error_code> area() = 0;
    // Writes the bytes of one frame, all of them or fails.
    virtual std::expected<void, std::error_code> write(std::string_view bytes) = 0;
    // Waits at most `timeout` for one input event; nullopt when none came in time.
    virtual std::expected<std::optional<Event>, std::error_code> poll_event(
        std::chrono::milliseconds timeout) = 0;
    // True once after the screen size changed: the next frame is then drawn afresh.
    virtual bool take_resize() = 0;
};

}  // namespace brevalto::term
