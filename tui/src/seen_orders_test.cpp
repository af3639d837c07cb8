// The seen orders keep their list and P&L as orders arrive; both must equal what sorting and
// matching every order afresh gives, on random order histories.
#include "seen_orders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pnl.hpp"

namespace brevalto::tui {
namespace {

// The list and P&L recomputed from scratch, as each frame once did.
struct Recomputed {
    std::vector<Order> newest_first;
    std::map<std::string, double> pnl;
};

Recomputed recompute(const std::map<std::string, Order>& seen) {
    Recomputed r;
    for (const auto& [key, order] : seen) r.newest_first.push_back(order);
    std::stable_sort(
        r.newest_first.begin(), r.newest_first.end(),
        [](const Order& a, const Order& b) { return order_time_text(a) > order_time_text(b); });
    r.pnl = realised_pnl(r.newest_first);
    return r;
}

void expect_same(const SeenOrders& seen, const std::map<std::string, Order>& reference,
                 const std::string& where) {
    const Recomputed expected = recompute(reference);
    const auto& list = seen.newest_first();
    ASSERT_EQ(list.size(), expected.newest_first.size()) << where;
    for (std::size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(*list[i], expected.newest_first[i]) << where << ", row " << i;
        std::optional<double> want;
        if (const auto& key = order_handle(*list[i])) {
            if (auto it = expected.pnl.find(*key); it != expected.pnl.end()) want = it->second;
        }
        // The same operations in the same order: equal to the bit.
        ASSERT_EQ(seen.realised_pnl(*list[i]), want) << where << ", row " << i;
    }
}

// One revision of an order out of a small world, so that ids, instruments and times collide:
// ties in time, orders changing instrument or losing their time, closings before openings.
Order random_revision(std::mt19937& rng, int id) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const char* const instruments[] = {"AAPL", "MSFT", "TSLA", ""};
    static const char* const statuses[] = {"FILLED", "FILLED", "WORKING", "CANCELED", "REJECTED"};
    static const char* const times[] = {"2024-05-01T14:00:00.000Z", "2024-05-01T14:00:01.000Z",
                                        "2024-05-01T14:00:02.000Z", "2024-05-01T13:59:59.500Z"};
    Order o;
    o.orderId = std::to_string(id);
    if (pick(4) != 0) o.orderChainId = "c" + std::to_string(id);
    if (pick(10) != 0) o.instrument = instruments[pick(4)];
    o.side = pick(2) == 0 ? "BUY" : "SELL";
    o.status = statuses[pick(5)];
    if (pick(8) != 0) {
        o.legs = std::vector<OrderLeg>{OrderLeg{}};
        o.legs->front().positionEffect = pick(2) == 0 ? "OPENING" : "CLOSING";
    }
    if (pick(6) != 0) o.averagePrice = 100.0 + pick(400) * 0.25;
    if (pick(6) != 0) {
        // Now and then a fill that leaves a lot all but used up.
        const double odd = pick(3) == 0 ? 0.00005 : 0.5 * pick(2);
        o.filledQuantity = (pick(2) == 0 ? -1 : 1) * (pick(5) * 50.0 + odd);
    }
    const int time = pick(6);
    if (time < 4) {
        o.transactionTime = times[time];
    } else if (time == 4) {
        o.issueTime = times[pick(4)];
    }
    return o;
}

TEST(SeenOrders, KeptListAndPnlEqualRecomputingThemOnRandomHistories) {
    for (unsigned seed = 1; seed <= 16; ++seed) {
        std::mt19937 rng(seed);
        SeenOrders seen;
        std::map<std::string, Order> reference;
        const int ids = 5 + static_cast<int>(seed % 4) * 10;
        for (int step = 0; step < 100; ++step) {
            if (rng() % 60 == 0) {
                seen.clear();
                reference.clear();
            }
            // A burst of revisions, as one orders list folds several, then a frame reads.
            const int burst = 1 + static_cast<int>(rng() % 4);
            for (int b = 0; b < burst; ++b) {
                const Order o =
                    random_revision(rng, static_cast<int>(rng() % static_cast<unsigned>(ids)));
                const std::string key = *order_handle(o);
                seen.insert_or_assign(key, o);
                reference.insert_or_assign(key, o);
            }
            const std::string where =
                "seed " + std::to_string(seed) + " step " + std::to_string(step);
            expect_same(seen, reference, where);
            if (step % 40 == 39) {
                const SeenOrders copy = seen;  // a copy indexes its own nodes
                expect_same(copy, reference, where + " (copy)");
            }
        }
    }
}

TEST(SeenOrders, AnOrderSeenAgainUnchangedOrChangedKeepsOneRow) {
    SeenOrders seen;
    Order o;
    o.orderId = "1";
    o.instrument = "AAPL";
    o.transactionTime = "2024-05-01T14:00:00.000Z";
    seen["1"] = o;
    seen["1"] = o;
    o.transactionTime = "2024-05-01T15:00:00.000Z";
    seen.insert_or_assign("1", o);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen.newest_first().size(), 1u);
    EXPECT_EQ(seen.newest_first().front()->transactionTime, o.transactionTime);
    seen.clear();
    EXPECT_TRUE(seen.newest_first().empty());
}

}  // namespace
}  // namespace brevalto::tui
