// The receiving end of what the gateway sends over time (order updates, P&L, ticks): a queue the
// client's reader thread fills and the owner drains, with or without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brevalto/tws/error.hpp"

namespace brevalto::tws {

// "10 s", "250 ms": how long a request waited, for the timeout texts.
inline std::string describe_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

inline Error timeout_error(std::chrono::milliseconds waited, std::string_view what) {
    return Error{ErrorKind::Timeout,
                 fmt::format("timed out after {} waiting for {}", describe_duration(waited), what),
                 std::nullopt};
}

namespace detail {

// Shared between the reader thread (producer) and one consumer.
template <class T>
class StreamState {
  public:
    // False once the stream has ended: the value is dropped.
    bool push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (end_) return false;
            items_.push_back(std::move(value));
        }
        ready_.notify_all();
        return true;
    }
    // Ends the stream; values already queued are still delivered first. The first end wins.
    void close(Error reason) {
        {
            std::lock_guard lock(mutex_);
            if (end_) return;
            end_ = std::move(reason);
        }
        ready_.notify_all();
    }
    [[nodiscard]] bool ended() const {
        std::lock_guard lock(mutex_);
        return end_.has_value();
    }

    std::expected<std::optional<T>, Error> try_take() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }
    // Waits until `deadline` for a value; nullopt in the value means the deadline passed.
    std::expected<std::optional<T>, Error> take_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, until, [&] { return !items_.empty() || end_.has_value(); });
        return take_locked();
    }
    std::expected<T, Error> take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || end_.has_value(); });
        auto got = take_locked();
        if (!got) return std::unexpected(got.error());
        return std::move(**got);
    }

  private:
    std::expected<std::optional<T>, Error> take_locked() {
        if (!items_.empty()) {
            T value = std::move(items_.front());
            items_.pop_front();
            return std::optional<T>(std::move(value));
        }
        if (end_) return std::unexpected(*end_);
        return std::optional<T>{};
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::optional<Error> end_;
};

}  // namespace detail

// Values in arrival order until the stream ends: the end is an Error (ErrorKind::Ended for a
// stream that completed, ConnectionLost / Disconnected when the connection went, Gateway when
// the gateway refused the subscription). Dropping a stream unsubscribes (and tells the gateway
// when the subscription has a cancel message).
template <class T>
class Stream {
  public:
    Stream() = default;
    Stream(std::shared_ptr<detail::StreamState<T>> state, std::string what,
           std::function<void()> on_drop)
        : state_(std::move(state)), what_(std::move(what)), on_drop_(std::move(on_drop)) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&& other) noexcept
        : state_(std::move(other.state_)),
          what_(std::move(other.what_)),
          on_drop_(std::exchange(other.on_drop_, nullptr)) {}
    Stream& operator=(Stream&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            what_ = std::move(other.what_);
            on_drop_ = std::exchange(other.on_drop_, nullptr);
        }
        return *this;
    }
    ~Stream() { release(); }

    // A waiting value, nullopt when none is waiting yet, or the end.
    std::expected<std::optional<T>, Error> try_next() {
        if (!state_) return std::unexpected(Error{ErrorKind::Ended, "no stream", std::nullopt});
        return state_->try_take();
    }
    // Waits for the next value or the end.
    std::expected<T, Error> next() {
        if (!state_) return std::unexpected(Error{ErrorKind::Ended, "no stream", std::nullopt});
        return state_->take();
    }
    // Waits at most `timeout`; ErrorKind::Timeout when nothing came.
    std::expected<T, Error> next_for(std::chrono::milliseconds timeout) {
        if (!state_) return std::unexpected(Error{ErrorKind::Ended, "no stream", std::nullopt});
        auto got = state_->take_until(std::chrono::steady_clock::now() + timeout);
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(timeout_error(timeout, what_));
        return std::move(**got);
    }
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

  private:
    void release() {
        if (on_drop_) {
            auto drop = std::exchange(on_drop_, nullptr);
            drop();
        }
        state_.reset();
    }

    std::shared_ptr<detail::StreamState<T>> state_;
    std::string what_;
    std::function<void()> on_drop_;
};

}  // namespace brevalto::tws
