// Our TWS client against the gateway simulator over loopback: every request, the order stream,
// subscriptions and their cancels, the gateway's refusals and the simulator's fault switches.
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "brevalto/testing/scratch.hpp"
#include "brevalto/testing/twssim.hpp"
#include "brevalto/tws/client.hpp"

extern char** environ;

namespace brevalto::tws {
namespace {

using namespace std::chrono_literals;

// One brevalto-twssim process on a free port, ended with SIGTERM, and our client for it.
class Simulator : public testing::TwsSim {
  public:
    explicit Simulator(std::vector<std::string> args)
        : TwsSim(BREVALTO_TWSSIM_PATH, std::move(args)) {}

    // Every argument has a default, so most tests call this bare. The timeout given here also
    // bounds later requests: with 300 ms an unanswered positions call fails after 300 ms. Each
    // call makes a separate client, so two can share one simulator.
    Result<std::shared_ptr<Client>> connect(int client_id = 7,
                                            std::chrono::milliseconds timeout = 10s,
                                            std::function<void(const ErrorMessage&)> notices = {}) {
        ConnectOptions o;
        o.port = port();
        o.client_id = client_id;
        o.timeout = timeout;
        o.on_notice = std::move(notices);
        return Client::connect(std::move(o));
    }
};

// The message ids of every line of the simulator's journal.
std::vector<std::string> journal_ids(const std::filesystem::path& file) {
    // A file that cannot be opened fails the first getline, so the result is an empty list and not
    // an error.
    std::ifstream in(file);
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find('"');
        // Takes the first quoted string of the line: with quotes at 1 and 4, substr(2, 2) gives a
        // two-character id such as 61. Without a quote, start is npos, start + 1 wraps to 0 and
        // end is npos too, so the line is skipped.
        const auto end = line.find('"', start + 1);
        if (start != std::string::npos && end != std::string::npos) {
            ids.push_back(line.substr(start + 1, end - start - 1));
        }
    }
    return ids;
}

// Gives each test its own simulator process, journal and connected client, so the counts read from
// a journal cover one test. Members are built in declaration order, as the simulator's arguments
// need the journal path and that needs the directory. They go in reverse: the fixture lets go of
// its client first, then the process ends, and the directory goes last.
class ClientSim : public ::testing::Test {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the bodies can use the client
    // without a null check.
    void SetUp() override {
        ASSERT_GT(sim.port(), 0) << "the simulator did not start";
        auto connected = sim.connect();
        ASSERT_TRUE(connected) << connected.error().text;
        client = *connected;
    }

    testing::TempDir dir{"tws-sim"};
    std::filesystem::path journal = dir.path() / "journal.jsonl";
    Simulator sim{{"--journal", journal.string(), "--pnl-ms", "20", "--tick-ms", "20"}};
    std::shared_ptr<Client> client;
};

TEST_F(ClientSim, SessionAccountsPositionsAndOpenOrders) {
    EXPECT_EQ(client->server_version(), 176);
    auto accounts = client->managed_accounts();
    ASSERT_TRUE(accounts) << accounts.error().text;
    EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1234567", "DU7654321"}));

    auto positions = client->positions();
    ASSERT_TRUE(positions) << positions.error().text;
    // Positions are compared as formatted lines in a set, so the order in which the gateway sends
    // them does not matter.
    std::set<std::string> seen;
    for (const auto& p : *positions) {
        seen.insert(
            fmt::format("{} {} {} {}", p.account, p.contract.symbol, p.position, p.average_cost));
    }
    EXPECT_TRUE(seen.contains("DU1234567 AAPL 100 185.5")) << fmt::format("{}", seen.size());
    EXPECT_TRUE(seen.contains("DU1234567 MSFT -20 415.25"));
    EXPECT_TRUE(seen.contains("DU7654321 SPY 10 465.1"));

    auto orders = client->all_open_orders();
    ASSERT_TRUE(orders) << orders.error().text;
    std::vector<std::string> got;
    for (const auto& m : *orders) {
        if (auto* o = std::get_if<OpenOrder>(&m)) {
            // A missing quantity prints as -1, so it shows up as a text difference below instead
            // of an exception.
            got.push_back(fmt::format(
                "open {} {} {} {} {} {}", o->order.account, o->contract.symbol, o->order.action,
                o->order.total_quantity.value_or(-1), o->order.order_type, o->status));
        } else {
            // Whatever is not an open order must be a status here; std::get throws on any other
            // alternative and so fails the test.
            const auto& s = std::get<OrderStatus>(m);
            got.push_back(fmt::format("status {} {}", s.status, s.remaining.value_or(-1)));
        }
    }
    // This comparison is ordered: each open order must be followed directly by its own status.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "open DU1234567 TSLA BUY 10 LMT Submitted", "status Submitted 10",
                       "open DU7654321 SPY SELL 5 LMT Submitted", "status Submitted 5"}));
    // The positions subscription is cancelled once its snapshot is complete.
    auto ids = journal_ids(journal);
    // The open orders request went out after the positions snapshot and has been answered, so the
    // cancel, id 64, is already in the journal.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "64"), ids.end());
}

TEST_F(ClientSim, AccountSummaryIsCancelledAfterEachSnapshot) {
    const std::string tags =
        "AccountType,NetLiquidation,TotalCashValue,BuyingPower,AvailableFunds,$LEDGER:ALL";
    // The gateway keeps at most two summaries open: three in a row work only if each is cancelled.
    for (int round = 0; round < 3; ++round) {
        auto rows = client->account_summary("All", tags);
        ASSERT_TRUE(rows) << rows.error().text;
        bool net_liquidation = false;
        bool ledger = false;
        for (const auto& r : *rows) {
            if (r.account == "DU1234567" && r.tag == "NetLiquidation") net_liquidation = true;
            // BASE rows come from the $LEDGER:ALL tag, so this flag shows that the ledger part was
            // delivered next to the plain tags.
            if (r.currency == "BASE") ledger = true;
        }
        EXPECT_TRUE(net_liquidation);
        EXPECT_TRUE(ledger);
    }
    // An answered request after the last cancel: the gateway has read the cancel by then.
    ASSERT_TRUE(client->managed_accounts());
    auto ids = journal_ids(journal);
    // One cancel, id 63, for each of the three rounds. An exact count also catches a cancel sent
    // twice.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "63"), 3);
}

TEST_F(ClientSim, PnlStreamsUntilDroppedAndIsThenCancelled) {
    {
        // The stream lives in this inner block because its destruction at the closing brace is
        // what sends the cancel looked for below.
        auto pnl = client->pnl("DU1234567");
        ASSERT_TRUE(pnl) << pnl.error().text;
        // Two messages in a row show a running subscription, not a single answer.
        for (int i = 0; i < 2; ++i) {
            auto m = pnl->next_for(10s);
            ASSERT_TRUE(m) << m.error().text;
            EXPECT_TRUE(m->daily.has_value());
        }
    }
    // A request after the drop is answered, so the cancel went out before it.
    ASSERT_TRUE(client->managed_accounts());
    auto ids = journal_ids(journal);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "93"), ids.end());
}

TEST_F(ClientSim, ContractDetailsAndMatchingSymbols) {
    auto details = client->contract_details(Contract::stock("AAPL"));
    ASSERT_TRUE(details) << details.error().text;
    // The size is asserted, not just expected, because the lines below index element 0.
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].contract.con_id, 265598);
    EXPECT_EQ((*details)[0].long_name, "APPLE INC");
    EXPECT_GT((*details)[0].min_tick, 0.0);

    // A symbol the gateway does not know comes back as an error with the gateway's own code, 200,
    // not as an empty list.
    auto unknown = client->contract_details(Contract::stock("NOSUCH"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::Gateway);
    EXPECT_EQ(unknown.error().code, 200);

    auto matches = client->matching_symbols("AA");
    ASSERT_TRUE(matches) << matches.error().text;
    std::vector<std::string> names;
    for (const auto& m : *matches) names.push_back(m.symbol + ": " + m.description);
    EXPECT_NE(std::find(names.begin(), names.end(), "AAPL: APPLE INC"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "AAP: ADVANCE AUTO PARTS INC"), names.end());
}

// Reads the order stream until `pred` holds for an event; the events seen on the way.
template <class Pred>
std::vector<OrderEvent> read_until(Stream<OrderEvent>& stream, Pred pred) {
    // The matching event is the last one in the result, so callers can read it with back(). When
    // the stream ends or stays silent for 10 s, the failure is recorded and the events so far are
    // returned, possibly none. The limit applies to each event, not to the whole wait.
    std::vector<OrderEvent> seen;
    while (true) {
        auto e = stream.next_for(10s);
        if (!e) {
            ADD_FAILURE() << e.error().text;
            return seen;
        }
        seen.push_back(*e);
        if (pred(*e)) return seen;
    }
}

// The id is compared as well because one stream carries the events of several orders. For an event
// of another type get_if gives null and the answer is false.
bool status_is(const OrderEvent& e, long long id, std::string_view status) {
    auto* s = std::get_if<OrderStatus>(&e);
    return s && s->order_id == id && s->status == status;
}

TEST_F(ClientSim, OrdersFillRestCancelAndAreRefused) {
    // Opened before the first order is placed, so that none of its events can be missed.
    auto stream = client->order_stream();
    ASSERT_TRUE(stream) << stream.error().text;
    Order market;
    market.action = "BUY";
    market.total_quantity = 1;
    market.order_type = "MKT";
    market.account = "DU1234567";
    const long long filled_id = client->next_order_id();
    ASSERT_TRUE(client->place_order(filled_id, Contract::stock("AAPL"), market));
    auto events =
        read_until(*stream, [&](const OrderEvent& e) { return status_is(e, filled_id, "Filled"); });
    // Guards front() and back() below: read_until returns an empty list if nothing arrived in
    // time.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<OpenOrder>(events.front()));
    EXPECT_GT(std::get<OrderStatus>(events.back()).average_fill_price, 0.0);

    // Copies the market order and changes what makes it rest: a limit of 1.0, far below the
    // market, keeps it from filling before the cancel.
    Order resting = market;
    resting.order_type = "LMT";
    resting.limit_price = 1.0;
    resting.tif = "GTC";
    const long long resting_id = client->next_order_id();
    ASSERT_TRUE(client->place_order(resting_id, Contract::stock("AAPL"), resting));
    read_until(*stream, [&](const OrderEvent& e) { return status_is(e, resting_id, "Submitted"); });

    // The resting order shows in a fetch of the open orders and on the live stream at once.
    auto open = client->all_open_orders();
    ASSERT_TRUE(open) << open.error().text;
    const bool fetched = std::any_of(open->begin(), open->end(), [&](const OrderMessage& m) {
        auto* o = std::get_if<OpenOrder>(&m);
        return o && o->order_id == resting_id;
    });
    EXPECT_TRUE(fetched);
    // Reading on from the earlier Submitted status means this must be a new open order event,
    // caused by the fetch above.
    read_until(*stream, [&](const OrderEvent& e) {
        auto* o = std::get_if<OpenOrder>(&e);
        return o && o->order_id == resting_id;
    });

    // The cancel has a stream of its own: it gives the order's Cancelled status and then finishes
    // with Ended, which marks a normal end and not a failure.
    auto cancel = client->cancel_order(resting_id);
    ASSERT_TRUE(cancel) << cancel.error().text;
    auto cancelled = cancel->next_for(10s);
    ASSERT_TRUE(cancelled) << cancelled.error().text;
    EXPECT_TRUE(status_is(*cancelled, resting_id, "Cancelled"));
    auto end = cancel->next_for(10s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::Ended);

    // Cancelling an unknown id still succeeds as a call, because the refusal arrives on the
    // stream. It comes twice: first as an ErrorMessage event, then as the error that closes the
    // stream, both with code 10147.
    auto unknown = client->cancel_order(999999);
    ASSERT_TRUE(unknown);
    auto not_found = unknown->next_for(10s);
    ASSERT_TRUE(not_found) << not_found.error().text;
    EXPECT_EQ(std::get<ErrorMessage>(*not_found).code, 10147);
    auto refused = unknown->next_for(10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Gateway);
    EXPECT_EQ(refused.error().code, 10147);

    // The price 1.001 does not fit the price step, so the gateway refuses the order with code 110.
    Order off_tick = resting;
    off_tick.limit_price = 1.001;
    const long long off_tick_id = client->next_order_id();
    ASSERT_TRUE(client->place_order(off_tick_id, Contract::stock("AAPL"), off_tick));
    // An error about an order carries the order id in its id field, which is how the refusal is
    // matched to this order.
    auto refusal = read_until(*stream, [&](const OrderEvent& e) {
        auto* m = std::get_if<ErrorMessage>(&e);
        return m && m->id == off_tick_id;
    });
    EXPECT_EQ(std::get<ErrorMessage>(refusal.back()).code, 110);
    // read_until consumes what it passes, so this also fixes the sequence: an Inactive status sent
    // before the error would be gone already and the wait would fail.
    read_until(*stream, [&](const OrderEvent& e) { return status_is(e, off_tick_id, "Inactive"); });
}

// Another client's order (client 9) with an id above the gateway's next valid id for us, which
// fills on its own soon after we connect. The id counter moves past it once the open orders
// showed it, and the completed orders report both that fill and ours.
TEST(ClientSimOrders, OtherClientsIdsAndCompletedOrders) {
    testing::TempDir dir{"tws-completed"};
    const auto config = dir.path() / "book.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulator starts and reads it.
    std::ofstream(config) << R"({"orders": [{"account": "DU1234567", "symbol": "TSLA",
        "action": "BUY", "quantity": 3, "lmtPrice": 100, "tif": "GTC", "clientId": 9,
        "orderId": 500, "fillAfterMs": 300}]})";
    Simulator sim({"--config", config.string(), "--tick-ms", "20"});
    ASSERT_GT(sim.port(), 0);
    auto connected = sim.connect();
    ASSERT_TRUE(connected) << connected.error().text;
    // A reference into the shared pointer held by the connect result, which therefore has to stay
    // in scope for the whole test.
    auto& client = **connected;
    auto stream = client.order_stream();
    ASSERT_TRUE(stream);

    auto open = client.all_open_orders();
    ASSERT_TRUE(open) << open.error().text;
    // Zero stands for not found. The permanent id is kept because the other client's order is
    // looked up by it among the completed orders later.
    long long foreign_perm = 0;
    for (const auto& m : *open) {
        if (auto* o = std::get_if<OpenOrder>(&m); o && o->order_id == 500) {
            foreign_perm = o->order.perm_id;
            EXPECT_EQ(o->order.client_id, 9);
        }
    }
    ASSERT_NE(foreign_perm, 0);
    // Must follow the open orders fetch: seeing order 500 there moves the counter, so the next id
    // is 500 + 1 = 501.
    const long long id = client.next_order_id();
    EXPECT_EQ(id, 501) << "the counter passes the ids of other clients' orders";

    Order market;
    market.action = "BUY";
    market.total_quantity = 1;
    market.order_type = "MKT";
    market.account = "DU1234567";
    // Returns a stream of the answers to this one order, so a refusal of the id would appear as
    // its first event.
    auto answers = client.place_order_watched(id, Contract::stock("AAPL"), market);
    ASSERT_TRUE(answers) << answers.error().text;
    auto first = answers->next_for(10s);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_FALSE(std::holds_alternative<ErrorMessage>(*first)) << "the gateway took the id";
    read_until(*stream, [&](const OrderEvent& e) { return status_is(e, id, "Filled"); });

    // The foreign order fills unseen by us; the completed orders carry it (and ours) as Filled.
    std::optional<CompletedOrder> theirs;
    bool ours = false;
    // Polls up to 100 times with 50 ms pauses, at least 5 s in all, while the other order is set
    // to fill after 300 ms. The loop stops as soon as that order shows up.
    for (int i = 0; i < 100 && !theirs; ++i) {
        auto done = client.completed_orders();
        ASSERT_TRUE(done) << done.error().text;
        for (const auto& c : *done) {
            if (c.order.perm_id == foreign_perm) theirs = c;
            // Our order was seen as Filled before the loop began. The flag is not reset between
            // rounds, so one sighting is enough.
            if (c.contract.symbol == "AAPL" && c.status == "Filled") ours = true;
        }
        if (!theirs) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->status, "Filled");
    EXPECT_EQ(theirs->filled_quantity, 3);
    EXPECT_EQ(theirs->contract.symbol, "TSLA");
    EXPECT_EQ(theirs->order.limit_price, 100);
    EXPECT_EQ(theirs->order.account, "DU1234567");
    EXPECT_TRUE(ours);
}

TEST_F(ClientSim, MarketDataTicksUntilCancelled) {
    auto ticks = client->market_data(Contract::stock("AAPL"));
    ASSERT_TRUE(ticks) << ticks.error().text;
    std::set<int> types;
    // Runs until both a bid and an ask price have arrived, in whichever order. A silent stream
    // ends it through the 10 s limit.
    while (!(types.contains(tick::kBid) && types.contains(tick::kAsk))) {
        auto e = ticks->next_for(10s);
        ASSERT_TRUE(e) << e.error().text;
        if (auto* p = std::get_if<TickPrice>(&*e)) {
            types.insert(p->tick_type);
            // A tick without a price counts as 0 and so fails the check.
            EXPECT_GT(p->price.value_or(0), 0.0);
        }
    }
    *ticks = Stream<MarketDataEvent>();
    // Assigning an empty stream dropped the old one and sent its cancel. This answered request
    // shows that the gateway has read that cancel, id 2, before the journal is opened.
    ASSERT_TRUE(client->managed_accounts());
    auto ids = journal_ids(journal);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "2"), ids.end());
}

TEST_F(ClientSim, ConcurrentRequestsOfEveryKind) {
    // Twelve calls, three of each of four kinds, share one client from separate threads. An answer
    // handed to the wrong caller could leave another waiting until its timeout, which makes that
    // future false.
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(
            std::async(std::launch::async, [&] { return client->positions().has_value(); }));
        calls.push_back(
            std::async(std::launch::async, [&] { return client->all_open_orders().has_value(); }));
        calls.push_back(
            std::async(std::launch::async, [&] { return client->managed_accounts().has_value(); }));
        calls.push_back(std::async(std::launch::async,
                                   [&] { return client->matching_symbols("MS").has_value(); }));
    }
    // get() waits for the thread behind each future, so no call is still using the client when the
    // fixture is taken down.
    for (auto& c : calls) EXPECT_TRUE(c.get());
}

// Two positions requests at once: each one's cancel goes out before the other's request, so a
// late cancel never ends the subscription of the request that is waiting for its answer.
TEST_F(ClientSim, EachPositionsCancelPrecedesTheNextRequest) {
    // Each thread makes 40 requests one after the other and gives up at the first failure, which
    // the futures below report as false.
    auto ask = [&] {
        for (int i = 0; i < 40; ++i) {
            if (!client->positions()) return false;
        }
        return true;
    };
    auto first = std::async(std::launch::async, ask);
    auto second = std::async(std::launch::async, ask);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    ASSERT_TRUE(client->managed_accounts());  // answered after the last cancel was read
    std::vector<std::string> order;
    for (const auto& id : journal_ids(journal)) {
        if (id == "61" || id == "64") order.push_back(id);
    }
    // Two threads times 40 requests, each with one request and one cancel message: 2 * 40 * 2 =
    // 160.
    ASSERT_EQ(order.size(), 160u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Strict alternation: even places hold the request, 61, and odd ones its cancel, 64. Two
        // 61s in a row would mean that a request overtook the other's cancel. The first mismatch
        // stops the test, since everything after it would be shifted.
        ASSERT_EQ(order[i], i % 2 == 0 ? "61" : "64") << "at " << i;
    }
}

// A summary or positions request left unanswered still holds its subscription at the gateway:
// it is cancelled all the same, and the gateway's two summaries stay free.
TEST(ClientSimFaults, UnansweredRequestsAreCancelled) {
    testing::TempDir dir{"tws-stall"};
    const auto journal = dir.path() / "journal.jsonl";
    Simulator sim({"--journal", journal.string(), "--stall", "REQ_ACCOUNT_SUMMARY,REQ_POSITIONS"});
    // The short timeout keeps the test quick, as each of the four stalled requests below runs into
    // it.
    auto client = sim.connect(7, 300ms);
    ASSERT_TRUE(client) << client.error().text;
    // Three rounds are one more than the two summaries the gateway allows, so a cancel left out
    // after a timeout would matter.
    for (int i = 0; i < 3; ++i) {
        auto summary = (*client)->account_summary("All", "NetLiquidation");
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().kind, ErrorKind::Timeout);
    }
    auto positions = (*client)->positions();
    ASSERT_FALSE(positions);
    EXPECT_EQ(positions.error().kind, ErrorKind::Timeout);
    // From this signal on the simulator answers the stalled kinds again, which the last summary
    // request relies on.
    sim.signal(SIGUSR1);
    ASSERT_TRUE((*client)->managed_accounts());
    auto ids = journal_ids(journal);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "63"), 3);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "64"), 1);
    // Answered again: a third summary fits (the gateway refuses one beyond two with 322).
    auto summary = (*client)->account_summary("All", "NetLiquidation");
    EXPECT_TRUE(summary) << summary.error().text;
}

TEST(ClientSimFaults, DelayedOnlyMarketData) {
    Simulator sim({"--delayed-only", "--tick-ms", "20"});
    std::promise<int> notice;
    // The notice may arrive more than once, and a second set_value on the same promise would
    // throw. Both objects are declared before the client because its callback refers to them and
    // they must outlive it.
    std::once_flag once;
    auto client = sim.connect(7, 10s, [&](const ErrorMessage& m) {
        if (m.code == 10167) std::call_once(once, [&] { notice.set_value(m.code); });
    });
    ASSERT_TRUE(client) << client.error().text;
    // The subscription call itself succeeds; the refusal, code 354, arrives as the stream's first
    // result.
    auto live = (*client)->market_data(Contract::stock("AAPL"));
    ASSERT_TRUE(live);
    auto refused = live->next_for(10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 354);

    // Has to be set before the second subscription, which then reports type 3 and delivers delayed
    // ticks in place of a refusal.
    ASSERT_TRUE((*client)->set_market_data_type(3));
    auto delayed = (*client)->market_data(Contract::stock("AAPL"));
    ASSERT_TRUE(delayed);
    bool type_seen = false;
    bool delayed_tick = false;
    while (!(type_seen && delayed_tick)) {
        auto e = delayed->next_for(10s);
        ASSERT_TRUE(e) << e.error().text;
        // Both flags follow the latest event of their kind and are not latched: a price tick
        // outside the delayed range sets delayed_tick back to false. The loop ends when both hold
        // at the same time.
        if (auto* t = std::get_if<MarketDataType>(&*e)) type_seen = t->type == 3;
        if (auto* p = std::get_if<TickPrice>(&*e)) {
            delayed_tick = p->tick_type >= tick::kDelayedBid && p->tick_type <= tick::kDelayedLast;
        }
    }
    // The notice comes through the callback and not through the stream, so it is waited for
    // separately.
    EXPECT_EQ(notice.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ClientSimFaults, StallDropRefusalUnknownIdsAndAClientIdInUse) {
    {
        // Every block starts a simulator of its own, so one fault cannot affect the next case.
        // Here a timed-out request must leave the connection usable for the accounts request after
        // it.
        Simulator sim({"--stall", "REQ_POSITIONS"});
        auto client = sim.connect(7, 300ms);
        ASSERT_TRUE(client) << client.error().text;
        auto r = (*client)->positions();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "timed out after 300 ms waiting for positions");
        EXPECT_TRUE((*client)->managed_accounts());
    }
    {
        Simulator sim({"--drop-after", "2"});
        auto client = sim.connect();
        ASSERT_TRUE(client) << client.error().text;
        // This is the first message counted by the drop switch, and its stream stays open so that
        // the lost connection can be seen on it too.
        auto pnl = (*client)->pnl("DU1234567");
        ASSERT_TRUE(pnl);
        auto r = (*client)->positions();  // the second message: the gateway drops the connection
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::ConnectionLost);
        EXPECT_EQ(r.error().text, "connection reset by the gateway");
        // The subscription ends with the same error.
        Result<Pnl> end;
        // Rows that arrived before the drop may still be queued, so it reads past them until the
        // error comes out.
        do {
            end = pnl->next_for(10s);
        } while (end);
        EXPECT_EQ(end.error().text, "connection reset by the gateway");
    }
    {
        Simulator sim({"--refuse-handshake"});
        auto client = sim.connect();
        ASSERT_FALSE(client);
        EXPECT_NE(client.error().text.find("connection reset"), std::string::npos)
            << client.error().text;
    }
    {
        // The client itself turns down a server that reports 170; the other tests run against 176.
        Simulator sim({"--server-version", "170"});
        auto client = sim.connect();
        ASSERT_FALSE(client);
        EXPECT_NE(client.error().text.find("TWS / IB Gateway too old"), std::string::npos);
    }
    {
        Simulator sim({"--send-unknown"});
        auto client = sim.connect();
        ASSERT_TRUE(client) << client.error().text;
        // Messages with ids the client does not know must be skipped without upsetting the answers
        // to real requests.
        EXPECT_TRUE((*client)->positions());
        EXPECT_TRUE((*client)->matching_symbols("AAPL"));
    }
    {
        Simulator sim({"--accounts", "DU111,U222"});
        auto first = sim.connect(5);
        ASSERT_TRUE(first) << first.error().text;
        auto accounts = (*first)->managed_accounts();
        ASSERT_TRUE(accounts);
        EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "U222"}));
        // The first client is still connected with id 5, so the gateway refuses the second with
        // code 326 and connect returns that as its error.
        auto second = sim.connect(5);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, 326);
        EXPECT_NE(second.error().text.find("client id is already in use"), std::string::npos);
    }
}

}  // namespace
}  // namespace brevalto::tws
