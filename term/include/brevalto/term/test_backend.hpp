// TestBackend: a console in memory, for tests of what is drawn and written. It keeps every write
// and hands out scripted input events.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "brevalto/term/backend.hpp"

namespace brevalto::term {

class TestBackend final : public Backend {
  public:
    TestBackend(std::uint16_t width, std::uint16_t height) : area_(0, 0, width, height) {}

    std::expected<Rect, std::error_code> area() override { return area_; }
    std::expected<void, std::error_code> write(std::string_view bytes) override {
        writes_.emplace_back(bytes);
        return {};
    }
    // The next scripted event, at once; nullopt when there is none left (no waiting).
    std::expected<std::optional<Event>, std::error_code> poll_event(
        std::chrono::milliseconds /*timeout*/) override {
        if (events_.empty()) return std::optional<Event>{};
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    bool take_resize() override { return std::exchange(resized_, false); }

    void push_event(Event e) { events_.push_back(std::move(e)); }
    // A new screen size, reported like a real console: a flag and a ResizeEvent.
    void resize(std::uint16_t width, std::uint16_t height) {
        area_ = Rect(0, 0, width, height);
        resized_ = true;
        events_.emplace_back(ResizeEvent{width, height});
    }
    // Every write so far, one per frame.
    [[nodiscard]] const std::vector<std::string>& writes() const { return writes_; }

  private:
    Rect area_;
    bool resized_ = false;
    std::deque<Event> events_;
    std::vector<std::string> writes_;
};

}  // namespace brevalto::term
