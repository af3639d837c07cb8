// The TWS book and prints as the shared records, and the wishes the loop records.
#include "market_depth.hpp"

#include <gtest/gtest.h>

namespace brevalto::ibkr {
namespace {

TEST(IbkrDepth, RowsAtOnePriceMergeIntoALevelWithEachVenue) {
    tws::DepthRows rows;
    // The two 150.25 rows add up to one level of 300 + 100 = 400, with the venues kept in row
    // order; 200.4 comes out as 200.
    rows.bids = {{150.25, 300, "NSDQ"}, {150.25, 100, "ARCA"}, {150.24, 200.4, "IEX"}};
    rows.asks = {{150.26, 0.5, ""}, {150.27, 1e30, "X"}};
    const DepthBook book = to_depth_book("AAPL", rows);
    EXPECT_EQ(book.symbol, "AAPL");
    // ASSERT rather than EXPECT, because the indexing below would read past the end of a shorter
    // vector.
    ASSERT_EQ(book.bids.size(), 2U);
    EXPECT_EQ(book.bids[0], (DepthLevel{150.25, 400, {{"NSDQ", 300}, {"ARCA", 100}}}));
    EXPECT_EQ(book.bids[1], (DepthLevel{150.24, 200, {{"IEX", 200}}}));
    ASSERT_EQ(book.asks.size(), 2U);
    // Sizes are rounded, not cut off: truncating 0.5 would leave a level of size 0.
    EXPECT_EQ(book.asks[0], (DepthLevel{150.26, 1, {}}));  // a row without a venue
    EXPECT_GT(book.asks[1].size, 0);                       // an absurd size stays in range
    EXPECT_EQ(to_depth_book("AAPL", {}), (DepthBook{"AAPL", {}, {}}));
}

TEST(IbkrDepth, OnlyTradesBecomePrints) {
    // The size is optional so that the midpoint case can pass a tick that has none.
    auto tick = [](int type, double price, std::optional<double> size, long long time) {
        tws::TickByTick t;
        t.tick_type = type;
        t.price = price;
        t.size = size;
        t.time = time;
        t.exchange = "ARCA";
        return t;
    };
    EXPECT_EQ(to_time_and_sale("AAPL", tick(2, 150.25, 100, 1700000000)),
              (TimeAndSale{"AAPL", "ARCA", 150.25, 100, 1700000000000}));
    // Type 1 counts as a trade just like type 2, and its fractional size stays 0.5, unlike the
    // whole sizes in the book.
    EXPECT_EQ(to_time_and_sale("AAPL", tick(1, 150.25, 0.5, 1)),
              (TimeAndSale{"AAPL", "ARCA", 150.25, 0.5, 1000}));
    EXPECT_EQ(to_time_and_sale("AAPL", tick(3, 150.25, 100, 1)), std::nullopt);  // bid/ask
    EXPECT_EQ(to_time_and_sale("AAPL", tick(4, 150.25, {}, 1)), std::nullopt);   // midpoint
    EXPECT_EQ(to_time_and_sale("AAPL", tick(2, 0, 0, 1)), std::nullopt);         // a halt
    // The largest 64-bit time in seconds cannot be multiplied by 1000 without signed overflow, so
    // the conversion has to bound it.
    const auto far = to_time_and_sale("AAPL", tick(2, 1, 1, 9223372036854775807LL));
    ASSERT_TRUE(far);
    EXPECT_GT(far->time, 0);  // no overflow into the past
}

TEST(IbkrDepth, TheLatestWishCounts) {
    StreamWish wish;
    wish.apply({"AAPL"}, {});
    EXPECT_EQ(wish.symbol, "AAPL");
    wish.apply({"MSFT"}, {"AAPL"});
    EXPECT_EQ(wish.symbol, "MSFT");
    wish.apply({}, {"AAPL"});  // not the one followed: kept
    EXPECT_EQ(wish.symbol, "MSFT");
    wish.apply({}, {"MSFT"});
    EXPECT_EQ(wish.symbol, std::nullopt);
    // Four calls give four generations, including the remove that left MSFT in place.
    EXPECT_EQ(wish.generation, 4U);
}

}  // namespace
}  // namespace brevalto::ibkr
