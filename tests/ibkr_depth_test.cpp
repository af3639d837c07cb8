// The IBKR connector's market depth and time and sales against the gateway simulator over
// loopback: books and prints arrive, a new symbol cancels the old subscriptions (the journal
// shows it), a refusal ends only its own stream with one notice, and a reset keeps the book's
// subscription.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>

#include "brevalto/ibkr/connect.hpp"
#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"

namespace brevalto::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::GatewaySim;

// Each test builds one of these for a private simulator and a live connection. A failed set-up
// leaves `broker_` null, which is why every test asserts it before using anything else.
struct LiveGateway {
    explicit LiveGateway(std::vector<std::string> args = {}) {
        // The shared switches go after the test's own, and `args` is complete before it is moved
        // into the simulator.
        args.insert(args.end(), {"--pnl-ms", "200", "--tick-ms", "50"});
        sim = std::make_unique<GatewaySim>(BREVALTO_TWSSIM_PATH, std::move(args),
                                           (dir.path() / "journal.jsonl").string());
        BrokerConfig broker;
        broker.broker_type = BrokerType::Ibkr;
        broker.gateway_address = sim->address();
        Tuning tuning;
        tuning.request = 3s;
        auto c = ibkr::connect(broker, AccountConfig{}, tuning);
        if (!c) {
            // A constructor cannot use the ASSERT macros, since they return a value-less
            // expression the compiler rejects there. The failure is recorded and the constructor
            // returns early, with `broker_` still null for the test to stop on.
            ADD_FAILURE() << c.error().display();
            return;
        }
        connection = std::move(*c);
        auto rx = connection->start_events();
        if (!rx) {
            ADD_FAILURE() << rx.error().display();
            return;
        }
        events = std::move(*rx);
        // Set last, so a non-null `broker_` also means that `connection` and `events` are ready.
        broker_ = connection->broker;
    }
    // The body runs before any member is destroyed, so the disconnect happens while the simulator
    // still exists.
    ~LiveGateway() {
        if (broker_) broker_->disconnect();
    }

    // Waits (at most 10 s) for an event of type T that `pred` accepts.
    template <class T, class Pred>
    std::optional<T> wait(Pred pred) {
        // Events that do not match are taken off the channel and dropped, so waits must follow the
        // order in which things are expected. Waiting for a print also discards the books that
        // arrive before it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = events.recv_for(50ms);
            if (!got) {
                // A closed channel can bring nothing more, so this gives up at once. A 50 ms slice
                // that merely ran out goes round again until the deadline.
                if (got.error() == RecvError::Closed) return std::nullopt;
                continue;
            }
            if (auto* e = std::get_if<T>(&*got); e && pred(*e)) return *e;
        }
        return std::nullopt;
    }
    // The connector's next notice, waiting at most 10 s while events flow.
    std::optional<std::string> notice() {
        // 200 rounds of 50 ms make the 10 s. An arriving event ends its round early, so a busy
        // stream uses the rounds up sooner. The events received here are dropped.
        for (int i = 0; i < 200; ++i) {
            if (auto n = broker_->take_notice()) return n;
            (void)events.recv_for(50ms);
        }
        return std::nullopt;
    }
    const Broker& broker() const { return *broker_; }

    // Declared before `sim`, whose journal lies in this directory: members are destroyed in
    // reverse order, so the simulator goes first and the directory after it.
    testing::TempDir dir{"ibkr-depth"};
    std::unique_ptr<GatewaySim> sim;
    std::optional<Connection> connection;
    std::shared_ptr<const Broker> broker_;
    Receiver<BrokerEvent> events;
};

// A whole book: both sides, bids falling and asks rising away from a spread.
bool whole_book(const DepthBook& b) {
    // The empty checks come first because they guard the `[0]` accesses. The best bid must be
    // strictly below the best ask: 10.02 against 10.03 passes, 10.03 against 10.03 does not.
    if (b.bids.empty() || b.asks.empty() || b.bids[0].price >= b.asks[0].price) return false;
    for (std::size_t i = 1; i < b.bids.size(); ++i) {
        // Equal neighbours fail too, so a price level listed twice, such as 10.02 and 10.02, is
        // not a whole book.
        if (b.bids[i].price >= b.bids[i - 1].price) return false;
    }
    for (std::size_t i = 1; i < b.asks.size(); ++i) {
        if (b.asks[i].price <= b.asks[i - 1].price) return false;
    }
    return true;
}

// The predicate holds its own copy of the symbol, because it outlives this function's parameter.
auto book_of(std::string symbol) {
    return
        [symbol](const events::Depth& d) { return d.book.symbol == symbol && whole_book(d.book); };
}
auto print_of(std::string symbol) {
    return [symbol](const events::TimeAndSales& t) { return t.sale.symbol == symbol; };
}

TEST(IbkrDepth, BooksAndPrintsFollowTheSymbol) {
    LiveGateway s;
    ASSERT_TRUE(s.broker_);
    // The first list is what to subscribe, the second what to drop. The switch to MSFT below fills
    // both.
    ASSERT_TRUE(s.broker().subscribe_depth({"AAPL"}, {}));
    ASSERT_TRUE(s.broker().subscribe_time_and_sales({"AAPL"}, {}));
    // Ten levels a side once the first rows are all in (they may come over several books).
    auto book = s.wait<events::Depth>([](const events::Depth& d) {
        return d.book.symbol == "AAPL" && whole_book(d.book) && d.book.bids.size() == 10 &&
               d.book.asks.size() == 10;
    });
    ASSERT_TRUE(book);
    EXPECT_FALSE(book->book.bids[0].exchanges.empty()) << "a SMART book names its venues";
    EXPECT_GT(book->book.bids[0].size, 0);
    auto print = s.wait<events::TimeAndSales>(print_of("AAPL"));
    ASSERT_TRUE(print);
    EXPECT_GT(print->sale.price, 0);
    EXPECT_GT(print->sale.size, 0);
    EXPECT_FALSE(print->sale.exchange.empty());
    // A time given in seconds, about 1.7 billion, would fall far short of this bound.
    EXPECT_GT(print->sale.time, 1'600'000'000'000) << "milliseconds since 1970";

    // The simulator hands back each message as its list of fields, with the message type in field
    // 0. The sizes are asserted before any field is indexed.
    const auto depth = s.sim->received("10", 1);
    ASSERT_EQ(depth.size(), 1u);
    ASSERT_EQ(depth[0].size(), 18u);
    EXPECT_EQ(depth[0][4], "AAPL");
    EXPECT_EQ(depth[0][10], "SMART");
    EXPECT_EQ(depth[0][15], "10");
    EXPECT_EQ(depth[0][16], "1");
    const auto tape = s.sim->received("97", 1);
    ASSERT_EQ(tape.size(), 1u);
    ASSERT_EQ(tape[0].size(), 17u);
    EXPECT_EQ(tape[0][3], "AAPL");
    EXPECT_EQ(tape[0][14], "AllLast");

    // A new symbol: the old subscriptions are cancelled, the new ones placed.
    ASSERT_TRUE(s.broker().subscribe_depth({"MSFT"}, {"AAPL"}));
    ASSERT_TRUE(s.broker().subscribe_time_and_sales({"MSFT"}, {"AAPL"}));
    ASSERT_TRUE(s.wait<events::Depth>(book_of("MSFT")));
    ASSERT_TRUE(s.wait<events::TimeAndSales>(print_of("MSFT")));
    const auto cancels = s.sim->received("11", 1);
    ASSERT_EQ(cancels.size(), 1u);
    // Field 2 of the depth request is its id, and the cancel must carry the same one. Its last
    // field repeats the "1" the request sent in field 16.
    EXPECT_EQ(cancels[0], (std::vector<std::string>{"11", "1", depth[0][2], "1"}));
    EXPECT_EQ(s.sim->received("98", 1),
              (std::vector<std::vector<std::string>>{{"98", tape[0][1]}}));
    const auto depths = s.sim->received("10", 2);
    ASSERT_EQ(depths.size(), 2u);
    EXPECT_EQ(depths[1][4], "MSFT");
    EXPECT_EQ(s.sim->received("97", 2).at(1).at(3), "MSFT");
    // Cancelled before the new symbol was asked for.
    const auto journal = s.sim->journal();
    const auto at = [&](const std::vector<std::string>& m) {
        // A message missing from the journal gives the journal's length, which is greater than any
        // real position, so a missing cancel would fail the comparison below.
        return std::find(journal.begin(), journal.end(), m) - journal.begin();
    };
    EXPECT_LT(at(cancels[0]), at(depths[1]));

    // Hiding: both are cancelled and nothing new is asked for.
    ASSERT_TRUE(s.broker().subscribe_depth({}, {"MSFT"}));
    ASSERT_TRUE(s.broker().subscribe_time_and_sales({}, {"MSFT"}));
    // The counts cover the whole session: AAPL's cancel and MSFT's make 2, while the requests stay
    // at the 2 already placed.
    EXPECT_EQ(s.sim->received("11", 2).size(), 2u);
    EXPECT_EQ(s.sim->received("98", 2).size(), 2u);
    EXPECT_EQ(s.sim->received("10").size(), 2u);
    EXPECT_EQ(s.broker().take_notice(), std::nullopt);
}

TEST(IbkrDepth, ARefusedBookEndsOnlyItsOwnStreamAndSaysWhyOnce) {
    LiveGateway s({"--depth-error", "10089"});
    ASSERT_TRUE(s.broker_);
    ASSERT_TRUE(s.broker().subscribe_depth({"AAPL"}, {}));
    ASSERT_TRUE(s.broker().subscribe_time_and_sales({"AAPL"}, {}));
    ASSERT_TRUE(s.broker().subscribe_quotes({"AAPL"}));
    // The screen is told the book is gone, and why; the tape, the quotes and the connection go
    // on.
    ASSERT_TRUE(s.wait<events::Depth>([](const events::Depth& d) {
        // `whole_book` rejects an empty side, so the cleared book is matched by its two empty
        // sides instead.
        return d.book.symbol == "AAPL" && d.book.bids.empty() && d.book.asks.empty();
    }));
    // Read once without polling, so the notice must already be there when the empty book arrives.
    const auto said = s.broker().take_notice();
    ASSERT_TRUE(said);
    // `rfind` with position 0 tests for a prefix: it yields 0 when the notice starts with this
    // text and npos otherwise.
    EXPECT_EQ(said->rfind("AAPL: no market depth from TWS: Requested market data requires "
                          "additional subscription for API",
                          0),
              0u)
        << *said;
    EXPECT_NE(said->find("(TWS error 10089)"), std::string::npos) << *said;
    ASSERT_TRUE(s.wait<events::TimeAndSales>(print_of("AAPL")));
    ASSERT_TRUE(s.wait<events::Quote>([](const events::Quote& q) { return q.update.bid; }));
    EXPECT_EQ(s.broker().event_stream_end(), "");
    EXPECT_EQ(s.broker().take_notice(), std::nullopt) << "said once";
    EXPECT_TRUE(s.sim->received("11").empty()) << "no cancel for a book the gateway ended";
    EXPECT_EQ(s.sim->received("10").size(), 1u) << "not asked again by itself";

    // A tape refusal likewise ends the tape alone.
    LiveGateway t({"--tape-error", "10189"});
    ASSERT_TRUE(t.broker_);
    ASSERT_TRUE(t.broker().subscribe_time_and_sales({"IBM"}, {}));
    ASSERT_TRUE(t.broker().subscribe_depth({"IBM"}, {}));
    // Polled with `notice()`, since here no event is awaited first that would mark the refusal.
    const auto tape_said = t.notice();
    ASSERT_TRUE(tape_said);
    EXPECT_EQ(tape_said->rfind("IBM: no time and sales from TWS: Failed to request tick-by-tick "
                               "data.",
                               0),
              0u)
        << *tape_said;
    ASSERT_TRUE(t.wait<events::Depth>(book_of("IBM")));
    EXPECT_TRUE(t.sim->received("98").empty());
}

TEST(IbkrDepth, AResetClearsTheBookAndKeepsTheSubscription) {
    LiveGateway s({"--depth-reset-every", "5"});
    ASSERT_TRUE(s.broker_);
    ASSERT_TRUE(s.broker().subscribe_depth({"SPY"}, {}));
    ASSERT_TRUE(s.wait<events::Depth>(book_of("SPY")));
    // The wait above consumed everything up to a whole book, so this empty one came after it and
    // is not the state before the first rows.
    ASSERT_TRUE(s.wait<events::Depth>([](const events::Depth& d) {
        return d.book.symbol == "SPY" && d.book.bids.empty() && d.book.asks.empty();
    })) << "the reset empties the book on screen";
    ASSERT_TRUE(s.wait<events::Depth>(book_of("SPY"))) << "and the fresh rows rebuild it";
    // One request and no cancel show that the rebuilt book came over the original subscription.
    // The absent notice tells a reset from a refusal, which also empties the book.
    EXPECT_EQ(s.sim->received("10").size(), 1u);
    EXPECT_TRUE(s.sim->received("11").empty());
    EXPECT_EQ(s.broker().take_notice(), std::nullopt);
}

TEST(IbkrDepth, ARestoreThatLostTheDataSubscribesBothAgain) {
    LiveGateway s({"--link-down-ms", "300"});
    ASSERT_TRUE(s.broker_);
    ASSERT_TRUE(s.broker().subscribe_depth({"AAPL"}, {}));
    ASSERT_TRUE(s.broker().subscribe_time_and_sales({"AAPL"}, {}));
    ASSERT_TRUE(s.wait<events::Depth>(book_of("AAPL")));
    ASSERT_TRUE(s.wait<events::TimeAndSales>(print_of("AAPL")));
    s.sim->signal(SIGRTMIN);  // the link to IB drops, then comes back with 1101: data lost
    // The test subscribes only once, so the second request is the connector's own, made after the
    // restore.
    const auto depths = s.sim->received("10", 2);
    ASSERT_EQ(depths.size(), 2u);
    EXPECT_EQ(depths[1][4], "AAPL");
    const auto tapes = s.sim->received("97", 2);
    ASSERT_EQ(tapes.size(), 2u);
    EXPECT_EQ(tapes[1][3], "AAPL");
    ASSERT_TRUE(s.wait<events::Depth>(book_of("AAPL")));
    ASSERT_TRUE(s.wait<events::TimeAndSales>(print_of("AAPL")));
    // Losing the link behind the gateway must not count as the end of the event stream, so the
    // reason stays empty.
    EXPECT_EQ(s.broker().event_stream_end(), "");
}

}  // namespace
}  // namespace brevalto::ibkr
