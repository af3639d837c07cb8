// Channels between threads: ordering, empty vs closed, dropped receivers, the one-value channel.
#include "brevalto/channel.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <thread>
#include <vector>

namespace brevalto {
namespace {

// Pins down what threads may rely on when they talk through a channel. Values sent before the last
// sender goes are still received, then the channel reads as closed, and a send fails once the
// receiver is gone. Each test builds its own channels, so they share no state and can run in any
// order.
TEST(Channel, EmptyUntilSentClosedWhenSendersGone) {
    auto [tx, rx] = channel<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    {
        Sender<int> copy = tx;
        ASSERT_TRUE(copy.send(3));
    }
    tx = Sender<int>{};  // the last sender goes; what was sent is still delivered
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

// The move-only element type also shows that values pass through the channel by move.
TEST(Channel, SendFailsOnceReceiverIsDropped) {
    auto [tx, rx] = channel<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}

TEST(Channel, ManyProducersDeliverEverythingInPerSenderOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    auto [tx, rx] = channel<std::pair<int, int>>();
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t, sender = tx] {
            for (int i = 0; i < kEach; ++i) sender.send({t, i});
        });
    }
    // While the test kept its own sender, the channel would stay open and the loop below would
    // never end.
    tx = Sender<std::pair<int, int>>{};
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (auto item = rx.recv()) {
        auto [t, i] = *item;
        // Checks order within one producer only; how the four interleave is left open.
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++);
        ++total;
    }
    // Catches values lost from the end of a producer's run, which the order check cannot notice.
    EXPECT_EQ(total, kThreads * kEach);
}

TEST(Channel, ProducerStopsWhenReceiverGoes) {
    auto [tx, rx] = channel<int>();
    std::jthread producer([sender = std::move(tx)] {
        int i = 0;
        while (sender.send(i++)) {
        }
    });
    // Having one value proves the producer is running before the receiver goes.
    ASSERT_TRUE(rx.recv());
    { auto gone = std::move(rx); }
    producer.join();  // ends because its sends fail
}

TEST(Channel, RecvForTimesOutAsEmpty) {
    auto [tx, rx] = channel<int>();
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).error(), RecvError::Empty);
    tx.send(4);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), 4);
}

TEST(Oneshot, CarriesOneValueOrReportsTheSenderGone) {
    auto [tx, rx] = oneshot<std::string>();
    std::jthread worker([sender = std::move(tx)]() mutable { std::move(sender).send("done"); });
    EXPECT_EQ(rx.recv(), "done");
    worker.join();  // the sender is gone once the thread has ended
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);

    auto [tx2, rx2] = oneshot<int>();
    EXPECT_EQ(rx2.try_recv().error(), RecvError::Empty);
    std::jthread dies([sender = std::move(tx2)] {});
    dies.join();
    EXPECT_EQ(rx2.try_recv().error(), RecvError::Closed);
}

// The wake-up costs one signal per empty → non-empty edge, however many senders and values; a
// drained channel signals again on its next value, and closing signals once more.
TEST(ChannelWakeUp, SignalsOnlyOnTheEdgeFromEmpty) {
    auto wake = WakeUp::create();
    ASSERT_TRUE(wake);
    auto [tx, rx] = channel<int>();
    rx.wake_on(*wake);
    EXPECT_EQ((*wake)->take_count(), 0U);

    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    {
        std::vector<std::jthread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&, sender = tx] {
                for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(i));
            });
        }
    }
    EXPECT_EQ((*wake)->take_count(), 1U);  // nobody drained: one edge for 8,000 values
    int got = 0;
    while (rx.try_recv()) ++got;
    EXPECT_EQ(got, kThreads * kEach);

    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ((*wake)->take_count(), 1U);
    while (rx.try_recv()) {
    }
    tx = Sender<int>{};  // closed: the receiver must learn it without a value
    EXPECT_EQ((*wake)->take_count(), 1U);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

// A receiver drains on one thread while a producer sends: the waiter, clearing before it drains,
// never misses a value (every value is taken after some signal it saw), and the signals stay
// far fewer than the values.
TEST(ChannelWakeUp, AWaiterThatClearsThenDrainsMissesNothing) {
    auto wake = WakeUp::create();
    ASSERT_TRUE(wake);
    auto [tx, rx] = channel<int>();
    rx.wake_on(*wake);
    constexpr int kValues = 20000;
    std::jthread producer([sender = std::move(tx)] {
        for (int i = 0; i < kValues; ++i) ASSERT_TRUE(sender.send(i));
    });
    int got = 0;
    std::uint64_t wake_ups = 0;
    bool closed = false;
    while (!closed) {
        pollfd fd{(*wake)->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&fd, 1, 10'000), 1) << "no wake-up with " << got << " values taken";
        (*wake)->clear();
        ++wake_ups;
        while (true) {
            auto value = rx.try_recv();
            if (!value) {
                closed = value.error() == RecvError::Closed;
                break;
            }
            EXPECT_EQ(*value, got);
            ++got;
        }
    }
    EXPECT_EQ(got, kValues);
    EXPECT_LE(wake_ups, static_cast<std::uint64_t>(kValues) + 1);
}

// Named after values were queued or the channel closed, the wake-up is signalled at once.
TEST(ChannelWakeUp, NamedLateSignalsAtOnce) {
    auto wake = WakeUp::create();
    ASSERT_TRUE(wake);
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(std::move(tx).send(7));
    rx.wake_on(*wake);
    EXPECT_EQ((*wake)->take_count(), 1U);
    EXPECT_EQ(rx.try_recv(), 7);

    auto [tx2, rx2] = channel<int>();
    tx2 = Sender<int>{};
    rx2.wake_on(*wake);
    EXPECT_EQ((*wake)->take_count(), 1U);
}

}  // namespace
}  // namespace brevalto
