// A named thread with an owner that can wait for it with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brevalto/error.hpp"

namespace brevalto {

// Owns one thread. The owner may ask whether it has finished, or wait for it a bounded time; the
// destructor joins it. A thread that outlives every bounded wait must be ended with the process
// (see `join_for`), never detached: it may use objects that static destruction would remove.
class OwnedThread {
  public:
    OwnedThread() = default;
    OwnedThread(OwnedThread&&) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    ~OwnedThread();

    // Starts `body` on a thread named `name` (at most 15 bytes are kept). An exception that
    // escapes `body` is swallowed: a worker never takes the process down.
    static Result<OwnedThread> start(std::string name, std::move_only_function<void()> body);

    // True once the body has returned (or when there is no thread).
    [[nodiscard]] bool finished() const;
    // Waits up to `timeout` for the body to return; joins and returns true when it did.
    bool join_for(std::chrono::milliseconds timeout);
    // Joins, however long it takes.
    void join();

    [[nodiscard]] bool joinable() const { return thread_.joinable(); }

  private:
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };
    std::shared_ptr<Done> done_;
    std::thread thread_;
};

}  // namespace brevalto
