// Per-order latency: the moments recorded for an order, its row once the order shows, the rows
// of orders that never show, the header's median and its colours.
#include "latency.hpp"

#include <gtest/gtest.h>

#include "app.hpp"
#include "brevalto/term/buffer.hpp"
#include "render.hpp"
#include "run.hpp"
#include "scripted_broker.hpp"

namespace brevalto::tui {
namespace {

using namespace std::chrono_literals;

class Latency : public ::testing::Test {
  protected:
    Latency() : app(Config{}, nullptr) {
        app.broker = broker;
        app.broker_name = "scripted";
        app.state.current_account = AccountEntry{"ACC-1", {}, {}, {}, {}, true};
        app.state.accounts = {*app.state.current_account};
        auto [tx, rx] = channel<OrderLogMessage>();
        app.order_log = OrderLogger(tx);
        log = std::move(rx);
    }

    // The latency rows sent to the logger since the last look.
    std::vector<OrderLatency> logged() {
        std::vector<OrderLatency> rows;
        while (auto message = log.try_recv()) {
            if (auto* row = std::get_if<OrderLogLatency>(&*message)) rows.push_back(row->latency);
        }
        return rows;
    }

    OrderTiming timing(std::string id, std::chrono::microseconds sent,
                       std::optional<std::chrono::microseconds> ack) const {
        OrderTiming t;
        t.order_id = std::move(id);
        t.sent = key.at + sent;
        if (ack) t.acknowledged = key.at + *ack;
        return t;
    }

    std::string header() {
        term::Buffer buf(term::Rect(0, 0, 100, 20));
        draw(buf, app);
        return buf.rows()[0];
    }

    std::shared_ptr<testing::ScriptedBroker> broker = std::make_shared<testing::ScriptedBroker>();
    App app;
    Receiver<OrderLogMessage> log;
    const KeyMoment key{std::chrono::steady_clock::now() - 10ms, 1'767'000'000'123};
};

Order order_with(std::optional<std::string> client_id, std::optional<std::string> order_id) {
    Order o;
    o.clientOrderId = std::move(client_id);
    o.orderId = std::move(order_id);
    o.instrument = "AAPL";
    return o;
}

// DXtrade's orders are known by their client request id, IBKR's by their order id; the row
// goes to the logger with all four moments in order when the first order event shows it.
TEST_F(Latency, AnOrderIsLoggedWithItsMomentsOnceAnOrderEventShowsIt) {
    record_order(app, key, timing("gwt-uid-1-2", 150us, 2'500us), "AAPL");
    record_order(app, key, timing("42", 90us, 1'000us), "MSFT");
    EXPECT_TRUE(logged().empty());

    note_orders_shown(app, {order_with("gwt-uid-9-9", "1"), order_with(std::nullopt, "4")});
    EXPECT_TRUE(logged().empty()) << "neither order shown yet";

    apply_orders(app, "ACC-1", {order_with("gwt-uid-1-2", "1001")});
    auto rows = logged();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].order_id, "gwt-uid-1-2");
    EXPECT_EQ(rows[0].account, "ACC-1");
    EXPECT_EQ(rows[0].symbol, "AAPL");
    EXPECT_EQ(rows[0].key_time_ms, 1'767'000'000'123);
    EXPECT_EQ(rows[0].sent_us, 150);
    EXPECT_EQ(rows[0].ack_us, 2'500);
    ASSERT_TRUE(rows[0].shown_us);
    EXPECT_GE(*rows[0].shown_us, 10'000) << "the key was pressed 10 ms ago";

    apply_orders(app, "ACC-1", {order_with(std::nullopt, "42")});
    rows = logged();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].order_id, "42");
    EXPECT_TRUE(app.latency.waiting.empty());
    // A later revision of the same order logs nothing more.
    apply_orders(app, "ACC-1", {order_with(std::nullopt, "42")});
    EXPECT_TRUE(logged().empty());
}

// An order that never shows is logged without that moment: after a minute, or at once when
// the terminal disconnects (before the logger's stop message).
TEST_F(Latency, AnOrderThatNeverShowsIsLoggedWithoutItsLastMoment) {
    record_order(app, key, timing("a", 100us, std::nullopt), "AAPL");
    flush_latency(app, false);
    EXPECT_TRUE(logged().empty());

    PendingLatency old;
    old.row.order_id = "old";
    old.key = std::chrono::steady_clock::now() - kShownWait - 1s;
    app.latency.waiting.push_back(old);
    flush_latency(app, false);
    auto rows = logged();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].order_id, "old");

    disconnect(app);
    std::vector<std::string> kinds;
    while (auto message = log.try_recv()) {
        kinds.push_back(std::holds_alternative<OrderLogLatency>(*message) ? "latency"
                        : std::holds_alternative<OrderLogStop>(*message)  ? "stop"
                                                                          : "orders");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"latency", "stop"}));
    EXPECT_TRUE(app.latency.waiting.empty());
}

TEST(LatencyMedian, OfTheLatestTwentyAcknowledgements) {
    struct Case {
        std::vector<std::int64_t> ack_us;
        std::optional<double> median_ms;
    };
    std::vector<std::int64_t> many(5, 900'000);  // pushed out by the twenty after them
    for (int i = 1; i <= 20; ++i) many.push_back(i * 1'000);
    const Case cases[] = {
        {{}, std::nullopt}, {{3'000}, 3.0}, {{1'000, 5'000}, 3.0}, {{7'000, 1'000, 400'000}, 7.0},
        {many, 10.5},
    };
    for (const auto& c : cases) {
        LatencyTracker tracker;
        for (const auto us : c.ack_us) {
            tracker.recent_ack_us.push_back(us);
            if (tracker.recent_ack_us.size() > kLatencyWindow) tracker.recent_ack_us.pop_front();
        }
        EXPECT_EQ(median_ack_ms(tracker), c.median_ms) << c.ack_us.size();
    }
}

// The header ends with the median once an order was placed: dark gray up to 50 ms, yellow
// above, red above 250 ms; before that it is as it always was.
TEST_F(Latency, TheHeaderShowsTheMedianInItsColour) {
    const std::string before = header();
    EXPECT_EQ(before.find("ack"), std::string::npos);

    struct Case {
        std::chrono::microseconds ack;
        const char* text;
        term::Color colour;
    };
    const Case cases[] = {
        {2'500us, "  ack 2.5 ms", term::Color::DarkGray},
        {50'000us, "  ack 50.0 ms", term::Color::DarkGray},
        {50'100us, "  ack 50.1 ms", term::Color::Yellow},
        {250'000us, "  ack 250.0 ms", term::Color::Yellow},
        {300'000us, "  ack 300.0 ms", term::Color::Red},
    };
    for (const auto& c : cases) {
        app.latency = {};
        record_order(app, key, timing("x", 10us, c.ack), "AAPL");
        term::Buffer buf(term::Rect(0, 0, 100, 20));
        draw(buf, app);
        const std::string row = buf.rows()[0];
        const auto at = row.find(c.text);
        ASSERT_NE(at, std::string::npos) << row;
        EXPECT_EQ(row.substr(0, at), before.substr(0, at)) << "the rest of the header is kept";
        // The row's cells: the badge and account text are ASCII up to the badge's end.
        const auto* cell = buf.cell(static_cast<std::uint16_t>(row.find("ack")), 0);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->fg, c.colour) << c.text;
    }
}

// The hotkeys and the form go through the timed call: a sent order is recorded, a refused one
// is not, one whose outcome is unknown is recorded without an acknowledgement.
TEST_F(Latency, OrdersFromTheKeysAreRecorded) {
    app.active_symbol = "AAPL";
    app.state.quotes["AAPL"] = Quote{10.0, 10.02, 10.01, {}, {}};
    app.config.hotkeys = {{"!", "limit_buy", 1.0, {}}};
    const auto bang = term::KeyEvent::character(U'!');

    (void)handle_event(app, term::Event(bang));
    ASSERT_EQ(app.latency.waiting.size(), 1U) << app.status;
    EXPECT_EQ(app.latency.recent_ack_us.size(), 1U);
    EXPECT_TRUE(app.latency.waiting[0].row.sent_us);
    EXPECT_GT(app.latency.waiting[0].row.key_time_ms, 0);

    broker->fail_next("place_order", Error::http("HTTP 400 from x: refused"));
    (void)handle_event(app, term::Event(bang));
    EXPECT_EQ(app.latency.waiting.size(), 1U) << app.status;

    broker->fail_next("place_order", Error::outcome_unknown("timed out"));
    (void)handle_event(app, term::Event(bang));
    ASSERT_EQ(app.latency.waiting.size(), 2U) << app.status;
    EXPECT_FALSE(app.latency.waiting[1].row.ack_us);
    EXPECT_EQ(app.latency.recent_ack_us.size(), 1U);
}

}  // namespace
}  // namespace brevalto::tui
