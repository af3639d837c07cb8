// The connector's quote-subscription worker: the application names the symbols it wants without
// waiting, and one owned thread sends the platform the latest wish, so that scrolling through
// ten rows costs the application's loop no round trip and the platform at most one change per
// round trip.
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

    explicit QuoteSubscriber(Send send) : send_(std::move(send)) {}
    ~QuoteSubscriber() { stop(); }
    QuoteSubscriber(const QuoteSubscriber&) = delete;
    QuoteSubscriber& operator=(const QuoteSubscriber&) = delete;

    // Replaces the wish (an earlier one not yet sent is dropped); never waits for the network.
    void want(std::vector<std::string> symbols);
    // Waits until every wish has been sent; false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);
    // Abandons a request under way and joins the thread; later wishes are ignored.
    void stop();

  private:
    void run();

    Send send_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::vector<std::string>> pending_;
    std::vector<std::string> subscribed_;
    bool busy_ = false;
    bool stopped_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace brevalto::dxtrade
