// Applying broker events to the trading state: buffering, metrics cache, switches, rejections.
#include "brevalto/trading_state.hpp"

#include <gtest/gtest.h>

namespace brevalto {
namespace {

// Drives a TradingState through `apply` and checks its public fields after each step. The builders
// here set only the fields a case needs, and `with_accounts` gives a state that knows accounts A
// and B with either or neither current. A default-constructed state stands for the time before any
// account is known. Steps within a case build on one another, so their order matters.
AccountEntry account(std::string id) {
    AccountEntry a;
    a.id = std::move(id);
    return a;
}

// Without an instrument id the position gets no `positionKey` at all, so the symbol lookup skips
// it.
Position position(std::string uid, std::optional<std::string> instrument_id = std::nullopt) {
    Position p;
    p.uid = std::move(uid);
    if (instrument_id) p.positionKey = PositionKey{std::move(instrument_id), std::nullopt};
    return p;
}

// The default status matters for rejections: a WORKING order is not matched by symbol, so a case
// that wants such a match must pass REJECTED.
Order order(std::string id, std::string instrument = "AAPL", std::string status = "WORKING") {
    Order o;
    o.orderId = std::move(id);
    o.instrument = std::move(instrument);
    o.status = std::move(status);
    return o;
}

AccountMetrics metrics(double equity) {
    AccountMetrics m;
    m.equity = equity;
    return m;
}

// Passing nullopt lists both accounts but makes none current. Named lists are then buffered, and a
// switch to A or B can still succeed.
TradingState with_accounts(std::optional<std::string> current) {
    TradingState s;
    std::optional<AccountEntry> cur;
    if (current) cur = account(*current);
    s.apply(events::Accounts{{account("A"), account("B")}, cur});
    return s;
}

TEST(TradingState, NewStateIsEmptyAndDisconnected) {
    TradingState s;
    EXPECT_EQ(s.status, "Disconnected");
    EXPECT_FALSE(s.connected);
    EXPECT_FALSE(s.current_account);
    EXPECT_FALSE(s.metrics);
    // With no current account there is nothing to differ from, so any id matches.
    EXPECT_TRUE(s.matches_current("anything"));
}

TEST(TradingState, PositionsAreDroppedBufferedOrApplied) {
    auto s = with_accounts("A");
    // B is listed but A is current, so the list is neither shown nor held for a later switch to B.
    s.apply(events::Positions{"B", {position("p1")}});
    EXPECT_TRUE(s.positions.empty());
    EXPECT_TRUE(s.buffered_positions.empty());

    // Here no account is known, so the same event is buffered. The lists for B and C wait side by
    // side, and for B only the second order list, with o2 and o3, remains.
    TradingState fresh;
    fresh.apply(events::Positions{"B", {position("p1")}});
    fresh.apply(events::Orders{"B", {order("o1")}});
    fresh.apply(events::Orders{"B", {order("o2"), order("o3")}});  // replaces the first list
    fresh.apply(events::Orders{"C", {order("o4")}});
    ASSERT_EQ(fresh.buffered_orders["B"].size(), 2u);
    EXPECT_TRUE(fresh.orders.empty());

    // Both outcomes start from a copy, so each sees the same full buffers.
    TradingState to_b = fresh;
    to_b.apply(events::Accounts{{account("B")}, account("B")});
    ASSERT_EQ(to_b.positions.size(), 1u);
    ASSERT_EQ(to_b.orders.size(), 2u);
    EXPECT_EQ(to_b.orders[0].orderId, "o2");
    EXPECT_TRUE(to_b.buffered_orders.empty());  // C's list is discarded

    // Nothing was held for A, so nothing is shown, and the lists of B and C are still discarded.
    TradingState to_a = fresh;
    to_a.apply(events::Accounts{{account("A")}, account("A")});
    EXPECT_TRUE(to_a.positions.empty());
    EXPECT_TRUE(to_a.orders.empty());
    EXPECT_TRUE(to_a.buffered_positions.empty());
}

TEST(TradingState, EmptyAccountIdAlwaysReplaces) {
    auto s = with_accounts("A");
    s.apply(events::Orders{"", {order("o1")}});
    ASSERT_EQ(s.orders.size(), 1u);
    // An empty list is an update like any other: it says that A has no orders, and o1 goes.
    s.apply(events::Orders{"A", {}});
    EXPECT_TRUE(s.orders.empty());  // the whole list is replaced

    // Even with no current account, a list without an id is shown at once, since no later account
    // event could claim it by id.
    TradingState none;
    none.apply(events::Positions{"", {position("p")}});
    EXPECT_EQ(none.positions.size(), 1u);
    EXPECT_TRUE(none.buffered_positions.empty());
}

TEST(TradingState, PositionSymbolsComeFromInstruments) {
    auto s = with_accounts("A");
    Instrument apple;
    apple.id = "42";
    apple.symbol = "AAPL";
    // Known by id but without a symbol: p2 must stay unnamed, just as p4 does with the unknown id
    // 99.
    Instrument nameless;
    nameless.id = "43";
    s.apply(events::Instrument{{apple, nameless}});
    // The table would give AAPL for id 42, so KEEP shows that a symbol the position brought along
    // is not overwritten.
    Position named = position("p3", "42");
    named.symbol = "KEEP";
    s.apply(events::Positions{
        "A", {position("p1", "42"), position("p2", "43"), named, position("p4", "99")}});
    ASSERT_EQ(s.positions.size(), 4u);
    EXPECT_EQ(s.positions[0].symbol, "AAPL");
    EXPECT_EQ(s.positions[1].symbol, std::nullopt);
    EXPECT_EQ(s.positions[2].symbol, "KEEP");
    EXPECT_EQ(s.positions[3].symbol, std::nullopt);
}

TEST(TradingState, MetricsAreCachedPerAccount) {
    auto s = with_accounts("A");
    s.apply(events::AccountMetrics{"A", metrics(1)});
    // A is current, so the metrics of B go to the cache alone and the shown equity stays 1.
    s.apply(events::AccountMetrics{"B", metrics(2)});
    EXPECT_EQ(s.metrics->equity, 1.0);
    EXPECT_EQ(s.metrics_cache["B"].equity, 2.0);

    // Gives the switch to B a list to clear; without it the check for empty positions would prove
    // nothing.
    s.apply(events::Positions{"A", {position("p")}});
    s.apply(events::AccountSwitched{"B"});
    EXPECT_EQ(s.current_account->id, "B");
    EXPECT_EQ(s.metrics->equity, 2.0);
    EXPECT_TRUE(s.positions.empty());

    // An accounts message that names another current account uses the cache as a switch does, so
    // the equity of A returns as 1.
    s.apply(events::Accounts{{account("A"), account("B")}, account("A")});
    EXPECT_EQ(s.metrics->equity, 1.0);

    // Metrics without an id replace the shown ones, but no entry is made under the empty key.
    s.apply(events::AccountMetrics{"", metrics(5)});
    EXPECT_EQ(s.metrics->equity, 5.0);
    EXPECT_EQ(s.metrics_cache.count(""), 0u);
}

TEST(TradingState, SwitchToUnknownOrSameAccount) {
    auto s = with_accounts("A");
    s.apply(events::Orders{"A", {order("o")}});
    s.apply(events::AccountMetrics{"A", metrics(1)});
    // A full copy of the state, against which the switch to the unlisted Z is compared.
    const TradingState before = s;

    s.apply(events::AccountSwitched{"Z"});
    EXPECT_EQ(s.current_account, before.current_account);
    EXPECT_EQ(s.metrics, before.metrics);
    EXPECT_EQ(s.orders, before.orders);

    // Emptying the cache by hand tells a reload from metrics left in place: after the switch to A
    // they are gone. The order stays, because the account did not change.
    s.metrics_cache.clear();
    s.apply(events::AccountSwitched{"A"});
    EXPECT_FALSE(s.metrics);  // reloaded from the (now empty) cache
    EXPECT_EQ(s.orders.size(), 1u);
}

// Lists held back while no account was current belong to the account switched to, if they are
// its; the rest are dropped, as with an accounts message naming a current account.
TEST(TradingState, SwitchFromNoAccountTakesItsHeldBackLists) {
    // The accounts must be listed already, because a switch to an id outside the list is ignored
    // and would leave the buffers waiting.
    auto s = with_accounts(std::nullopt);
    s.apply(events::Orders{"B", {order("o1")}});
    s.apply(events::Positions{"B", {position("p1")}});
    // Held under A, so the switch to B must drop it rather than show it or keep it.
    s.apply(events::Orders{"A", {order("o2")}});
    s.apply(events::AccountSwitched{"B"});
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, "B");
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].orderId, "o1");
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_TRUE(s.buffered_orders.empty());
    EXPECT_TRUE(s.buffered_positions.empty());

    // A's list was dropped: switching on to A shows nothing until A's lists come.
    s.apply(events::AccountSwitched{"A"});
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.positions.empty());
}

TEST(TradingState, AccountsWithoutCurrentClearsEverything) {
    auto s = with_accounts("A");
    s.apply(events::AccountMetrics{"A", metrics(1)});
    s.apply(events::Orders{"A", {order("o")}});
    // A is still listed but no longer current. Going from A to none counts as a change of account,
    // so metrics and orders are cleared while the account list is kept.
    s.apply(events::Accounts{{account("A")}, std::nullopt});
    EXPECT_FALSE(s.current_account);
    EXPECT_FALSE(s.metrics);
    EXPECT_TRUE(s.orders.empty());
    EXPECT_EQ(s.accounts.size(), 1u);
}

TEST(TradingState, QuotesMergeFieldByField) {
    TradingState s;
    // The values after the symbol are bid, ask, last, time and volume. This update sets bid, ask
    // and time, the next one last and volume, so a full quote at the end shows that absent fields
    // erased nothing.
    s.apply(events::Quote{PriceUpdate{"AAPL", 10.0, 10.5, std::nullopt, 1, std::nullopt}});
    s.apply(events::Quote{PriceUpdate{"AAPL", std::nullopt, std::nullopt, 10.2, std::nullopt, 7}});
    const Quote& q = s.quotes.at("AAPL");
    EXPECT_EQ(q.bid, 10.0);
    EXPECT_EQ(q.ask, 10.5);
    EXPECT_EQ(q.last, 10.2);
    EXPECT_EQ(q.time, 1);
    EXPECT_EQ(q.volume, 7);
    // Carries no values at all, yet the symbol gets an entry equal to a default quote.
    s.apply(events::Quote{PriceUpdate{"MSFT", {}, {}, {}, {}, {}}});
    EXPECT_EQ(s.quotes.at("MSFT"), Quote{});
}

TEST(TradingState, PricesAtOrBelowZeroAreNoPrice) {
    TradingState s;
    // All three prices start out set, so a cleared field can be told from one that was never
    // filled. The next update leaves out the last price, which therefore stays at 10.2.
    s.apply(events::Quote{PriceUpdate{"AAPL", 10.0, 10.5, 10.2, std::nullopt, std::nullopt}});
    // TWS says -1 for a side without a quote, and a zero is no price either.
    s.apply(
        events::Quote{PriceUpdate{"AAPL", -1.0, 0.0, std::nullopt, std::nullopt, std::nullopt}});
    const Quote& q = s.quotes.at("AAPL");
    EXPECT_EQ(q.bid, std::nullopt);
    EXPECT_EQ(q.ask, std::nullopt);
    EXPECT_EQ(q.last, 10.2);
}

TEST(TradingState, QuoteFeedAndMarketLinkOutliveQuotes) {
    TradingState s;
    // The status comes before any quote and creates the entry for AAPL; the quote that follows
    // adds prices to it.
    s.apply(events::QuoteStatus{"AAPL", QuoteFeed::Delayed});
    s.apply(
        events::Quote{PriceUpdate{"AAPL", 10.0, 10.5, std::nullopt, std::nullopt, std::nullopt}});
    // Delayed ticks keep the mark: only the broker says when the feed changes.
    EXPECT_EQ(s.quotes.at("AAPL").feed, QuoteFeed::Delayed);
    EXPECT_EQ(s.quotes.at("AAPL").bid, 10.0);
    // The end of the feed changes only the mark and has no effect on the stored prices.
    s.apply(events::QuoteStatus{"AAPL", QuoteFeed::Ended});
    EXPECT_EQ(s.quotes.at("AAPL").feed, QuoteFeed::Ended);

    s.apply(events::LinkStatus{false, "Connectivity between IB and TWS has been lost"});
    EXPECT_EQ(s.link_down, "Connectivity between IB and TWS has been lost");
    // Coming up clears the outage text; "restored" itself is not stored.
    s.apply(events::LinkStatus{true, "restored"});
    EXPECT_EQ(s.link_down, std::nullopt);
}

TEST(TradingState, PositionsBeforeTheirInstrumentsAreNamedWhenTheyArrive) {
    auto s = with_accounts("A");
    // Neither id is in the table yet, so both positions start unnamed, and they stay current while
    // the instruments below arrive.
    s.apply(events::Positions{"A", {position("p1", "42"), position("p2", "7")}});
    s.apply(events::Positions{"B", {position("b1", "42")}});  // another account: not shown
    EXPECT_EQ(s.positions[0].symbol, std::nullopt);
    // Many instruments in batches, one of them twice with a new id: the latest one wins, and
    // the position is named by the id it holds.
    for (int batch = 0; batch < 4; ++batch) {
        std::vector<Instrument> list;
        for (int i = 0; i < 5000; ++i) {
            Instrument instrument;
            // Ids run without gaps from 100, in batch 0, to 3 * 5000 + 4999 + 100 = 20099. That
            // leaves out 42 and 7, so neither position can be named by these batches.
            instrument.id = std::to_string(batch * 5000 + i + 100);
            instrument.symbol = "S" + *instrument.id;
            list.push_back(std::move(instrument));
        }
        s.apply(events::Instrument{std::move(list)});
    }
    Instrument apple;
    apple.id = "42";
    apple.symbol = "AAPL";
    Instrument moved;
    moved.id = "7";
    moved.symbol = "S100";  // replaces the instrument of id 100
    s.apply(events::Instrument{{apple, moved}});
    // The batches gave 20000 instruments. AAPL adds one, while S100 takes the place of an existing
    // entry: 20001.
    EXPECT_EQ(s.instruments.size(), 20001u);
    EXPECT_EQ(s.positions[0].symbol, "AAPL");
    EXPECT_EQ(s.positions[1].symbol, "S100");
    // A fresh list repeats the lookup by id. Id 100 went when S100 moved to id 7, and 20099 is the
    // last id of the last batch, so the far end of the table is reached too.
    s.apply(events::Positions{"A", {position("p3", "100"), position("p4", "20099")}});
    EXPECT_EQ(s.positions[0].symbol, std::nullopt) << "id 100 is no longer listed";
    EXPECT_EQ(s.positions[1].symbol, "S20099");
}

TEST(TradingState, InstrumentsReplacedBySymbol) {
    TradingState s;
    Instrument a1;
    a1.symbol = "AAPL";
    a1.id = "1";
    // Same symbol, new id: the merge must replace the entry at index 0 rather than append a second
    // AAPL.
    Instrument a2 = a1;
    a2.id = "2";
    // Neither of these has a symbol. The second replaces the first, so a missing symbol is matched
    // like any other value and at most one such instrument remains here.
    Instrument none1, none2;
    none1.id = "n1";
    none2.id = "n2";
    s.apply(events::Instrument{{a1, none1}});
    s.apply(events::Instrument{{a2, none2}});
    ASSERT_EQ(s.instruments.size(), 2u);
    EXPECT_EQ(s.instruments[0].id, "2");
    EXPECT_EQ(s.instruments[1].id, "n2");
}

TEST(TradingState, RejectionReachesEveryMatchingOrder) {
    auto s = with_accounts("A");
    Order coded = order("1");
    coded.orderCode = "OC";
    // The first order carries OC as its order code and the second as its order id, so one
    // rejection must reach both. The three TSLA orders differ in status for the match by symbol.
    s.apply(events::Orders{"A",
                           {coded, order("OC"), order("2", "TSLA", "REJECTED"),
                            order("3", "TSLA", "WORKING"), order("4", "TSLA", "REJECTED")}});
    s.apply(events::OrderRejection{{"OC", "", "no money"}});
    EXPECT_EQ(s.orders[0].rejectReason, "no money");
    EXPECT_EQ(s.orders[1].rejectReason, "no money");
    // The symbol in that rejection is empty, so being REJECTED was not enough to receive the
    // reason.
    EXPECT_EQ(s.orders[2].rejectReason, std::nullopt);

    // With no code, only symbol and status decide: orders 2 and 4 are REJECTED and get the reason,
    // while order 3 is WORKING and does not.
    s.apply(events::OrderRejection{{"", "TSLA", "halted"}});
    EXPECT_EQ(s.orders[2].rejectReason, "halted");
    EXPECT_EQ(s.orders[3].rejectReason, std::nullopt);
    EXPECT_EQ(s.orders[4].rejectReason, "halted");

    // Neither event may touch an order: the first names nothing, and the second has a code that no
    // order carries and no symbol to fall back on.
    s.apply(events::OrderRejection{{"", "", "nothing"}});
    s.apply(events::OrderRejection{{"missing", "", "nothing"}});
    EXPECT_EQ(s.orders.size(), 5u);
    EXPECT_EQ(s.orders[0].rejectReason, "no money");
}

TEST(TradingState, ShortLocateUpdatesReplaceInPlace) {
    TradingState s;
    auto req = [](std::string id, ShortLocateStatus st) {
        ShortLocateRequest r;
        r.id = std::move(id);
        r.status = st;
        return r;
    };
    s.apply(events::ShortLocateUpdate{req("1", ShortLocateStatus::Pending)});
    s.apply(events::ShortLocateUpdate{req("2", ShortLocateStatus::Pending)});
    // Id 1 comes back after id 2 was added. It must change in place at index 0, neither appended
    // nor moved behind 2.
    s.apply(events::ShortLocateUpdate{req("1", ShortLocateStatus::Quoted)});
    ASSERT_EQ(s.short_locate_requests.size(), 2u);
    EXPECT_EQ(s.short_locate_requests[0].id, "1");
    EXPECT_EQ(s.short_locate_requests[0].status, ShortLocateStatus::Quoted);
    EXPECT_EQ(s.short_locate_requests[1].id, "2");
}

DepthBook book(std::string symbol, std::vector<double> bids, std::vector<double> asks) {
    DepthBook b;
    b.symbol = std::move(symbol);
    for (double p : bids) b.bids.push_back(DepthLevel{p, 100, {}});
    for (double p : asks) b.asks.push_back(DepthLevel{p, 100, {}});
    return b;
}

events::TimeAndSales print(std::string symbol, double price, std::int64_t time = 0) {
    return events::TimeAndSales{TimeAndSale{std::move(symbol), "NSDQ", price, 100, time}};
}

// Only the watched symbol's book and prints are kept; each print is placed against the book of
// its moment (best prices whatever order the levels came in), else the quote.
TEST(TradingState, MarketKeepsTheWatchedSymbolOnly) {
    struct Case {
        const char* name;
        std::optional<DepthBook> book;
        std::optional<PriceUpdate> quote;
        double price;
        PrintSide side;
    };
    const Case cases[] = {
        {"at the ask", book("AAPL", {10.00, 9.99}, {10.02, 10.03}), {}, 10.02, PrintSide::AtAsk},
        {"above the ask", book("AAPL", {10.00}, {10.02}), {}, 10.05, PrintSide::AtAsk},
        {"at the bid", book("AAPL", {10.00}, {10.02}), {}, 10.00, PrintSide::AtBid},
        {"below the bid", book("AAPL", {10.00}, {10.02}), {}, 9.90, PrintSide::AtBid},
        {"between", book("AAPL", {10.00}, {10.02}), {}, 10.01, PrintSide::Between},
        {"levels out of order",
         book("AAPL", {9.98, 10.00}, {10.04, 10.02}),
         {},
         10.02,
         PrintSide::AtAsk},
        {"quote without book",
         {},
         PriceUpdate{"AAPL", 10.00, 10.02, {}, {}, {}},
         10.00,
         PrintSide::AtBid},
        {"nothing known", {}, {}, 10.00, PrintSide::Unknown},
        {"one side only", book("AAPL", {10.00}, {}), {}, 10.01, PrintSide::Between},
    };
    for (const auto& c : cases) {
        TradingState s;
        s.watch_market("AAPL");
        if (c.quote) s.apply(events::Quote{*c.quote});
        if (c.book) s.apply(events::Depth{*c.book});
        s.apply(print("AAPL", c.price));
        ASSERT_EQ(s.prints.size(), 1u) << c.name;
        EXPECT_EQ(s.prints.front().side, c.side) << c.name;
        EXPECT_EQ(s.depth.has_value(), c.book.has_value()) << c.name;
        EXPECT_EQ(s.depth_at.has_value(), c.book.has_value()) << c.name;
    }

    TradingState s;
    s.apply(events::Depth{book("AAPL", {1}, {2})});  // nothing watched yet
    s.apply(print("AAPL", 1));
    EXPECT_FALSE(s.depth);
    EXPECT_TRUE(s.prints.empty());
    s.watch_market("AAPL");
    s.apply(events::Depth{book("AAPL", {1}, {2})});
    s.apply(events::Depth{book("MSFT", {5}, {6})});
    s.apply(print("AAPL", 1, 1));
    s.apply(print("MSFT", 5, 2));
    s.apply(print("AAPL", 2, 3));
    ASSERT_TRUE(s.depth);
    EXPECT_EQ(s.depth->symbol, "AAPL");
    ASSERT_EQ(s.prints.size(), 2u);
    EXPECT_EQ(s.prints[0].sale.time, 3);  // newest first
    EXPECT_EQ(s.prints[1].sale.time, 1);
    s.watch_market("AAPL");  // the same symbol keeps what it has
    EXPECT_TRUE(s.depth);
    EXPECT_EQ(s.prints.size(), 2u);
    s.watch_market("MSFT");
    EXPECT_FALSE(s.depth);
    EXPECT_FALSE(s.depth_at);
    EXPECT_TRUE(s.prints.empty());
    s.watch_market(std::nullopt);
    s.apply(print("MSFT", 5));
    EXPECT_TRUE(s.prints.empty());
}

TEST(TradingState, PrintsStayBounded) {
    TradingState s;
    s.watch_market("AAPL");
    for (std::int64_t i = 0; i < 1000; ++i) s.apply(print("AAPL", 1, i));
    ASSERT_EQ(s.prints.size(), TradingState::kMaxPrints);
    EXPECT_EQ(s.prints.front().sale.time, 999);
    EXPECT_EQ(s.prints.back().sale.time,
              1000 - static_cast<std::int64_t>(TradingState::kMaxPrints));
}

TEST(TradingState, MapsAndListsAreReplaced) {
    TradingState s;
    s.apply(events::ShortLocateDestinations{{"X", "Y"}});
    s.apply(events::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}}});
    s.apply(events::UserSettings{{{"k", "v"}}});
    // Settings are not merged: k from the first message is gone and only k2 remains.
    s.apply(events::UserSettings{{{"k2", "v2"}}});
    // These three events are accepted but leave everything checked below as it was.
    s.apply(events::Tick{});
    s.apply(events::Depth{});
    s.apply(events::TimeAndSales{});
    EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(s.default_routes.at("A").at("STOCK"), "R1");
    EXPECT_EQ(s.user_settings, (TextMap{{"k2", "v2"}}));
    EXPECT_EQ(s.status, "Disconnected");
}

}  // namespace
}  // namespace brevalto
