// Backend: what the toolkit needs from a console. The POSIX console is one; an in-memory one
// serves tests; a Windows console would be another.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "brevalto/term/event.hpp"
#include "brevalto/term/rect.hpp"

namespace brevalto::term {

// What `Backend::wait` ended on: an input event, one of the extra descriptors readable, both, or
// neither (the time ran out).
struct Wake {
    std::optional<Event> event;
    bool extra_ready = false;
    friend bool operator==(const Wake&, const Wake&) = default;
};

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
    // Waits at most `timeout` for one input event or for one of `extra` (descriptors of the
    // caller's, e.g. a wake-up descriptor other threads signal) to become readable, whichever
    // comes first; an input event that is ready is returned together with the extra readiness.
    // The caller reads the extra descriptors itself. This default serves backends without an
    // input descriptor of their own: it waits for input in slices of at most 5 ms and looks at
    // `extra` after each, and may return early with neither.
    virtual std::expected<Wake, std::error_code> wait(std::chrono::milliseconds timeout,
                                                      std::span<const int> extra);
    // True once after the screen size changed: the next frame is then drawn afresh.
    virtual bool take_resize() = 0;
};

}  // namespace brevalto::term
