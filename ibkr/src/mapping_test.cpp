// The mapping tables, the snapshot translation, the summary and the order checks.
#include "mapping.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brevalto::ibkr {
namespace {

// Checks the mapping functions with small tables and hand-built messages, without a gateway. The
// open_order and status helpers build matching message pairs for an order of 10 shares, which the
// snapshot, tracking and completion checks then run through the translation. The other tests feed
// rows or literals straight to the position, summary, id and price functions. Each test stands
// alone and shares no state with the others.
TEST(IbkrMapping, VocabularyTables) {
    struct Row {
        std::string_view tws, type, status, tif;
    };
    const Row rows[] = {{"MKT", "MARKET", "PreSubmitted", "DAY"},
                        {"LMT", "LIMIT", "Submitted", "GTC"},
                        {"STP", "STOP", "Filled", "IOC"},
                        {"STP LMT", "STOP_LIMIT", "ApiCancelled", "GTD"},
                        {"TRAIL", "TRAIL", "PendingCancel", "OPG"}};
    // Expected results, matched to `rows` by index, so a new row needs an entry here and in
    // `tifs`. The last row shows the difference in fallback: PendingCancel is passed on, while OPG
    // turns into DAY.
    const std::string_view statuses[] = {"PENDING", "WORKING", "FILLED", "CANCELLED",
                                         "PendingCancel"};
    const std::string_view tifs[] = {"DAY", "GTC", "IOC", "GTD", "DAY"};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(order_type_text(rows[i].tws), rows[i].type);
        EXPECT_EQ(status_text(rows[i].status), statuses[i]);
        EXPECT_EQ(tif_text(rows[i].tif), tifs[i]);
    }
    EXPECT_EQ(status_text("Inactive"), "REJECTED");
    EXPECT_EQ(side_text("SSHORT"), "SELL");
    EXPECT_EQ(side_text("BUY"), "BUY");
}

// The client id is left at its default; tests that depend on it set it on the returned message.
// The status is fixed at PreSubmitted, so any other status in a result must come from a status
// message.
tws::OpenOrder open_order(long long id, long long perm, std::string account, std::string type,
                          std::optional<double> limit) {
    tws::OpenOrder o;
    o.order_id = id;
    o.contract = tws::Contract::stock("AAPL");
    o.order.action = "BUY";
    o.order.total_quantity = 10;
    o.order.order_type = std::move(type);
    o.order.limit_price = limit;
    o.order.tif = "DAY";
    o.order.account = std::move(account);
    o.order.perm_id = perm;
    o.status = "PreSubmitted";
    return o;
}

tws::OrderStatus status(long long id, long long perm, std::string s, double filled, double avg) {
    tws::OrderStatus st;
    st.order_id = id;
    st.perm_id = perm;
    st.status = std::move(s);
    st.filled = filled;
    // The 10 matches the total quantity set by open_order, so filled and remaining add up.
    st.remaining = 10 - filled;
    st.average_fill_price = avg;
    return st;
}

TEST(IbkrMapping, SnapshotTakesTheStatusThatFollowsItsOrder) {
    // The gateway sends each order's status after the order; hand-entered orders share id 0.
    const std::vector<tws::OrderMessage> messages = {
        open_order(5, 900, "DU1", "LMT", 150.5), status(5, 900, "Filled", 10, 150.25),
        open_order(0, 901, "DU1", "MKT", 0.0),   status(0, 901, "Submitted", 0, 0),
        open_order(0, 902, "DU1", "LMT", 99.0),  status(0, 902, "PreSubmitted", 0, 0),
        open_order(6, 903, "DU2", "LMT", 1.0),
    };
    // Without OwnClients the client id plays no part: order 5 is keyed "5", and the two orders
    // with id 0 by their permanent ids. The DU2 order is left out.
    const auto orders = translate_open_orders(messages, "DU1");
    // ASSERT rather than EXPECT, because the lines below index into the vector.
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_EQ(orders[0].status, "FILLED");
    EXPECT_EQ(orders[0].averagePrice, 150.25);
    EXPECT_EQ(orders[0].filledQuantity, 10);
    EXPECT_EQ(orders[0].orderChainId, "5");
    EXPECT_EQ(orders[1].orderId, "0");
    EXPECT_EQ(orders[1].orderChainId, "perm:901");
    EXPECT_EQ(orders[1].status, "WORKING");
    EXPECT_FALSE(orders[1].limitPrice) << "0 on a market order is no limit price";
    EXPECT_EQ(orders[2].orderChainId, "perm:902");
    EXPECT_EQ(orders[2].status, "PENDING");
    EXPECT_EQ(orders[2].limitPrice, 99.0);
    // Its status reports an average of 0, which translates to no price at all.
    EXPECT_FALSE(orders[2].averagePrice);
}

// Covers the key alone, then the same rule through the snapshot, the tracked orders and a
// completion.
TEST(IbkrMapping, OrdersOfOtherClientsAreKeyedByPermanentId) {
    // Ours: the configured client id 2001 up to this connection's 2003.
    const OwnClients own{2001, 2003};
    struct Case {
        long long order_id, perm_id, client_id;
        std::string want;
    };
    const Case cases[] = {
        {5, 900, 2003, "5"},         // this connection's
        {5, 900, 2001, "5"},         // an earlier connection's: the same row as before
        {5, 901, 7, "perm:901"},     // another application's, whose ids may equal ours
        {5, 902, 2004, "perm:902"},  // beyond ours
        {0, 903, 0, "perm:903"},     // entered by hand in TWS
        {0, 904, 2003, "perm:904"},  // no order id at all
        {5, 0, 7, "5"},              // nothing else to tell it by
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order_key(c.order_id, c.perm_id, c.client_id, own), c.want)
            << c.order_id << " " << c.perm_id << " " << c.client_id;
    }

    // Equal ids of two clients are two rows; each takes the status of its own client.
    auto theirs = open_order(5, 910, "DU1", "LMT", 10.0);
    theirs.order.client_id = 7;
    auto ours = open_order(5, 911, "DU1", "LMT", 11.0);
    ours.order.client_id = 2003;
    auto their_status = status(5, 910, "Filled", 10, 10.0);
    their_status.client_id = 7;
    auto our_status = status(5, 911, "Submitted", 0, 0);
    our_status.client_id = 2003;
    // Both orders have id 5, so joining by order id alone would merge them. The foreign order
    // arrives first and so comes out first.
    const std::vector<tws::OrderMessage> messages = {theirs, their_status, ours, our_status};
    const auto orders = translate_open_orders(messages, "DU1", &own);
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].orderChainId, "perm:910");
    EXPECT_EQ(orders[0].status, "FILLED");
    EXPECT_EQ(orders[1].orderChainId, "5");
    EXPECT_EQ(orders[1].status, "WORKING");

    // Tracked with their permanent ids; a completed order gives the final state of its row.
    const auto tracked = track_open_orders(messages, "DU1", own);
    ASSERT_EQ(tracked.size(), 2u);
    EXPECT_EQ(tracked.at("perm:910").perm_id, 910);
    EXPECT_EQ(tracked.at("5").perm_id, 911);
    // The client id is carried along too, since the key "5" alone does not say which of our
    // connections placed the order.
    EXPECT_EQ(tracked.at("5").client_id, 2003);
    EXPECT_EQ(tracked.at("perm:910").client_id, 7);
    tws::CompletedOrder done;
    done.order.perm_id = 911;
    done.status = "Cancelled";
    // The tracked order was for 10, so 4 filled must leave 6 below.
    done.filled_quantity = 4;
    const Order final_state = completed_order(tracked.at("5"), done);
    EXPECT_EQ(final_state.orderChainId, "5");
    EXPECT_EQ(final_state.status, "CANCELLED");
    EXPECT_EQ(final_state.filledQuantity, 4);
    EXPECT_EQ(final_state.remainingQuantity, 6);
    // The completed order here has no contract set, so the symbol can only come from the tracked
    // row.
    EXPECT_EQ(final_state.instrument, "AAPL");
}

TEST(IbkrMapping, PositionsAndSummary) {
    tws::Position a{"DU1", tws::Contract::stock("AAPL"), -20, 10.5};
    // The contract id is set by hand because it ends up in both the uid and the position key.
    a.contract.con_id = 265598;
    const std::vector<tws::Position> rows = {
        a, {"DU1", tws::Contract::stock("IBM"), 0, 0}, {"DU2", tws::Contract::stock("SPY"), 5, 1}};
    const auto positions = to_positions(rows, "DU1");
    // The IBM row is flat and the SPY row belongs to DU2, which leaves only the short in AAPL.
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].uid, "DU1-265598");
    EXPECT_EQ(positions[0].positionKey->instrumentId, "265598");
    EXPECT_EQ(positions[0].quantity, -20);
    // 20 shares at 10.5, positive although the position is short.
    EXPECT_EQ(positions[0].cost, 210);

    const std::vector<tws::AccountSummary> summary = {
        {1, "DU1", "NetLiquidation", "not a number", "USD"},
        {1, "DU1", "BuyingPower", "4000.5", "USD"},
        {1, "DU2", "EquityWithLoanValue", "7", "USD"},
        // $LEDGER:ALL: one row per currency, BASE last here; BASE wins wherever it stands.
        {1, "DU1", "UnrealizedPnL", "12", "BASE"},
        {1, "DU1", "UnrealizedPnL", "10", "USD"},
        {1, "DU1", "UnrealizedPnL", "3", "EUR"},
        {1, "DU1", "RealizedPnL", "4", "EUR"},
        {1, "DU1", "RealizedPnL", "5", "USD"},
    };
    const auto m = to_metrics(summary, "DU1");
    ASSERT_TRUE(m);
    // The only NetLiquidation row does not parse, so the metric is absent rather than 0.
    EXPECT_FALSE(m->netLiquidation);
    // The only row with this tag belongs to DU2.
    EXPECT_FALSE(m->equity);
    EXPECT_EQ(m->stockBuyingPower, 4000.5);
    // The BASE row has rank 3; the USD row (2) and the EUR row (1) cannot replace its 12.
    EXPECT_EQ(m->openPl, 12);
    // With no BASE row, EUR gives 4 at rank 1 and then USD replaces it with 5 at rank 2.
    EXPECT_EQ(m->dayClosedPl, 5);
    // No row names DU3, so the whole result is absent, not a record of empty fields.
    EXPECT_FALSE(to_metrics(summary, "DU3"));
}

TEST(IbkrMapping, ClientIdsAndOrderIds) {
    EXPECT_EQ(client_id_for(std::nullopt, 0), 2001);
    EXPECT_EQ(client_id_for(7, 2), 9);
    // The largest id still accepted; one more is refused just below.
    EXPECT_EQ(client_id_for(2147483646, 1), 2147483647);
    const auto over = client_id_for(2147483647, 1);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().display().find("outside 0..2147483647"), std::string::npos);
    EXPECT_FALSE(client_id_for(-1, 0));

    EXPECT_EQ(parse_order_id("-5"), -5);
    EXPECT_EQ(parse_order_id("+12"), 12);
    // 2147483648 is one past the 32-bit maximum, and " 1" fails because from_chars skips no
    // leading space.
    for (std::string_view bad : {"", "+", "-", "abc", "1x", "2147483648", "+-1", " 1"}) {
        EXPECT_FALSE(parse_order_id(bad)) << bad;
    }
}

// Each case passes through division by the tick, rounding and printing with the tick's decimals.
TEST(IbkrMapping, PricesGoOnTheTickTowardThePassiveSide) {
    struct Case {
        double price, tick;
        bool buy;
        double want;
    };
    const Case cases[] = {
        {10.1 + 0.2, 0.01, true, 10.3},  // a tick in all but binary rounding
        {10.1 + 0.2, 0.01, false, 10.3}, {10.305, 0.01, true, 10.3},  // a buy goes down
        {10.301, 0.01, false, 10.31},                                 // a sell goes up
        {100.12, 0.05, true, 100.1},     {0.00015, 0.0001, false, 0.0002}, {187, 0.01, true, 187},
    };
    for (const auto& c : cases) {
        // Exact equality works because the result is parsed back from its decimal text, which
        // yields the same double as the literal.
        EXPECT_EQ(round_to_tick(c.price, c.tick, c.buy), c.want) << c.price << " " << c.tick;
    }
}

}  // namespace
}  // namespace brevalto::ibkr
