// The pre-trade checks: each on and off, at and past its boundary, and the orders that only
// reduce a position, which pass every check but the duplicate one.
#include "brevalto/risk_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brevalto {
namespace {

// Every check off: each case turns on the ones it is about.
RiskConfig all_off() {
    // Zero means off for each limit, which the "every check off" case relies on: with this config
    // an order of 1e9 shares at 1e9 still passes.
    return RiskConfig{0, 0, 0, 0, 0, 0};
}

// The quantity is signed: above zero is long, below zero is short, so MSFT at -50 is brought back
// to flat by a BUY of 50.
Position position(std::string symbol, double quantity) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    return p;
}

// The status decides whether the order counts towards the position. The default counts; the tests
// pass "FILLED" to show an order that must not.
Order working_order(std::string symbol, std::string side, double quantity,
                    std::string status = "WORKING") {
    Order o;
    o.instrument = std::move(symbol);
    o.side = std::move(side);
    o.quantity = quantity;
    o.status = std::move(status);
    return o;
}

// Whether a limit is given decides the order type, so type and price can't disagree. The account
// is "A1", which the entries in the recent lists must also carry to count as duplicates.
OrderTicket ticket(std::string side, double quantity, std::optional<double> limit,
                   std::string symbol = "AAPL") {
    return {"A1", std::move(symbol), std::move(side), limit ? "LIMIT" : "MARKET", quantity, limit,
            false};
}

// Owns by value everything check_order reads, so a test can alter one input without touching
// another case. By default nothing is held or working, the day's P&L is unknown and the ask is
// 100.
struct World {
    RiskConfig limits = all_off();
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::optional<AccountMetrics> metrics;
    std::optional<ReferencePrice> reference = ReferencePrice{100.0, "ask"};
    std::vector<PassedOrder> recent;
    // A fixed clock: tests place earlier orders by subtracting from it, so the window boundaries
    // can be hit to the millisecond.
    std::int64_t now_ms = 1'000'000;

    // Passing gives an empty result, so callers must test it before reading the rule or message.
    // The pointers in views refer to elements of orders, which doesn't change while the check
    // runs.
    std::optional<RiskBlock> check(const OrderTicket& order) const {
        std::vector<const Order*> views;
        for (const Order& o : orders) views.push_back(&o);
        return check_order(order, {limits, positions, views, metrics, reference, recent, now_ms});
    }
};

// The loss check works on the sum of both figures: -300 realised and -200 open make a day P&L of
// -500.
AccountMetrics pl(std::optional<double> realised, std::optional<double> open) {
    AccountMetrics m;
    m.dayClosedPl = realised;
    m.openPl = open;
    return m;
}

// One row of the table. Without a message only the rule is compared, and a row that should pass
// needs neither.
struct Case {
    const char* name;
    World world;
    OrderTicket order;
    const char* rule;  // nullptr: passes
    const char* message = nullptr;
};

TEST(RiskGate, EachCheckOnItsBoundary) {
    // Starts from a new World on each call, so a limit set for one row can't leak into another.
    auto with = [](auto change) {
        World w;
        change(w);
        return w;
    };
    const World quantity_on = with([](World& w) { w.limits.max_order_quantity = 10000; });
    const World notional_on = with([](World& w) { w.limits.max_order_notional = 250000; });
    const World collar_on = with([](World& w) { w.limits.price_collar_percent = 5; });
    // The long 600 and the working 300 make 900, which leaves room for exactly 100 more. The
    // filled 500 must be ignored: counted, it would make 1400 and refuse even one share.
    const World position_on = with([](World& w) {
        w.limits.max_position = 1000;
        w.positions = {position("AAPL", 600)};
        w.orders = {working_order("AAPL", "BUY", 300), working_order("AAPL", "BUY", 500, "FILLED")};
    });
    // Lands exactly on the limit, since -300 - 200 = -500. Unlike the quantity, notional and
    // position limits, which allow the limit itself, this one already blocks when it is reached.
    const World loss_on = with([](World& w) {
        w.limits.max_daily_loss = 500;
        w.metrics = pl(-300, -200);
    });
    const std::vector<Case> cases = {
        {"every check off", World{}, ticket("BUY", 1e9, 1e9), nullptr},
        {"quantity at the limit", quantity_on, ticket("BUY", 10000, 1), nullptr},
        {"quantity above", quantity_on, ticket("BUY", 50000, 1), "max_order_quantity",
         "Blocked: quantity 50000 is above max_order_quantity 10000"},
        {"notional at the limit", notional_on, ticket("BUY", 2500, 100), nullptr},
        {"notional above", notional_on, ticket("BUY", 2501, 100), "max_order_notional",
         "Blocked: notional 250100.00 (2501 × 100.00) is above max_order_notional 250000"},
        {"market order priced from the reference", notional_on, ticket("BUY", 2501, std::nullopt),
         "max_order_notional"},
        {"market order without a reference", with([](World& w) {
             // A market order can only be valued from the reference price. Without one the
             // notional is unknown, and the order is refused even for a single share.
             w.limits.max_order_notional = 250000;
             w.reference.reset();
         }),
         ticket("BUY", 1, std::nullopt), "max_order_notional",
         "Blocked: no reference price for AAPL (max_order_notional 250000)"},
        {"market order without a reference, notional off",
         with([](World& w) { w.reference.reset(); }), ticket("BUY", 1, std::nullopt), nullptr},
        {"buy at the collar", collar_on, ticket("BUY", 1, 105), nullptr},
        {"buy above the collar", with([](World& w) {
             // (131.20 - 124.25) / 124.25 is about 0.0559, shown as 5.6%. The highest buy limit
             // allowed here would be 124.25 × 1.05 = 130.4625.
             w.limits.price_collar_percent = 5;
             w.reference = ReferencePrice{124.25, "ask"};
         }),
         ticket("BUY", 1, 131.20), "price_collar_percent",
         "Blocked: limit 131.20 is 5.6% above the ask 124.25 (price_collar_percent 5)"},
        {"buy far below: the passive side", collar_on, ticket("BUY", 1, 1), nullptr},
        {"sell at the collar", with([](World& w) {
             w.limits.price_collar_percent = 5;
             w.reference = ReferencePrice{100.0, "bid"};
         }),
         ticket("SELL", 1, 95), nullptr},
        {"sell below the collar", with([](World& w) {
             // The distance is 5.01%, which the message rounds to 5.0%. The row shows that the
             // comparison uses the unrounded value, as a rounded one would sit on the limit and
             // pass.
             w.limits.price_collar_percent = 5;
             w.reference = ReferencePrice{100.0, "bid"};
         }),
         ticket("SELL", 1, 94.99), "price_collar_percent",
         "Blocked: limit 94.99 is 5.0% below the bid 100.00 (price_collar_percent 5)"},
        {"sell far above: the passive side", collar_on, ticket("SELL", 1, 1000), nullptr},
        {"collar without a reference", with([](World& w) {
             // The collar lets an order through when there is nothing to measure against, whereas
             // the notional check refuses a market order in that state.
             w.limits.price_collar_percent = 5;
             w.reference.reset();
         }),
         ticket("BUY", 1, 1000), nullptr},
        {"position with working buys at the limit", position_on, ticket("BUY", 100, 1), nullptr},
        {"position with working buys above", position_on, ticket("BUY", 101, 1), "max_position",
         "Blocked: position 1001 in AAPL after this order and the working ones is above "
         "max_position 1000"},
        {"short position past the limit", with([](World& w) {
             // The limit holds for the size in either direction: -900 - 101 = -1001 is 1001 short.
             w.limits.max_position = 1000;
             w.positions = {position("AAPL", -900)};
         }),
         ticket("SELL", 101, 1), "max_position"},
        {"day loss short of the limit", loss_on, ticket("BUY", 1, 1), "max_daily_loss",
         "Blocked: day P&L -500.00 is at or below -500 (max_daily_loss 500)"},
        {"day loss above the limit", with([](World& w) {
             // One cent inside the limit: -300 - 199.99 = -499.99.
             w.limits.max_daily_loss = 500;
             w.metrics = pl(-300, -199.99);
         }),
         ticket("BUY", 1, 1), nullptr},
        {"day loss not known", with([](World& w) { w.limits.max_daily_loss = 500; }),
         ticket("BUY", 1, 1), "max_daily_loss"},
    };
    for (const Case& c : cases) {
        const auto refused = c.world.check(c.order);
        if (c.rule == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so refused is not
            // dereferenced while it is empty.
            EXPECT_FALSE(refused) << c.name << ": " << refused->message;
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below dereference refused. A failure here
        // ends the test, so the rows after it don't run.
        ASSERT_TRUE(refused) << c.name;
        EXPECT_EQ(refused->rule, c.rule) << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(refused->message, c.message) << c.name;
        }
    }
}

TEST(RiskGate, OrdersThatOnlyReducePassAllButTheDuplicateCheck) {
    World w;
    // Every check is on and tight, and the P&L and the missing reference below break more of them,
    // so an order that passes does so because it reduces.
    w.limits = RiskConfig{10, 100, 1, 500, 10, 500};
    w.metrics = pl(-10000, 0);
    w.reference.reset();
    w.positions = {position("AAPL", 1000), position("MSFT", -50)};
    w.orders = {working_order("AAPL", "SELL", 300)};

    // 1000 held, 300 already being sold: up to 700 more only reduce.
    EXPECT_FALSE(w.check(ticket("SELL", 700, 5000)));
    EXPECT_FALSE(w.check(ticket("SELL", 700, std::nullopt)));
    // Buys back the whole short of 50, ending flat; reaching zero still counts as reducing.
    EXPECT_FALSE(w.check(ticket("BUY", 50, std::nullopt, "MSFT")));
    // One more would turn the position round: every check applies.
    EXPECT_EQ(w.check(ticket("SELL", 701, 5000))->rule, "max_order_quantity");
    // One share past flat would leave a long of 1. With no reference the notional check would
    // refuse this order too, so the expected rule also fixes that quantity is checked first.
    EXPECT_EQ(w.check(ticket("BUY", 51, std::nullopt, "MSFT"))->rule, "max_order_quantity");
    // The same side as the position adds to it.
    EXPECT_EQ(w.check(ticket("BUY", 1, 1))->rule, "max_position");
    // A close reduces whatever the screen shows of the position.
    OrderTicket close = ticket("SELL", 5000, std::nullopt, "TSLA");
    // No TSLA position is in the list, so the flag alone must exempt the order.
    close.closes_position = true;
    EXPECT_FALSE(w.check(close));

    // ... and is refused when it repeats one that passed within the window.
    w.recent = {{w.now_ms - 500, "A1", "TSLA", "SELL", 5000, std::nullopt}};
    // The earlier order is exactly 500 ms old, and the window includes its last millisecond.
    const auto repeated = w.check(close);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->rule, "duplicate_window_ms");
    EXPECT_EQ(repeated->message, "Blocked: the same order as 500 ms ago (duplicate_window_ms 500)");
    w.now_ms += 1;
    EXPECT_FALSE(w.check(close)) << "501 ms later";
}

TEST(RiskGate, DuplicatesAreTheSameAccountSymbolSideQuantityAndPrice) {
    World w;
    w.limits.duplicate_window_ms = 1000;
    // The tickets below each differ from this entry in one field. All other checks are off, so a
    // refusal can only come from the duplicate check.
    const PassedOrder first{w.now_ms - 10, "A1", "AAPL", "BUY", 1, 100.0};
    w.recent = {first};
    EXPECT_EQ(w.check(ticket("BUY", 1, 100))->rule, "duplicate_window_ms");
    EXPECT_FALSE(w.check(ticket("BUY", 2, 100)));
    EXPECT_FALSE(w.check(ticket("BUY", 1, 100.01)));
    EXPECT_FALSE(w.check(ticket("BUY", 1, std::nullopt)));
    EXPECT_FALSE(w.check(ticket("SELL", 1, 100)));
    EXPECT_FALSE(w.check(ticket("BUY", 1, 100, "MSFT")));
    OrderTicket other_account = ticket("BUY", 1, 100);
    other_account.account = "A2";
    EXPECT_FALSE(w.check(other_account));

    EXPECT_FALSE(passed_order_expired(first, w.limits, w.now_ms));
    // The entry expires at the first millisecond past the window of 1000; at 10 ms, above, it must
    // still be kept.
    EXPECT_TRUE(passed_order_expired(first, w.limits, first.time_ms + 1001));
    // With the duplicate check off no entry needs keeping, whatever its age.
    EXPECT_TRUE(passed_order_expired(first, all_off(), w.now_ms));
    w.limits.duplicate_window_ms = 0;
    EXPECT_FALSE(w.check(ticket("BUY", 1, 100))) << "the check is off";
}

TEST(RiskGate, ReferencePriceIsTheSideOfTheBookElseTheLast) {
    TradingState state;
    state.quotes["AAPL"] = Quote{10.0, 10.5, 10.2, {}, {}, QuoteFeed::Live};
    // With neither bid nor ask the last price stands in, and the label says so.
    state.quotes["MSFT"] = Quote{{}, {}, 20.0, {}, {}, QuoteFeed::Live};
    // An entry without prices must give no reference, just like TSLA, which has no entry at all.
    state.quotes["IBM"] = Quote{};
    EXPECT_EQ(reference_price(state, "AAPL", "BUY"), (ReferencePrice{10.5, "ask"}));
    EXPECT_EQ(reference_price(state, "AAPL", "SELL"), (ReferencePrice{10.0, "bid"}));
    EXPECT_EQ(reference_price(state, "MSFT", "BUY"), (ReferencePrice{20.0, "last"}));
    EXPECT_FALSE(reference_price(state, "IBM", "SELL"));
    EXPECT_FALSE(reference_price(state, "TSLA", "BUY"));
}

}  // namespace
}  // namespace brevalto
