// The IBKR connector's market side against the gateway simulator: the gateway losing its link to
// IB and getting it back, quotes the gateway delays, refuses or ends, a side without a quote, and
// the account-summary and positions subscriptions of requests that got no answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brevalto/ibkr/connect.hpp"
#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "market_link.hpp"

namespace brevalto::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::GatewaySim;

Tuning quick() {
    Tuning t;
    t.request = 3s;
    t.position_poll = 200ms;
    t.summary_min = 300ms;
    t.cancel_wait = 2s;
    return t;
}

class Gateway {
  public:
    explicit Gateway(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--pnl-ms", "50", "--tick-ms", "50"});
        sim_ = std::make_unique<GatewaySim>(BREVALTO_TWSSIM_PATH, std::move(args),
                                            (dir_.path() / "journal.jsonl").string());
    }
    GatewaySim& operator*() { return *sim_; }
    GatewaySim* operator->() { return sim_.get(); }

    Result<Connection> connect(const Tuning& tuning = quick()) {
        BrokerConfig broker;
        broker.broker_type = BrokerType::Ibkr;
        broker.gateway_address = sim_->address();
        return ibkr::connect(broker, {}, tuning);
    }

  private:
    testing::TempDir dir_{"ibkr-market"};
    std::unique_ptr<GatewaySim> sim_;
};

// A started connection whose events are applied, as they come, to the state the application
// would draw.
class Session {
  public:
    explicit Session(Connection c) : connection_(std::move(c)), state(connection_.initial_state) {
        auto rx = connection_.start_events();
        EXPECT_TRUE(rx) << (rx ? "" : rx.error().display());
        if (rx) rx_ = std::move(*rx);
    }
    ~Session() { broker().disconnect(); }

    const Broker& broker() const { return *connection_.broker; }

    // Applies events until one of type T that `pred` accepts (true), or 10 s pass.
    template <class T, class Pred>
    bool until(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = rx_.recv_for(50ms);
            if (!got) {
                if (got.error() == RecvError::Closed) return false;
                continue;
            }
            const auto* e = std::get_if<T>(&*got);
            const bool hit = e && pred(*e);
            state.apply(std::move(*got));
            if (hit) return true;
        }
        return false;
    }
    template <class T>
    bool until() {
        return until<T>([](const T&) { return true; });
    }
    bool quote_of(const std::string& symbol) {
        return until<events::Quote>(
            [&](const events::Quote& q) { return q.update.symbol == symbol; });
    }

  private:
    Connection connection_;
    Receiver<BrokerEvent> rx_;

  public:
    TradingState state;
};

// ---------------------------------------------------------------------------------------------
// The gateway's link to IB: down, quotes and P&L stale; back, and with the data lost the
// subscriptions are placed again.

struct LinkRow {
    std::string name;
    std::vector<std::string> args;
    std::string lost;      // the notice while down
    std::string restored;  // the notice once back
    bool asked_again = true;
};

TEST(IbkrMarketLink, LostAndRestored) {
    const std::string lost_1100 =
        "Connectivity between IB and Trader Workstation has been lost. (TWS error 1100)";
    const std::string stale = " — quotes and P&L are stale until TWS is back";
    const std::string data_lost =
        "Connectivity between IB and Trader Workstation has been restored - data lost. (TWS error "
        "1101) — quotes and P&L asked for again";
    const std::vector<LinkRow> rows = {
        {"1100, then 1101 (data lost)", {}, lost_1100 + stale, data_lost},
        {"2110, then 1101",
         {"--link-lost-code", "2110"},
         "Connectivity between Trader Workstation and server is broken. It will be restored "
         "automatically. (TWS error 2110)" +
             stale,
         data_lost},
        {"1100, then 1102 (data kept)",
         {"--link-restored-code", "1102"},
         lost_1100 + stale,
         "Connectivity between IB and Trader Workstation has been restored - data maintained. "
         "(TWS error 1102)",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto args = row.args;
        args.insert(args.end(), {"--link-down-ms", "1500"});
        Gateway gw(args);
        auto c = gw.connect();
        ASSERT_TRUE(c) << c.error().display();
        Session s(std::move(*c));
        ASSERT_TRUE(s.broker().subscribe_quotes({"AAPL"}));
        ASSERT_TRUE(s.quote_of("AAPL"));
        ASSERT_TRUE(s.until<events::AccountMetrics>());

        gw->signal(SIGRTMIN);
        ASSERT_TRUE(s.until<events::LinkStatus>([](auto& l) { return !l.up; }));
        ASSERT_TRUE(s.state.link_down);
        EXPECT_NE(s.state.link_down->find("TWS error"), std::string::npos) << *s.state.link_down;
        // The farms that break along with the link do not take the link's place on screen.
        EXPECT_EQ(s.broker().take_notice(), row.lost);

        ASSERT_TRUE(s.until<events::LinkStatus>([](auto& l) { return l.up; }));
        EXPECT_FALSE(s.state.link_down);
        EXPECT_EQ(s.broker().take_notice(), row.restored);
        // Quotes and P&L flow again (after 1101 only because they were asked for again).
        ASSERT_TRUE(s.quote_of("AAPL"));
        ASSERT_TRUE(s.until<events::AccountMetrics>());
        const auto quotes = gw->received("1");
        const auto pnl = gw->received("92");
        if (row.asked_again) {
            ASSERT_EQ(quotes.size(), 2u);
            EXPECT_EQ(quotes[1][4], "AAPL");
            ASSERT_EQ(pnl.size(), 2u);
            EXPECT_EQ(pnl[1][2], "DU1234567");
            // The old ones are cancelled first.
            ASSERT_FALSE(gw->received("2").empty());
            EXPECT_EQ(gw->received("2")[0][2], quotes[0][2]);
            ASSERT_FALSE(gw->received("93").empty());
            EXPECT_EQ(gw->received("93")[0][1], pnl[0][1]);
        } else {
            EXPECT_EQ(quotes.size(), 1u);
            EXPECT_EQ(pnl.size(), 1u);
        }
    }
}

// The gateway's notices as the reader thread hands them over, one step at a time: what the
// status line gets, the link changes and the restores that lost the data.
struct NoticeStep {
    int code;
    std::string text;
    std::optional<std::string> notice;
    std::vector<bool> changes = {};  // LinkStatus events (up?) this step sends
    long long id = -1;
};

TEST(IbkrMarketLink, NoticeSequences) {
    const std::string farm = "Market data farm connection is broken:usfarm";
    const std::string hmds = "HMDS data farm connection is broken:ushmds";
    const std::string lost = "Connectivity between IB and Trader Workstation has been lost.";
    const std::string kept =
        "Connectivity between IB and Trader Workstation has been restored - data maintained.";
    const std::string back =
        "Connectivity between IB and Trader Workstation has been restored - data lost.";
    const std::string stale = " — quotes and P&L are stale until TWS is back";
    struct Row {
        std::string name;
        std::vector<NoticeStep> steps;
        std::uint64_t data_lost = 0;
    };
    const std::vector<Row> rows = {
        {"a broken farm is told once while it stays broken",
         {{2103, farm, farm + " (TWS error 2103)"},
          {2103, farm, std::nullopt},
          {2105, hmds, hmds + " (TWS error 2105)"},
          {2104, "Market data farm connection is OK:usfarm", std::nullopt},
          {2103, farm, farm + " (TWS error 2103)"}}},
        {"the link's notice is not replaced by its farms; a repeated loss changes nothing",
         {{1100, lost, lost + " (TWS error 1100)" + stale, {false}},
          {2103, farm, std::nullopt},
          {1100, lost, std::nullopt},
          {1102, kept, kept + " (TWS error 1102)", {true}},
          {2103, farm, farm + " (TWS error 2103)"}}},
        {"a restore that lost the data counts, even without a loss seen before",
         {{1101, back, back + " (TWS error 1101) — quotes and P&L asked for again"},
          {2110, "broken", "broken (TWS error 2110)" + stale, {false}},
          {1101, back, back + " (TWS error 1101) — quotes and P&L asked for again", {true}}},
         2},
        {"notices about a request are not the link's",
         {{10167, "Displaying delayed market data.", std::nullopt, {}, 7},
          {1100, lost, std::nullopt, {}, 7}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MarketLink link;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = row.steps[i];
            link.on_notice(tws::ErrorMessage{step.id, step.code, step.text, ""});
            EXPECT_EQ(link.take_notice(), step.notice);
            std::vector<bool> ups;
            for (const auto& change : link.take_changes()) ups.push_back(change.up);
            EXPECT_EQ(ups, step.changes);
        }
        EXPECT_EQ(link.data_lost(), row.data_lost);
    }
}

// ---------------------------------------------------------------------------------------------
// Quotes: a refusal falls back to delayed data or ends the quotes, and the state marks them.

struct RefusalRow {
    std::string name;
    std::vector<std::string> args;
    std::string symbol;
    QuoteFeed feed;       // of the symbol, after the refusal
    bool fall_back;       // delayed data asked for (REQ_MARKET_DATA_TYPE 3)
    std::string notice;   // on the status line
    QuoteFeed next_feed;  // of a later symbol (MSFT)
    bool next_quotes;     // whether MSFT's quotes come
};

TEST(IbkrQuotes, RefusalsMarkTheQuote) {
    const std::string delayed = "AAPL: delayed quotes (no live market data subscription)";
    const std::vector<RefusalRow> rows = {
        {"354: no live subscription",
         {"--market-data-error", "354"},
         "AAPL",
         QuoteFeed::Delayed,
         true,
         delayed,
         QuoteFeed::Delayed,
         true},
        {"10089: an additional subscription needed",
         {"--market-data-error", "10089"},
         "AAPL",
         QuoteFeed::Delayed,
         true,
         delayed,
         QuoteFeed::Delayed,
         true},
        {"10197: a competing live session",
         {"--market-data-error", "10197"},
         "AAPL",
         QuoteFeed::Ended,
         false,
         "AAPL: no more quotes from TWS: No market data during competing live session (TWS "
         "error 10197)",
         QuoteFeed::Ended,
         false},
        {"200: no such contract",
         {},
         "ZZZZ",
         QuoteFeed::Ended,
         false,
         "ZZZZ: no more quotes from TWS: No security definition has been found for the request "
         "(TWS error 200)",
         QuoteFeed::Live,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Gateway gw(row.args);
        auto c = gw.connect();
        ASSERT_TRUE(c) << c.error().display();
        Session s(std::move(*c));
        ASSERT_TRUE(s.broker().subscribe_quotes({row.symbol}));
        ASSERT_TRUE(s.until<events::QuoteStatus>(
            [&](const events::QuoteStatus& q) { return q.symbol == row.symbol; }));
        EXPECT_EQ(s.state.quotes[row.symbol].feed, row.feed);
        EXPECT_EQ(s.broker().take_notice(), row.notice);
        if (row.fall_back) {
            ASSERT_TRUE(s.quote_of(row.symbol)) << "delayed quotes come";
            EXPECT_EQ(s.state.quotes[row.symbol].feed, QuoteFeed::Delayed);
        }
        const auto types = gw->received("59");
        ASSERT_EQ(types.size(), row.fall_back ? 1u : 0u);
        if (row.fall_back) {
            EXPECT_EQ(types[0].back(), "3");
        }

        // A later symbol: delayed too while the fallback is in force, refused again, or live.
        ASSERT_TRUE(s.broker().subscribe_quotes({"MSFT"}));
        if (row.next_quotes) {
            ASSERT_TRUE(s.quote_of("MSFT"));
        } else {
            ASSERT_TRUE(s.until<events::QuoteStatus>(
                [](const events::QuoteStatus& q) { return q.symbol == "MSFT"; }));
        }
        EXPECT_EQ(s.state.quotes["MSFT"].feed, row.next_feed);
        EXPECT_EQ(s.state.quotes[row.symbol].feed, row.feed) << "unchanged by the next symbol";
    }
}

// Quotes that flowed and were then ended by the gateway (a live session elsewhere) keep their
// last values, marked ended; asking again brings them back live.
TEST(IbkrQuotes, EndedMidStreamAndAskedAgain) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    Session s(std::move(*c));
    ASSERT_TRUE(s.broker().subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(s.until<events::Quote>(
        [](const events::Quote& q) { return q.update.symbol == "AAPL" && q.update.ask; }));
    gw->signal(SIGRTMIN + 1);
    ASSERT_TRUE(s.until<events::QuoteStatus>([](auto& q) { return q.symbol == "AAPL"; }));
    const Quote& ended = s.state.quotes["AAPL"];
    EXPECT_EQ(ended.feed, QuoteFeed::Ended);
    EXPECT_TRUE(ended.ask) << "the last values stay on screen";
    EXPECT_EQ(s.broker().take_notice(),
              "AAPL: no more quotes from TWS: No market data during competing live session (TWS "
              "error 10197)");

    ASSERT_TRUE(s.broker().subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(s.until<events::QuoteStatus>([](auto& q) { return q.symbol == "AAPL"; }));
    EXPECT_EQ(s.state.quotes["AAPL"].feed, QuoteFeed::Live);
    ASSERT_TRUE(s.quote_of("AAPL"));
}

// Several symbols: one market-data line each. A symbol that leaves the list has its line
// cancelled while the others keep theirs; beyond 50 symbols the rest get no line.
TEST(IbkrQuotes, OneLinePerSymbolAtMostFifty) {
    Gateway gw;
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    Session s(std::move(*c));
    ASSERT_TRUE(s.broker().subscribe_quotes({"AAPL", "MSFT"}));
    ASSERT_TRUE(s.until<events::Quote>([&](const events::Quote&) {
        return s.state.quotes["AAPL"].ask && s.state.quotes["MSFT"].ask;
    }));
    // The request of each symbol, by the symbol it names.
    auto request_of = [&](const std::string& symbol) -> std::optional<std::string> {
        for (const auto& m : gw->received("1")) {
            if (m.size() > 2 && std::find(m.begin(), m.end(), symbol) != m.end()) return m[2];
        }
        return std::nullopt;
    };
    const auto msft = request_of("MSFT");
    ASSERT_TRUE(msft);
    auto wait_journal = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            (void)s.until<events::Quote>([](const events::Quote&) { return true; });
        }
        return done();
    };

    ASSERT_TRUE(s.broker().subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(wait_journal([&] { return !gw->received("2").empty(); }));
    EXPECT_EQ(gw->received("2").front()[2], *msft);
    EXPECT_EQ(gw->received("1").size(), 2u) << "AAPL's line was kept";

    std::vector<std::string> many{"AAPL"};
    for (int i = 1; i <= 50; ++i) many.push_back(fmt::format("Z{:02}", i));
    ASSERT_TRUE(s.broker().subscribe_quotes(many));
    ASSERT_TRUE(wait_journal([&] { return request_of("Z49").has_value(); }));
    EXPECT_EQ(gw->received("1").size(), 51u);
    EXPECT_FALSE(request_of("Z50")) << "the 51st symbol gets no line";
    ASSERT_TRUE(
        s.until<events::Quote>([](const events::Quote& q) { return q.update.symbol == "AAPL"; }));
}

// TWS sends -1 for a side without a quote: it reaches the state as a value, which clears it.
TEST(IbkrQuotes, NoBidClearsTheBid) {
    Gateway gw({"--no-bid", "AAPL"});
    auto c = gw.connect();
    ASSERT_TRUE(c) << c.error().display();
    Session s(std::move(*c));
    s.state.quotes["AAPL"].bid = 101.5;  // an earlier bid
    ASSERT_TRUE(s.broker().subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(s.until<events::Quote>(
        [](const events::Quote& q) { return q.update.symbol == "AAPL" && q.update.bid == -1.0; }));
    ASSERT_TRUE(s.until<events::Quote>(
        [](const events::Quote& q) { return q.update.symbol == "AAPL" && q.update.ask; }));
    const Quote& q = s.state.quotes["AAPL"];
    EXPECT_FALSE(q.bid);
    EXPECT_GT(q.ask.value_or(0), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Requests that got no answer still hold their subscriptions at the gateway: each one is
// cancelled, so the gateway's two account summaries stay free for the next fetches.

TEST(IbkrSubscriptions, UnansweredSummariesAndPositionsAreCancelled) {
    Gateway gw({"--stall", "REQ_ACCOUNT_SUMMARY,REQ_POSITIONS"});
    Tuning t = quick();
    t.request = 400ms;
    auto c = gw.connect(t);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_FALSE(c->initial_state.metrics);
    Session s(std::move(*c));
    // More summaries than the gateway keeps open, every one unanswered.
    const auto asked = gw->received("62", 3);
    ASSERT_GE(asked.size(), 3u);
    const auto cancelled = gw->received("63", 3);
    ASSERT_GE(cancelled.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cancelled[i][2], asked[i][2]);
    // Each positions request is cancelled before the next one goes out.
    ASSERT_GE(gw->received("61", 2).size(), 2u);
    std::vector<std::string> order;
    for (const auto& m : gw->journal()) {
        if (m[0] == "61" || m[0] == "64") order.push_back(m[0]);
    }
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        EXPECT_NE(order[i], order[i + 1]) << "at " << i;
    }

    // Answered again: the summaries work (no 322) and positions come.
    gw->signal(SIGUSR1);
    ASSERT_TRUE(s.until<events::AccountMetrics>(
        [](const events::AccountMetrics& m) { return m.metrics.netLiquidation.has_value(); }));
    ASSERT_TRUE(s.until<events::Positions>());
}

}  // namespace
}  // namespace brevalto::ibkr
