// The quote-subscription worker.
#include "quote_subscriber.hpp"

#include <algorithm>
#include <exception>

#include <pthread.h>

#include "brevalto/diag.hpp"

namespace brevalto::dxtrade {

void QuoteSubscriber::want(std::vector<std::string> symbols) {
    std::lock_guard lock(mutex_);
    want_locked(std::move(symbols));
}

void QuoteSubscriber::change(const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> symbols;
    for (const auto& s : wished_) {
        // With [A, B] wished, adding C and removing A gives [B, C]. Additions come afterwards, so
        // a name in both lists stays wished.
        if (std::find(remove.begin(), remove.end(), s) == remove.end() &&
            std::find(symbols.begin(), symbols.end(), s) == symbols.end()) {
            symbols.push_back(s);
        }
    }
    for (const auto& s : add) {
        if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) symbols.push_back(s);
    }
    for (const auto& s : remove) {
        if (std::find(force_drop_.begin(), force_drop_.end(), s) == force_drop_.end()) {
            force_drop_.push_back(s);
        }
    }
    // Also clears names left by earlier changes: a symbol removed and then added back before the
    // worker wakes must not be dropped.
    std::erase_if(force_drop_, [&](const std::string& s) {
        return std::find(symbols.begin(), symbols.end(), s) != symbols.end();
    });
    want_locked(std::move(symbols));
}

// The caller holds mutex_. The thread starts with the first wish, so an unused worker costs none.
void QuoteSubscriber::want_locked(std::vector<std::string> symbols) {
    if (stopped_) return;
    wished_ = symbols;
    pending_ = std::move(symbols);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
}

bool QuoteSubscriber::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The worker clears pending_ and sets busy_ under one lock hold, so no wish looks finished
    // between the two. A stop also ends the wait with true.
    return changed_.wait_for(lock, limit, [this] { return stopped_ || (!pending_ && !busy_); });
}

void QuoteSubscriber::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        cancel_ = true;
        changed_.notify_all();
    }
    // Joined without mutex_, which run() needs to finish. The check lets the destructor call
    // stop() again.
    if (thread_.joinable()) thread_.join();
}

void QuoteSubscriber::run() {
    pthread_setname_np(pthread_self(), thread_name_);
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopped_ || pending_; });
        if (stopped_) break;
        std::vector<std::string> symbols = std::move(*pending_);
        pending_.reset();
        std::vector<std::string> drop;
        for (const auto& s : subscribed_) {
            if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) drop.push_back(s);
        }
        // If A was sent and the wish then moved through B and C to D, A comes from subscribed_,
        // and B and C from here.
        for (auto& s : force_drop_) {
            if (std::find(drop.begin(), drop.end(), s) == drop.end() &&
                std::find(symbols.begin(), symbols.end(), s) == symbols.end()) {
                drop.push_back(std::move(s));
            }
        }
        force_drop_.clear();
        // Nothing wanted and nothing to drop: no request.
        if (symbols.empty() && drop.empty()) {
            // Taking the wish emptied pending_, so wait_idle() must be woken here too.
            changed_.notify_all();
            continue;
        }
        busy_ = true;
        // Unlocked so that new wishes can be stored during the request; symbols and drop are
        // locals.
        lock.unlock();
        try {
            send_(symbols, drop, cancel_);
        } catch (const std::exception& e) {
            diag::debug("[quotes] subscription failed: {}", e.what());
        }
        lock.lock();
        busy_ = false;
        // Recorded even after a caught failure, so the next wish drops whichever of these it
        // leaves out.
        subscribed_ = std::move(symbols);
        changed_.notify_all();
    }
}

}  // namespace brevalto::dxtrade
