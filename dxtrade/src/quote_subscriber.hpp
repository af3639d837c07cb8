// The connector's market-data subscription worker (quotes, depth, time and sales: one worker
// each): the application names the symbols it wants without waiting, and one owned thread sends
// the platform the latest wish, so that scrolling through ten rows costs the application's loop
// no round trip and the platform at most one change per round trip.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevalto::dxtrade {

class QuoteSubscriber {
  public:
    // Sends one change: the symbols wanted now and those to drop. `cancel` turns true when the
    // owner stops.
    using Send =
        std::function<void(const std::vector<std::string>& symbols,
                           const std::vector<std::string>& drop, const std::atomic<bool>& cancel)>;

    // `thread_name` names the worker's thread (at most 15 characters).
    explicit QuoteSubscriber(Send send, const char* thread_name = "dx-quotes")
        : send_(std::move(send)), thread_name_(thread_name) {}
    ~QuoteSubscriber() { stop(); }
    QuoteSubscriber(const QuoteSubscriber&) = delete;
    QuoteSubscriber& operator=(const QuoteSubscriber&) = delete;

    // Replaces the wish (an earlier one not yet sent is dropped); never waits for the network.
    void want(std::vector<std::string> symbols);
    // The last wish with `remove` taken out and `add` put in (once each), as a new wish; the
    // symbols of `remove` are dropped in the next request even when this worker never sent them.
    void change(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    // Waits until every wish has been sent; false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);
    // Abandons a request under way and joins the thread; later wishes are ignored.
    void stop();

  private:
    void run();

    void want_locked(std::vector<std::string> symbols);

    Send send_;
    const char* thread_name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::vector<std::string>> pending_;
    std::vector<std::string> subscribed_;
    std::vector<std::string> wished_;      // the last wish, sent or not
    std::vector<std::string> force_drop_;  // removals asked for by name, not yet sent
    bool busy_ = false;
    bool stopped_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace brevalto::dxtrade
