// Golden screens: App states drawn into a fixed-size buffer, compared as text and styles.
//
// Set UPDATE_GOLDEN=1 to rewrite the files in testdata/ from what is drawn now.
#include "render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>

#include "brevalto/term/terminal.hpp"
#include "brevalto/term/test_backend.hpp"
#include "pnl.hpp"
#include "scripted_broker.hpp"

#ifndef BREVALTO_TUI_TESTDATA
#error "BREVALTO_TUI_TESTDATA must name the golden screens' folder"
#endif

namespace brevalto::tui {
namespace {

// The value of `c` is the index into the table, without a check, so the names must stay in the
// order in which `term::Color` declares its colours. A colour added after White needs its name
// here too.
const char* colour_text(term::Color c) {
    static const char* names[] = {
        "Reset",       "Black",     "Red",          "Green",     "Yellow",   "Blue",
        "Magenta",     "Cyan",      "Gray",         "DarkGray",  "LightRed", "LightGreen",
        "LightYellow", "LightBlue", "LightMagenta", "LightCyan", "White"};
    return names[static_cast<int>(c)];
}

// The screen as text rows, then one row of style letters per text row and their legend.
std::string golden(const term::Buffer& buf) {
    std::ostringstream out;
    // The bar marks the end of a row, so trailing spaces take part in the comparison and show up
    // in a diff.
    for (const auto& row : buf.rows()) out << row << "|\n";
    // Maps a style's text to its letter. Letters go out in the order in which styles first appear,
    // scanning left to right and top to bottom, so a new style near the top shifts the letters of
    // the styles after it and changes much of the golden file.
    std::map<std::string, char> letters;
    // Kept apart from the map because the map sorts by style text, while the legend should list a,
    // b, c in the order they were given out.
    std::vector<std::string> legend;
    out << "--\n";
    const auto area = buf.area();
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        for (std::uint16_t x = area.x; x < area.right(); ++x) {
            const term::Cell* cell = buf.cell(x, y);
            // A cell with no colours and no boldness is drawn as a dot and takes no letter, which
            // keeps the styled parts easy to spot.
            if (cell->fg == term::Color::Reset && cell->bg == term::Color::Reset && !cell->bold) {
                out << '.';
                continue;
            }
            // A bold cyan cell on the default background gives "Cyan/Reset bold". Two cells share
            // a letter exactly when this text is the same.
            const std::string key = fmt::format("{}/{}{}", colour_text(cell->fg),
                                                colour_text(cell->bg), cell->bold ? " bold" : "");
            // The size is read before the insertion, so the first style gets 'a' and the second
            // 'b'. For a style already in the map `emplace` changes nothing and returns the
            // existing entry with its letter.
            auto [it, added] = letters.emplace(key, static_cast<char>('a' + letters.size()));
            if (added) legend.push_back(fmt::format("{} = {}", it->second, key));
            out << it->second;
        }
        out << "\n";
    }
    out << "--\n";
    for (const auto& l : legend) out << l << "\n";
    return out.str();
}

// Draws `app` on a fresh screen of the given size and compares it with the stored one. `app` is
// passed by reference and drawing may move the tables' scroll offsets, so a second call with the
// same `app` starts from what the first one left.
void expect_golden(const std::string& name, App& app, std::uint16_t width, std::uint16_t height) {
    // A fixed version keeps the stored screens independent of the build that runs the test.
    app.version = "1.2.3 (abcdef12)";
    term::Buffer buf(term::Rect(0, 0, width, height));
    draw(buf, app);
    const std::string actual = golden(buf);
    const std::string path = std::string(BREVALTO_TUI_TESTDATA) + "/" + name + ".golden";
    // Setting the variable is enough, whatever its value: even "0" rewrites the file. Nothing is
    // compared in that case, so the test passes and the new file has to be checked by eye.
    if (std::getenv("UPDATE_GOLDEN")) {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    // This leaves `expect_golden` but not the test that called it, so a missing file does not keep
    // the test's later screens from being compared.
    ASSERT_TRUE(in) << "missing golden screen " << path << " (run with UPDATE_GOLDEN=1)";
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "screen " << name << " differs:\n" << actual;
}

// The bindings cover the different label forms: 2.9 is cut to "buy×2", the sell without a quantity
// becomes "sell×1", and "dance", which is no known action, is shown as it stands.
Config config_with_hotkeys() {
    Config config;
    config.broker.base_url = "https://paper.invalid";
    config.hotkeys = {{"Shift+!", "limit_buy", 2.9, std::nullopt},
                      {"Alt+1", "limit_sell", std::nullopt, 0.05},
                      {"Shift+Ctrl+X", "close_half", std::nullopt, std::nullopt},
                      {"Shift+X", "close_position", std::nullopt, std::nullopt},
                      {"F", "dance", std::nullopt, std::nullopt}};
    return config;
}

// Builds a completely filled AAPL limit order. The same price serves as limit and average, and
// `qty` is stored with its sign. Callers wanting another instrument change it afterwards.
Order filled(std::string id, std::string effect, std::string side, double qty, double price,
             std::string time) {
    Order o;
    o.orderId = std::move(id);
    o.instrument = "AAPL";
    o.side = std::move(side);
    o.type = "LIMIT";
    o.status = "FILLED";
    o.quantity = qty;
    o.filledQuantity = qty;
    o.averagePrice = price;
    o.limitPrice = price;
    o.transactionTime = std::move(time);
    // The list of legs is optional, so it must be given one leg before `front()` is used on the
    // next line, where the position effect is stored.
    o.legs = std::vector<OrderLeg>{OrderLeg{}};
    o.legs->front().positionEffect = std::move(effect);
    return o;
}

// A connected app with two accounts, metrics, positions and orders of every style.
// The seen orders newest first, copied: what the whole-list matching takes.
std::vector<Order> copies(std::span<const Order* const> orders) {
    std::vector<Order> list;
    for (const Order* order : orders) list.push_back(*order);
    return list;
}

// The starting state for most tests here. Several of them count on its details: AAPL is active and
// quoted, the three positions come in this order with the first selected, and the account values
// appear at fixed rows. A change here can move golden screens and hard-coded cell positions alike.
App connected_app() {
    App app(config_with_hotkeys(), nullptr);
    app.broker = std::make_shared<testing::ScriptedBroker>();
    app.broker_name = "dxtrade";
    AccountEntry paper{"ACC-1", "PAPER-001", {}, {}, {}, true};
    // The second account lacks the name that the first one has, so the account popup has to cope
    // with both kinds.
    AccountEntry live{"ACC-2", std::nullopt, {}, {}, {}, false};
    app.state.accounts = {paper, live};
    app.state.current_account = paper;
    AccountMetrics m;
    // Later checks look for these numbers as drawn with two decimals: 100250.5 as "100250.50" and
    // the -12.345 below as "-12.35".
    m.equity = 100250.5;
    m.stockBuyingPower = 400000;
    m.openPl = 0;
    m.dayClosedPl = -12.345;
    m.initialMargin = 2500;
    app.state.metrics = m;

    Position long_pos;
    long_pos.symbol = "AAPL";
    long_pos.quantity = 50;
    long_pos.cost = 9000;
    long_pos.costBasis = 180;
    // This position has no symbol, so the table falls back on the position code and shows "POS-7".
    // The one after it has neither and shows as "?".
    Position short_pos;
    short_pos.positionKey = PositionKey{"7", "POS-7"};
    short_pos.quantity = -3;
    Position unknown;
    app.state.positions = {long_pos, short_pos, unknown};
    app.state.quotes["AAPL"] = Quote{181.25, 181.5, 181.3, {}, {}};

    // The quantity is negative and the only time is the issue time, unlike the filled orders,
    // which carry a transaction time.
    Order working;
    working.orderId = "W1";
    working.instrument = "MSFT";
    working.side = "SELL";
    working.type = "LIMIT";
    working.status = "WORKING";
    working.quantity = -10;
    working.limitPrice = 420;
    working.issueTime = "2024-05-01T15:00:00.000Z";
    // Identified by its chain id alone, with no order id, no type and a time too short to be a
    // timestamp, so drawing has to manage without them.
    Order rejected;
    rejected.orderChainId = "R1";
    rejected.instrument = "TSLA";
    rejected.side = "BUY";
    rejected.status = "REJECTED";
    rejected.transactionTime = "short";
    Order bare;
    bare.orderId = "B1";
    // The two openings buy 200 shares and the two closings sell 210, so the last sale finds 10
    // shares with nothing left to match. `RealisedPnl` works out its expected values from these
    // four fills.
    for (const Order& o : {filled("O1", "OPENING", "BUY", 100, 10.0, "2024-05-01T14:00:00.000Z"),
                           filled("O2", "OPENING", "BUY", 100, 11.0, "2024-05-01T14:01:00.000Z"),
                           filled("C1", "CLOSING", "SELL", 150, 12.0, "2024-05-01T14:03:27.123Z"),
                           filled("C2", "CLOSING", "SELL", 60, 9.0, "2024-05-01T14:04:00.000Z"),
                           working, rejected, bare}) {
        // The handle is dereferenced unchecked, so an order added to this list needs an id that
        // `order_handle` accepts. Two orders with the same handle would leave just the later one.
        app.orders_seen[*order_handle(o)] = o;
    }
    app.active_symbol = "AAPL";
    app.positions_table.selected = 0;
    app.status = "Connected to dxtrade";
    return app;
}

TEST(Render, DisconnectedStart) {
    Config config;
    config.broker.base_url = "https://paper.invalid";
    // Emptied explicitly so that the golden screen does not depend on what bindings a default
    // `Config` holds.
    config.hotkeys.clear();
    App app(config, nullptr);
    expect_golden("disconnected", app, 100, 16);
}

TEST(Render, ConnectedPositionsFocused) {
    App app = connected_app();
    expect_golden("connected_positions", app, 140, 18);
}

TEST(Render, ConnectedOrdersFocused) {
    App app = connected_app();
    app.focus = Focus::Orders;
    app.orders_table.selected = 2;
    // An empty status line is part of what this screen covers; the positions screen above has one
    // with text.
    app.status.clear();
    app.connecting = false;
    expect_golden("connected_orders", app, 140, 18);
}

TEST(Render, AccountPopup) {
    App app = connected_app();
    app.mode = Mode::AccountSwitch;
    // The choice is on the second account while the first is the current one, so the two markings
    // fall on different lines.
    app.account_choice = 1;
    expect_golden("account_popup", app, 100, 16);
    // The box is normally 50 columns wide, so on 44 columns it has to shrink to fit.
    expect_golden("account_popup_narrow", app, 44, 16);
}

// The panic popup over the screen: the account, what it would act on, the three choices.
TEST(Render, PanicPopup) {
    App app = connected_app();
    app.mode = Mode::Panic;
    expect_golden("panic_popup", app, 100, 16);
    expect_golden("panic_popup_narrow", app, 44, 16);
}

// The help popup at its top on the smallest supported screen, scrolled to its end, and on a
// large screen; nothing is drawn outside its box, however small the screen.
TEST(Render, HelpPopup) {
    App app = connected_app();
    open_help(app);
    expect_golden("help_popup", app, 80, 24);
    // Far past the last line of the help text: drawing must stop at the end instead of showing an
    // empty box.
    app.help.scroll = 1000;
    expect_golden("help_popup_end", app, 80, 24);
    app.help.scroll = 0;
    expect_golden("help_popup_large", app, 132, 50);
    // No picture is compared for these sizes. The loop checks that drawing the popup completes
    // when the screen is smaller than its box in one direction or both.
    for (const auto& [w, h] : {std::pair{1, 1}, {10, 3}, {30, 6}, {5, 40}}) {
        term::Buffer buf(
            term::Rect(0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)));
        draw(buf, app);
    }
}

TEST(Render, ConnectingOnATinyScreen) {
    App app(config_with_hotkeys(), nullptr);
    app.connecting = true;
    app.status = "Connecting to dxTrade…";
    expect_golden("connecting_tiny", app, 30, 6);
    // An empty screen and a single cell have no room for borders or text; the calls pass if
    // drawing gets through without a crash.
    term::Buffer nothing(term::Rect(0, 0, 0, 0));
    draw(nothing, app);
    term::Buffer one(term::Rect(0, 0, 1, 1));
    draw(one, app);
}

TEST(Render, OrderEntryPopup) {
    App app = connected_app();
    app.mode = Mode::OrderEntry;
    // The symbol has a quote; the quantity field has the focus; no message: the key help.
    app.order_form = OrderForm{};
    app.order_form.symbol_text = "AAPL";
    app.order_form.quantity_text = "10";
    app.order_form.price_text = "181.50";
    app.order_form.focused_field = 1;
    expect_golden("order_entry_quote", app, 100, 16);
    // No quote; the type toggle has the focus; a message instead of the key help.
    app.order_form = {
        "MSFT",           "5", "", "Error: HTTP error: rejected", Side::Sell, OrderType::Market,
        TimeInForce::Gtc, 4};
    expect_golden("order_entry_message", app, 100, 16);
    // The symbol field focused with nothing but spaces in it (trailing spaces are not drawn),
    // on a narrow screen.
    app.order_form = {"  ", "", "1.5  ", "", Side::Buy, OrderType::Limit, TimeInForce::Day, 0};
    expect_golden("order_entry_narrow", app, 60, 12);
}

TEST(Render, ConfigurationPopup) {
    App app = connected_app();
    app.mode = Mode::ConfigEditor;
    ConfigForm form;
    form.url = "https://trade.example.com";
    form.username = "trader";
    form.password = "pässwörd";  // ten bytes: ten asterisks
    form.debug_log = "~/brevalto.log";
    form.focused_field = 3;
    app.config_form = form;
    expect_golden("config_dxtrade", app, 100, 20);

    // The same form goes on from the dxTrade case, so the URL, user name and password are still
    // set while the broker is another one. The golden screen shows which fields the popup draws
    // for it.
    form.broker = BrokerType::Ibkr;
    form.gateway = "127.0.0.1:4002";
    form.client_id = "-1";
    form.account = "DU123 ";  // a focused field shows its trailing space
    form.allow_live = true;
    form.focused_field = 6;
    form.message = "Gateway address is required";
    // The app gets a copy, so each change to `form` has to be assigned again before the next
    // screen.
    app.config_form = form;
    expect_golden("config_ibkr", app, 100, 20);

    form.focused_field = 0;  // the broker row: the other option plain, not dimmed
    form.message.clear();
    app.config_form = form;
    expect_golden("config_ibkr_broker_focused", app, 100, 20);
}

// The cyan marking follows the text that the row shows, not the position's own symbol field:
// "POS-7" and "?" count as active although neither position has a symbol. The selected first row
// is left out, as only unselected rows are checked.
TEST(Render, PositionSymbolIsCyanWhenTheShownTextIsActive) {
    // The rows below the selected one: POS-7 (shown by its position code) and "?".
    const struct {
        std::optional<std::string> active;
        term::Color pos7;
        term::Color unknown;
    } cases[] = {
        {"AAPL", term::Color::White, term::Color::White},
        {"POS-7", term::Color::Cyan, term::Color::White},
        {"?", term::Color::White, term::Color::Cyan},
    };
    for (const auto& c : cases) {
        App app = connected_app();
        app.active_symbol = c.active;
        term::Buffer buf(term::Rect(0, 0, 140, 18));
        draw(buf, app);
        EXPECT_EQ(buf.cell(1, 9)->fg, c.pos7) << *c.active;
        EXPECT_EQ(buf.cell(1, 10)->fg, c.unknown) << *c.active;
        // The symbol is bold in all three cases; being active changes its colour alone.
        EXPECT_TRUE(buf.cell(1, 9)->bold);
    }
}

// For each screen the steps pile up on one app. After a step the changed parts are drawn over the
// previous frame, and the result must equal, in text and in style, a whole frame drawn into an
// empty buffer. Anything left uncleared or drawn outside its place shows up as a difference.
TEST(Render, QuotesAndMetricsDrawnOverTheLastFrameGiveTheWholeFrame) {
    const struct {
        const char* name;
        std::uint16_t width, height;
        // A plain function pointer, so the setups cannot capture anything. The steps below use
        // `std::function` because they capture the `quote` and `metrics` helpers.
        void (*setup)(App&);
    } screens[] = {
        {"positions", 140, 18, [](App&) {}},
        {"orders", 140, 18, [](App& a) { a.focus = Focus::Orders; }},
        {"no active symbol", 140, 18, [](App& a) { a.active_symbol.reset(); }},
        {"no hotkeys", 140, 18, [](App& a) { a.config.hotkeys.clear(); }},
        {"legend cut", 70, 18, [](App&) {}},
        {"wide symbol", 50, 18, [](App& a) { a.active_symbol = "中文中文"; }},
        {"tiny", 12, 4, [](App&) {}},
    };
    const auto quote = [](App& a, PriceUpdate update) { a.state.apply(events::Quote{update}); };
    // Replaces the whole record, so the buying power, margin and closed profit of the starting
    // state disappear along with the old values.
    const auto metrics = [](App& a, double equity, double open_pl) {
        AccountMetrics m;
        m.equity = equity;
        m.openPl = open_pl;
        a.state.metrics = m;
    };
    // The order matters, since each step is drawn over the result of the one before. The short
    // quote follows the long one so that leftover digits of 1234567.25 would be seen, and "metrics
    // gone" follows large values for the same reason.
    const struct {
        const char* name;
        Changed changed;
        std::function<void(App&)> apply;
    } steps[] = {
        {"longer",
         {.quotes = true},
         [&](App& a) {
             quote(a, {"AAPL", 1234567.25, {}, {}, {}, {}});
         }},
        {"shorter",
         {.quotes = true},
         [&](App& a) {
             quote(a, {"AAPL", 9.5, 9.75, {}, {}, {}});
         }},
        {"another symbol",
         {.quotes = true},
         [&](App& a) {
             quote(a, {"MSFT", 1.0, 2.0, 3.0, {}, {}});
         }},
        {"first quote of the wide symbol",
         {.quotes = true},
         [&](App& a) {
             quote(a, {"中文中文", 1.0, {}, {}, {}, {}});
         }},
        {"delayed",
         {.quotes = true},
         [](App& a) {
             a.state.apply(events::QuoteStatus{"AAPL", QuoteFeed::Delayed});
         }},
        {"ended",
         {.quotes = true},
         [](App& a) {
             a.state.apply(events::QuoteStatus{"AAPL", QuoteFeed::Ended});
         }},
        {"metrics", {.metrics = true}, [&](App& a) { metrics(a, 123456789.5, -1234.5); }},
        {"metrics gone", {.metrics = true}, [](App& a) { a.state.metrics.reset(); }},
        {"both",
         {.quotes = true, .metrics = true},
         [&](App& a) {
             quote(a, {"AAPL", 181.0, {}, 181.5, {}, {}});
             metrics(a, 5.0, 0.25);
         }},
    };
    for (const auto& screen : screens) {
        App app = connected_app();
        screen.setup(app);
        const term::Rect area(0, 0, screen.width, screen.height);
        // The backend must have the size of `area`, because `changed_rows` works out the rows from
        // `area` while the terminal draws on the backend.
        term::TestBackend backend(screen.width, screen.height);
        term::Terminal terminal(backend);
        // The whole first frame has to come before the loop: `draw_over` needs a last frame to
        // draw on.
        ASSERT_TRUE(terminal.draw([&](term::Buffer& buf) { draw(buf, app); }));
        for (const auto& step : steps) {
            step.apply(app);
            // The second callback is for the case where the terminal has no last frame to draw
            // over. That would hide what is being tested, so it fails the test instead of drawing.
            ASSERT_TRUE(terminal.draw_over(
                changed_rows(area, step.changed),
                [&](term::Buffer& buf) { draw_changed_parts(buf, app, step.changed); },
                [](term::Buffer&) { FAIL() << "the last frame was not kept"; }));
            term::Buffer whole(area);
            draw(whole, app);
            const term::Buffer& over = terminal.last_frame();
            EXPECT_EQ(over.rows(), whole.rows()) << screen.name << ": " << step.name;
            EXPECT_EQ(over.style_rows(), whole.style_rows()) << screen.name << ": " << step.name;
        }
    }
}

// A quote the broker marks is marked on the quote line and in the order form; while the broker's
// market link is down (or its stream has ended) prices and account values are drawn stale.
TEST(Render, AReplaySaysSoFirstAndDrawsTheRestAsLive) {
    App app = connected_app();
    term::Buffer live(term::Rect(0, 0, 140, 18));
    draw(live, app);
    app.replay = true;
    term::Buffer replayed(term::Rect(0, 0, 140, 18));
    draw(replayed, app);
    EXPECT_EQ(replayed.rows()[0].substr(0, 8), " REPLAY ");
    EXPECT_EQ(replayed.cell(1, 0)->bg, term::Color::Magenta);
    // The label moves the first row eight columns to the right, so the two rows end in different
    // numbers of spaces. With those removed, the rest of the text can be compared exactly.
    const auto trimmed = [](std::string row) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        return row;
    };
    EXPECT_EQ(trimmed(replayed.rows()[0]), " REPLAY " + trimmed(live.rows()[0]));
    // Text alone is compared here, not styles.
    for (std::uint16_t y = 1; y < 18; ++y) EXPECT_EQ(replayed.rows()[y], live.rows()[y]) << y;
}

// One app goes through live, delayed, ended and link-down states. Row 5 is the quote line, and
// rows 2 and 3 hold the account values. A delayed quote is marked but keeps its colours, an ended
// one is marked and dimmed, and a lost link dims prices and account values without changing any
// text.
TEST(Render, MarkedQuotesAndStaleValues) {
    const auto row_text = [](const term::Buffer& buf, std::uint16_t y) { return buf.rows()[y]; };
    // The colour and boldness of the first cell of `text` in row `y`.
    const auto colour_of = [](const term::Buffer& buf, std::string_view text, std::uint16_t y) {
        const std::uint16_t width = buf.area().width;
        // Compares cell by cell, because a byte offset in the row's string is not a column once
        // "│" has taken three bytes. `text` must be ASCII, as its size in bytes is used as its
        // number of cells. The leftmost match counts.
        for (std::uint16_t x = 0; x + text.size() <= width; ++x) {
            std::string here;
            for (std::uint16_t i = 0; i < text.size(); ++i)
                here += buf.cell(static_cast<std::uint16_t>(x + i), y)->symbol();
            if (here == text) return std::pair{buf.cell(x, y)->fg, buf.cell(x, y)->bold};
        }
        // The failure is recorded and the test goes on. The returned pair matches none of the
        // styles expected below, so the comparison fails as well.
        ADD_FAILURE() << text << " not in row " << y << ": " << buf.rows()[y];
        return std::pair{term::Color::Reset, false};
    };
    App app = connected_app();
    term::Buffer live(term::Rect(0, 0, 140, 18));
    draw(live, app);
    EXPECT_EQ(colour_of(live, "181.25", 5), std::pair(term::Color::Green, true));
    EXPECT_EQ(colour_of(live, "100250.50", 2), std::pair(term::Color::White, true));
    EXPECT_EQ(row_text(live, 5).find("delayed"), std::string::npos);

    app.state.quotes["AAPL"].feed = QuoteFeed::Delayed;
    term::Buffer delayed(term::Rect(0, 0, 140, 18));
    draw(delayed, app);
    EXPECT_NE(row_text(delayed, 5).find("Last 181.30  delayed  │"), std::string::npos)
        << row_text(delayed, 5);
    EXPECT_EQ(colour_of(delayed, "delayed", 5), std::pair(term::Color::DarkGray, false));
    EXPECT_EQ(colour_of(delayed, "181.25", 5), std::pair(term::Color::Green, true));

    app.state.quotes["AAPL"].feed = QuoteFeed::Ended;
    term::Buffer ended(term::Rect(0, 0, 140, 18));
    draw(ended, app);
    EXPECT_NE(row_text(ended, 5).find("Last 181.30  ended  │"), std::string::npos);
    EXPECT_EQ(colour_of(ended, "181.25", 5), std::pair(term::Color::DarkGray, false));
    // The form finds the quote by the symbol typed into it, and the feed is still the ended one
    // set above.
    app.mode = Mode::OrderEntry;
    app.order_form.symbol_text = "AAPL";
    term::Buffer form(term::Rect(0, 0, 140, 18));
    draw(form, app);
    // The popup is 8 rows high in the middle of 18; its quote is its first row inside.
    EXPECT_NE(row_text(form, 6).find("Last 181.30  ended"), std::string::npos) << row_text(form, 6);

    app.mode = Mode::Normal;
    // The feed goes back to live first, so that the dimming checked below can come from the lost
    // link alone.
    app.state.quotes["AAPL"].feed = QuoteFeed::Live;
    app.state.link_down = "farm down";
    term::Buffer down(term::Rect(0, 0, 140, 18));
    draw(down, app);
    EXPECT_EQ(colour_of(down, "181.25", 5), std::pair(term::Color::DarkGray, false));
    EXPECT_EQ(colour_of(down, "100250.50", 2), std::pair(term::Color::DarkGray, false));
    EXPECT_EQ(colour_of(down, "-12.35", 3), std::pair(term::Color::DarkGray, false));
    EXPECT_EQ(row_text(down, 5), row_text(live, 5));  // the same text, only dimmed
}

// A popup's message longer than its line goes on over the lines below it, not cut at the edge.
TEST(Render, LongPopupMessagesWrap) {
    App app = connected_app();
    app.mode = Mode::ConfigEditor;
    app.config_form.message =
        "Stored login not read: config error: Failed to load credentials: The keyring is locked "
        "— Check that your OS keyring service is running.";
    term::Buffer buf(term::Rect(0, 0, 100, 20));
    draw(buf, app);
    // The popup (66 by 16) is rows 2 to 17; its message line is the twelfth inside (row 14), and
    // the message goes on over the two rows below it, broken at spaces.
    const std::string lines[] = {"  Stored login not read: config error: Failed to load  ",
                                 "  credentials: The keyring is locked — Check that your OS  ",
                                 "  keyring service is running.  "};
    for (std::uint16_t i = 0; i < 3; ++i) {
        const std::string row = buf.rows()[14 + i];
        EXPECT_NE(row.find(lines[i]), std::string::npos) << row;
    }
    // The popup starts at column (100 - 66) / 2 = 17 and its border fills that column, so column
    // 19 is still in the two leading spaces of the message line. They carry the message's style as
    // well.
    EXPECT_EQ(buf.cell(19, 14)->fg, term::Color::White);
    EXPECT_TRUE(buf.cell(19, 16)->bold);

    app.mode = Mode::OrderEntry;
    // A single word with no space to break at, and too long for two rows of a screen 100 columns
    // wide, so it must be split inside the word and shortened at the end.
    app.order_form.message = std::string(300, 'x');
    term::Buffer order(term::Rect(0, 0, 100, 16));
    draw(order, app);
    // The popup is rows 4 to 11: two lines for the message (rows 9 and 10), and the end that
    // does not fit is marked.
    const std::string last = order.rows()[10];
    EXPECT_NE(last.find("xx…"), std::string::npos) << last;
    EXPECT_NE(order.rows()[9].find("  xxxx"), std::string::npos);
}

TEST(Render, AccountPopupLineStyles) {
    App app = connected_app();
    // The third account is neither current nor chosen in either case, which gives a plain line to
    // compare with.
    app.state.accounts.push_back(AccountEntry{"ACC-3", std::nullopt, {}, {}, {}, true});
    app.mode = Mode::AccountSwitch;
    const struct {
        std::size_t choice;
        // A member left empty stands for the buffer's default, which the `value_or` calls below
        // fill in. In the second case the current account is also the chosen one, and the
        // black-on-cyan highlight wins over the white bold.
        term::Style first, second, third;  // ACC-1 is the current account
    } cases[] = {
        {1,
         {term::Color::White, {}, true},
         {term::Color::Black, term::Color::Cyan, true},
         {term::Color::White, {}, {}}},
        {0,
         {term::Color::Black, term::Color::Cyan, true},
         {term::Color::White, {}, {}},
         {term::Color::White, {}, {}}},
    };
    for (const auto& c : cases) {
        app.account_choice = c.choice;
        term::Buffer buf(term::Rect(0, 0, 100, 16));
        draw(buf, app);
        // A 50 x 7 box in the middle of the screen: its lines start at column 26, row 5.
        const term::Style expected[] = {c.first, c.second, c.third};
        for (std::uint16_t line = 0; line < 3; ++line) {
            const term::Cell* cell = buf.cell(28, static_cast<std::uint16_t>(5 + line));
            EXPECT_EQ(cell->fg, expected[line].fg.value_or(term::Color::Reset)) << line;
            EXPECT_EQ(cell->bg, expected[line].bg.value_or(term::Color::Reset)) << line;
            EXPECT_EQ(cell->bold, expected[line].bold.value_or(false)) << line;
        }
    }
}

// Closings use up the oldest openings first, and the lots left by one closing are what the next
// one starts from: C1 takes all of O1 and half of O2, so C2 finds 50 shares at 11.
TEST(RealisedPnl, MatchesClosingFillsAgainstOldestLots) {
    App app = connected_app();
    const auto pnl = realised_pnl(copies(sorted_orders(app)));
    EXPECT_DOUBLE_EQ(pnl.at("C1"), 250.0);   // 100 x (12 - 10) + 50 x (12 - 11)
    EXPECT_DOUBLE_EQ(pnl.at("C2"), -100.0);  // the last 50 of the second lot at 9, then nothing
    // An opening fill realises nothing and gets no entry at all, not a zero.
    EXPECT_EQ(pnl.count("O1"), 0u);

    // A closing with no opening in its instrument has no cost to compare with, so it is left out
    // of the result.
    Order lonely = filled("X1", "CLOSING", "SELL", 5, 1.0, "2024-05-02T00:00:00Z");
    lonely.instrument = "NOPE";
    EXPECT_TRUE(realised_pnl({lonely}).empty());

    // A short position earns when the price falls: sold at 10 and bought back at 8, 10 shares give
    // 10 x (10 - 8) = 20. The opening's quantity is negative, so its size must count without the
    // sign. The list is newest first, as in the app.
    Order cover = filled("X2", "CLOSING", "BUY", 10, 8.0, "2024-05-02T00:00:00Z");
    Order short_open = filled("X3", "OPENING", "SELL", -10, 10.0, "2024-05-01T00:00:00Z");
    EXPECT_DOUBLE_EQ(realised_pnl({cover, short_open}).at("X2"), 20.0);
}

TEST(HotkeyLegend, KeptBetweenFramesAndBuiltAgainWhenTheBindingsChange) {
    App app = connected_app();
    app.config.hotkeys = {{"b", "limit_buy", 5.0, {}}};
    // Draws a whole frame from the same app and returns its quote line. The first call makes the
    // app build its legend, so the second one shows whether new bindings replace it.
    const auto quote_line = [&] {
        term::Buffer buf(term::Rect(0, 0, 140, 18));
        draw(buf, app);
        return buf.rows()[5];
    };
    EXPECT_NE(quote_line().find("b:buy×5"), std::string::npos);
    app.config.hotkeys = {{"Ctrl+s", "limit_sell", 7.0, {}}, {"x", "close_position", {}, {}}};
    const std::string changed = quote_line();
    EXPECT_EQ(changed.find("b:buy×5"), std::string::npos);
    // Labels follow the order of the bindings, with two spaces between them.
    EXPECT_NE(changed.find("C-s:sell×7  x:close"), std::string::npos);
}

TEST(HotkeyLegend, ShortKeysAndLabels) {
    // Modifiers are shortened one after another in the order they are written; the key itself
    // stays as it is.
    EXPECT_EQ(short_key_text("Shift+Ctrl+X"), "S-C-X");
    EXPECT_EQ(short_key_text("Alt+1"), "M-1");
    // The fraction is cut off, not rounded: 2.9 gives 2, and -1.5 below gives -1. A missing
    // quantity counts as 1, and -0.5 gives a plain 0 without a minus sign.
    EXPECT_EQ(hotkey_action_label({"k", "limit_buy", 2.9, {}}), "buy×2");
    EXPECT_EQ(hotkey_action_label({"k", "limit_buy", {}, {}}), "buy×1");
    EXPECT_EQ(hotkey_action_label({"k", "limit_sell", -1.5, {}}), "sell×-1");
    EXPECT_EQ(hotkey_action_label({"k", "limit_sell", -0.5, {}}), "sell×0");
    // Any number the configuration holds is shown, none is undefined behaviour.
    EXPECT_EQ(hotkey_action_label({"k", "limit_buy", 1e20, {}}), "buy×100000000000000000000");
    EXPECT_EQ(hotkey_action_label({"k", "limit_buy", std::nan(""), {}}), "buy×nan");
    EXPECT_EQ(hotkey_action_label({"k", "close_half", {}, {}}), "½close");
    EXPECT_EQ(hotkey_action_label({"k", "other", {}, {}}), "other");
}

}  // namespace
}  // namespace brevalto::tui
