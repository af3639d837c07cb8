// The depth book folded from rows: inserts shift, deletes close up, updates replace, and rows
// aimed outside the book change nothing.
#include "brevalto/tws/depth.hpp"

#include <gtest/gtest.h>

namespace brevalto::tws {
namespace {

// Checks fold_depth against small books built by hand. The helper builds a MarketDepth from plain
// values, with an empty market maker unless one is given. One test runs single rows against copies
// of the same starting book, and the other feeds a sequence into one book to reach its row limit.
// Both look at the returned flag as well as the rows left behind.
MarketDepth row(int position, int operation, int side, double price, double size,
                std::string mm = {}) {
    MarketDepth m;
    m.position = position;
    m.operation = operation;
    m.side = side;
    m.price = price;
    m.size = size;
    m.market_maker = std::move(mm);
    return m;
}

using depth::kAsk;
using depth::kBid;
using depth::kDelete;
using depth::kInsert;
using depth::kUpdate;

TEST(DepthBook, FoldingRowsByPosition) {
    // Starting book: bids 10.00 / 9.99 / 9.98, asks 10.01.
    const DepthRows start{{{10.00, 100, "A"}, {9.99, 200, "B"}, {9.98, 300, "C"}},
                          {{10.01, 400, "D"}}};
    // For a rejected row `expected` is the starting book itself, so the flag and the unchanged
    // content are checked together.
    struct Case {
        std::string what;
        MarketDepth row;
        bool applied;
        DepthRows expected;
    };
    const Case cases[] = {
        {"insert at 0 shifts the levels down",
         row(0, kInsert, kBid, 10.005, 50, "E"),
         true,
         {{{10.005, 50, "E"}, {10.00, 100, "A"}, {9.99, 200, "B"}, {9.98, 300, "C"}}, start.asks}},
        {"insert in the middle",
         row(1, kInsert, kBid, 9.995, 50),
         true,
         {{{10.00, 100, "A"}, {9.995, 50, ""}, {9.99, 200, "B"}, {9.98, 300, "C"}}, start.asks}},
        {"insert right after the last row appends",
         row(1, kInsert, kAsk, 10.02, 10),
         true,
         {start.bids, {{10.01, 400, "D"}, {10.02, 10, ""}}}},
        {"insert past the end is ignored", row(2, kInsert, kAsk, 10.03, 10), false, start},
        {"update replaces the row",
         row(1, kUpdate, kBid, 9.99, 250, "B2"),
         true,
         {{{10.00, 100, "A"}, {9.99, 250, "B2"}, {9.98, 300, "C"}}, start.asks}},
        {"update past the end is ignored", row(3, kUpdate, kBid, 9.97, 1), false, start},
        {"delete removes and closes up",
         row(0, kDelete, kBid, 0, 0),
         true,
         {{{9.99, 200, "B"}, {9.98, 300, "C"}}, start.asks}},
        {"delete the last row", row(0, kDelete, kAsk, 10.01, 400), true, {start.bids, {}}},
        {"delete past the end is ignored", row(1, kDelete, kAsk, 0, 0), false, start},
        {"a negative position is ignored", row(-1, kUpdate, kBid, 1, 1), false, start},
        {"an unknown side is ignored", row(0, kInsert, 2, 1, 1), false, start},
        {"an unknown operation is ignored", row(0, 3, kBid, 1, 1), false, start},
        {"a price that is not finite is ignored",
         row(0, kInsert, kBid, std::numeric_limits<double>::infinity(), 1), false, start},
        {"a huge position is ignored", row(2147483647, kInsert, kBid, 1, 1), false, start},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps the cases independent of their order.
        DepthRows book = start;
        // The limit of 10 is well above the four rows a side reaches here, so the cap plays no
        // part in these results.
        EXPECT_EQ(fold_depth(book, c.row, 10), c.applied) << c.what;
        EXPECT_EQ(book, c.expected) << c.what;
    }
}

TEST(DepthBook, StaysWithinItsRowLimit) {
    DepthRows book;
    // The prices 10, 9, 8, 7 and 6 go in at the top in turn. From the fourth insert on, the last
    // row drops out, which leaves 6, 7, 8.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fold_depth(book, row(0, kInsert, kAsk, 10 - i, 1), 3));
    ASSERT_EQ(book.asks.size(), 3U);
    EXPECT_EQ(book.asks.front().price, 6);  // the last insert at the top; the oldest fell off
    // Position 3 equals the side's size and would append under a higher limit; here it is rejected
    // because it is not below max_rows.
    EXPECT_FALSE(fold_depth(book, row(3, kInsert, kAsk, 11, 1), 3));
    EXPECT_EQ(book.asks.size(), 3U);
    // A row without a size (an empty field) counts as size 0.
    MarketDepth unsized = row(0, kUpdate, kAsk, 6, 0);
    // The optional is emptied after construction because the helper takes a plain double and can't
    // express a missing size.
    unsized.size.reset();
    EXPECT_TRUE(fold_depth(book, unsized, 3));
    EXPECT_EQ(book.asks.front().size, 0);
}

}  // namespace
}  // namespace brevalto::tws
