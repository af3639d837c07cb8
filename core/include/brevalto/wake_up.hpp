// WakeUp: a descriptor a waiting thread polls beside its others, which any thread can make
// readable. The loop owns one and waits on it with the console's input; every channel whose
// receiver the loop drains signals it (`Receiver::wake_on`), so one wait covers them all.
#pragma once

#include <cstdint>
#include <memory>

#include "brevalto/error.hpp"

namespace brevalto {

class WakeUp {
  public:
    // An eventfd (non-blocking, close-on-exec).
    static Result<std::shared_ptr<WakeUp>> create();
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    // Readable from the first `signal` until `clear`.
    [[nodiscard]] int fd() const { return fd_; }
    // One write(2); safe from any thread, never blocks, never fails in a way the caller sees.
    void signal() const noexcept;
    // Reads the descriptor empty: the waiter calls it before it looks at what woke it, so a
    // signal that comes while it looks wakes it again.
    void clear() const noexcept;
    // The signals since the last `clear`, and clears (tests count wake-ups with it).
    std::uint64_t take_count() const noexcept;

  private:
    explicit WakeUp(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace brevalto
