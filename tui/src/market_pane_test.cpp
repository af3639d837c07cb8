// The market pane and the short-locate popup: subscriptions that follow what is shown, the stale
// title, the ladder and tape on small screens, the popup's keys and its calls off the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "app.hpp"
#include "keys.hpp"
#include "locate_popup.hpp"
#include "market_pane.hpp"
#include "render.hpp"
#include "run.hpp"
#include "scripted_broker.hpp"

namespace brevalto::tui {
namespace {

using namespace std::chrono_literals;
using term::KeyEvent;
using testing::ScriptedBroker;
using Clock = std::chrono::steady_clock;

// Drives the market pane and the short-locate popup through the calls the program itself uses: key
// handling, `sync_market_pane`, `poll_locate` and `draw`. A `ScriptedBroker` stands in for the
// platform, recording the calls it gets and failing the next one of a kind when told to. Market
// data enters through `app.state.apply`, and the results are read from the app's state, its
// messages or the cells of a drawn buffer. The pane tests pass the time in as an argument, so they
// need no waiting; the popup tests must poll, because the broker's answer comes from off the loop.
App connected_app(std::shared_ptr<ScriptedBroker> broker, std::string name = "scripted") {
    App app(Config{}, nullptr);
    app.broker = std::move(broker);
    app.broker_name = std::move(name);
    app.state.connected = true;
    return app;
}

// Keeps only the depth and time-and-sales calls, in the order they were made, so that other broker
// traffic cannot upset an exact comparison.
std::vector<std::string> market_calls(const ScriptedBroker& broker) {
    std::vector<std::string> out;
    for (auto& c : broker.calls()) {
        if (c.starts_with("subscribe_depth") || c.starts_with("subscribe_time")) out.push_back(c);
    }
    return out;
}

// The pair of calls that one move of the pane makes, depth first. `change` is written "+added
// -removed", and either side may be empty: "+AAPL -" adds without removing, "+ -MSFT" only
// removes.
std::vector<std::string> both(const std::string& change) {
    return {"subscribe_depth " + change, "subscribe_time_and_sales " + change};
}

TEST(MarketPane, SubscriptionsFollowWhatIsShown) {
    auto broker = std::make_shared<ScriptedBroker>();
    App app = connected_app(broker);
    const auto now = Clock::now();
    app.active_symbol = "AAPL";
    // Hidden: nothing asked for, whatever the active symbol does.
    EXPECT_FALSE(sync_market_pane(app, now));
    // With the pane hidden, an active symbol alone must cost no subscription.
    EXPECT_TRUE(market_calls(*broker).empty());

    // The steps share one app and each starts where the one before ended, so their order matters:
    // "+MSFT -AAPL" is right only because AAPL was subscribed by the first step. An empty `calls`
    // means that no call at all may be made.
    const struct {
        const char* step;
        std::function<void(App&)> act;
        std::vector<std::string> calls;
        std::optional<std::string> watched;
    } steps[] = {
        {"shown", [](App& a) { handle_normal_key(a, KeyEvent::character(U'm')); }, both("+AAPL -"),
         "AAPL"},
        {"nothing moved", [](App&) {}, {}, "AAPL"},
        {"another symbol", [](App& a) { a.active_symbol = "MSFT"; }, both("+MSFT -AAPL"), "MSFT"},
        {"hidden", [](App& a) { handle_normal_key(a, KeyEvent::character(U'm')); }, both("+ -MSFT"),
         std::nullopt},
        {"symbol moves while hidden", [](App& a) { a.active_symbol = "TSLA"; }, {}, std::nullopt},
        {"shown again", [](App& a) { handle_normal_key(a, KeyEvent::character(U'm')); },
         both("+TSLA -"), "TSLA"},
    };
    for (const auto& step : steps) {
        // Clears the record first, so that each step is compared with its own calls only.
        broker->clear_calls();
        step.act(app);
        sync_market_pane(app, now);
        EXPECT_EQ(market_calls(*broker), step.calls) << step.step;
        // The symbol the trading state keeps must follow the subscription, and be empty again once
        // the pane is hidden.
        EXPECT_EQ(app.state.market_symbol, step.watched) << step.step;
    }

    // A new connection has nothing subscribed: the shown symbol is asked for again, nothing
    // removed from it.
    auto next = std::make_shared<ScriptedBroker>();
    // The symbol is still TSLA, so only the comparison with `subscribed_on` can show that this
    // broker has nothing subscribed. Without it the pane would take TSLA as already asked for and
    // stay empty.
    app.broker = next;
    sync_market_pane(app, now);
    EXPECT_EQ(market_calls(*next), both("+TSLA -"));
    // A refusal says so in the status line.
    next->fail_next("subscribe_depth", Error::http("no depth permission"));
    // A new symbol is needed here: with TSLA unchanged the sync would make no call, and the
    // failure set up above would not be met.
    app.active_symbol = "NVDA";
    sync_market_pane(app, now);
    EXPECT_EQ(app.status, "Market data error: HTTP error: no depth permission");
}

TEST(MarketPane, AHotkeyOnTheSameKeyWins) {
    auto broker = std::make_shared<ScriptedBroker>();
    App app = connected_app(broker);
    app.config.hotkeys = {HotkeyBinding{"m", "limit_buy", 1.0, std::nullopt},
                          HotkeyBinding{"l", "limit_sell", 1.0, std::nullopt}};
    app.active_symbol = "AAPL";
    handle_normal_key(app, KeyEvent::character(U'm'));
    handle_normal_key(app, KeyEvent::character(U'l'));
    // Only the pane and the mode are checked; what the two hotkeys themselves did is not looked at
    // here.
    EXPECT_FALSE(app.market.shown);
    EXPECT_EQ(app.mode, Mode::Normal);
}

TEST(MarketPane, TitleTurnsStaleWithAnOldBookOrAStreamThatEnded) {
    auto broker = std::make_shared<ScriptedBroker>();
    App app = connected_app(broker);
    app.active_symbol = "AAPL";
    app.market.shown = true;
    const auto start = Clock::now();
    // Sets `subscribed_at` to `start`. Until a book arrives, staleness is counted from this
    // moment.
    sync_market_pane(app, start);
    // No book within the limit is as stale as an old one.
    EXPECT_FALSE(market_pane_stale(app, start + 4s));
    // The limit is five seconds: four after the request is still live, six is stale.
    EXPECT_TRUE(market_pane_stale(app, start + 6s));
    // The turn that finds it stale asks for a frame; the next one does not.
    EXPECT_TRUE(sync_market_pane(app, start + 6s));
    // `drawn_stale` already holds the stale state from the call before, so nothing turned and no
    // redraw is asked for.
    EXPECT_FALSE(sync_market_pane(app, start + 7s));
    app.state.apply(events::Depth{DepthBook{"AAPL", {{10.0, 100, {}}}, {{10.1, 100, {}}}}});
    // The state stamps the book with its own clock when it is applied, so the moment is read back
    // from it; `start` would be slightly too early.
    const auto book_at = *app.state.depth_at;
    EXPECT_TRUE(sync_market_pane(app, book_at + 1s));  // live again
    EXPECT_FALSE(market_pane_stale(app, book_at + 1s));
    // From here the age runs from the book and no longer from the subscription.
    EXPECT_TRUE(market_pane_stale(app, book_at + 6s));
    app.stream_ended = "closed by the platform";
    // The book's age is zero at `book_at`, so only the ended stream can make the title stale.
    EXPECT_TRUE(market_pane_stale(app, book_at));
    // Undone before the link goes down, so that the next check has a single cause too.
    app.stream_ended.reset();
    app.state.link_down = "1100";
    EXPECT_TRUE(market_pane_stale(app, book_at));
}

// Everything the pane draws lies inside its box, whatever the screen's size; a big enough pane
// shows both sides, the spread, the order's mark and the tape.
TEST(MarketPane, LadderAndTapeFitTheirBox) {
    auto broker = std::make_shared<ScriptedBroker>();
    App app = connected_app(broker);
    app.active_symbol = "AAPL";
    app.market.shown = true;
    // Must come before the events below: it tells the state to keep AAPL's depth and prints.
    sync_market_pane(app, Clock::now());
    DepthBook book{"AAPL", {}, {}};
    // Eight levels a side: bids run from 190.00 down to 189.93 with sizes 100 to 800, asks from
    // 190.02 up to 190.09 with sizes 150 to 1200. The best two are 0.02 apart, which is the spread
    // looked for below.
    for (int i = 0; i < 8; ++i) {
        book.bids.push_back({190.00 - 0.01 * i, 100 * (i + 1), {}});
        book.asks.push_back({190.02 + 0.01 * i, 150 * (i + 1), {}});
    }
    app.state.apply(events::Depth{book});
    // Thirty prints one millisecond apart. The last one's time ends in 123 + 29 = 152, which is
    // how the newest is told from the rest.
    for (int i = 0; i < 30; ++i) {
        app.state.apply(
            events::TimeAndSales{TimeAndSale{"AAPL", "NSDQ", 190.02, 200, 1'700'000'000'123 + i}});
    }
    Order working;
    working.orderId = "1";
    working.instrument = "AAPL";
    working.status = "WORKING";
    // The second bid level, 190.00 - 0.01, so the mark has a row of the ladder to stand on. Its
    // remaining quantity is 5 - 2 = 3.
    working.limitPrice = 189.99;
    working.quantity = 5;
    working.filledQuantity = 2;
    app.orders_seen.insert_or_assign("1", working);

    const struct {
        std::uint16_t width, height;
        bool whole;  // both sides, spread, mark and tape all show
    } sizes[] = {{120, 32, true}, {80, 24, true}, {60, 16, false},
                 {40, 10, false}, {24, 8, false}, {12, 5, false}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
        term::Buffer buf(term::Rect(0, 0, size.width, size.height));
        draw(buf, app);
        const auto rows = buf.rows();
        // The pane's box: the last top-left corner on the row of its title.
        std::optional<std::uint16_t> left;
        std::uint16_t top = 0;
        for (std::uint16_t y = 0; y < size.height && !left; ++y) {
            if (rows[y].find("Market AAPL") == std::string::npos) continue;
            top = y;
            // The loop does not stop at the first corner: boxes further left can begin on the same
            // row, and the pane is the rightmost.
            for (std::uint16_t x = 0; x < size.width; ++x) {
                if (buf.cell(x, y)->symbol() == "┌") left = x;
            }
        }
        // A small screen may leave the pane out. A size marked `whole` goes on to the assertion
        // and fails there if the title is missing.
        if (!size.whole && !left) continue;  // too small for the pane's title
        ASSERT_TRUE(left);
        // Walks down from below the title to the bottom corner. The pane reaches the screen's last
        // column, so text that ran over its edge would have replaced a border cell.
        for (std::uint16_t y = static_cast<std::uint16_t>(top + 1); y + 1 < size.height - 1; ++y) {
            const std::string_view l = buf.cell(*left, y)->symbol();
            const std::string_view r =
                buf.cell(static_cast<std::uint16_t>(size.width - 1), y)->symbol();
            if (l == "└") break;
            EXPECT_EQ(l, "│") << "row " << y;
            EXPECT_EQ(r, "│") << "row " << y;
        }
        if (!size.whole) continue;
        // Joins the rows from top to bottom, so that a smaller `find` offset means a higher row.
        // The order checks at the end rely on this.
        const std::string text = [&] {
            std::string all;
            for (const auto& row : rows) all += row + "\n";
            return all;
        }();
        EXPECT_NE(text.find("190.02"), std::string::npos) << text;  // best ask
        EXPECT_NE(text.find("190.00"), std::string::npos) << text;  // best bid
        EXPECT_NE(text.find("spread 0.02"), std::string::npos) << text;
        EXPECT_NE(text.find("189.99"), std::string::npos) << text;
        // The working order's level carries its remaining quantity.
        bool marked = false;
        for (const auto& row : rows) {
            // Both texts must be on one row; found apart, the mark could belong to another price.
            if (row.find("189.99") != std::string::npos && row.find("◀3") != std::string::npos) {
                marked = true;
            }
        }
        EXPECT_TRUE(marked) << text;
        EXPECT_NE(text.find("Time & Sales"), std::string::npos) << text;
        EXPECT_NE(text.find(".152 190.02 200 NSDQ"), std::string::npos) << text;  // newest first
        // The tables still show beside it.
        EXPECT_NE(text.find("Positions (0)"), std::string::npos) << text;
        // Asks above bids.
        EXPECT_LT(text.find("190.02"), text.find("spread"));
        EXPECT_LT(text.find("spread"), text.find("190.00"));
    }
}

// What a broker sends may be nonsense: drawn without a fault and within the box.
TEST(MarketPane, NonsenseFromTheBrokerStaysInsideTheBox) {
    auto broker = std::make_shared<ScriptedBroker>();
    App app = connected_app(broker);
    app.active_symbol = "AAPL";
    app.market.shown = true;
    sync_market_pane(app, Clock::now());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Values that are hard to print or calculate with: NaN, infinity, a negative price and size,
    // and both ends of the 64-bit range. In fixed notation 1e300 alone has 301 digits, far wider
    // than the pane.
    app.state.apply(events::Depth{DepthBook{
        "AAPL",
        {{nan, 100, {}}, {1e300, -5, {}}, {-3, std::numeric_limits<std::int64_t>::max(), {}}},
        {{inf, 0, {}}, {2.5, std::numeric_limits<std::int64_t>::min(), {}}}}});
    for (const std::int64_t t : {std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(), std::int64_t{-1}}) {
        // The venue is an escape sequence that clears a terminal's screen. It must not disturb the
        // cells around it.
        app.state.apply(events::TimeAndSales{TimeAndSale{"AAPL", "\x1b[2J", nan, inf, t}});
        app.state.apply(events::TimeAndSales{TimeAndSale{"AAPL", "X", 1e300, -1e300, t}});
    }
    term::Buffer buf(term::Rect(0, 0, 80, 24));
    draw(buf, app);
    const auto rows = buf.rows();
    // These rows and columns belong to the 80 by 24 layout, where the pane spans columns 50 to 79.
    // A change to the split has to change them too.
    for (std::uint16_t y = 7; y < 22; ++y) {
        EXPECT_EQ(buf.cell(79, y)->symbol(), "│") << rows[y];
        EXPECT_EQ(buf.cell(50, y)->symbol(), "│") << rows[y];  // the pane's left border
    }
}

// Polls about once a millisecond, up to 2000 times, until an outcome has been taken in. It gives
// up silently, so a call that never finishes shows as a failure in the check that follows.
void wait_for_outcome(App& app) {
    for (int i = 0; i < 2000 && !poll_locate(app); ++i) std::this_thread::sleep_for(1ms);
}

ShortLocateRequest locate(std::string id, std::string symbol, ShortLocateStatus status,
                          std::string created) {
    ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = std::move(symbol);
    r.status = status;
    r.created_at = std::move(created);
    r.requested_quantity = 100;
    return r;
}

TEST(LocatePopup, IssueAcceptAndDeclineOffTheLoop) {
    auto broker = std::make_shared<ScriptedBroker>();
    App app = connected_app(broker, "dxtrade");
    app.active_symbol = "AAPL";
    app.state.short_locate_destinations = {"LOCA", "LOCB"};
    // Three AAPL requests in different states and one for MSFT, which must be left out. Requests 7
    // and 8 have the same time, to settle how equal times are ordered.
    for (auto r : {locate("5", "AAPL", ShortLocateStatus::Accepted, "2027-01-04T10:00:00Z"),
                   locate("6", "MSFT", ShortLocateStatus::Quoted, "2027-01-04T10:00:01Z"),
                   locate("7", "AAPL", ShortLocateStatus::Quoted, "2027-01-04T10:00:02Z"),
                   locate("8", "AAPL", ShortLocateStatus::Pending, "2027-01-04T10:00:02Z")}) {
        app.state.apply(events::ShortLocateUpdate{r});
    }
    handle_normal_key(app, KeyEvent::character(U'l'));
    ASSERT_EQ(app.mode, Mode::ShortLocate);
    const auto rows = locates_of(app, "AAPL");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->id, "8");  // newest first; of equal times the later one
    EXPECT_EQ(rows[1]->id, "7");
    EXPECT_EQ(rows[2]->id, "5");

    // Sends keys through `handle_event`, so that the app's mode decides where they go.
    auto key = [&](KeyEvent k) { handle_event(app, term::Event{k}); };
    // Only an open offer is answered.
    key(KeyEvent::character(U'a'));
    // The popup opens on the first row, request 8, which is still pending.
    EXPECT_EQ(app.locate.message, "Locate 8 has no offer yet — wait for its price");
    // Up from the first row wraps to the last, request 5; the next Up lands on request 7, the only
    // open offer for AAPL.
    key(KeyEvent::key(term::KeyCode::Up));
    key(KeyEvent::character(U'n'));
    EXPECT_EQ(app.locate.message, "Locate 5 is Accepted: only an open offer can be declined");
    key(KeyEvent::key(term::KeyCode::Up));
    key(KeyEvent::character(U'a'));
    // Read before any polling, so this is the text shown while the call is under way.
    EXPECT_EQ(app.locate.message, "Accepting offer 7…");
    wait_for_outcome(app);
    EXPECT_EQ(app.locate.message, "Accept sent for offer 7");
    broker->fail_next("short_locate_decline", Error::http("Short locate decline rejected: gone"));
    // No update has been applied since the accept, so 7 is still quoted here and can be declined.
    key(KeyEvent::character(U'n'));
    wait_for_outcome(app);
    EXPECT_EQ(app.locate.message, "Short locate decline rejected: gone");

    // The quantity: whole shares above zero.
    for (const char* bad : {"", "0", "-5", "1.5", "abc", "99999999999999999999"}) {
        key(KeyEvent::key(term::KeyCode::Enter));
        ASSERT_TRUE(app.locate.entering);
        for (const char* c = bad; *c != 0; ++c) key(KeyEvent::character(static_cast<char32_t>(*c)));
        key(KeyEvent::key(term::KeyCode::Enter));
        EXPECT_EQ(app.locate.message, "Quantity must be a whole number of shares above zero")
            << bad;
        // A refused quantity leaves the entry open. This Esc ends only the entry, not the popup,
        // so that the next round's Enter opens it afresh.
        key(KeyEvent::key(term::KeyCode::Esc));
        EXPECT_EQ(app.mode, Mode::ShortLocate);
    }
    key(KeyEvent::key(term::KeyCode::Enter));
    for (char c : std::string("100")) key(KeyEvent::character(static_cast<char32_t>(c)));
    key(KeyEvent::key(term::KeyCode::Enter));
    // The entry closes as soon as the request is handed over, before its result is known.
    EXPECT_FALSE(app.locate.entering);
    wait_for_outcome(app);
    EXPECT_EQ(app.locate.message, "Short locate requested: 100 AAPL — the offer follows");
    const auto calls = broker->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "short_locate_issue AAPL 100"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "short_locate_accept 7"), calls.end());
    // The decline that was told to fail is recorded all the same.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "short_locate_decline 7"), calls.end());

    // A result that comes after the popup closed goes to the status line.
    ASSERT_EQ(app.locate.selected, 1u);  // still offer 7
    key(KeyEvent::character(U'a'));
    // Closes the popup before the result has been polled; the call goes on.
    key(KeyEvent::key(term::KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
    wait_for_outcome(app);
    EXPECT_EQ(app.status, "Accept sent for offer 7");
    EXPECT_TRUE(join_locate(app, 1s));

    term::Buffer buf(term::Rect(0, 0, 80, 24));
    handle_normal_key(app, KeyEvent::character(U'l'));
    draw(buf, app);
    std::string text;
    for (const auto& row : buf.rows()) text += row + "\n";
    EXPECT_NE(text.find(" Short locate "), std::string::npos) << text;
    EXPECT_NE(text.find("destinations LOCA, LOCB"), std::string::npos) << text;
    EXPECT_NE(text.find("Quoted"), std::string::npos) << text;
    // Searches the whole screen: the other symbol's request must not show anywhere.
    EXPECT_EQ(text.find("MSFT"), std::string::npos) << text;
}

TEST(LocatePopup, RefusedWithoutAPopupWhereItCannotWork) {
    auto broker = std::make_shared<ScriptedBroker>();
    {
        App app = connected_app(broker, "ibkr");
        app.active_symbol = "AAPL";
        broker->fail_next("short_locate_accept", Error::http("Short locate not supported"));
        handle_normal_key(app, KeyEvent::character(U'l'));
        EXPECT_EQ(app.mode, Mode::Normal);
        EXPECT_EQ(app.status, "Short locate not supported");
    }
    {
        // Same platform name as in the test above, so the missing symbol is what stops it.
        App app = connected_app(broker, "dxtrade");
        handle_normal_key(app, KeyEvent::character(U'l'));
        EXPECT_EQ(app.mode, Mode::Normal);
        EXPECT_EQ(app.status, "No active symbol — select a position or order first");
    }
    {
        App app(Config{}, nullptr);
        handle_normal_key(app, KeyEvent::character(U'l'));
        EXPECT_EQ(app.mode, Mode::Normal);
        // There is no active symbol here either, so the missing connection is reported first.
        EXPECT_EQ(app.status, "Not connected");
    }
}

}  // namespace
}  // namespace brevalto::tui
