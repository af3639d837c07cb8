// The IBKR connector against the gateway simulator over loopback: connect and its failure table,
// the snapshot, the background streams, orders, cancels, contracts, quotes, account switches and
// the end of the threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "brevalto/ibkr/connect.hpp"
#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "brevalto/testing/threads.hpp"

namespace brevalto::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::GatewaySim;

// Keeps the failure paths within test time. Fields not set here keep their defaults. Some tests
// check these numbers in messages, such as "within 2 s" from cancel_wait, so a change here must be
// carried over to them.
Tuning quick() {
    Tuning t;
    t.request = 3s;
    t.position_poll = 200ms;
    t.summary_min = 300ms;
    t.cancel_wait = 2s;
    return t;
}

// A simulator of its own for each test, with quick P&L and quotes.
class Gateway {
  public:
    // Arguments come in by value because the two timing options are appended to the test's own
    // list before it is handed to the simulator.
    explicit Gateway(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--pnl-ms", "50", "--tick-ms", "50"});
        // Built here and not in an initialiser list, since `args` must be complete first. The
        // journal goes into the temporary directory, so no two tests share one.
        sim_ = std::make_unique<GatewaySim>(BREVALTO_TWSSIM_PATH, std::move(args),
                                            (dir_.path() / "journal.jsonl").string());
    }
    GatewaySim& operator*() { return *sim_; }
    GatewaySim* operator->() { return sim_.get(); }

    // Can be called several times on one Gateway: each call is a further connection to the same
    // simulator, which is how the reconnect tests work. Without `client_id` the choice of the base
    // id is left to the connector.
    Result<Connection> connect(std::optional<std::string> account = {}, bool allow_live = false,
                               std::optional<std::int32_t> client_id = {},
                               const Tuning& tuning = quick()) {
        BrokerConfig broker;
        broker.broker_type = BrokerType::Ibkr;
        broker.gateway_address = sim_->address();
        broker.client_id = client_id;
        AccountConfig acc;
        acc.id = std::move(account);
        acc.allow_live = allow_live;
        return ibkr::connect(broker, acc, tuning);
    }

  private:
    // Must stay declared before `sim_`: members are destroyed in reverse order, so the simulator
    // goes first and the directory with its journal afterwards.
    testing::TempDir dir_{"ibkr-sim"};
    std::unique_ptr<GatewaySim> sim_;
};

// The events of a started connection, kept as they come.
class Events {
  public:
    // Takes over the receiver. `seen` is a full history only as long as everything is read through
    // wait and drain_for.
    explicit Events(Receiver<BrokerEvent> rx) : rx_(std::move(rx)) {}

    // Waits (at most 10 s) for an event of type T that `pred` accepts.
    template <class T, class Pred>
    std::optional<T> wait(Pred pred, std::chrono::milliseconds limit = 10s) {
        // The deadline is fixed once, so a steady flow of events that `pred` turns down cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Receives in slices of 50 ms so that the deadline is looked at again even when
            // nothing arrives. The wait can overrun its limit by about one slice.
            auto got = rx_.recv_for(50ms);
            if (!got) {
                // A closed channel brings nothing more, so waiting on would only cost time. A
                // slice that merely timed out goes round again.
                if (got.error() == RecvError::Closed) return std::nullopt;
                continue;
            }
            // Recorded before the test of type and predicate, so events passed over are kept for
            // later scans. A following wait looks only at new events and not back into `seen`, so
            // tests must wait for things in the order they arrive.
            seen.push_back(*got);
            if (auto* e = std::get_if<T>(&*got); e && pred(*e)) return *e;
        }
        return std::nullopt;
    }
    // Takes what came within `window`; false when the channel closed.
    bool drain_for(std::chrono::milliseconds window) {
        // Serves both as a pause that keeps the queue empty and as a way to collect events for a
        // later scan of `seen`. It runs for the whole window unless the channel closes.
        const auto deadline = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = rx_.recv_for(20ms);
            if (got) {
                seen.push_back(*got);
            } else if (got.error() == RecvError::Closed) {
                return false;
            }
        }
        return true;
    }
    // True once the channel is closed (every sender gone), waiting at most 10 s.
    bool closed() {
        // 500 turns of 20 ms make the 10 s. An event that arrives uses up a turn early and is
        // dropped, not put in `seen`, so scan `seen` for what came before and call this near the
        // end of a test.
        for (int i = 0; i < 500; ++i) {
            auto got = rx_.recv_for(20ms);
            if (!got && got.error() == RecvError::Closed) return true;
        }
        return false;
    }

    // In order of arrival. Tests replay it over the initial state or scan it for events that must
    // not have come.
    std::vector<BrokerEvent> seen;

  private:
    Receiver<BrokerEvent> rx_;
};

// What a test needs once the events run. Members go in reverse order, so the receiver is destroyed
// before the broker handle and the connection.
struct Live {
    Connection connection;
    std::shared_ptr<const Broker> broker;
    Events events;
};

Live start(Connection c) {
    auto rx = c.start_events();
    // A failed start is recorded but does not stop the test here, because a function that returns
    // a value cannot use ASSERT. The caller then gets a default Receiver.
    EXPECT_TRUE(rx) << (rx ? "" : rx.error().display());
    // Copied before `c` is moved: the braces below are evaluated left to right, so reading
    // `c.broker` there would find a moved-from connection.
    auto broker = c.broker;
    return Live{std::move(c), broker, Events(rx ? std::move(*rx) : Receiver<BrokerEvent>{})};
}

// Names of this process's threads that begin with "ibkr-".
std::set<std::string> connector_threads() {
    // A set, so threads with equal names count once. It covers the whole process, so a connection
    // left open by the same test would show up too.
    return testing::threads_named("ibkr-");
}

// Tests match parts of a message where the rest varies, such as a port or a client id.
bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Connects three times to one simulator without closing the earlier connections, so the snapshot,
// the choice of account and the client ids are all checked on connections that live side by side.
TEST(IbkrConnect, PaperAccountWithItsSnapshot) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->broker->name(), "ibkr");
    const TradingState& s = c->initial_state;
    ASSERT_EQ(s.accounts.size(), 2u);
    ASSERT_TRUE(s.current_account);
    EXPECT_EQ(s.current_account->id, "DU1234567");
    EXPECT_EQ(s.current_account->paperMoney, true);
    EXPECT_EQ(s.current_account->currency, "USD");
    // Read before start_events was called, so the snapshot does not yet claim a running
    // connection.
    EXPECT_EQ(s.status, "Disconnected");
    // The IBM position closed today comes with size 0 and is left out.
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0].symbol, "AAPL");
    EXPECT_EQ(s.positions[0].quantity, 100);
    EXPECT_EQ(s.positions[1].symbol, "MSFT");
    // The sign gives the direction: -20 is a short position. The close test further down relies on
    // this pair of one long and one short.
    EXPECT_EQ(s.positions[1].quantity, -20);
    // Only this account's orders; entered by hand, so keyed by permanent id; the status that
    // follows the open order is in (remaining quantity).
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].instrument, "TSLA");
    EXPECT_EQ(s.orders[0].orderId, "0");
    EXPECT_TRUE(s.orders[0].orderChainId->starts_with("perm:"));
    EXPECT_EQ(s.orders[0].status, "WORKING");
    EXPECT_EQ(s.orders[0].remainingQuantity, 10);
    // Stops the test if there are no metrics, since the next lines dereference them.
    ASSERT_TRUE(s.metrics);
    EXPECT_TRUE(s.metrics->netLiquidation);
    EXPECT_TRUE(s.metrics->stockBuyingPower);
    EXPECT_TRUE(s.metrics->equity);

    // A configured account among the managed ones is chosen; an unknown one gives the first.
    auto second = gw.connect("DU7654321");
    // `c` is still connected at this point, so this attempt needs a client id of its own.
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->initial_state.current_account->id, "DU7654321");
    EXPECT_EQ(second->initial_state.positions.at(0).symbol, "SPY");
    auto unknown = gw.connect("DU0000000");
    ASSERT_TRUE(unknown) << unknown.error().display();
    EXPECT_EQ(unknown->initial_state.current_account->id, "DU1234567");

    // Every attempt takes the next client id.
    const auto starts = gw->received("71");
    // One message for each of the three connects above. Field 2 holds the client id. Only the
    // differences are checked, because the first id depends on how many attempts this process made
    // before: 5, 6, 7 would pass as well as 1, 2, 3.
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(std::stoi(starts[1][2]), std::stoi(starts[0][2]) + 1);
    EXPECT_EQ(std::stoi(starts[2][2]), std::stoi(starts[0][2]) + 2);
}

TEST(IbkrConnect, FailureTable) {
    struct Case {
        // Must not be empty: `args[0]` labels a failing row and selects the extra checks inside
        // the loop.
        std::vector<std::string> args;
        bool allow_live;
        // All of these parts must appear in the error text.
        std::vector<std::string_view> want;
    };
    const Case cases[] = {
        {{"--refuse-handshake"},
         false,
         {"config error: Failed to connect to TWS/Gateway at 127.0.0.1:", "(client_id=",
          "may have rejected the connection"}},
        {{"--server-version", "170"}, false, {"170", "176", "too old"}},
        {{"--drop-after", "2"}, false, {"config error: Failed to get managed accounts: "}},
        {{"--accounts", ""}, false, {"config error: No managed accounts returned by TWS"}},
        {{"--accounts", "U1234567"},
         false,
         {"live account guard: account U1234567 is not a paper account (paperMoney=Some(false))"}},
        // The gateway goes away during the snapshot: the summary fails quietly, the P&L cannot.
        {{"--drop-after", "6"}, false, {"config error: Failed to start P&L stream: "}},
    };
    for (const auto& c : cases) {
        // A new simulator for each row, so the message counts checked below belong to that row
        // alone.
        Gateway gw(c.args);
        auto r = gw.connect(std::nullopt, c.allow_live);
        ASSERT_FALSE(r) << c.args[0];
        for (auto want : c.want) EXPECT_TRUE(has(r.error().display(), want)) << r.error().display();
        // Both arguments are compared because another row uses --drop-after with 6. The first
        // attempt and three retries make four of each message.
        if (c.args[0] == "--drop-after" && c.args[1] == "2") {
            // A reset is retried three times, each on a fresh connection.
            EXPECT_EQ(gw->received("17").size(), 4u);
            EXPECT_EQ(gw->received("71").size(), 4u);
        }
        // Here the cause is known, the server is too old, so the text must not also send the user
        // looking for a rejected client id.
        if (c.args[0] == "--server-version") {
            EXPECT_FALSE(has(r.error().display(), "rejected the connection"));
        }
    }

    // A live account is accepted when allowed.
    Gateway live({"--accounts", "U1234567"});
    // The account is the one the table saw refused. Only `allow_live` differs, so that flag alone
    // lifts the guard.
    EXPECT_TRUE(live.connect(std::nullopt, true));

    // Nobody listening.
    int port = 0;
    {
        // Starting and stopping a simulator yields a port number that was just in use and now has
        // no listener. The inner block ends its life before the connect below.
        Gateway gone;
        port = gone->port();
        gone->stop();
    }
    BrokerConfig broker;
    broker.gateway_address = "127.0.0.1:" + std::to_string(port);
    auto refused = ibkr::connect(broker, {}, quick());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(has(refused.error().display(), "Connection refused")) << refused.error().display();
    EXPECT_TRUE(has(refused.error().display(), "is TWS/Gateway running"));

    // The client id cannot leave 32 bits, however many attempts came before.
    broker.client_id = std::numeric_limits<std::int32_t>::max();
    // Each attempt adds to the configured id, and this process has made many by now, so the
    // maximum plus that offset passes 2147483647. Nobody listens on the port either, yet the error
    // is about the range, so that check comes before the socket.
    auto wide = ibkr::connect(broker, {}, quick());
    ASSERT_FALSE(wide);
    EXPECT_TRUE(has(wide.error().display(), "outside 0..2147483647")) << wide.error().display();
}

TEST(IbkrStreams, PositionsOrdersAndProfitAndLoss) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    auto live = start(std::move(*c));
    auto positions = live.events.wait<events::Positions>(
        [](const events::Positions& p) { return p.account_id == "DU1234567"; });
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->positions.size(), 2u);
    // Waits for a message that has the day's P&L, since a metrics event may come without it. The
    // checks below then show that P&L figures and the summary's net liquidation arrive together in
    // one event.
    auto metrics = live.events.wait<events::AccountMetrics>(
        [](const events::AccountMetrics& m) { return m.metrics.dayNetPl.has_value(); });
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->account_id, "DU1234567");
    EXPECT_TRUE(metrics->metrics.dayClosedPl);
    EXPECT_TRUE(metrics->metrics.netLiquidation);

    // A market order fills: its updates come on the order stream, the position follows.
    // Timed: written to the socket, then the gateway's first word about the order id.
    OrderTiming timing;
    // Returns the same text as place_order and fills `timing` besides: the order id and the two
    // moments. The quantity 5 is what the fill and the position are checked against below.
    auto placed = live.broker->place_order_timed(timing, "AAPL", "BUY", "MARKET", 5, std::nullopt,
                                                 std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().display();
    // Both moments are optional, so they must be present before the next line dereferences them.
    ASSERT_TRUE(timing.sent && timing.acknowledged);
    // Less or equal, since two clock readings close together may be the same.
    EXPECT_LE(*timing.sent, *timing.acknowledged);
    EXPECT_EQ("Order " + timing.order_id + " submitted", *placed);
    EXPECT_TRUE(placed->starts_with("Order ")) << *placed;
    // An update carries the one order that changed, hence the size of 1. Earlier states of the
    // same order are passed over here but stay in `seen`.
    auto filled = live.events.wait<events::Orders>([](const events::Orders& o) {
        return o.orders.size() == 1 && o.orders[0].status == "FILLED";
    });
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->account_id, "DU1234567");
    EXPECT_EQ(filled->orders[0].instrument, "AAPL");
    EXPECT_EQ(filled->orders[0].type, "MARKET");
    EXPECT_EQ(filled->orders[0].filledQuantity, 5);
    EXPECT_TRUE(filled->orders[0].averagePrice);
    // A market order has no limit price, and that must show as absent and not as 0.
    EXPECT_FALSE(filled->orders[0].limitPrice);
    EXPECT_EQ("Order " + *filled->orders[0].orderId + " submitted", *placed);
    // The snapshot held 100 AAPL and the order bought 5. The new size shows up with a position
    // poll, so this can lag behind the fill.
    EXPECT_TRUE(live.events.wait<events::Positions>([](const events::Positions& p) {
        return !p.positions.empty() && p.positions[0].quantity == 105;
    }));

    // Summary subscriptions: each one cancelled, and far fewer than P&L messages.
    live.events.drain_for(1s);
    // P&L comes every 50 ms, so the second just drained holds about 20 metric events, while
    // summary_min is 300 ms. That leaves wide room between the two counts compared below.
    std::size_t metric_events = 0;
    std::optional<AccountMetrics> last;
    for (const auto& e : live.events.seen) {
        if (auto* m = std::get_if<events::AccountMetrics>(&e)) {
            ++metric_events;
            last = m->metrics;
        }
    }
    const auto requests = gw->received("62").size();
    const auto cancels = gw->received("63").size();
    // The journal may be read while one summary is still open, hence the allowance of one: with 4
    // requests there must be at least 3 cancels.
    EXPECT_LE(requests, cancels + 1);
    // Twice the requests must still be below the metric events: 5 requests would need at least 11
    // events.
    EXPECT_LT(requests * 2, metric_events);
    // `last` is the newest metrics event. It must still have the buying power, so P&L updates do
    // not push the summary's figures out.
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->stockBuyingPower) << "the summary still answers";
}

TEST(IbkrStreams, FailedPositionFetchesSendNothing) {
    Tuning t = quick();
    // Each stalled positions request costs the whole timeout, so it is cut from 3 s to keep the
    // test short.
    t.request = 500ms;
    Gateway gw({"--stall", "REQ_POSITIONS"});
    auto c = gw.connect({}, false, {}, t);
    ASSERT_TRUE(c) << c.error().display();
    // The missing answer does not fail the connect: the snapshot simply has no positions.
    EXPECT_TRUE(c->initial_state.positions.empty());
    auto live = start(std::move(*c));
    // Metrics still flow, so the stream is running and the absence of positions events below means
    // something.
    ASSERT_TRUE(live.events.wait<events::AccountMetrics>([](auto&) { return true; }));
    // Long enough for about two failed polls: 200 ms of waiting and 500 ms of timeout each.
    live.events.drain_for(1500ms);
    // An event with an empty list would read as an account without positions, so a failed fetch
    // must send none at all.
    for (const auto& e : live.events.seen)
        EXPECT_FALSE(std::holds_alternative<events::Positions>(e));
    // Asked for directly, the same failure does come back to the caller, unlike in the background
    // poll.
    auto refreshed = live.broker->refresh_positions();
    ASSERT_FALSE(refreshed);
    EXPECT_TRUE(has(refreshed.error().display(), "timed out")) << refreshed.error().display();
}

TEST(IbkrOrders, PlaceChecksAndPrices) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    // A reference into `c`, so `c` must not be moved while `b` and the lambda below are in use.
    const auto& b = *c->broker;
    // Passes on only what the cases vary. The symbol is fixed and the remaining optional arguments
    // stay empty.
    auto place = [&](std::string_view type, double qty, std::optional<double> price,
                     std::string_view side = "BUY", std::string_view tif = "DAY") {
        return b.place_order("AAPL", side, type, qty, price, std::nullopt, tif, std::nullopt,
                             std::nullopt);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Refusal {
        std::string_view type;
        double qty;
        std::optional<double> price;
        std::string_view want;
    };
    // Each row has one thing wrong and the rest valid, so the expected text can come only from
    // that check. The unsupported type, for example, comes with a good quantity and price.
    const Refusal refusals[] = {
        {"STOP_LIMIT", 1, 10.0, "config error: Unsupported order type: STOP_LIMIT"},
        {"LIMIT", 1, std::nullopt, "config error: Limit price required for LIMIT orders"},
        {"LIMIT", -5, 10.0, "Invalid quantity"},
        {"LIMIT", 0, 10.0, "Invalid quantity"},
        {"MARKET", nan, std::nullopt, "Invalid quantity"},
        {"LIMIT", 1, nan, "Invalid limit price"},
        {"LIMIT", 1, inf, "Invalid limit price"},
        {"LIMIT", 1, 0.0, "Invalid limit price"},
    };
    for (const auto& r : refusals) {
        auto got = place(r.type, r.qty, r.price);
        ASSERT_FALSE(got) << r.want;
        EXPECT_TRUE(has(got.error().display(), r.want)) << got.error().display();
    }
    // The checks run before anything is written to the socket, so a NaN or a negative quantity
    // never gets as far as the gateway.
    EXPECT_TRUE(gw->received("3").empty()) << "nothing was sent";

    // Prices go on the tick toward the passive side; GTD goes out as DAY.
    ASSERT_TRUE(place("LIMIT", 1, 90.1 + 0.2, "BUY", "GTD"));
    // With a tick of 0.01 a buy goes down, 90.004 to 90, and a sell goes up, 900.001 to 900.01, so
    // the order is never worse for the user than the price typed. The sum 90.1 + 0.2 above may
    // miss 90.3 by a rounding error and must still go out as 90.3, not a tick lower.
    ASSERT_TRUE(place("LIMIT", 1, 90.004, "BUY", "GTC"));
    ASSERT_TRUE(place("LIMIT", 1, 900.001, "SELL", "IOC"));
    const auto sent = gw->received("3", 3);
    ASSERT_EQ(sent.size(), 3u);
    // Positions in the order message as used here: 16 is the side, 18 the type, 19 the limit
    // price, 21 the time in force and 23 the account. Prices are compared as text, so stray digits
    // would show.
    EXPECT_EQ(sent[0][19], "90.3");
    EXPECT_EQ(sent[0][21], "DAY");
    EXPECT_EQ(sent[1][19], "90");
    EXPECT_EQ(sent[1][21], "GTC");
    EXPECT_EQ(sent[2][19], "900.01");
    EXPECT_EQ(sent[2][16], "SELL");
    EXPECT_EQ(sent[0][23], "DU1234567");

    // A close is the opposite side of the gateway's whole position, at market for the day; a
    // position closed earlier (size 0) or none at all sends nothing.
    ASSERT_TRUE(b.close_position("x", "AAPL"));
    ASSERT_TRUE(b.close_position("", "MSFT"));
    // Five in all: the three limit orders above and the two closes. The first argument of
    // close_position differs between the two calls and makes no difference, as the symbol decides.
    const auto closes = gw->received("3", 5);
    ASSERT_EQ(closes.size(), 5u);
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(closes[i][18], "MKT");
        EXPECT_EQ(closes[i][21], "DAY");
        EXPECT_EQ(closes[i][23], "DU1234567");
    }
    // 100 AAPL are sold and the short 20 MSFT are bought back.
    EXPECT_EQ(closes[3][16], "SELL");
    EXPECT_EQ(closes[4][16], "BUY");
    // IBM is the position the gateway lists with size 0. TSLA has only a resting order and no
    // position. Both must read as nothing to close.
    EXPECT_EQ(b.close_position("", "IBM").error().display(),
              "config error: No open position in IBM");
    EXPECT_EQ(b.close_position("", "TSLA").error().display(),
              "config error: No open position in TSLA");
    EXPECT_EQ(gw->received("3").size(), 5u);
    EXPECT_EQ(b.short_locate_issue("AAPL", 1).error().display(),
              "HTTP error: Short locate not supported");
    EXPECT_EQ(b.short_locate_accept("1").error().display(),
              "HTTP error: Short locate not supported");
    EXPECT_EQ(b.short_locate_decline("1").error().display(),
              "HTTP error: Short locate not supported");
}

TEST(IbkrOrders, RejectionsReachTheUser) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    auto live = start(std::move(*c));
    // Far beyond the buying power: the gateway refuses with 201, then reports it Inactive.
    auto placed = live.broker->place_order("AAPL", "BUY", "LIMIT", 1e7, 100.0, std::nullopt, "DAY",
                                           std::nullopt, std::nullopt);
    // Placing succeeds although the gateway refuses the order: "submitted" says only that it went
    // out. The refusal comes later through the events.
    ASSERT_TRUE(placed) << placed.error().display();
    // The rejection has to be waited for before the order row, since a wait consumes what it
    // passes over.
    auto rejection = live.events.wait<events::OrderRejection>([](auto&) { return true; });
    ASSERT_TRUE(rejection);
    // `code` holds the order id, which ties the rejection to the text returned by place_order.
    EXPECT_EQ("Order " + rejection->rejection.code + " submitted", *placed);
    EXPECT_EQ(rejection->rejection.symbol, "AAPL");
    EXPECT_TRUE(has(rejection->rejection.reason, "buying power")) << rejection->rejection.reason;
    // The same refusal also arrives as an order update, so the row itself turns REJECTED and has
    // the reason on it.
    auto row = live.events.wait<events::Orders>([](const events::Orders& o) {
        return o.orders.size() == 1 && o.orders[0].status == "REJECTED";
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->orders[0].instrument, "AAPL");
    EXPECT_EQ(row->orders[0].rejectReason, rejection->rejection.reason);

    // Applied as the application does, the reason sits on the order.
    TradingState state = live.connection.initial_state;
    // Replays everything received, in order, over a copy of the snapshot. This works because wait
    // also records the events it does not return.
    for (auto& e : live.events.seen) state.apply(e);
    ASSERT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.orders[0].rejectReason, rejection->rejection.reason);
}

TEST(IbkrOrders, CancelWaitsForTheGatewaysAnswer) {
    Gateway gw({"--stall", "CANCEL_ORDER"});
    Gateway ok;
    // The answering gateway goes first. The stalled one leaves the loop body early, so everything
    // after that branch concerns only the answering one.
    for (auto* g : {&ok, &gw}) {
        auto c = g->connect();
        ASSERT_TRUE(c) << c.error().display();
        auto live = start(std::move(*c));
        auto placed = live.broker->place_order("AAPL", "BUY", "LIMIT", 1, 90.0, std::nullopt, "DAY",
                                               std::nullopt, std::nullopt);
        ASSERT_TRUE(placed);
        // Takes the id out of "Order 12 submitted": "Order " is 6 characters, the next space is at
        // 8, so the id is the 2 characters from 6 on.
        const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
        auto cancelled = live.broker->cancel_order("DU1234567", id);
        if (g == &gw) {
            // Silence must come back as an error, since the order may still be working. The 2 s in
            // the text is cancel_wait from quick().
            ASSERT_FALSE(cancelled);
            EXPECT_TRUE(has(cancelled.error().display(), "no answer from TWS/Gateway within 2 s"))
                << cancelled.error().display();
            continue;
        }
        ASSERT_TRUE(cancelled) << cancelled.error().display();
        EXPECT_EQ(*cancelled, "Order " + id + " cancelled");
        // The answer still reaches the order stream.
        EXPECT_TRUE(live.events.wait<events::Orders>([&](const events::Orders& o) {
            return o.orders.size() == 1 && o.orders[0].orderId == id &&
                   o.orders[0].status == "CANCELLED";
        }));
        // Refusals carry the gateway's text.
        auto again = live.broker->cancel_order("DU1234567", id);
        // The order is already cancelled, so the gateway knows the id but refuses.
        ASSERT_FALSE(again);
        EXPECT_TRUE(has(again.error().display(), "10148")) << again.error().display();
        // An id the gateway does not know gets another code and also the hint about reconnects,
        // because an order placed under an earlier client id looks the same from here.
        auto unknown = live.broker->cancel_order("DU1234567", "987654");
        ASSERT_FALSE(unknown);
        EXPECT_TRUE(has(unknown.error().display(), "10147")) << unknown.error().display();
        EXPECT_TRUE(has(unknown.error().display(), "placed before a reconnect"));

        // None of these can be an id this connection gave out: hand-entered orders show 0 and
        // carry a "perm:" handle. They are turned away before sending, which the message count at
        // the end of the loop confirms.
        for (std::string_view outside : {"0", "-5", "perm:1000001"}) {
            EXPECT_EQ(live.broker->cancel_order("DU1234567", outside).error().display(),
                      "config error: This order was placed outside this terminal");
        }
        // Text that is no number gets its own message, so bad input is not mistaken for a foreign
        // order.
        EXPECT_EQ(live.broker->cancel_order("DU1234567", "abc").error().display(),
                  "config error: Invalid order ID: abc");
        // The hand-entered order of the snapshot carries its permanent id as its handle.
        const auto& hand = live.connection.initial_state.orders.at(0);
        EXPECT_EQ(live.broker->cancel_order("DU1234567", *hand.orderChainId).error().display(),
                  "config error: This order was placed outside this terminal");
        EXPECT_EQ(ok->received("4", 3).size(), 3u) << "only the three numbered cancels were sent";
    }
}

TEST(IbkrOrders, CancelAfterAReconnectSaysWhy) {
    Gateway gw;
    auto first = gw.connect();
    ASSERT_TRUE(first);
    auto placed = first->broker->place_order("AAPL", "BUY", "LIMIT", 1, 90.0, std::nullopt, "DAY",
                                             std::nullopt, std::nullopt);
    ASSERT_TRUE(placed);
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
    // The order stays at the gateway under the first client id. The connect below takes the next
    // id, so to the gateway the order is no longer ours to cancel.
    first->broker->disconnect();
    auto second = gw.connect();
    ASSERT_TRUE(second);
    auto refused = second->broker->cancel_order("DU1234567", id);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        has(refused.error().display(), "orders placed before a reconnect cannot be cancelled"))
        << refused.error().display();
}

TEST(IbkrContracts, SearchAndDetails) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c);
    const auto& b = *c->broker;
    auto found = b.search_symbols("AA");
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_FALSE(found->empty());
    // A flag, because neither the number of matches nor their order is fixed by this test.
    bool aapl = false;
    for (const auto& m : *found) {
        if (m.name == "AAPL") {
            aapl = true;
            EXPECT_EQ(m.type, "Stock");
            EXPECT_TRUE(m.id && !m.id->empty());
            EXPECT_TRUE(m.exchange && !m.exchange->empty());
            // Search results leave the tick size empty. It comes only with the details request
            // below, as priceIncrement.
            EXPECT_FALSE(m.tickSize);
        }
    }
    EXPECT_TRUE(aapl);
    auto details = b.instrument_details("AAPL");
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->symbol, "AAPL");
    EXPECT_EQ(details->priceIncrement, 0.01);
    EXPECT_EQ(details->currency, "USD");
    EXPECT_TRUE(details->description && !details->description->empty());
    // A symbol without a contract is an error and not an empty result.
    EXPECT_EQ(b.instrument_details("NOPE").error().display(),
              "config error: No contract found for NOPE");
}

TEST(IbkrStreams, SwitchMovesTheStateAndTheProfitAndLoss) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c);
    auto live = start(std::move(*c));
    ASSERT_TRUE(live.events.wait<events::AccountMetrics>(
        [](const events::AccountMetrics& m) { return m.account_id == "DU1234567"; }));
    // Unlike connect, which falls back to the first account, a switch to an unknown account fails
    // and names it. The old account stays in use.
    EXPECT_TRUE(has(live.broker->switch_account("DU0000000").error().display(), "DU0000000"));
    ASSERT_TRUE(live.broker->switch_account("DU7654321"));
    // The waits follow the order in which the new account's events come: the account itself, then
    // its orders, then its metrics. Swapping them could lose an event to an earlier wait.
    auto accounts = live.events.wait<events::Accounts>([](auto&) { return true; });
    ASSERT_TRUE(accounts);
    ASSERT_TRUE(accounts->current);
    EXPECT_EQ(accounts->current->id, "DU7654321");
    ASSERT_TRUE(live.events.wait<events::Orders>(
        [](const events::Orders& o) { return o.account_id == "DU7654321"; }));
    ASSERT_TRUE(live.events.wait<events::AccountMetrics>(
        [](const events::AccountMetrics& m) { return m.account_id == "DU7654321"; }));
    // Collects what is still on its way before `seen` is replayed.
    live.events.drain_for(300ms);

    TradingState state = live.connection.initial_state;
    // The starting point is the old account's snapshot, so the replay shows that the events of a
    // switch replace the old state and do not add to it.
    for (auto& e : live.events.seen) state.apply(e);
    EXPECT_EQ(state.current_account->id, "DU7654321");
    // AAPL and MSFT of the first account must be gone, leaving only the new account's SPY.
    ASSERT_EQ(state.positions.size(), 1u);
    EXPECT_EQ(state.positions[0].symbol, "SPY");
    ASSERT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.orders[0].instrument, "SPY");
    ASSERT_TRUE(state.metrics);

    // The old P&L subscription is cancelled and one for the new account is asked for.
    const auto pnl = gw->received("92");
    // One subscription for each account at least. Field 2 holds the account.
    ASSERT_GE(pnl.size(), 2u);
    EXPECT_EQ(pnl.back()[2], "DU7654321");
    ASSERT_FALSE(gw->received("93", 1).empty());
    // Field 1 is the request id: the cancel must name the first subscription and not the new one.
    EXPECT_EQ(gw->received("93").front()[1], pnl.front()[1]);
    // New orders go to the new account.
    ASSERT_TRUE(live.broker->place_order("SPY", "BUY", "LIMIT", 1, 300.0, std::nullopt, "DAY",
                                         std::nullopt, std::nullopt));
    EXPECT_EQ(gw->received("3", 1).back()[23], "DU7654321");
}

TEST(IbkrStreams, QuotesLiveAndDelayed) {
    // Runs the same steps against a gateway with live data and one that has only delayed data.
    for (bool delayed : {false, true}) {
        Gateway gw(delayed ? std::vector<std::string>{"--delayed-only"}
                           : std::vector<std::string>{});
        auto c = gw.connect();
        ASSERT_TRUE(c);
        auto live = start(std::move(*c));
        ASSERT_TRUE(live.broker->subscribe_quotes({"AAPL"}));
        // A quote update may have only some of its fields, so this waits for one with an ask.
        auto quote = live.events.wait<events::Quote>(
            [](const events::Quote& q) { return q.update.symbol == "AAPL" && q.update.ask; });
        ASSERT_TRUE(quote) << delayed;
        // The list passed is the whole set wanted, not an addition: AAPL is missing from it and
        // its market data is therefore cancelled.
        ASSERT_TRUE(live.broker->subscribe_quotes({"MSFT"}));
        ASSERT_TRUE(live.events.wait<events::Quote>(
            [](const events::Quote& q) { return q.update.symbol == "MSFT" && q.update.bid; }));
        EXPECT_FALSE(gw->received("2", 1).empty()) << "AAPL's market data was cancelled";
        const auto types = gw->received("59");
        if (delayed) {
            // The change to delayed data is asked for once for the connection, although two
            // symbols were subscribed.
            ASSERT_EQ(types.size(), 1u);
            EXPECT_EQ(types[0].back(), "3");
            EXPECT_EQ(live.broker->take_notice(),
                      "AAPL: delayed quotes (no live market data subscription)");
        } else {
            EXPECT_TRUE(types.empty());
        }
        // take_notice hands a notice over and clears it, so the second call finds nothing. In the
        // delayed run this also shows that MSFT brought no further notice, and in the live run
        // that there was none at all.
        EXPECT_FALSE(live.broker->take_notice());
    }
}

TEST(IbkrStreams, DisconnectEndsEveryThread) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c);
    auto live = start(std::move(*c));
    ASSERT_TRUE(live.broker->subscribe_quotes({"AAPL"}));
    // A quote has to arrive first, so the quote subscription is certain to be running when the
    // threads are counted.
    ASSERT_TRUE(live.events.wait<events::Quote>([](auto&) { return true; }));
    // Six different names, with the quotes thread among them. A new connector thread would change
    // this number.
    EXPECT_EQ(connector_threads().size(), 6u);
    live.broker->disconnect();
    // No waiting here: disconnect returns only after the threads have ended.
    EXPECT_TRUE(connector_threads().empty()) << "joined by disconnect";
    EXPECT_TRUE(live.events.closed());
    // A call after disconnect must fail at once with this text and not wait for an answer.
    EXPECT_EQ(live.broker->refresh_positions().error().display(),
              "config error: IBKR client disconnected");
    // An empty text marks an end that was asked for. A lost connection leaves a reason here, as
    // the next test shows.
    EXPECT_EQ(live.broker->event_stream_end(), "");
}

TEST(IbkrStreams, AGatewayThatGoesAwayEndsTheStream) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c);
    auto live = start(std::move(*c));
    ASSERT_TRUE(live.events.wait<events::AccountMetrics>([](auto&) { return true; }));
    gw->stop();
    // The channel closes by itself when the gateway goes, without a call to disconnect.
    EXPECT_TRUE(live.events.closed());
    EXPECT_EQ(live.broker->event_stream_end(), "lost (connection reset by the gateway)")
        << live.broker->event_stream_end();
    // Still called after a loss: the check below wants every thread joined, not merely on its way
    // out.
    live.broker->disconnect();
    EXPECT_TRUE(connector_threads().empty());
}

// ---- liveness: a gateway that goes silent ----------------------------------------------------

Tuning lively() {
    Tuning t = quick();
    // With 100 ms between heartbeats a silent gateway is noticed soon. The 1 s returns in the
    // messages the tests below compare in full.
    t.request = 1s;
    t.heartbeat = 100ms;
    return t;
}

TEST(IbkrLiveness, SilentGatewayEndsTheStreamAndLeavesAnOrderUnknown) {
    // The gateway takes the order's bytes and then says nothing more, the socket left open.
    Gateway gw({"--freeze-on", "PLACE_ORDER"});
    auto c = gw.connect({}, false, {}, lively());
    ASSERT_TRUE(c) << c.error().display();
    auto live = start(std::move(*c));
    // Metrics have come in, so the connection is fully up before the order freezes the gateway.
    ASSERT_TRUE(live.events.wait<events::AccountMetrics>([](auto&) { return true; }));
    auto placed = live.broker->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt,
                                           "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(placed) << *placed;
    // A kind of its own, because the caller must not treat this like a refusal: placing again
    // could leave the user with two orders.
    EXPECT_EQ(placed.error().kind, ErrorKind::OutcomeUnknown) << placed.error().display();
    EXPECT_TRUE(has(placed.error().display(), "it may or may not have been placed"))
        << placed.error().display();
    EXPECT_EQ(gw->received("3", 1).size(), 1u) << "the order did go out";
    // The heartbeat goes unanswered: the stream ends as a lost connection.
    EXPECT_TRUE(live.events.closed());
    // The socket is still open here, so the loss can be told only by the missing answer. The 1 s
    // is the request timeout from lively().
    EXPECT_EQ(live.broker->event_stream_end(), "lost (TWS/Gateway did not answer for 1 s)");
    live.broker->disconnect();
    EXPECT_TRUE(connector_threads().empty());
}

TEST(IbkrLiveness, AnUnansweredPollIsToldOnceWhileTheConnectionLives) {
    Gateway gw;
    auto c = gw.connect({}, false, {}, lively());
    ASSERT_TRUE(c) << c.error().display();
    auto live = start(std::move(*c));
    ASSERT_TRUE(live.events.wait<events::Positions>([](auto&) { return true; }));
    // The control case: with its polls answered, a connection has nothing to tell.
    EXPECT_FALSE(live.broker->take_notice());
    // From now on the gateway answers everything but the positions request.
    Gateway stalled({"--stall", "REQ_POSITIONS"});
    auto s = stalled.connect({}, false, {}, lively());
    // The connect itself succeeds although its first positions request already went unanswered.
    ASSERT_TRUE(s) << s.error().display();
    auto slow = start(std::move(*s));
    std::optional<std::string> notice;
    // At most 100 rounds of 100 ms, so 10 s. Draining in each round keeps the event queue empty
    // meanwhile.
    for (int i = 0; i < 100 && !notice; ++i) {
        slow.events.drain_for(100ms);
        notice = slow.broker->take_notice();
    }
    ASSERT_TRUE(notice) << "the unanswered poll went untold";
    EXPECT_EQ(*notice, "TWS/Gateway did not answer the positions request within 1 s");
    // Told once, not at every poll; and the connection still lives.
    slow.events.drain_for(2500ms);
    // The 2500 ms hold about two more failed polls, each 200 ms of waiting and 1 s of timeout, and
    // neither may raise the notice again.
    EXPECT_FALSE(slow.broker->take_notice());
    EXPECT_EQ(slow.broker->event_stream_end(), "");
    // Another kind of request is still answered, so one unanswered poll must not be taken for a
    // lost connection.
    EXPECT_TRUE(slow.broker->search_symbols("AAPL"));
}

// ---- orders of other clients and earlier sessions ---------------------------------------------

// A book with orders of other clients (client ids 9 and 12, both with order id `id`) resting on
// TSLA and SPY; the first fills on its own `fill_after_ms` after we connect, unseen by us.
std::string foreign_orders(long long id, int fill_after_ms) {
    // Doubled braces come out as single ones. `{0}`, the order id, goes into both orders, while
    // `{1}`, the delay, goes only into the first.
    return fmt::format(
        R"({{"orders": [
          {{"account": "DU1234567", "symbol": "TSLA", "action": "BUY", "quantity": 3,
            "lmtPrice": 100, "tif": "GTC", "clientId": 9, "orderId": {0},
            "fillAfterMs": {1}}},
          {{"account": "DU1234567", "symbol": "SPY", "action": "SELL", "quantity": 2,
            "lmtPrice": 900, "tif": "GTC", "clientId": 12, "orderId": {0}}}]}})",
        id, fill_after_ms);
}

TEST(IbkrOrders, OtherClientsOrdersAreTheirOwnRowsAndTheirIdsAreSkipped) {
    testing::TempDir dir{"ibkr-foreign"};
    const auto config = dir.path() / "book.json";
    // The gateway would give us id 1 next: the foreign orders carry it.
    std::ofstream(config) << foreign_orders(1, -1);
    // The file is complete by now: the temporary stream above was closed at the end of its
    // statement. The simulator must not start before that.
    Gateway gw({"--config", config.string()});
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    const auto& orders = c->initial_state.orders;
    ASSERT_EQ(orders.size(), 2u) << "two clients' equal ids are two rows";
    for (const auto& o : orders) {
        // Both rows show the same order id, so it cannot serve as the key. The permanent id behind
        // "perm:" keeps them apart.
        EXPECT_EQ(o.orderId, "1");
        EXPECT_TRUE(o.orderChainId->starts_with("perm:")) << *o.orderChainId;
    }
    EXPECT_NE(orders[0].orderChainId, orders[1].orderChainId);
    auto live = start(std::move(*c));
    auto placed = live.broker->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt,
                                           "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().display();
    EXPECT_EQ(*placed, "Order 2 submitted") << "the id the other clients use is passed";
    // Our own order is keyed by its plain order id, unlike the foreign rows.
    auto filled = live.events.wait<events::Orders>([](const events::Orders& o) {
        return o.orders.size() == 1 && o.orders[0].orderChainId == "2" &&
               o.orders[0].status == "FILLED";
    });
    EXPECT_TRUE(filled);
    // Had the connector used id 1, the refusal would be among the recorded events.
    for (const auto& e : live.events.seen) {
        EXPECT_FALSE(std::holds_alternative<events::OrderRejection>(e)) << "no duplicate id";
    }
}

// An order open at connect fills while we watch, but the gateway tells only the client that
// placed it: another application (client 9), or an earlier connection of ours (the configured
// client id, before the reconnect that moved to the next one).
TEST(IbkrOrders, AnOrderThatLeftTheOpenOrdersGetsItsFinalState) {
    constexpr std::int32_t kConfigured = 7000;
    struct Case {
        std::string name;
        // Goes into the book as the order's client id. In the second row it equals the configured
        // id, and that is how the connector knows an order of its own earlier session.
        int placed_by;
        bool keyed_by_perm;  // else by its order id, the row the earlier session showed
    };
    const Case cases[] = {
        {"another application's order", 9, true},
        {"an earlier session's order", kConfigured, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir{"ibkr-completed"};
        const auto config = dir.path() / "book.json";
        // TSLA fills 1.5 s after the connect. SPY stays open and shows that only the order that
        // vanished is given a final state.
        std::ofstream(config) << fmt::format(
            R"({{"orders": [
              {{"account": "DU1234567", "symbol": "TSLA", "action": "BUY", "quantity": 3,
                "lmtPrice": 100, "tif": "GTC", "clientId": {0}, "orderId": 700,
                "fillAfterMs": 1500}},
              {{"account": "DU1234567", "symbol": "SPY", "action": "SELL", "quantity": 2,
                "lmtPrice": 900, "tif": "GTC", "clientId": 12, "orderId": 701}}]}})",
            c.placed_by);
        Gateway gw({"--config", config.string()});
        // A connection before this one: ours now uses a later client id than the configured.
        auto earlier = gw.connect({}, false, kConfigured);
        ASSERT_TRUE(earlier) << earlier.error().display();
        // Ends the earlier connection but has used up the configured id, so the next one runs
        // under a later id.
        earlier->broker->disconnect();
        auto conn = gw.connect({}, false, kConfigured);
        ASSERT_TRUE(conn) << conn.error().display();
        // Stays empty if the snapshot lacks TSLA, and then the key checks below fail in both
        // cases.
        std::string key;
        for (const auto& o : conn->initial_state.orders) {
            if (o.instrument == "TSLA") key = *o.orderChainId;
        }
        // A foreign order must be keyed by its permanent id. One from our earlier session keeps
        // its order id, 700, so the row the user saw before goes on.
        EXPECT_EQ(key.starts_with("perm:"), c.keyed_by_perm) << key;
        if (!c.keyed_by_perm) {
            EXPECT_EQ(key, "700");
        }
        auto live = start(std::move(*conn));
        // We are never told of the fill; the next snapshot lacks the order, the completed
        // orders give its end.
        auto done = live.events.wait<events::Orders>([&](const events::Orders& o) {
            // The row must end under the key it had in the snapshot, otherwise the old one would
            // stay open beside a new one.
            return o.orders.size() == 1 && o.orders[0].orderChainId == key &&
                   o.orders[0].status == "FILLED";
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(done->account_id, "DU1234567");
        EXPECT_EQ(done->orders[0].instrument, "TSLA");
        EXPECT_EQ(done->orders[0].filledQuantity, 3);
        EXPECT_EQ(done->orders[0].remainingQuantity, 0);
        // Never shown as working again, and asked for once.
        live.events.drain_for(1s);
        // Overwritten at each match, so it ends as the newest status. A late WORKING after the
        // fill would show here.
        std::optional<std::string> last;
        for (const auto& e : live.events.seen) {
            if (auto* o = std::get_if<events::Orders>(&e)) {
                for (const auto& order : o->orders) {
                    if (order.orderChainId == key) last = order.status;
                }
            }
        }
        EXPECT_EQ(last, "FILLED");
        // The completed orders are requested once for the order that vanished, not again at each
        // later poll.
        EXPECT_EQ(gw->received("99").size(), 1u);
        // The SPY order of client 12 still rests.
        auto open = live.broker->refresh_orders();
        // A fresh list from the gateway, independent of the events: TSLA is gone and the other
        // client's order is still included.
        ASSERT_TRUE(open);
        ASSERT_EQ(open->size(), 1u);
        EXPECT_EQ(open->at(0).instrument, "SPY");
    }
}

// Every position poll takes the open orders again; an order that did not change is not sent
// again, else each poll would be another revision in the order log.
TEST(IbkrStreams, AnUnchangedOpenOrderIsSentOnce) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    // Copied out before `c` is moved into start().
    const std::string key = *c->initial_state.orders.at(0).orderChainId;
    auto live = start(std::move(*c));
    // The snapshot makes the first request, so six of them mean five polls.
    ASSERT_TRUE(gw->received("16", 6).size() >= 6) << "five polls after the snapshot";
    live.events.drain_for(300ms);
    std::size_t sent = 0;
    for (const auto& e : live.events.seen) {
        if (auto* o = std::get_if<events::Orders>(&e)) {
            // Counts rows with this key and not events, so repeats inside one event would count
            // too.
            for (const auto& order : o->orders) sent += order.orderChainId == key ? 1u : 0u;
        }
    }
    // Its open order, then the same with its status: then nothing more, poll after poll.
    EXPECT_LE(sent, 2u);
}

TEST(IbkrOrders, APendingCancelIsAnAnswer) {
    Gateway gw({"--cancel-pending"});
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    auto live = start(std::move(*c));
    auto placed = live.broker->place_order("AAPL", "BUY", "LIMIT", 1, 90.0, std::nullopt, "DAY",
                                           std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().display();
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
    // A pending cancel counts as success but has its own wording, so the user is not told the
    // order is gone while it can still fill.
    auto cancelled = live.broker->cancel_order("DU1234567", id);
    ASSERT_TRUE(cancelled) << cancelled.error().display();
    EXPECT_EQ(*cancelled, "Order " + id + " cancel pending");
    // The exchange's confirmation follows on the order stream.
    EXPECT_TRUE(live.events.wait<events::Orders>([&](const events::Orders& o) {
        return o.orders.size() == 1 && o.orders[0].orderId == id &&
               o.orders[0].status == "CANCELLED";
    }));
}

// ---- the diagnostic stream ----------------------------------------------------------------------

// The connector's lines are written with debug output off too.
TEST(IbkrDiagnostics, ConnectorLinesAreAlwaysWritten) {
    if (std::getenv("BREVALTO_DEBUG")) GTEST_SKIP() << "debug output is on: every line is written";
    testing::TempDir dir{"ibkr-diag"};
    const auto file = dir.path() / "stderr.txt";
    // A second descriptor to the real stderr, needed to put it back after the capture.
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    {
        // The block ends the connection and the simulator while stderr still goes to the file, so
        // their last lines are caught too.
        Gateway gw;
        auto c = gw.connect();
        // A plain `if` and no ASSERT: an early return here would leave stderr pointing at the file
        // for the rest of the run. A failed connect shows below as missing lines.
        if (c) {
            c->broker->switch_account("DU7654321");
            c->broker->disconnect();
        }
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Read only after stderr is back, so a failure printed below reaches the terminal and not the
    // file.
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::string_view line :
         {"[ibkr] connecting to 127.0.0.1:", "[ibkr] connected successfully (server_version=176)",
          "[ibkr] switched to account DU7654321", "[ibkr] disconnect: setting shutdown flag",
          "[ibkr] disconnect: client dropped, subscriptions will unblock"}) {
        // Prints the whole capture with a missing line, since the file goes away with the
        // temporary directory.
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
    }
}

}  // namespace
}  // namespace brevalto::ibkr
