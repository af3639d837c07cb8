// The application loop against a scripted broker: connecting, streams, account switching,
// disconnecting, orders that disappear and selections that shrink.
#include "app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "brevalto/term/test_backend.hpp"
#include "brevalto/testing/scratch.hpp"
#include "keys.hpp"
#include "order_entry.hpp"
#include "run.hpp"
#include "scripted_broker.hpp"

namespace brevalto::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
using testing::ScriptedBroker;

// The order logger writes below HOME: keep it in a folder of the test's own.
class AppTest : public ::testing::Test {
  protected:
    // Declared before home_env_, whose initializer reads home_.path(). Members are destroyed in
    // reverse order, so the guard on HOME goes first and the folder after it.
    brevalto::testing::TempDir home_{"brevalto-app"};
    brevalto::testing::EnvGuard home_env_{"HOME", home_.path().c_str()};
};

// The id is what status lines such as "Switching to P2" show. A paperMoney of false marks a live
// account, which the account popup refuses to switch to unless allow_live is set.
AccountEntry account(std::string id, std::optional<bool> paper) {
    AccountEntry a;
    a.id = std::move(id);
    a.paperMoney = paper;
    return a;
}

// Every order starts as WORKING; a test that needs another status changes it afterwards. The time
// is plain text and decides the place in sorted_orders, newest first, so tests pass either full
// timestamps or short digits such as "1" and "2".
Order order(std::string id, std::string instrument, std::string time) {
    Order o;
    o.orderId = std::move(id);
    o.instrument = std::move(instrument);
    o.transactionTime = std::move(time);
    o.status = "WORKING";
    return o;
}

// Gives a position of one unit. The symbol is what the selection turns into active_symbol and then
// into a quote subscription.
Position position(std::string symbol) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = 1;
    return p;
}

// A connection to a scripted broker whose events the test sends through `events()`. The
// connection thread may outlive a test, so what it touches is shared with it.
struct Script {
    // The mutex guards both fields, since start_events may run on another thread than the test.
    // stream_fails is read when start_events runs, so a test sets it before it connects.
    struct Shared {
        std::mutex mutex;
        Sender<BrokerEvent> events;
        bool stream_fails = false;
    };
    // Each connection made from this script hands out this same broker, so a test can read calls()
    // or plan a failure while the application holds it.
    std::shared_ptr<ScriptedBroker> broker = std::make_shared<ScriptedBroker>();
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    // Returns a copy of the sender taken under the lock. It belongs to the channel of the latest
    // start_events call, so a test calls this after settle(). Callers use the copy within one
    // statement and keep none, which lets a test close the channel by replacing the stored sender.
    Sender<BrokerEvent> events() const {
        std::lock_guard lock(shared->mutex);
        return shared->events;
    }

    // The lambda captures copies of the two shared pointers rather than `this`, so an attempt that
    // is still running keeps its data after the Script has been destroyed.
    ConnectFn connect_fn() const {
        return [broker = broker, shared = shared](const Config&) -> Result<Connection> {
            Connection c;
            c.broker = broker;
            // The order matters to the popup tests: index 0 is P1 (paper), 1 is L1 (live) and 2 is
            // P2 (paper). One step down from P1 therefore meets the live account, and one step up
            // wraps to P2.
            c.initial_state.accounts = {account("P1", true), account("L1", false),
                                        account("P2", true)};
            c.initial_state.current_account = c.initial_state.accounts[0];
            // The channel is made only when the stream is started, separately from the connection
            // itself. That lets a test have a connection that succeeds and a stream that fails.
            c.start_events = [shared]() -> Result<Receiver<BrokerEvent>> {
                std::lock_guard lock(shared->mutex);
                if (shared->stream_fails) return fail(Error::websocket("closed"));
                auto [tx, rx] = channel<BrokerEvent>();
                shared->events = std::move(tx);
                // A structured binding is not moved implicitly on return, so the move has to be
                // written out.
                return std::move(rx);
            };
            return c;
        };
    }
};

// The .invalid top-level domain is reserved and never resolves, so this address cannot reach a
// real server. The broker type stays at its default, which the status line calls dxTrade.
Config test_config() {
    Config config;
    config.broker.base_url = "https://paper.invalid";
    return config;
}

// Runs loop turns until the connection attempt has an outcome.
void settle(App& app) {
    // At most 2000 turns with a pause of 1 ms each, so a slow attempt gets at least about two
    // seconds. The second look at pending_connection skips the pause once update() has taken the
    // outcome.
    for (int i = 0; i < 2000 && app.pending_connection; ++i) {
        update(app);
        if (app.pending_connection) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A fatal assertion in a helper returns from the helper only: the calling test is marked as
    // failed but runs on.
    ASSERT_FALSE(app.pending_connection) << "the connection attempt never finished";
}

KeyEvent ch(char32_t c) {
    return KeyEvent::character(c);
}

TEST_F(AppTest, ConnectsAndAdoptsTheInitialState) {
    Script script;
    App app(test_config(), script.connect_fn());
    EXPECT_FALSE(handle_normal_key(app, ch('c')));
    EXPECT_EQ(app.status, "Connecting to dxTrade…");
    EXPECT_TRUE(app.connecting);
    // No update() has run since the first key, so the attempt is still pending however quickly its
    // thread finished. A second attempt is refused here with the same message as on an established
    // connection.
    handle_normal_key(app, KeyEvent::character('c', {false, true, false}));  // Ctrl+C acts as c
    EXPECT_EQ(app.status, "Already connected — press d to disconnect");
    // The outcome is taken over inside update(), which settle() calls; until then the application
    // only counts as connecting.
    settle(app);
    EXPECT_TRUE(app.connected());
    EXPECT_FALSE(app.connecting);
    EXPECT_EQ(app.status, "Connected to scripted");
    EXPECT_EQ(app.broker_name, "scripted");
    EXPECT_EQ(app.state.current_account->id, "P1");
    EXPECT_TRUE(app.order_log.has_value());

    handle_normal_key(app, ch('c'));
    EXPECT_EQ(app.status, "Already connected — press d to disconnect");
}

TEST_F(AppTest, ConnectFailuresAndDeadThreads) {
    // The connect function's error travels back as the attempt's outcome, and update() puts
    // "Connection failed: " in front of its text.
    App failing(test_config(), [](const Config&) -> Result<Connection> {
        return fail(Error::login("bad password"));
    });
    Config ibkr = test_config();
    ibkr.broker.broker_type = BrokerType::Ibkr;
    // Replaced before start_connection(), since the platform named in the status line comes from
    // the configuration at that moment.
    failing.config = ibkr;
    start_connection(failing);
    EXPECT_EQ(failing.status, "Connecting to IBKR…");
    settle(failing);
    EXPECT_EQ(failing.status, "Connection failed: login failed: bad password");
    EXPECT_FALSE(failing.connecting);
    EXPECT_FALSE(failing.connected());

    // The connect function is never called for this application: the pending attempt is built by
    // hand below, so a null one will do.
    App dead(test_config(), nullptr);
    {
        // Only the receiver is moved into the application. The sender dies at the end of the
        // block, which is how a thread that ended without an outcome looks to update(). The
        // connecting flag is set by hand because start_connection() did not run.
        auto [tx, rx] = oneshot<Result<Connection>>();
        dead.pending_connection = std::move(rx);
        dead.connecting = true;
    }  // the sender goes without sending
    update(dead);
    EXPECT_EQ(dead.status, "Connection thread died");
    EXPECT_FALSE(dead.connecting);
}

TEST_F(AppTest, StreamFailureKeepsTheStateButNotTheBroker) {
    Script script;
    // Set without the lock, which is fine here because no connection thread exists yet.
    script.shared->stream_fails = true;
    App app(test_config(), script.connect_fn());
    start_connection(app);
    settle(app);
    EXPECT_EQ(app.status, "Stream failed: WebSocket error: closed");
    EXPECT_FALSE(app.connected());
    // The connect step succeeded and only start_events failed, so the initial state with account
    // P1 remains even though there is no broker to act on it.
    EXPECT_EQ(app.state.current_account->id, "P1");
}

TEST_F(AppTest, DisconnectWhileConnectingDropsTheOutcome) {
    Script script;
    App app(test_config(), script.connect_fn());
    handle_normal_key(app, ch('c'));
    handle_normal_key(app, ch('d'));
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_FALSE(app.connecting);
    // The attempt's thread may finish at any time. Several turns give a late outcome the chance to
    // show itself if the disconnect had left it pending.
    for (int i = 0; i < 20; ++i) update(app);
    EXPECT_FALSE(app.connected());
    EXPECT_EQ(app.status, "Disconnected");

    handle_normal_key(app, ch('d'));
    EXPECT_EQ(app.status, "Not connected");
}

TEST_F(AppTest, ATurnOfQuotesOrMetricsChangesOnlyThem) {
    Script script;
    App app(test_config(), script.connect_fn());
    start_connection(app);
    settle(app);
    script.events().send(events::Positions{"P1", {position("MSFT")}});
    update(app);
    // The key only moves the selection; the turn after it makes MSFT the subscribed symbol. The
    // row has to be selected first because quotes are taken for subscribed symbols only.
    handle_normal_key(app, KeyEvent::key(KeyCode::Down));
    update(app);
    ASSERT_EQ(app.quotes_symbols, std::vector<std::string>{"MSFT"});
    // With no new event and no change of selection a turn reports nothing, which is the baseline
    // for the flags checked below.
    EXPECT_TRUE(update(app).none());
    script.events().send(events::Quote{{"AAPL", 1.0, 2.0, {}, {}, {}}});
    EXPECT_TRUE(update(app).none());  // not subscribed: not taken
    // Both quotes are waiting when the turn starts. AAPL is skipped and MSFT taken, and the
    // skipped one neither stops the turn nor adds a flag of its own.
    script.events().send(events::Quote{{"AAPL", 1.0, 2.0, {}, {}, {}}});
    script.events().send(events::Quote{{"MSFT", 3.0, {}, {}, {}, {}}});
    EXPECT_EQ(update(app), (Changed{.quotes = true}));
    EXPECT_EQ(app.state.quotes.at("MSFT").bid, 3.0);
    EXPECT_FALSE(app.state.quotes.contains("AAPL"));
    // A change of feed counts as a quote change and is stored with the symbol's quote.
    script.events().send(events::QuoteStatus{"MSFT", QuoteFeed::Delayed});
    EXPECT_EQ(update(app), (Changed{.quotes = true}));
    EXPECT_EQ(app.state.quotes.at("MSFT").feed, QuoteFeed::Delayed);
    script.events().send(events::AccountMetrics{"P1", {}});
    EXPECT_EQ(update(app), (Changed{.metrics = true}));
    // The broker's market link going down or up may change every part: stale values, status.
    script.events().send(events::LinkStatus{false, "Market data farm connection is broken"});
    EXPECT_EQ(update(app), (Changed{.anything = true}));
    EXPECT_EQ(app.status, "Market data farm connection is broken");
    EXPECT_EQ(app.state.link_down, "Market data farm connection is broken");
    // Anything else in the same turn may change any part of the screen.
    script.events().send(events::Quote{{"MSFT", 1.5, {}, {}, {}, {}}});
    // The positions still hold MSFT, so the subscription survives and the 1.5 quote stays. Both
    // flags are reported: the broader one does not swallow the narrower one.
    script.events().send(events::Positions{"P1", {position("MSFT")}});
    EXPECT_EQ(update(app), (Changed{.quotes = true, .anything = true}));
    EXPECT_EQ(app.state.quotes.at("MSFT").bid, 1.5);
}

// Moving from A to B drops A's subscription: A's quote is forgotten, a late quote of A is not
// taken, and back on A nothing is shown or priced until a fresh quote of A comes. The order
// form's own subscription gives way to the active symbol's when it closes.
TEST_F(AppTest, QuotesOfADroppedSubscriptionAreForgotten) {
    Script script;
    App app(test_config(), script.connect_fn());
    // The hotkey names no quantity or symbol of its own, so it acts on the active symbol with one
    // unit, as the "×1" in the status below shows.
    app.config.hotkeys = {{"!", "limit_buy", {}, {}}};
    start_connection(app);
    settle(app);
    // B comes first so that the first Down, which counts from row 0, lands on A in row 1.
    script.events().send(events::Positions{"P1", {position("B"), position("A")}});
    update(app);
    handle_normal_key(app, KeyEvent::key(KeyCode::Down));  // A, the second row
    update(app);
    script.events().send(events::Quote{{"A", 10.0, 10.5, {}, {}, {}}});
    update(app);
    ASSERT_EQ(app.state.quotes.at("A").ask, 10.5);

    // Two rows wrap: Down from row 1 goes to row 0, and Up from row 0 goes back to row 1.
    handle_normal_key(app, KeyEvent::key(KeyCode::Down));  // B
    update(app);
    EXPECT_EQ(app.active_symbol, "B");
    EXPECT_FALSE(app.state.quotes.contains("A"));
    script.events().send(events::Quote{{"A", 11.0, 11.5, {}, {}, {}}});  // late
    update(app);
    EXPECT_FALSE(app.state.quotes.contains("A"));

    handle_normal_key(app, KeyEvent::key(KeyCode::Up));  // back on A
    update(app);
    EXPECT_EQ(app.active_symbol, "A");
    // Cleared after the subscription to A was made, so that the empty list below proves that the
    // refused hotkey sent nothing to the broker.
    script.broker->clear_calls();
    handle_normal_key(app, ch('!'));
    EXPECT_EQ(app.status, "No quote for A — press r");
    EXPECT_TRUE(script.broker->calls().empty());
    script.events().send(events::Quote{{"A", 12.0, 12.5, {}, {}, {}}});
    update(app);
    handle_normal_key(app, ch('!'));
    // A limit buy is priced at the ask of the fresh quote, 12.5, not at its bid of 12.0 nor at the
    // 11.5 of the late quote.
    EXPECT_EQ(app.status, "Buy A ×1 @ 12.50 → ok");

    // The form's Tab subscribes its symbol; Esc goes back to A even when the form's text is A
    // again by then.
    handle_normal_key(app, ch('b'));
    app.order_form.focused_field = kOrderSymbol;
    app.order_form.symbol_text = "MSFT";
    // Goes through handle_event(), which passes the key on according to the mode, here the order
    // form. Leaving the symbol field is what moves the subscription from A to MSFT.
    handle_event(app, KeyEvent::key(KeyCode::Tab));
    EXPECT_EQ(app.quotes_symbols, std::vector<std::string>{"MSFT"});
    EXPECT_FALSE(app.state.quotes.contains("A"));
    // The text changes without a Tab, so the subscription is still MSFT. Closing the form has to
    // go by quotes_symbols: comparing the form's text with the active symbol would find A equal to
    // A and leave MSFT subscribed.
    app.order_form.symbol_text = "A";
    script.broker->clear_calls();
    handle_event(app, KeyEvent::key(KeyCode::Esc));
    EXPECT_EQ(script.broker->calls(), std::vector<std::string>{"subscribe_quotes A"});
    EXPECT_EQ(app.quotes_symbols, std::vector<std::string>{"A"});
    // A's quote was dropped when the form moved to MSFT, so subscribing again is not enough for a
    // price until a new quote arrives.
    handle_normal_key(app, ch('!'));
    EXPECT_EQ(app.status, "No quote for A — press r");
}

// One-order events (as IBKR sends them) each replace the state's orders: every event's orders
// are folded as it is applied, so a turn with several loses none. The seen orders are what
// folding every event in arrival order gives.
TEST_F(AppTest, OrdersOfEveryEventInATurnAreFolded) {
    // Takes the order by value, so the change of status applies to a copy and the same helper can
    // describe a later revision of an order.
    const auto with = [](Order o, std::string status) {
        o.status = std::move(status);
        return o;
    };
    Order no_key = order("", "TSLA", "4");
    // In the case with another account, order 9 of L1 is left out because P1 is current. In the
    // last case the switch to P2 drops order 1, and 5 and 6 are then folded, although all four
    // events belong to one turn.
    const struct {
        const char* name;
        std::vector<BrokerEvent> events;
        std::map<std::string, std::string> seen;  // key → status
    } cases[] = {
        {"two one-order events",
         {events::Orders{"P1", {order("1", "AAPL", "1")}},
          events::Orders{"P1", {order("2", "MSFT", "2")}}},
         {{"1", "WORKING"}, {"2", "WORKING"}}},
        {"two revisions of one order",
         {events::Orders{"P1", {order("1", "AAPL", "1")}},
          events::Orders{"P1", {with(order("1", "AAPL", "1"), "FILLED")}}},
         {{"1", "FILLED"}}},
        {"another account's order in between",
         {events::Orders{"P1", {order("1", "AAPL", "1")}},
          events::Orders{"L1", {order("9", "IBM", "9")}},
          events::Orders{"", {with(order("2", "MSFT", "2"), "PENDING")}}},
         {{"1", "WORKING"}, {"2", "PENDING"}}},
        {"an order without a key",
         {events::Orders{"P1", {order("1", "AAPL", "1")}}, events::Orders{"P1", {no_key}}},
         {{"1", "WORKING"}}},
        {"a rejection after its order",
         {events::Orders{"P1", {order("3", "AAPL", "3")}},
          events::Orders{"P1", {with(order("1", "AAPL", "1"), "REJECTED")}},
          events::OrderRejection{{"1", "", "no shares to borrow"}}},
         {{"1", "REJECTED"}, {"3", "WORKING"}}},
        {"an account change in the same turn",
         {events::Orders{"P1", {order("1", "AAPL", "1")}}, events::AccountSwitched{"P2"},
          events::Orders{"P2", {order("5", "IBM", "5")}},
          events::Orders{"P2", {order("6", "IBM", "6")}}},
         {{"5", "WORKING"}, {"6", "WORKING"}}},
    };
    // Each case gets its own script and application, so no order seen in one case can leak into
    // the next.
    for (const auto& c : cases) {
        Script script;
        App app(test_config(), script.connect_fn());
        start_connection(app);
        settle(app);
        // All events are queued before the single update(), which puts them in one turn. An
        // application that looked at the state's orders only at the end of the turn would find
        // just the last event's.
        for (const auto& event : c.events) ASSERT_TRUE(script.events().send(BrokerEvent(event)));
        update(app);
        std::map<std::string, std::string> seen;
        // Dereferencing the handle relies on the rule that an order without one is never kept in
        // orders_seen. A missing status becomes an empty string, so it shows up as a mismatch.
        for (const Order* o : sorted_orders(app)) seen[*order_handle(*o)] = o->status.value_or("");
        EXPECT_EQ(seen, c.seen) << c.name;
        if (std::string(c.name) == "a rejection after its order") {
            // The reason comes in a separate event that carries no order, so it has to be joined
            // by id to the entry already seen.
            EXPECT_EQ(app.orders_seen.at("1").rejectReason, "no shares to borrow");
        }
    }
}

// Orders that came with the connection (initial read, switch drain) are on screen at once and
// reach orders.db like any later update, with their account.
TEST_F(AppTest, OrdersThatCameWhileConnectingAreLogged) {
    Script script;
    // Wraps the script's connect function and adds orders to the initial state it returns, so they
    // come with the connection and not through an event.
    ConnectFn base = script.connect_fn();
    App app(test_config(), [base](const Config& config) -> Result<Connection> {
        auto connection = base(config);
        if (connection) {
            connection->initial_state.orders = {order("I1", "AAPL", "1"), order("I2", "MSFT", "2")};
        }
        return connection;
    });
    start_connection(app);
    settle(app);
    // No Orders event has been sent yet: both entries come from taking over the initial state.
    EXPECT_EQ(app.orders_seen.size(), 2u);
    script.events().send(events::Orders{"P1", {order("E1", "IBM", "3")}});
    update(app);
    disconnect(app);
    // The database is read only after the threads have ended, so a row that is still being written
    // is not missed. The 30 seconds are an upper bound, not a fixed pause.
    ASSERT_TRUE(wait_for_threads(app, std::chrono::seconds(30)).all_ended);

    const auto db_path = home_.path() / ".local" / "share" / "brevalto" / "orders.db";
    sqlite3* db = nullptr;
    // Read-only mode does not create a missing file, so the open fails if no log was written at
    // all.
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT account_id, order_id FROM orders ORDER BY id", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite's text pointers stay valid only until the next step or finalize, so the row is
        // copied into a string at once.
        rows.push_back(
            fmt::format("{} {}", reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // The orders themselves name no account; P1 is the account that was current when they arrived.
    // Orders of the connection come before the one sent later.
    EXPECT_EQ(rows, (std::vector<std::string>{"P1 I1", "P1 I2", "P1 E1"}));
}

TEST_F(AppTest, EventsAreAppliedInOrderAndOrdersStayVisible) {
    Script script;
    App app(test_config(), script.connect_fn());
    start_connection(app);
    settle(app);

    script.events().send(events::Orders{
        "P1",
        {order("1", "AAPL", "2024-05-01T10:00:00Z"), order("2", "MSFT", "2024-05-01T11:00:00Z")}});
    script.events().send(events::Positions{"P1", {position("AAPL"), position("TSLA")}});
    update(app);
    // This empties state.orders, while orders_seen keeps its two entries. The two containers have
    // different rules: one mirrors the latest event, the other collects until the account changes.
    script.events().send(events::Orders{"P1", {}});  // applied, though nothing is logged
    update(app);
    EXPECT_TRUE(app.state.orders.empty());
    ASSERT_EQ(app.orders_seen.size(), 2u);  // what disappeared stays visible
    auto sorted = sorted_orders(app);
    EXPECT_EQ(sorted[0]->orderId, "2");  // newest first

    // Selection follows the focused panel and subscribes the symbol once.
    handle_normal_key(app, KeyEvent::key(KeyCode::Down));
    update(app);
    EXPECT_EQ(app.positions_table.selected, 1u);
    EXPECT_EQ(app.active_symbol, "TSLA");
    // Moving the focus makes the other panel's selection the source of active_symbol. Row 0 of the
    // orders is MSFT, the newer of the two.
    handle_normal_key(app, KeyEvent::key(KeyCode::Tab));
    EXPECT_EQ(app.focus, Focus::Orders);
    EXPECT_EQ(app.orders_table.selected, 0u);
    // The second turn changes nothing and must not subscribe again; the counts below cover every
    // call since the start of the test.
    update(app);
    update(app);
    EXPECT_EQ(app.active_symbol, "MSFT");
    auto calls = script.broker->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "subscribe_quotes TSLA"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "subscribe_quotes MSFT"), 1);

    // The positions list shrinks under the selection, then empties.
    handle_normal_key(app, KeyEvent::key(KeyCode::Tab));
    // Row 1 no longer exists, so the selection is pulled back to row 0 and the active symbol
    // follows it from TSLA to AAPL.
    script.events().send(events::Positions{"P1", {position("AAPL")}});
    update(app);
    EXPECT_EQ(app.positions_table.selected, 0u);
    EXPECT_EQ(app.active_symbol, "AAPL");
    // With no rows left the selection is cleared rather than set to 0, and the scroll offset goes
    // back to the top.
    script.events().send(events::Positions{"P1", {}});
    update(app);
    EXPECT_EQ(app.positions_table.selected, std::nullopt);
    EXPECT_EQ(app.positions_table.offset, 0u);

    // A position without a symbol does not change the active symbol.
    Position nameless;
    script.events().send(events::Positions{"P1", {nameless}});
    update(app);
    handle_normal_key(app, KeyEvent::key(KeyCode::Down));
    update(app);
    EXPECT_EQ(app.positions_table.selected, 0u);
    EXPECT_EQ(app.active_symbol, "AAPL");
}

// When the push channel ends, the status line says so and how to reconnect, the header stops
// claiming a live connection, and a hotkey refuses to price from the quote it left behind.
TEST_F(AppTest, AnEndedEventStreamIsShownAndStopsHotkeyPricing) {
    Script script;
    App app(test_config(), script.connect_fn());
    app.config.hotkeys = {{"!", "limit_buy", {}, {}}};
    start_connection(app);
    settle(app);
    script.events().send(events::Positions{"P1", {position("AAPL")}});
    PriceUpdate quote;
    quote.symbol = "AAPL";
    quote.bid = 10.0;
    quote.ask = 10.5;
    script.events().send(events::Quote{quote});
    update(app);
    handle_normal_key(app, KeyEvent::key(KeyCode::Down));
    update(app);
    EXPECT_EQ(app.active_symbol, "AAPL");
    {
        std::lock_guard lock(script.shared->mutex);
        // Assigning an empty sender destroys the only one left, as events() hands out only
        // short-lived copies. The receiver then sees the end of the channel on the next turn.
        script.shared->events = Sender<BrokerEvent>{};
    }
    update(app);
    EXPECT_EQ(app.status, "Push channel ended — press d, then c to reconnect");
    EXPECT_EQ(app.stream_ended, "ended");
    EXPECT_TRUE(app.connected());  // d still disconnects

    // Cleared so that the empty list proves the hotkey was refused before anything reached the
    // broker.
    script.broker->clear_calls();
    handle_normal_key(app, ch('!'));
    EXPECT_EQ(app.status, "No live quote for AAPL: the push channel ended — press d, then c");
    EXPECT_TRUE(script.broker->calls().empty());

    // Disconnecting also clears stream_ended, so the notice does not carry over into the next
    // connection.
    handle_normal_key(app, ch('d'));
    EXPECT_FALSE(app.stream_ended);
}

TEST_F(AppTest, UpAndDownWrapInBothPanels) {
    // Navigation needs no connection: the rows are put straight into the state and the connect
    // function is never called.
    App app(test_config(), nullptr);
    app.state.positions = {position("A"), position("B"), position("C"), position("D")};
    handle_normal_key(app, KeyEvent::key(KeyCode::Down));
    EXPECT_EQ(app.positions_table.selected, 1u);
    // Without a selection the keys count from row 0: Up goes from 0 to the last row, 3, and Down
    // from 3 wraps to 0.
    app.positions_table.selected.reset();
    handle_normal_key(app, ch('k'));
    EXPECT_EQ(app.positions_table.selected, 3u);
    handle_normal_key(app, ch('j'));
    EXPECT_EQ(app.positions_table.selected, 0u);
    handle_normal_key(app, KeyEvent::key(KeyCode::Tab));
    handle_normal_key(app, ch('j'));  // no orders: nothing to select
    EXPECT_EQ(app.orders_table.selected, std::nullopt);
}

TEST_F(AppTest, AccountSwitchPopup) {
    Script script;
    App app(test_config(), script.connect_fn());
    handle_normal_key(app, ch('a'));
    EXPECT_EQ(app.status, "Not connected");
    start_connection(app);
    settle(app);
    // A seeded entry shows what a switch does to the table: a refused or failed one keeps it, an
    // accepted one empties it.
    app.orders_seen["x"] = order("x", "AAPL", "");

    handle_normal_key(app, ch('a'));
    ASSERT_EQ(app.mode, Mode::AccountSwitch);
    EXPECT_EQ(app.account_choice, 0u);
    handle_account_key(app, KeyEvent::key(KeyCode::Up));
    EXPECT_EQ(app.account_choice, 2u);  // wraps to the last
    handle_account_key(app, ch('j'));
    EXPECT_EQ(app.account_choice, 0u);  // and back to the first
    handle_account_key(app, ch('j'));
    EXPECT_EQ(app.account_choice, 1u);

    // The refusal leaves the popup open and the choice on L1, so the same key works once
    // allow_live is set below.
    handle_account_key(app, KeyEvent::key(KeyCode::Enter));  // L1 is live
    EXPECT_EQ(app.status, "Blocked: L1 is a live account (enable allow_live to trade live)");
    EXPECT_EQ(app.mode, Mode::AccountSwitch);
    EXPECT_EQ(app.orders_seen.size(), 1u);

    app.config.account.allow_live = true;
    script.broker->clear_calls();
    handle_account_key(app, KeyEvent::key(KeyCode::Enter));
    EXPECT_EQ(app.status, "Switching to L1");
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_TRUE(app.orders_seen.empty());
    // The order of the calls counts: the history is requested after the switch, so that it is
    // asked for the new account.
    EXPECT_EQ(script.broker->calls(),
              (std::vector<std::string>{"switch_account L1", "request_order_history"}));

    handle_normal_key(app, ch('a'));
    // The next broker call fails, which is the switch itself. The popup closes all the same, but
    // the table keeps its entry because the account did not change.
    script.broker->fail_next(Error::http("HTTP 500 from u: x"));
    app.orders_seen["y"] = order("y", "AAPL", "");
    handle_account_key(app, KeyEvent::key(KeyCode::Enter));
    EXPECT_EQ(app.status, "Switch error: HTTP error: HTTP 500 from u: x");
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.orders_seen.size(), 1u);
    handle_normal_key(app, ch('a'));
    handle_account_key(app, KeyEvent::key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
}

TEST_F(AppTest, OrdersOfThePreviousAccountDoNotComeBackAfterASwitch) {
    Script script;
    App app(test_config(), script.connect_fn());
    start_connection(app);
    settle(app);
    app.config.account.allow_live = true;
    ASSERT_TRUE(script.events().send(
        events::Orders{"P1", {order("p1-a", "AAPL", "1"), order("p1-b", "MSFT", "2")}}));
    update(app);
    ASSERT_EQ(app.orders_seen.size(), 2u);

    handle_normal_key(app, ch('a'));
    handle_account_key(app, ch('j'));
    handle_account_key(app, ch('j'));  // P2
    // The broker has accepted the request, but the account in the state changes only with the
    // AccountSwitched event. orders_seen is emptied already at the key.
    handle_account_key(app, KeyEvent::key(KeyCode::Enter));
    ASSERT_EQ(app.status, "Switching to P2");
    // The state still holds P1's orders until the platform's switch arrives: turns in between
    // fold none of them.
    for (int turn = 0; turn < 3; ++turn) update(app);
    EXPECT_TRUE(app.orders_seen.empty());

    // Both events are taken in one turn, in order: the switch makes P2 current, so the order that
    // follows belongs to the current account and is kept.
    ASSERT_TRUE(script.events().send(events::AccountSwitched{"P2"}));
    ASSERT_TRUE(script.events().send(events::Orders{"P2", {order("p2-a", "IBM", "3")}}));
    update(app);
    ASSERT_EQ(app.orders_seen.size(), 1u);
    EXPECT_TRUE(app.orders_seen.contains("p2-a"));

    // A change of account the terminal did not ask for empties the table too.
    ASSERT_TRUE(script.events().send(events::AccountSwitched{"P1"}));
    update(app);
    EXPECT_TRUE(app.orders_seen.empty());
}

TEST_F(AppTest, PasteTypesIntoTheFocusedFieldAndNeverActsAsKeys) {
    Script script;
    App app(test_config(), script.connect_fn());
    start_connection(app);
    settle(app);
    // In the normal mode a paste of command keys does nothing at all.
    EXPECT_FALSE(handle_event(app, term::PasteEvent{"qdcbs"}));
    EXPECT_TRUE(app.connected());
    EXPECT_EQ(app.mode, Mode::Normal);

    handle_normal_key(app, ch('b'));
    ASSERT_EQ(app.mode, Mode::OrderEntry);
    app.order_form.focused_field = 0;
    // The carriage return, line feed and escape character are dropped and the printable rest is
    // kept, so the tail of the escape sequence stays as "[A". The symbol field also turns letters
    // into capitals.
    handle_event(app, term::PasteEvent{"msft\r\n\x1b[A"});
    EXPECT_EQ(app.order_form.symbol_text, "MSFT[A");
    EXPECT_EQ(app.mode, Mode::OrderEntry);  // the line break did not send the form
    app.order_form.focused_field = 1;
    // A quantity is taken whole or not at all. Keeping just the digits would turn this text into
    // 12.5, a number nobody pasted.
    handle_event(app, term::PasteEvent{"1x2.5"});  // not a quantity: taken not at all
    EXPECT_EQ(app.order_form.quantity_text, "");
    EXPECT_EQ(app.order_form.message, "Pasted text is not a quantity: 1x2.5");
    handle_event(app, term::PasteEvent{"12.5"});
    EXPECT_EQ(app.order_form.quantity_text, "12.5");
    // A typed space might flip a toggle; pasted spaces must leave the side at Buy.
    app.order_form.focused_field = 3;  // a toggle
    handle_event(app, term::PasteEvent{"  "});
    EXPECT_EQ(app.order_form.side, Side::Buy);

    handle_event(app, KeyEvent::key(KeyCode::Esc));
    app.mode = Mode::ConfigEditor;
    app.config_form.focused_field = 3;  // password
    // Only the tab and the line feed are removed. The two bytes of é stay together and the case is
    // kept, unlike in the symbol field. The paste also counts as an edit of the login.
    handle_event(app, term::PasteEvent{"s3cr\xc3\xa9t\t\n"});
    EXPECT_EQ(app.config_form.password, "s3cr\xc3\xa9t");
    EXPECT_TRUE(app.config_form.login_edited);
}

TEST_F(AppTest, ExitWaitsABoundedTimeForAConnectionAttempt) {
    auto release = std::make_shared<std::promise<void>>();
    // A shared_future can be copied, so the lambda that captures it can be copied too; a plain
    // future would make it move-only.
    std::shared_future<void> released = release->get_future().share();
    App app(test_config(), [released](const Config&) -> Result<Connection> {
        released.wait();  // a platform that never answers
        return fail(Error::http("timed out"));
    });
    start_connection(app);
    disconnect(app);  // the attempt runs on; its outcome is dropped
    // Disconnecting does not wait for the thread. It stays listed until wait_for_threads() finds
    // that it has ended.
    EXPECT_EQ(app.connection_threads.size(), 1u);
    const ExitWait stuck = wait_for_threads(app, std::chrono::milliseconds(20));
    EXPECT_FALSE(stuck.all_ended);
    // Lets the blocked attempt return. Without it the thread would wait on and the second wait
    // would use up its whole time.
    release->set_value();
    const ExitWait done = wait_for_threads(app, std::chrono::seconds(30));
    EXPECT_TRUE(done.all_ended);
    EXPECT_EQ(done.unwritten_orders, 0u);
    EXPECT_TRUE(app.connection_threads.empty());
}

TEST_F(AppTest, MessagesAreEscapedAndCutAndTheKeyWaitIsBounded) {
    App app(test_config(), nullptr);
    app.status = "Order rejected: \x1b[2Jgone\nnext line";
    // Of 5000 characters 400 are kept and an ellipsis is added, so the result is 401 characters
    // long.
    app.order_form.message = std::string(5000, 'x');
    app.config_form.message = "caf\xc3\xa9 \xc2\x9b";
    tidy_messages(app);
    EXPECT_EQ(app.status, "Order rejected: \\x1b[2Jgone\\x0anext line");
    EXPECT_EQ(app.order_form.message, std::string(400, 'x') + "…");
    EXPECT_EQ(app.config_form.message, "caf\xc3\xa9 \\u{9b}");
    // The messages go through the same function again unharmed only if the backslashes it wrote
    // are not escaped a second time.
    tidy_messages(app);  // a second pass changes nothing
    EXPECT_EQ(app.status, "Order rejected: \\x1b[2Jgone\\x0anext line");

    // The refresh time is held between 1 ms and 60 seconds: 0 becomes 1, the largest 64-bit value
    // becomes 60'000, and 100 passes unchanged.
    const std::pair<std::uint64_t, std::chrono::milliseconds> waits[] = {
        {100, std::chrono::milliseconds(100)},
        {0, std::chrono::milliseconds(1)},
        {std::numeric_limits<std::uint64_t>::max(), std::chrono::milliseconds(60'000)},
    };
    for (const auto& [refresh_ms, wait] : waits) {
        app.refresh_ms = refresh_ms;
        EXPECT_EQ(key_wait(app), wait) << refresh_ms;
    }
    // A pending connection is looked for every few milliseconds, never less often than asked.
    auto [sender, receiver] = oneshot<Result<Connection>>();
    app.pending_connection = std::move(receiver);
    // The shorter of the two times wins: kConnectingWait replaces 100 ms, but a refresh of 2 ms
    // stays at 2.
    app.refresh_ms = 100;
    EXPECT_EQ(key_wait(app), kConnectingWait);
    app.refresh_ms = 2;
    EXPECT_EQ(key_wait(app), std::chrono::milliseconds(2));
}

TEST_F(AppTest, QuitDisconnectsAndResets) {
    Script script;
    App app(test_config(), script.connect_fn());
    start_connection(app);
    settle(app);
    // Both values are set by hand so that the checks after run() can tell a reset from a value
    // that was never there.
    app.active_symbol = "AAPL";
    app.order_form.symbol_text = "AAPL";
    term::TestBackend console(80, 24);
    // Ctrl+Q acts as q, and this one queued key is enough to make run() return.
    console.push_event(KeyEvent::character('q', {false, true, false}));
    ASSERT_TRUE(run(app, console));
    EXPECT_FALSE(app.connected());
    EXPECT_EQ(app.status, "Disconnected");
    EXPECT_FALSE(app.active_symbol);
    EXPECT_TRUE(app.order_form.symbol_text.empty());
    EXPECT_FALSE(app.order_log);
    EXPECT_FALSE(app.state.current_account);
    EXPECT_EQ(script.broker->calls().back(), "disconnect");
    // The script still holds a sender, so a failed send means that the application has let go of
    // the receiving end.
    EXPECT_FALSE(script.events().send(events::Tick{}));  // the receiver is gone
}

// What the loop wakes for when no key comes and no channel signals: each timer of the screen and
// of the workers that the loop looks after.
TEST_F(AppTest, TheLoopsNextDeadlineCoversEveryTimer) {
    using std::chrono::milliseconds;
    Script script;
    App app(test_config(), script.connect_fn());
    app.refresh_ms = 100;
    // One fixed point in time is passed to every call, so the expected deadlines can be compared
    // exactly. Each timer is switched off again before the next, as the earliest would otherwise
    // hide the others.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(next_deadline(app, now), std::nullopt) << "idle and not connected: no wake-up";

    app.search.edited = now - milliseconds(40);
    EXPECT_EQ(next_deadline(app, now), now - milliseconds(40) + kSearchPause);
    app.search.edited.reset();

    // An existing progress object is enough to have the loop look in regularly, counted from now
    // and not from when the work began.
    app.panic.progress = std::make_shared<PanicProgress>();
    EXPECT_EQ(next_deadline(app, now), now + kWorkerLook);
    app.panic.progress.reset();

    app.active_symbol = "AAPL";
    app.market.shown = true;
    // The wake-up lies one millisecond past the stale limit, counted from the time of the depth
    // data and not from now.
    app.state.depth_at = now - std::chrono::seconds(2);
    EXPECT_EQ(next_deadline(app, now),
              now - std::chrono::seconds(2) + kBookStaleAfter + milliseconds(1));
    // After six seconds the limit has passed, so there is no deadline left. Returning the past
    // moment would wake the loop again and again.
    app.state.depth_at = now - std::chrono::seconds(6);
    EXPECT_EQ(next_deadline(app, now), std::nullopt) << "already drawn stale: nothing to wait for";
    app.market.shown = false;

    // Counted from the moment stored with the waiting entry, here ten seconds ago, plus
    // kShownWait.
    app.latency.waiting.push_back({{}, now - std::chrono::seconds(10)});
    EXPECT_EQ(next_deadline(app, now), now - std::chrono::seconds(10) + kShownWait);
}

TEST(TodayRange, StartsAtNewYorkMidnight) {
    const auto [start, end] = today_range();
    EXPECT_LE(start, end);
    // Times are in milliseconds. The bound is 25 hours rather than 24 because the day on which New
    // York's clocks go back is that long.
    EXPECT_LT(end - start, 25 * 3600 * 1000LL);
    // New York midnight is 04:00 or 05:00 UTC.
    const auto hour_utc = (start / 1000 / 3600) % 24;
    EXPECT_TRUE(hour_utc == 4 || hour_utc == 5) << hour_utc;
    // New York's offset from UTC is a whole number of hours, so its midnight falls exactly on an
    // hour.
    EXPECT_EQ(start % (3600 * 1000LL), 0);
}

}  // namespace
}  // namespace brevalto::tui
