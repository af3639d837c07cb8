// The market-data subscription worker: what it sends for a sequence of wishes.
#include "quote_subscriber.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace brevalto::dxtrade {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;
using Sent = std::pair<List, List>;  // symbols, dropped

struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Sent> sent;
    bool hold = false;  // the next send waits until released

    QuoteSubscriber::Send send() {
        return [this](const List& symbols, const List& drop, const std::atomic<bool>&) {
            std::unique_lock lock(mutex);
            sent.emplace_back(symbols, drop);
            cv.notify_all();
            cv.wait(lock, [this] { return !hold; });
        };
    }
};

TEST(QuoteSubscriber, ChangesSendTheWishAndWhatItLeft) {
    Recorder r;
    QuoteSubscriber worker(r.send(), "dx-test");
    const struct {
        List add, remove;
        Sent want;
    } steps[] = {
        {{"A"}, {}, {{"A"}, {}}},
        {{"B"}, {"A"}, {{"B"}, {"A"}}},
        {{}, {"B"}, {{}, {"B"}}},
        // A symbol this worker never sent is still dropped when named.
        {{"C"}, {"X"}, {{"C"}, {"X"}}},
        {{"C"}, {}, {{"C"}, {}}},
    };
    for (const auto& step : steps) {
        worker.change(step.add, step.remove);
        ASSERT_TRUE(worker.wait_idle(10s));
    }
    // Nothing wanted, nothing to drop: no request.
    worker.change({}, {"C"});
    ASSERT_TRUE(worker.wait_idle(10s));
    worker.change({}, {});
    ASSERT_TRUE(worker.wait_idle(10s));
    std::lock_guard lock(r.mutex);
    ASSERT_EQ(r.sent.size(), std::size(steps) + 1);
    for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(r.sent[i], steps[i].want) << i;
    EXPECT_EQ(r.sent.back(), (Sent{{}, {"C"}}));
}

TEST(QuoteSubscriber, OnlyTheLatestWishIsSent) {
    Recorder r;
    QuoteSubscriber worker(r.send(), "dx-test");
    {
        std::lock_guard lock(r.mutex);
        r.hold = true;
    }
    worker.change({"A"}, {});
    {
        std::unique_lock lock(r.mutex);
        r.cv.wait(lock, [&] { return !r.sent.empty(); });
    }
    // While the first request is under way the wish moves on three times.
    worker.change({"B"}, {"A"});
    worker.change({"C"}, {"B"});
    worker.change({"D"}, {"C"});
    {
        std::lock_guard lock(r.mutex);
        r.hold = false;
        r.cv.notify_all();
    }
    ASSERT_TRUE(worker.wait_idle(10s));
    std::lock_guard lock(r.mutex);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[1].first, List{"D"});
    // A and the names removed on the way are dropped; D is not.
    for (const char* s : {"A", "B", "C"}) {
        EXPECT_NE(std::find(r.sent[1].second.begin(), r.sent[1].second.end(), s),
                  r.sent[1].second.end())
            << s;
    }
}

}  // namespace
}  // namespace brevalto::dxtrade
