// Key sequences against a scripted broker that records every call: the normal-mode keys, `r`,
// `x`, the order entry form and the hotkeys.
#include "keys.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "debug_log.hpp"
#include "form_text.hpp"
#include "hotkeys.hpp"
#include "order_entry.hpp"
#include "panic.hpp"
#include "run.hpp"
#include "scripted_broker.hpp"

namespace brevalto::tui {
namespace {

namespace fs = std::filesystem;
using term::KeyCode;
using term::KeyEvent;
using term::Modifiers;
using Calls = std::vector<std::string>;

// The fields are positional: Shift, Ctrl, Alt. Tables further down spell combinations the same
// way, so {false, true, true} there is Ctrl+Alt.
constexpr Modifiers kShift{true, false, false};
constexpr Modifiers kCtrl{false, true, false};
constexpr Modifiers kAlt{false, false, true};

// Without modifiers this is how a legacy terminal reports a shifted character: ch('Q') is a
// capital Q with no Shift flag.
KeyEvent ch(char32_t c, Modifiers m = {}) {
    return KeyEvent::character(c, m);
}
KeyEvent key(KeyCode code, Modifiers m = {}) {
    return KeyEvent::key(code, m);
}

// The status defaults to WORKING, one that can still be cancelled. Passing std::nullopt builds an
// order without a status, which is a case of its own for `x`.
Order order(std::string id, std::string instrument, std::string time,
            std::optional<std::string> status = "WORKING") {
    Order o;
    o.orderId = std::move(id);
    o.instrument = std::move(instrument);
    o.transactionTime = std::move(time);
    o.status = std::move(status);
    return o;
}

// Leaves uid and positionKey unset. The scripted broker then records an empty id when the position
// is closed, hence the two spaces in "close_position  AAPL".
Position position(std::optional<std::string> symbol, double quantity) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    return p;
}

// A connected application on a scripted broker, with the current account ACC-1, and a debug log
// of the test's own.
class Keys : public ::testing::Test {
  protected:
    // The broker is put in after construction, and the account list is copied from the current
    // account, so current_account has to be set first.
    Keys() : app(Config{}, nullptr) {
        app.broker = broker;
        app.broker_name = "scripted";
        app.state.current_account = AccountEntry{"ACC-1", {}, {}, {}, {}, true};
        app.state.accounts = {*app.state.current_account};
    }
    void SetUp() override {
        // The process id and the test name keep logs apart when several test processes run at the
        // same time.
        log_path_ = fs::temp_directory_path() /
                    fmt::format("brevalto-keys-{}-{}.log", ::getpid(),
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        open_debug_log(log_path_.string());
    }
    void TearDown() override {
        // The error code overload keeps a log that was never created, or is already gone, from
        // throwing out of the teardown.
        std::error_code ignored;
        fs::remove(log_path_, ignored);
    }

    // Dispatches like the loop does; true when the key asks to quit.
    bool press(const KeyEvent& k) { return handle_event(app, term::Event(k)); }
    // Sends one key event per character, so the filters of each field see them singly. A paste is
    // another event and is handled as a whole.
    void type(std::u32string_view text) {
        for (char32_t c : text) press(ch(c));
    }
    // The broker calls since the last look.
    Calls calls() {
        // Taking the list also empties it, so each expectation covers only what happened since the
        // one before. A bare calls() throws away calls a test does not care about.
        Calls c = broker->calls();
        broker->clear_calls();
        return c;
    }
    // Reads the log from its start and does not empty it, so a test that looks once at the end
    // sees the lines of all its steps. A file that cannot be opened reads as the empty string.
    std::string debug_lines() const {
        std::ifstream in(log_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void quote(const std::string& symbol, std::optional<double> bid, std::optional<double> ask,
               std::optional<double> last) {
        // Replaces the whole quote, so a feed state set on the old one goes back to its default.
        app.state.quotes[symbol] = Quote{bid, ask, last, {}, {}};
    }

    // Held here as well as in the app: a test may drop app.broker to play a lost connection and
    // still ask this one which calls it received. It is declared before app, so it outlives it.
    std::shared_ptr<testing::ScriptedBroker> broker = std::make_shared<testing::ScriptedBroker>();
    App app;
    fs::path log_path_;
};

// ---- normal mode ------------------------------------------------------------------------------

TEST_F(Keys, LettersActWhateverModifiersAreHeldAndUpperCaseIsAHotkey) {
    // An action nobody knows is enough to show that a key reached the hotkeys: the status names
    // it, and no order is needed.
    app.config.hotkeys = {{"Shift+Q", "dance", {}, {}}};
    app.active_symbol = "AAPL";
    EXPECT_TRUE(press(ch('q', kCtrl)));
    EXPECT_TRUE(press(ch('q', kAlt)));
    EXPECT_FALSE(press(ch('Q')));  // legacy terminals: no Shift with the character
    EXPECT_EQ(app.status, "Unknown hotkey action: dance");
    // Emptied so that the second press has to write the message itself rather than pass on the
    // first one's.
    app.status.clear();
    EXPECT_FALSE(press(ch('Q', kShift)));  // kitty: Shift and the shifted character
    EXPECT_EQ(app.status, "Unknown hotkey action: dance");

    press(ch('b', kCtrl));
    EXPECT_EQ(app.mode, Mode::OrderEntry);
    press(key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
    press(ch('s', kAlt));
    EXPECT_EQ(app.mode, Mode::OrderEntry);
    EXPECT_EQ(app.order_form.side, Side::Sell);
}

TEST_F(Keys, WithoutABrokerTheBrokerKeysSaySo) {
    app.broker.reset();
    // Position, order, quote, hotkey and active symbol are all in place, so the missing broker is
    // the only thing that can stop these keys.
    app.state.positions = {position("AAPL", 1)};
    app.orders_seen["O1"] = order("O1", "AAPL", "t");
    app.config.hotkeys = {{"!", "limit_buy", {}, {}}};
    app.active_symbol = "AAPL";
    quote("AAPL", 1, 2, 3);
    const struct {
        Focus focus;
        KeyEvent key;
        std::string status;
    } cases[] = {
        {Focus::Positions, ch('x'), "Not connected"},
        {Focus::Orders, ch('x'), "Not connected"},
        {Focus::Positions, ch('r'), "Not connected"},
        {Focus::Positions, ch('b'), "Not connected — press c to connect"},
        {Focus::Orders, ch('s'), "Not connected — press c to connect"},
        {Focus::Positions, ch('!'), "unchanged"},  // a hotkey shows nothing at all
    };
    for (const auto& c : cases) {
        app.focus = c.focus;
        // A marker no key writes. It tells a key that showed nothing from one that cleared the
        // status or wrote its own.
        app.status = "unchanged";
        press(c.key);
        EXPECT_EQ(app.status, c.status) << static_cast<char>(c.key.ch);
        EXPECT_EQ(app.mode, Mode::Normal);
    }
    // The fixture still owns the scripted broker, so its record can be read. The hotkey also
    // leaves no line in the debug log, so it gave up before the point where it logs an order.
    EXPECT_EQ(calls(), Calls{});
    EXPECT_EQ(debug_lines(), "");
}

TEST_F(Keys, RefreshFeedsTheLoggerFoldsOrdersAndStopsAtTheFirstError) {
    broker->positions = {position("AAPL", 5)};
    broker->orders = {order("O1", "AAPL", "2024-05-01T10:00:00Z")};
    // The logger gets the sending end. The test keeps the receiving end and plays the consumer, so
    // it sees just what a refresh hands over.
    auto [tx, rx] = channel<OrderLogMessage>();
    app.order_log = OrderLogger(tx);

    const Calls all = {"refresh_positions", "refresh_orders", "request_order_history"};
    // Runs one past the last index: passes 0 to 2 fail the call of that number, and pass 3 fails
    // nothing.
    for (std::size_t failing = 0; failing <= all.size(); ++failing) {
        SCOPED_TRACE(failing < all.size() ? all[failing] : "nothing fails");
        // Emptied before each pass, or the results of the pass before would hide that a failed
        // refresh applied nothing.
        app.state.positions.clear();
        app.state.orders.clear();
        app.orders_seen.clear();
        if (failing < all.size()) broker->fail_next(all[failing], Error::http("502"));
        press(ch('r'));
        // The failing call is recorded too. Failing at 0 makes one call and at 1 two. At 2 all
        // three are made, as the history request is the last, so passes 2 and 3 both expect three.
        const std::size_t made = failing < 2 ? failing + 1 : all.size();
        EXPECT_EQ(calls(), Calls(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(made)));
        // Only the first two calls can turn the refresh into an error. A failed history request
        // still ends in "Refreshed".
        EXPECT_EQ(app.status, failing < 2 ? "Refresh error: HTTP error: 502" : "Refreshed");
        // Positions are applied as soon as their call returns, before orders are asked for: when
        // the order call fails (pass 1), the new positions are already in the state.
        EXPECT_EQ(app.state.positions.size(), failing == 0 ? 0u : 1u);
        // Orders reach the logger first, then the state, then the accumulated table.
        EXPECT_EQ(app.orders_seen.count("O1"), failing < 2 ? 0u : 1u);
        auto logged = rx.try_recv();
        // A refresh that stops before it has the orders must hand the logger nothing. With this an
        // ASSERT, the message is not unpacked after a mismatch.
        ASSERT_EQ(logged.has_value(), failing >= 2);
        if (logged) {
            const auto& message = std::get<OrderLogOrders>(*logged);
            EXPECT_EQ(message.account_id, "ACC-1");
            EXPECT_EQ(message.orders, broker->orders);
        }
    }
    // The single line comes from pass 2. The errors of passes 0 and 1 go to the status and not to
    // the log.
    EXPECT_EQ(debug_lines(), "request_order_history failed: HTTP error: 502\n");

    // An empty order list is applied but not logged; without a current account the id is empty.
    broker->orders.clear();
    // Removing the account must not stop the refresh, which still applies the positions.
    app.state.current_account.reset();
    broker->positions = {position("TSLA", 1)};
    press(ch('r'));
    EXPECT_EQ(app.state.positions.size(), 1u);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(Keys, XCancelsTheSelectedOrNewestOrder) {
    Order chained = order("O2", "MSFT", "2024-05-01T12:00:00Z");
    // An order of a chain is cancelled by its chain id: the call below names CH-2 and not O2.
    chained.orderChainId = "CH-2";
    Order no_id = order("", "TSLA", "2024-05-01T09:00:00Z");
    for (const Order& o : {order("O1", "AAPL", "2024-05-01T10:00:00Z"), chained,
                           order("O3", "IBM", "2024-05-01T11:00:00Z", "CANCELED"),
                           order("O4", "IBM", "2024-05-01T08:00:00Z", std::nullopt)}) {
        // order_handle is dereferenced unchecked, so each order in this list needs an id. The one
        // without is added below under a made-up key.
        app.orders_seen[*order_handle(o)] = o;
    }
    app.orders_seen["odd"] = no_id;
    app.focus = Focus::Orders;
    // Newest first: CH-2 (12:00), O3 (11:00), O1 (10:00), "" (09:00), O4 (08:00).
    const struct {
        std::optional<std::size_t> selected;
        std::string status;
        Calls calls;
    } cases[] = {
        {std::nullopt, "Cancelling CH-2", {"cancel_order ACC-1 CH-2"}},
        {1, "Order already CANCELED", {}},
        {2, "Cancelling O1", {"cancel_order ACC-1 O1"}},
        {3, "No order ID", {}},
        {4, "Cancelling O4", {"cancel_order ACC-1 O4"}},  // no status is not final
        {5, "No order selected — use ↑↓ to select", {}},
    };
    for (const auto& c : cases) {
        app.orders_table.selected = c.selected;
        press(ch('x'));
        EXPECT_EQ(app.status, c.status);
        // Compared even where nothing is expected, so a message such as "Order already CANCELED"
        // cannot hide a request that went out all the same.
        EXPECT_EQ(calls(), c.calls) << c.status;
    }
    app.orders_table.selected = 2;
    // Fails the next call whichever it is. The refusal replaces the "Cancelling O1" that this row
    // gave above.
    broker->fail_next(Error::http("no such order"));
    press(ch('x'));
    EXPECT_EQ(app.status, "Cancel error: HTTP error: no such order");

    // With an empty table the fallback to the newest order finds nothing and ends in the same
    // message as a selection past the end.
    app.orders_seen.clear();
    app.orders_table.selected.reset();
    press(ch('x'));
    EXPECT_EQ(app.status, "No order selected — use ↑↓ to select");
}

TEST_F(Keys, XClosesTheSelectedOrFirstPosition) {
    // Without a symbol the second part of the position key stands in for it, both as the id sent
    // and as the name shown: "close_position PC-1 PC-1".
    Position by_code = position(std::nullopt, 2);
    by_code.positionKey = PositionKey{"I-1", "PC-1"};
    Position with_uid = position("MSFT", 3);
    // When a position has both, the uid wins over the position key: the call carries U-7 and not
    // PC-2.
    with_uid.uid = "U-7";
    with_uid.positionKey = PositionKey{"I-2", "PC-2"};
    Position nameless = position(std::nullopt, 1);
    // Rows 3 and 4 have nothing to name them by. An empty symbol counts as none, so neither
    // reaches the broker.
    app.state.positions = {position("AAPL", 1), by_code, with_uid, nameless, position("", 4)};
    // As with orders, no selection means the first row, while row 5 of a five-row list is an error
    // and does not fall back.
    const struct {
        std::optional<std::size_t> selected;
        std::string status;
        Calls calls;
    } cases[] = {
        {std::nullopt, "Closing AAPL", {"close_position  AAPL"}},
        {1, "Closing PC-1", {"close_position PC-1 PC-1"}},
        {2, "Closing MSFT", {"close_position U-7 MSFT"}},
        {3, "No symbol for position", {}},
        {4, "No symbol for position", {}},
        {5, "No position selected — use ↑↓ to select", {}},
    };
    for (const auto& c : cases) {
        // The focus is not set in this test: a new App starts on the positions, which is why `x`
        // closes here rather than cancels.
        app.positions_table.selected = c.selected;
        press(ch('x'));
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(calls(), c.calls) << c.status;
    }
    app.positions_table.selected = 0;
    broker->fail_next(Error::http("market closed"));
    press(ch('x'));
    EXPECT_EQ(app.status, "Close error: HTTP error: market closed");
}

// ---- order entry --------------------------------------------------------------------------------

TEST_F(Keys, OrderEntryStartsFromTheSelectionOrTheActiveSymbol) {
    // The second position has no symbol, so selecting it makes the form fall back to the active
    // one.
    app.state.positions = {position("AAPL", 1), position(std::nullopt, 1)};
    app.orders_seen["O1"] = order("O1", "MSFT", "t");
    app.active_symbol = "TSLA";
    // Hits the first call made, which is the subscription of the first case. That case expects the
    // same form as if it had worked.
    broker->fail_next(Error::http("ignored"));  // a failed subscription changes nothing
    // Buying starts from the ask and selling from the bid, each shown with two decimals, so
    // 180.256 becomes 180.26. With neither side quoted the last price serves, and without a quote
    // the price stays empty.
    const struct {
        Focus focus;
        std::optional<std::size_t> selected;
        KeyEvent key;
        std::string symbol;
        std::string price;
    } cases[] = {
        {Focus::Positions, 0, ch('b'), "AAPL", "180.26"},  // the ask, two decimals
        {Focus::Positions, 0, ch('s'), "AAPL", "180.10"},  // the bid
        {Focus::Orders, 0, ch('b'), "MSFT", "99.50"},      // no ask: the last price
        {Focus::Positions, 1, ch('b'), "TSLA", ""},        // no symbol there: the active one
        {Focus::Positions, std::nullopt, ch('s'), "TSLA", ""},
    };
    for (const auto& c : cases) {
        // Opening the form subscribes its symbol and forgets the quotes of every other one.
        quote("AAPL", 180.1, 180.256, 180);
        quote("MSFT", std::nullopt, std::nullopt, 99.5);
        app.focus = c.focus;
        (c.focus == Focus::Orders ? app.orders_table : app.positions_table).selected = c.selected;
        // Left from an earlier use of the form. Opening it must drop both the message and the
        // quantity, or an old quantity could be sent with a new symbol.
        app.order_form.message = "left over";
        app.order_form.quantity_text = "7";
        press(c.key);
        ASSERT_EQ(app.mode, Mode::OrderEntry);
        const OrderForm& f = app.order_form;
        EXPECT_EQ(f.symbol_text, c.symbol);
        EXPECT_EQ(f.price_text, c.price);
        // Field 1 is the quantity. With the symbol already filled in, that is the next thing to
        // type.
        EXPECT_EQ(f.focused_field, 1);
        EXPECT_EQ(f.side, c.key.ch == 'b' ? Side::Buy : Side::Sell);
        EXPECT_EQ(f.quantity_text, "");
        EXPECT_EQ(f.message, "");
        EXPECT_EQ(calls(), Calls{"subscribe_quotes " + c.symbol});
        // Set directly, not with Esc, so the next case's letter acts as a normal-mode key instead
        // of being typed into the form.
        app.mode = Mode::Normal;
    }
    // The form takes the selected symbol for itself and leaves the active symbol, which the
    // hotkeys act on, as it was.
    EXPECT_EQ(app.active_symbol, "TSLA");

    // With no selection and no active symbol the form opens empty on field 0, the symbol, and
    // there is nothing to subscribe.
    app.active_symbol.reset();
    press(ch('b'));
    EXPECT_EQ(app.order_form.symbol_text, "");
    EXPECT_EQ(app.order_form.focused_field, 0);
    EXPECT_EQ(calls(), Calls{});
}

TEST_F(Keys, OrderEntryTyping) {
    // A new App has neither a selection nor an active symbol here, so the form opens on an empty
    // symbol field.
    press(ch('b'));
    ASSERT_EQ(app.order_form.focused_field, 0);
    // Lower-case letters are raised as they are typed.
    type(U"aapl");
    EXPECT_EQ(app.order_form.symbol_text, "AAPL");
    type(U" é");  // anything else as typed
    EXPECT_EQ(app.order_form.symbol_text, "AAPL é");
    press(key(KeyCode::Backspace));  // a whole character, not a byte of it
    EXPECT_EQ(app.order_form.symbol_text, "AAPL ");
    press(key(KeyCode::Backspace));
    EXPECT_EQ(app.order_form.symbol_text, "AAPL");

    // Leaving the symbol field is what subscribes its quote, so the typed symbol is asked for once
    // and not for each letter.
    press(key(KeyCode::Tab));
    EXPECT_EQ(calls(), Calls{"subscribe_quotes AAPL"});
    // The quantity field drops what is not part of a number: "1a2" leaves 12.
    type(U"1a2");
    EXPECT_EQ(app.order_form.quantity_text, "12");
    press(key(KeyCode::Tab));
    // The minus sign, the x and the space are dropped and the rest closes up, which turns "-1x0.5
    // " into 10.5. A typed sign therefore never reaches the price.
    type(U"-1x0.5 ");
    EXPECT_EQ(app.order_form.price_text, "10.5");
    press(key(KeyCode::Tab));
    EXPECT_EQ(calls(), Calls{});  // only the symbol field subscribes

    // Toggles flip with Space, Left and Right; other characters do nothing there.
    press(ch(' '));
    EXPECT_EQ(app.order_form.side, Side::Sell);
    press(key(KeyCode::Tab));
    // The order type has two values in this test, Limit and Market, so Left and Right both flip
    // it.
    press(key(KeyCode::Left));
    EXPECT_EQ(app.order_form.order_type, OrderType::Market);
    press(key(KeyCode::Tab));
    press(key(KeyCode::Right));
    press(ch('z'));
    // Backspace has no text to shorten on a toggle, and the letter before it does not count as a
    // flip either.
    press(key(KeyCode::Backspace));
    EXPECT_EQ(app.order_form.time_in_force, TimeInForce::Gtc);
    EXPECT_EQ(app.order_form.side, Side::Sell);

    // Tab wraps; Shift+Tab, in either form a terminal reports it, goes back.
    press(key(KeyCode::Tab));
    EXPECT_EQ(app.order_form.focused_field, 0);
    press(key(KeyCode::BackTab, kShift));
    EXPECT_EQ(app.order_form.focused_field, 5);
    press(key(KeyCode::Tab, kShift));
    EXPECT_EQ(app.order_form.focused_field, 4);
    press(key(KeyCode::Left));  // back to Limit
    // Neither Up nor Home moves between the fields.
    press(key(KeyCode::Up));
    press(key(KeyCode::Home));
    EXPECT_EQ(app.order_form.focused_field, 4);

    // Esc closes the popup and keeps the form.
    press(key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
    // What was typed survives Esc in the form itself. It is the next opening with `b` or `s` that
    // starts afresh.
    EXPECT_EQ(app.order_form.symbol_text, "AAPL");
    EXPECT_EQ(app.order_form.order_type, OrderType::Limit);
}

TEST_F(Keys, OrderEntryPriceFollowsTheQuoteUntilTyped) {
    // Opened for selling, so the price to follow is the bid, 410.50, and not the ask or the last
    // price.
    press(ch('s'));
    type(U"msft");
    press(key(KeyCode::Tab));
    EXPECT_EQ(app.order_form.price_text, "");  // no quote yet
    quote("MSFT", 410.5, 411, 410.75);
    press(key(KeyCode::Down));  // any key, even one that does nothing
    EXPECT_EQ(app.order_form.price_text, "410.50");
    press(key(KeyCode::Tab));
    // "410.50" has six characters. The sixth Backspace empties the field, and the same key press
    // fills it again.
    for (int i = 0; i < 6; ++i) press(key(KeyCode::Backspace));
    EXPECT_EQ(app.order_form.price_text, "410.50");  // an emptied field fills again at once
    // One Backspace leaves "410.5", and the 4 makes it 410.54: a price that is not empty is not
    // overwritten by the quote.
    press(key(KeyCode::Backspace));
    type(U"4");
    EXPECT_EQ(app.order_form.price_text, "410.54");
    // Cleared behind the form's back, because emptying the field with Backspace would refill it
    // before Enter is pressed.
    app.order_form.price_text.clear();
    press(key(KeyCode::Enter));  // Enter does not fill it
    EXPECT_EQ(app.order_form.price_text, "");
    // Both the quantity and the price are empty, and the quantity is reported: it is checked
    // first.
    EXPECT_EQ(app.order_form.message, "Enter valid quantity");
}

TEST_F(Keys, OrderEntrySending) {
    quote("AAPL", 10.0, 10.5, 10.2);  // what the risk gate prices a market order from
    // Symbol and numbers are trimmed and the symbol is raised to upper case. A market order does
    // not read the price field, so even "junk" there does no harm. Numbers must be finite and
    // above zero: "nan", "inf" and "1e999", which is too large for a double, are refused like "0".
    // The dashes in a recorded call stand for values not given.
    const struct {
        std::string symbol, quantity, price;
        OrderType type;
        std::string message;
        Calls calls;
    } cases[] = {
        {" aapl ",
         "1",
         "10.05",
         OrderType::Limit,
         "Sent: ok",
         {"place_order AAPL BUY LIMIT 1 10.05 - DAY - -"}},
        {"AAPL",
         " 2.5 ",
         " 7 ",
         OrderType::Limit,
         "Sent: ok",
         {"place_order AAPL BUY LIMIT 2.5 7 - DAY - -"}},
        {"AAPL",
         "3",
         "",
         OrderType::Market,
         "Sent: ok",
         {"place_order AAPL BUY MARKET 3 - - DAY - -"}},
        {"AAPL",
         "3",
         "junk",
         OrderType::Market,
         "Sent: ok",
         {"place_order AAPL BUY MARKET 3 - - DAY - -"}},
        {"  ", "1", "1", OrderType::Limit, "Enter symbol", {}},
        {"AAPL", "0", "1", OrderType::Limit, "Enter valid quantity", {}},
        {"AAPL", "-5", "1", OrderType::Limit, "Enter valid quantity", {}},
        {"AAPL", "abc", "1", OrderType::Limit, "Enter valid quantity", {}},
        {"AAPL", "", "1", OrderType::Limit, "Enter valid quantity", {}},
        {"AAPL", "1.2.3", "1", OrderType::Limit, "Enter valid quantity", {}},
        {"AAPL", "nan", "1", OrderType::Limit, "Enter valid quantity", {}},
        {"AAPL", "inf", "1", OrderType::Limit, "Enter valid quantity", {}},
        {"AAPL", "1e999", "1", OrderType::Limit, "Enter valid quantity", {}},
        {"AAPL", "1", "", OrderType::Limit, "Enter valid price", {}},
        {"AAPL", "1", "0", OrderType::Limit, "Enter valid price", {}},
        {"AAPL", "1", "..", OrderType::Limit, "Enter valid price", {}},
    };
    for (const auto& c : cases) {
        press(ch('b'));
        OrderForm& f = app.order_form;
        // Written straight into the form after `b` has reset it. Typing would filter texts such as
        // "abc" or "-5" before Enter could judge them.
        f.symbol_text = c.symbol;
        f.quantity_text = c.quantity;
        f.price_text = c.price;
        f.order_type = c.type;
        press(key(KeyCode::Enter));
        EXPECT_EQ(f.message, c.message) << c.symbol << "|" << c.quantity << "|" << c.price;
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(app.mode, Mode::OrderEntry);  // the popup stays open, fields kept
        // The text stays as it was entered, blanks included: " 2.5 " is trimmed for the order
        // only.
        EXPECT_EQ(f.quantity_text, c.quantity);
        // Needed before the next pass, whose `b` would otherwise be typed into the open form.
        press(key(KeyCode::Esc));
    }

    press(ch('s'));
    // In order: symbol, quantity, price, message, side, order type, time in force and focused
    // field.
    app.order_form = {"ES", "1", "5000", "", Side::Sell, OrderType::Limit, TimeInForce::Gtc, 2};
    // The broker's own answer is shown after "Sent: ", whatever it says.
    broker->place_result = "Order 42 accepted";
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.order_form.message, "Sent: Order 42 accepted");
    EXPECT_EQ(calls(), Calls{"place_order ES SELL LIMIT 1 5000 - GTC - -"});
    broker->fail_next(Error::http("insufficient buying power"));
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.order_form.message, "Error: HTTP error: insufficient buying power");
    // An unknown outcome is not worded as an error: the order may have gone through, and a plain
    // "Error" would invite sending it twice.
    broker->fail_next(Error::outcome_unknown("no answer"));
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.order_form.message, "Sell: outcome unknown — check Orders before sending again");
    // The connection can go while the form is open, so Enter has to look for the broker again.
    app.broker.reset();
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.order_form.message, "Not connected");
}

// The debug log names orders and accounts: a new one, and the folders made for it, are the
// user's alone; an existing one keeps the mode the user gave it, and the log says so.
TEST_F(Keys, TheDebugLogIsPrivate) {
    // The mask removes the file type bits and keeps the permission and special bits. EXPECT and
    // not ASSERT, since a lambda that returns a value cannot use ASSERT.
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    const fs::path dir = log_path_.string() + ".d";
    // Neither folder exists yet, so opening the log has to create both, and both are checked
    // below.
    const fs::path fresh = dir / "made" / "debug.log";
    open_debug_log(fresh.string());
    debug_log("one line");
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(fresh.parent_path()), 0700u);
    EXPECT_EQ(mode(fresh), 0600u);

    const fs::path shared = dir / "shared.log";
    std::ofstream(shared) << "before\n";
    // Set explicitly so that the mode does not depend on the umask the tests run under.
    fs::permissions(shared, fs::perms(0644));
    open_debug_log(shared.string());
    debug_log("after");
    EXPECT_EQ(mode(shared), 0644u);
    std::ifstream in(shared);
    std::stringstream text;
    text << in.rdbuf();
    // The old content is kept, the notice about the mode comes next, and lines are appended after
    // it.
    EXPECT_EQ(text.str(), fmt::format("before\ndebug log {} has mode 644, open to others; left as "
                                      "it is\nafter\n",
                                      shared.string()));
    // Goes back to the fixture's log before the folder is removed, so the debug log is not left on
    // a deleted file.
    open_debug_log(log_path_.string());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A paste into the quantity or price field is taken whole, or not at all: typed one character
// at a time, "1,5" would become 15 and "-0.5" 0.5.
TEST_F(Keys, APasteIntoANumberFieldIsTakenWholeOrNotAtAll) {
    // Blanks and the line end around the number are trimmed, so " 2.5\n" gives 2.5 and does not
    // act as Enter. Inside it only digits and one point pass, so "1e3" is refused although it is a
    // number. The message quotes the trimmed text, which is why the blank paste shows nothing
    // after the colon.
    const struct {
        int field;
        std::string pasted;
        std::string text;  // the field after the paste; it held "7"
        std::string message;
    } cases[] = {
        {kOrderQuantity, "12", "12", ""},
        {kOrderQuantity, " 2.5\n", "2.5", ""},
        {kOrderPrice, ".5", ".5", ""},
        {kOrderQuantity, "1,5", "7", "Pasted text is not a quantity: 1,5"},
        {kOrderQuantity, "1 000.5", "7", "Pasted text is not a quantity: 1 000.5"},
        {kOrderQuantity, "-0.5", "7", "Pasted text is not a quantity: -0.5"},
        {kOrderQuantity, "1e3", "7", "Pasted text is not a quantity: 1e3"},
        {kOrderPrice, "10.5.1", "7", "Pasted text is not a price: 10.5.1"},
        {kOrderPrice, "$10", "7", "Pasted text is not a price: $10"},
        {kOrderPrice, " ", "7", "Pasted text is not a price: "},
    };
    for (const auto& c : cases) {
        app.mode = Mode::OrderEntry;
        app.order_form = OrderForm{};
        app.order_form.symbol_text = "AAPL";
        app.order_form.quantity_text = "7";
        app.order_form.price_text = "7";
        // An accepted paste must clear an older message and a refused one must replace it, so this
        // text survives in no case.
        app.order_form.message = "before";
        app.order_form.focused_field = c.field;
        handle_event(app, term::PasteEvent{c.pasted});
        const std::string& text =
            c.field == kOrderQuantity ? app.order_form.quantity_text : app.order_form.price_text;
        EXPECT_EQ(text, c.text) << c.pasted;
        EXPECT_EQ(app.order_form.message, c.message) << c.pasted;
    }
    EXPECT_EQ(calls(), Calls{});
}

TEST(OrderFormText, TrimRemovesEveryKindOfWhiteSpace) {
    // Outside ASCII a space takes two or three bytes in UTF-8, for example C2 A0 for the no-break
    // space, so trimming has to go by characters. "é" is two bytes as well and must come out
    // uncut, and a blank between letters stays.
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {" \t aapl \r\n", "aapl"},
        {"\u00A0AAPL\u3000", "AAPL"},         // no-break and ideographic spaces
        {"\u2003 12.5\u202F\u0085", "12.5"},  // em space, narrow no-break space, next line
        {"\u200B1\u200B", "\u200B1\u200B"},   // zero width space is no white space
        {"a b", "a b"},
        {"\u00A0\u2028 ", ""},
        {"é ", "é"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

// ---- hotkeys ------------------------------------------------------------------------------------

TEST(Hotkeys, KeyTextsAndMatching) {
    // Ctrl and Alt have to match exactly. Shift is loose in one direction only: "Shift+Alt+1"
    // accepts Alt+1 without Shift, but "Alt+1" refuses a press that reports Shift. Shift+Tab
    // arrives as BackTab, which plain "Tab" must not take. A text that names no key, such as "AB"
    // or "F1", matches nothing.
    const struct {
        std::string binding;
        KeyEvent press;
        bool matches;
    } cases[] = {
        // A binding naming Shift matches with and without Shift reported.
        {"Shift+!", ch('!'), true},
        {"Shift+!", ch('!', kShift), true},
        {"!", ch('!', kShift), false},
        {"!", ch('!'), true},
        {"Shift+C", ch('C'), true},
        {"Shift+C", ch('C', kShift), true},
        {"Shift+C", ch('c'), false},  // characters compare case-sensitively
        {"Alt+1", ch('1', kAlt), true},
        {"Alt+1", ch('1'), false},
        {"Alt+1", ch('1', {true, false, true}), false},
        {"Shift+Alt+1", ch('1', kAlt), true},
        {"Ctrl+Alt+x", ch('x', {false, true, true}), true},
        {"shift+a", ch('a'), true},  // not a modifier name: ignored
        {"Hyper+a", ch('a'), true},
        {"Shift++", ch('+'), false},  // the last part is empty
        {"Shift++", ch('+', kShift), false},
        {"+", ch('+'), false},
        {"", ch(' '), false},
        {"Space", ch(' '), true},
        {"Enter", key(KeyCode::Enter), true},
        {"Ctrl+Enter", key(KeyCode::Enter), false},
        {"Backspace", key(KeyCode::Backspace), true},
        {"Left", key(KeyCode::Left), true},
        {"Right", key(KeyCode::Right, kShift), false},
        {"Shift+Tab", key(KeyCode::BackTab, kShift), true},
        {"Tab", key(KeyCode::BackTab, kShift), false},
        {"F1", KeyEvent::function(1), false},
        {"½", ch(U'½'), false},  // two bytes: no key
        {"AB", ch('A'), false},
    };
    for (const auto& c : cases) {
        // The action plays no part in matching; it only completes the binding.
        EXPECT_EQ(match_hotkey({c.binding, "limit_buy", {}, {}}, c.press), c.matches)
            << c.binding << " / " << static_cast<unsigned>(c.press.ch);
    }
    // The character is 0 for a named key. The extra parentheses keep the commas in the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(parse_hotkey_key("Ctrl+Shift+Up"), (HotkeyKey{KeyCode::Up, 0, {true, true, false}}));
    // Splitting at each plus sign leaves an empty last part, so there is no key to return and the
    // binding is dropped.
    EXPECT_EQ(parse_hotkey_key("Shift++"), std::nullopt);
}

// The panic popup counts what it will act on; y cancels the working orders on the worker while
// the loop goes on, f also closes every open position; p is refused while one runs, and a
// hotkey bound to p wins.
TEST_F(Keys, PanicCancelsAndFlattensOnItsWorker) {
    Position held = position("AAPL", 5);
    held.uid = "U-1";
    // MSFT has quantity 0 and is not open. That leaves two positions to close, the long AAPL and
    // the short IBM.
    app.state.positions = {held, position("MSFT", 0), position("IBM", -2)};
    // O3 is already filled, so two orders are left to cancel, and they go newest first: O2
    // (11:00), then O1 (10:00).
    for (const Order& o :
         {order("O1", "AAPL", "2024-05-01T10:00:00Z"), order("O2", "IBM", "2024-05-01T11:00:00Z"),
          order("O3", "IBM", "2024-05-01T09:00:00Z", "FILLED")}) {
        app.orders_seen[*order_handle(o)] = o;
    }
    // Polls as the application's loop would, because the worker's result reaches the status
    // through poll_panic. It gives up after 3000 waits of 2 ms, about 6 seconds, and returns false
    // if the worker is still running then.
    const auto wait_done = [&] {
        for (int i = 0; i < 3000 && (app.panic.running() || app.panic.progress); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            (void)poll_panic(app);
        }
        return !app.panic.running();
    };

    press(ch('p'));
    ASSERT_EQ(app.mode, Mode::Panic);
    press(ch('x'));  // no choice: nothing
    EXPECT_EQ(app.mode, Mode::Panic);
    press(key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
    // Opening the popup and leaving it with Esc sends nothing.
    EXPECT_EQ(calls(), Calls{});

    // Holding the broker keeps the worker busy, so the second `p` is sure to find it running.
    // Without this the worker might finish first and the popup would open again.
    broker->hold(true);
    press(ch('p'));
    press(ch('y'));
    EXPECT_EQ(app.mode, Mode::Normal);
    press(ch('p'));
    EXPECT_EQ(app.status, "Panic already running");
    EXPECT_EQ(app.mode, Mode::Normal);
    broker->hold(false);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(app.status, "Panic: cancelled 2 of 2 orders");
    EXPECT_EQ(calls(), (Calls{"cancel_order ACC-1 O2", "cancel_order ACC-1 O1"}));

    // Bound to close_position by name: the cancels run first and would use up a failure meant for
    // whichever call comes next.
    broker->fail_next("close_position", Error::http("market closed"));
    press(ch('p'));
    press(ch('f'));
    ASSERT_TRUE(wait_done());
    // The orders count as 2 again because nothing in this test changes their status after the
    // first run. A failed close is reported with its symbol and does not stop the next one, so IBM
    // is still closed.
    EXPECT_EQ(app.status,
              "Panic: cancelled 2 of 2 orders, closed 1 of 2 positions — AAPL: HTTP error: market "
              "closed");
    EXPECT_EQ(calls(), (Calls{"cancel_order ACC-1 O2", "cancel_order ACC-1 O1",
                              "close_position U-1 AAPL", "close_position  IBM"}));

    // The same letter now has two meanings. The hotkey is tried first: the order goes out and the
    // popup stays shut.
    app.config.hotkeys = {{"p", "limit_buy", 1, {}}};
    app.active_symbol = "AAPL";
    quote("AAPL", 10.0, 10.5, 10.2);
    press(ch('p'));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(calls(), Calls{"place_order AAPL BUY LIMIT 1 10.5 - DAY - -"});

    app.broker = nullptr;
    // With the binding gone `p` means panic again, and without a broker it is refused before the
    // popup opens.
    app.config.hotkeys.clear();
    press(ch('p'));
    EXPECT_EQ(app.status, "Not connected");
    EXPECT_EQ(app.mode, Mode::Normal);
}

TEST_F(Keys, HotkeyActions) {
    // AAPL is listed twice, short 3 here and long 100 at the end. The hotkeys act on the first
    // match, so they cover the short position and close U-1.
    Position short3 = position("AAPL", -3);
    short3.uid = "U-1";
    Position keyed = position("MSFT", 5);
    keyed.positionKey = PositionKey{"I-9", "PC-9"};
    app.state.positions = {short3, keyed, position("IBM", 1), position("AAPL", 100)};
    quote("AAPL", 10.0, 10.5, 10.2);
    // With only a last price, both buying and selling start from it.
    quote("MSFT", std::nullopt, std::nullopt, 400.0);
    quote("IBM", 10.0, std::nullopt, std::nullopt);
    // A quote with no price in it is treated like no quote at all.
    quote("NOQ", std::nullopt, std::nullopt, std::nullopt);
    // The order matters, as the first match wins: a bare "!" meets "Shift+!" before "!" and buys.
    // Quantity and offset may be missing and then count as 1 and 0.
    app.config.hotkeys = {
        {"Shift+!", "limit_buy", 1, std::nullopt},
        {"Shift+@", "limit_buy", 2.9, -0.25},
        {"Alt+1", "limit_sell", std::nullopt, 0.05},
        {"Shift+C", "close_half", 7, 1},
        {"Shift+X", "close_position", std::nullopt, {}},
        {"!", "limit_sell", {}, {}},
        {"z", "dance", {}, {}},
        {"y", "limit_buy", 0, {}},
        {"n", "limit_buy", 1, std::numeric_limits<double>::quiet_NaN()},
        {"i", "limit_sell", 1, std::numeric_limits<double>::infinity()},
    };
    // Half of 3 is 1.5, and that is what is sent, while the status shows the whole part, ×1. Half
    // of the single IBM share would be 0.5 and is raised to 1. The quantity 7 and the offset 1
    // bound to "Shift+C" show up in no call.
    const struct {
        std::string symbol;
        KeyEvent key;
        std::string status;
        Calls calls;
    } cases[] = {
        {"AAPL",
         ch('!'),
         "Buy AAPL ×1 @ 10.50 → ok",
         {"place_order AAPL BUY LIMIT 1 10.5 - DAY - -"}},
        // The binding's quantity as sent, its whole part in the status; the offset is added.
        {"AAPL",
         ch('@', kShift),
         "Buy AAPL ×2 @ 10.25 → ok",
         {"place_order AAPL BUY LIMIT 2.9 10.25 - DAY - -"}},
        {"MSFT",
         ch('@'),
         "Buy MSFT ×2 @ 399.75 → ok",
         {"place_order MSFT BUY LIMIT 2.9 399.75 - DAY - -"}},
        // The offset is added when selling too: 10.00 + 0.05.
        {"AAPL",
         ch('1', kAlt),
         "Sell AAPL ×1 @ 10.05 → ok",
         {"place_order AAPL SELL LIMIT 1 10.05 - DAY - -"}},
        {"MSFT",
         ch('1', kAlt),
         "Sell MSFT ×1 @ 400.05 → ok",
         {"place_order MSFT SELL LIMIT 1 400.05 - DAY - -"}},
        // A short position of 3 is covered by half at the ask, without offset or quantity.
        {"AAPL",
         ch('C'),
         "Close ½ AAPL ×1 @ 10.50 → ok",
         {"place_order AAPL BUY LIMIT 1.5 10.5 - DAY - -"}},
        {"MSFT",
         ch('C'),
         "Close ½ MSFT ×2 @ 400.00 → ok",
         {"place_order MSFT SELL LIMIT 2.5 400 - DAY - -"}},
        {"IBM",
         ch('C', kShift),
         "Close ½ IBM ×1 @ 10.00 → ok",
         {"place_order IBM SELL LIMIT 1 10 - DAY - -"}},
        {"AAPL", ch('X'), "Closing AAPL", {"close_position U-1 AAPL"}},
        {"MSFT", ch('X'), "Closing MSFT", {"close_position PC-9 MSFT"}},
        {"IBM", ch('X'), "Closing IBM", {"close_position  IBM"}},
        {"NOQ", ch('!'), "No quote for NOQ — press r", {}},
        {"ZZZ", ch('1', kAlt), "No quote for ZZZ — press r", {}},
        {"ZZZ", ch('C'), "No open position in ZZZ", {}},
        {"ZZZ", ch('X'), "No open position in ZZZ", {}},
        {"ZZZ", ch('z'), "Unknown hotkey action: dance", {}},
        {"AAPL", ch('y'), "Invalid hotkey quantity: 0", {}},
        {"AAPL", ch('n'), "Invalid hotkey price offset: nan", {}},
        {"AAPL", ch('i'), "Invalid hotkey price offset: inf", {}},
        // "!" reported with Shift only matches "Shift+!", the first binding.
        {"AAPL",
         ch('!', kShift),
         "Buy AAPL ×1 @ 10.50 → ok",
         {"place_order AAPL BUY LIMIT 1 10.5 - DAY - -"}},
        {"AAPL", ch('w'), "unchanged", {}},  // bound to nothing
    };
    for (const auto& c : cases) {
        app.active_symbol = c.symbol;
        // Lets the last case, a key bound to nothing, prove that it leaves the status alone.
        app.status = "unchanged";
        press(c.key);
        EXPECT_EQ(app.status, c.status) << c.symbol << " " << static_cast<char>(c.key.ch);
        EXPECT_EQ(calls(), c.calls) << c.status;
        EXPECT_EQ(app.mode, Mode::Normal);
    }

    app.active_symbol.reset();
    press(ch('X'));
    EXPECT_EQ(app.status, "No active symbol — navigate to a position or order first");

    app.active_symbol = "AAPL";
    // One broker error for each action, so the name in front of the message is checked for all
    // four.
    const std::pair<KeyEvent, std::string> failures[] = {
        {ch('!'), "Buy error: HTTP error: down"},
        {ch('1', kAlt), "Sell error: HTTP error: down"},
        {ch('C'), "Close ½ error: HTTP error: down"},
        {ch('X'), "Close error: HTTP error: down"},
    };
    for (const auto& [k, status] : failures) {
        broker->fail_next(Error::http("down"));
        press(k);
        EXPECT_EQ(app.status, status);
    }
    // The request may have reached the broker: the order may exist, and sending again might
    // double it.
    const std::pair<KeyEvent, std::string> unknown[] = {
        {ch('!'), "Buy: outcome unknown — check Orders before sending again"},
        {ch('1', kAlt), "Sell: outcome unknown — check Orders before sending again"},
        {ch('C'), "Close ½: outcome unknown — check Orders before sending again"},
        {ch('X'), "Close: outcome unknown — check Orders before sending again"},
    };
    for (const auto& [k, status] : unknown) {
        broker->fail_next(Error::outcome_unknown("no answer within 5 s"));
        press(k);
        EXPECT_EQ(app.status, status);
    }
    // `x` on a selected position has to give the same warning as the close hotkey, though it comes
    // by another way.
    app.positions_table.selected = 0;
    broker->fail_next(Error::outcome_unknown("connection reset"));
    press(ch('x'));
    EXPECT_EQ(app.status, "Close: outcome unknown — check Orders before sending again");
}

// Closing half never opens or turns a position: nothing held sends nothing, and the quantity is
// never more than half of what is held, on the instrument's quantity step.
TEST_F(Keys, CloseHalfNeverOpensOrReversesAPosition) {
    // A position whose quantity was never set. It has to count as nothing held, since there is no
    // size to take half of.
    Position unknown_quantity;
    unknown_quantity.symbol = "NOQTY";
    app.config.hotkeys = {{"Shift+C", "close_half", {}, {}}};
    // Half is raised to at least 1 and then cut to what is held. For 0.5, half is 0.25, raised to
    // 1 and cut back to 0.5. For 1, half is 0.5, raised to 1, which closes it whole. For 3 short,
    // 1.5 is bought.
    const struct {
        Position held;
        std::string status;
        Calls calls;
    } cases[] = {
        {position("ZERO", 0), "No open position in ZERO", {}},
        {unknown_quantity, "No open position in NOQTY", {}},
        // At least one, but never more than is held: a half share is sold, not one.
        {position("HALF", 0.5),
         "Close ½ HALF ×0 @ 10.00 → ok",
         {"place_order HALF SELL LIMIT 0.5 10 - DAY - -"}},
        {position("ONE", 1),
         "Close ½ ONE ×1 @ 10.00 → ok",
         {"place_order ONE SELL LIMIT 1 10 - DAY - -"}},
        {position("ODD", -3),
         "Close ½ ODD ×1 @ 10.50 → ok",
         {"place_order ODD BUY LIMIT 1.5 10.5 - DAY - -"}},
    };
    for (const auto& c : cases) {
        const std::string symbol = *c.held.symbol;
        app.state.positions = {c.held};
        // Only the symbol under test keeps a quote.
        app.state.quotes.clear();
        quote(symbol, 10.0, 10.5, {});
        app.active_symbol = symbol;
        press(ch('C'));
        EXPECT_EQ(app.status, c.status) << symbol;
        EXPECT_EQ(calls(), c.calls) << symbol;
    }
}

// Hotkeys and the order form price only from a live quote: not from one whose stream the broker
// ended, nor while the broker's market link is down. A delayed quote is priced from.
TEST_F(Keys, PricesComeOnlyFromALiveQuote) {
    app.config.hotkeys = {{"!", "limit_buy", {}, {}}};
    app.active_symbol = "AAPL";
    // The symbol whose quotes `r` asks for again further down.
    app.quotes_symbols = {"AAPL"};
    quote("AAPL", 10.0, 10.5, {});
    app.state.quotes["AAPL"].feed = QuoteFeed::Delayed;
    press(ch('!'));
    EXPECT_EQ(calls(), Calls{"place_order AAPL BUY LIMIT 1 10.5 - DAY - -"});

    // Bid and ask are still in the quote; only its feed state changes. The refusal therefore rests
    // on the feed, not on a missing price.
    app.state.quotes["AAPL"].feed = QuoteFeed::Ended;
    press(ch('!'));
    EXPECT_EQ(app.status, "No live quote for AAPL: the quote stream ended — press r");
    press(ch('b'));
    EXPECT_EQ(app.order_form.price_text, "");  // the form does not take the ended quote's price
    press(key(KeyCode::Esc));
    // Drops the calls made while the form was open, so that the next check sees only those of `r`.
    calls();
    // r asks for the quotes again and forgets the ended ones: only a fresh quote prices.
    press(ch('r'));
    // The quotes come first, ahead of the three calls of a plain refresh.
    EXPECT_EQ(calls(), (Calls{"subscribe_quotes AAPL", "refresh_positions", "refresh_orders",
                              "request_order_history"}));
    press(ch('!'));
    // The message is now "No quote" and not "stream ended", which shows that the old quote is gone
    // rather than still marked as ended.
    EXPECT_EQ(app.status, "No quote for AAPL — press r");
    quote("AAPL", 10.0, 10.5, {});
    // The quote itself is fresh, but a broken market link outranks it. The broker's text is shown
    // as it came.
    app.state.link_down = "Market data farm connection is broken:usfarm";
    press(ch('!'));
    EXPECT_EQ(app.status, "No live quote for AAPL: Market data farm connection is broken:usfarm");
    press(ch('b'));
    EXPECT_EQ(app.order_form.price_text, "");
    press(key(KeyCode::Esc));
    app.state.link_down.reset();
    // Clearing the link state is enough: the same quote prices again without another refresh.
    press(ch('!'));
    EXPECT_EQ(app.status, "Buy AAPL ×1 @ 10.50 → ok");
}

// A computed price goes on the instrument's tick, toward the passive side; binary sums that
// are a tick in all but rounding are that tick.
TEST_F(Keys, HotkeyPricesGoOnTheTickTowardThePassiveSide) {
    // Only SNDL is described, with a step of 0.0001. AAPL has no instrument here and is priced in
    // steps of 0.01.
    Instrument sndl;
    sndl.symbol = "SNDL";
    sndl.priceIncrement = 0.0001;
    app.state.instruments = {sndl};
    quote("AAPL", 10.0, 10.1, {});
    quote("SNDL", 0.85, 0.8501, {});
    // The offsets are added to the ask of 10.1 or 0.8501 when buying and to the bid of 10.0 when
    // selling.
    app.config.hotkeys = {{"!", "limit_buy", 1, 0.2},
                          {"@", "limit_buy", 1, 0.005},
                          {"#", "limit_sell", 1, 0.005},
                          {"$", "limit_buy", 1, 0.00004},
                          {"%", "limit_buy", 1, -20.0}};
    // Buying rounds down and selling up, so rounding never makes the price worse for the user.
    // 10.1 + 0.2 is 10.299999999999999 in binary, and plain rounding down would give 10.29; it has
    // to count as 10.3. 10.1 - 20 is below zero and must not be sent.
    const struct {
        std::string symbol;
        char key;
        Calls calls;
    } cases[] = {
        {"AAPL", '!', {"place_order AAPL BUY LIMIT 1 10.3 - DAY - -"}},    // 10.299999999999999
        {"AAPL", '@', {"place_order AAPL BUY LIMIT 1 10.1 - DAY - -"}},    // 10.105 down
        {"AAPL", '#', {"place_order AAPL SELL LIMIT 1 10.01 - DAY - -"}},  // 10.005 up
        {"SNDL", '$', {"place_order SNDL BUY LIMIT 1 0.8501 - DAY - -"}},  // 0.85014 down
        {"AAPL", '%', {}},                                                 // below zero
    };
    for (const auto& c : cases) {
        app.active_symbol = c.symbol;
        press(ch(static_cast<char32_t>(c.key)));
        EXPECT_EQ(calls(), c.calls) << c.key << " " << app.status;
    }
    // Reads the status left by the last case of the table, so the negative price has to stay last.
    EXPECT_EQ(app.status, "Invalid hotkey price for AAPL: -9.9");
}

// A broker whose event stream keeps positions and orders current is not asked for lists that
// would replace them with nothing.
TEST_F(Keys, RefreshAppliesNothingWhenTheListsComeByPush) {
    // The scripted broker's own lists are empty here, so applying them would wipe the position and
    // the order set below.
    broker->pushes = true;
    app.state.positions = {position("AAPL", 5)};
    app.state.orders = {order("O1", "AAPL", "2024-05-01T10:00:00Z")};
    press(ch('r'));
    // The order history does not come by push and is still requested.
    EXPECT_EQ(calls(), Calls{"request_order_history"});
    EXPECT_EQ(app.status, "Refreshed");
    EXPECT_EQ(app.state.positions.size(), 1u);
    EXPECT_EQ(app.state.orders.size(), 1u);
}

TEST_F(Keys, HotkeyDebugLines) {
    app.state.positions = {position("AAPL", 5)};
    quote("AAPL", 10.0, 10.5, 10.2);
    app.active_symbol = "AAPL";
    // No hotkeys are set in this test: the four keys are the bindings a default Config brings. The
    // position is not updated by the orders, so the last key still finds it open.
    for (const KeyEvent& k : {ch('!'), ch('1', kAlt), ch('C'), ch('X')}) press(k);
    // The log has the quantity as sent, x2.5 for half of 5, where the status would show only its
    // whole part. Closing a whole position logs no quantity or price.
    EXPECT_EQ(debug_lines(),
              "hotkey limit_buy AAPL x1 @ 10.50\n"
              "hotkey limit_sell AAPL x1 @ 10.05\n"
              "hotkey close_half AAPL x2.5 @ 10.00\n"
              "hotkey close_position AAPL\n");
}

}  // namespace
}  // namespace brevalto::tui
