// Channels between threads: an unbounded multi-producer queue and a one-value channel.
//
// A queue is closed for the receiver once every sender is gone and nothing is left in it;
// a send fails once the receiver is gone, so a producer thread learns it may stop.
//
// A receiver may name a `WakeUp` (`wake_on`) for a thread that waits on descriptors rather than
// on the channel: the channel signals it when it goes from empty to non-empty and when it
// closes, one write per edge and never one per value. The receiver then drains it until
// `Empty`; the next value after that signals again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brevalto/wake_up.hpp"

namespace brevalto {

enum class RecvError { Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<const WakeUp> wake;  // signalled on the empty → non-empty edge and at close
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of an unbounded channel. Copies are further senders of the same channel.
template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value; false (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        std::shared_ptr<const WakeUp> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            if (state_->items.empty()) wake = state_->wake;
            state_->items.push_back(std::move(value));
        }
        state_->ready.notify_one();
        if (wake) wake->signal();
        return true;
    }

    [[nodiscard]] bool valid() const { return state_ != nullptr; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        bool last = false;
        std::shared_ptr<const WakeUp> wake;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
            if (last) wake = state_->wake;
        }
        if (last) state_->ready.notify_all();
        if (wake) wake->signal();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end; there is exactly one per channel. Dropping it makes every send fail.
template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Takes the next value without waiting.
    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits for the next value; nullopt once the channel is closed.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        auto got = take_locked();
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    // Waits at most `timeout` for the next value.
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::unexpected(RecvError::Closed);
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, timeout,
                               [&] { return !state_->items.empty() || state_->senders == 0; });
        return take_locked();
    }

    [[nodiscard]] bool valid() const { return state_ != nullptr; }

    // From now on the channel signals `wake` on its empty → non-empty edge and when it closes;
    // at once when it holds values or is closed already, since no edge would come for those.
    void wake_on(std::shared_ptr<const WakeUp> wake) {
        if (!state_ || !wake) return;
        bool ready = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->wake = wake;
            ready = !state_->items.empty() || state_->senders == 0;
        }
        if (ready) wake->signal();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::expected<T, RecvError> take_locked() {
        if (state_->items.empty()) {
            return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
        }
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        return value;
    }

    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->wake.reset();
            dropped.swap(state_->items);  // destroyed outside the lock
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// Sending end of a one-value channel: move-only, and sending uses it up.
template <class T>
class OnceSender {
  public:
    OnceSender() = default;
    explicit OnceSender(Sender<T> inner) : inner_(std::move(inner)) {}
    OnceSender(OnceSender&&) noexcept = default;
    OnceSender& operator=(OnceSender&&) noexcept = default;
    OnceSender(const OnceSender&) = delete;
    OnceSender& operator=(const OnceSender&) = delete;

    bool send(T value) && {
        Sender<T> inner = std::move(inner_);
        return inner.send(std::move(value));
    }

  private:
    Sender<T> inner_;
};

// A channel that carries one value; the receiver tells "not yet" (Empty) from "never" (Closed).
template <class T>
std::pair<OnceSender<T>, Receiver<T>> oneshot() {
    auto [tx, rx] = channel<T>();
    return {OnceSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace brevalto
