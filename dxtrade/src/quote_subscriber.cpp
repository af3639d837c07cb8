// The quote-subscription worker.
#include "quote_subscriber.hpp"

#include <algorithm>
#include <exception>

#include <pthread.h>

#include "brevalto/diag.hpp"

namespace brevalto::dxtrade {

// Keeps one pending wish and lets a single worker thread, started by the first wish, send it
// together with the symbols to drop. Callers and worker share the state under mutex_ and announce
// changes through changed_. The send itself runs unlocked, so a newer wish can replace the pending
// one meanwhile.
void QuoteSubscriber::want(std::vector<std::string> symbols) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    pending_ = std::move(symbols);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
}

bool QuoteSubscriber::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stopped_ || (!pending_ && !busy_); });
}

void QuoteSubscriber::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        cancel_ = true;
        changed_.notify_all();
    }
    // Joined after the lock is released, because run needs the mutex to see stopped_ and finish.
    if (thread_.joinable()) thread_.join();
}

void QuoteSubscriber::run() {
    pthread_setname_np(pthread_self(), "dx-quotes");
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopped_ || pending_; });
        if (stopped_) break;
        std::vector<std::string> symbols = std::move(*pending_);
        pending_.reset();
        // With A and B subscribed and B and C wished, drop holds A.
        std::vector<std::string> drop;
        for (const auto& s : subscribed_) {
            if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) drop.push_back(s);
        }
        // Set before unlocking: pending_ is already empty, so wait_idle would otherwise report
        // idle during the send.
        busy_ = true;
        lock.unlock();
        try {
            send_(symbols, drop, cancel_);
        } catch (const std::exception& e) {
            diag::debug("[quotes] subscription failed: {}", e.what());
        }
        lock.lock();
        busy_ = false;
        subscribed_ = std::move(symbols);
        changed_.notify_all();
    }
}

}  // namespace brevalto::dxtrade
