// The key tables the handlers dispatch through and the help popup that lists them: every entry
// is reached and shown, a key no table holds does nothing but a hotkey, `?` opens and closes the
// popup, which scrolls, and a hotkey on `?` wins.
#include "help.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "config_editor.hpp"
#include "keys.hpp"
#include "order_entry.hpp"
#include "panic.hpp"
#include "render.hpp"
#include "run.hpp"
#include "scripted_broker.hpp"

namespace brevalto::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
using term::Modifiers;

constexpr Modifiers kModifierSets[] = {
    {false, false, false}, {true, false, false}, {false, true, false},
    {false, false, true},  {true, true, false},  {true, false, true},
};

// The key a match describes, with the modifiers it allows (any character: `z`).
KeyEvent event_of(const KeyMatch& match) {
    const Modifiers none{};
    const Modifiers shift{true, false, false};
    const Modifiers m = match.held == Held::None ? none : shift;
    if (match.code == KeyCode::Char) {
        return KeyEvent::character(match.ch == 0 ? U'z' : match.ch, m);
    }
    return KeyEvent::key(match.code, m);
}

// Every key a terminal can report, with the modifier sets above.
std::vector<KeyEvent> every_key() {
    std::vector<KeyEvent> keys;
    for (const Modifiers m : kModifierSets) {
        for (char32_t c = 0x20; c < 0x7f; ++c) keys.push_back(KeyEvent::character(c, m));
        keys.push_back(KeyEvent::character(U'é', m));
        for (const KeyCode code :
             {KeyCode::Enter, KeyCode::Esc, KeyCode::Tab, KeyCode::BackTab, KeyCode::Backspace,
              KeyCode::Delete, KeyCode::Up, KeyCode::Down, KeyCode::Left, KeyCode::Right,
              KeyCode::Home, KeyCode::End, KeyCode::PageUp, KeyCode::PageDown, KeyCode::Insert}) {
            keys.push_back(KeyEvent::key(code, m));
        }
        keys.push_back(KeyEvent{KeyCode::F, 5, m, term::KeyKind::Press});
    }
    return keys;
}

bool has_line(const std::vector<HelpLine>& lines, std::string_view keys, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const HelpLine& l) {
        return !l.title && l.keys == keys && l.text == text;
    });
}

// A connected application on a scripted broker with the watchlist and a position and an order,
// so the keys have something to act on.
class Help : public ::testing::Test {
  protected:
    Help() : app(Config{}, nullptr) {
        app.broker = broker;
        app.broker_name = "scripted";
        app.state.current_account = AccountEntry{"ACC-1", {}, {}, {}, {}, true};
        app.state.accounts = {*app.state.current_account};
        Position p;
        p.symbol = "AAPL";
        p.quantity = 10;
        app.state.positions = {p};
        app.config.tui.watchlist = {"MSFT"};
        app.active_symbol = "AAPL";
        app.status = "ready";
    }
    bool press(const KeyEvent& k) { return handle_event(app, term::Event(k)); }
    void draw_at(std::uint16_t width, std::uint16_t height) {
        term::Buffer buf(term::Rect(0, 0, width, height));
        draw(buf, app);
    }
    // What any key could change, as text.
    std::string fingerprint() const {
        const auto& f = app.order_form;
        const auto& c = app.config_form;
        return fmt::format(
            "{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}",
            static_cast<int>(app.mode), app.status, static_cast<int>(app.focus),
            app.positions_table.selected.value_or(99), app.orders_table.selected.value_or(99),
            app.watchlist_table.selected.value_or(99), f.symbol_text, f.quantity_text, f.price_text,
            f.focused_field, c.url, c.focused_field, c.message, app.search.text,
            app.search.selected, app.locate.quantity_text, app.locate.entering, app.locate.message,
            app.help.scroll, app.market.shown, app.account_choice);
    }

    std::shared_ptr<testing::ScriptedBroker> broker = std::make_shared<testing::ScriptedBroker>();
    App app;
};

// Each mode's table, the mode it belongs to, and how to put the application in it.
struct ModeTable {
    Mode mode;
    bool locate_entering;
    std::span<const KeyBinding> table;
};

std::vector<ModeTable> mode_tables() {
    return {
        {Mode::Normal, false, normal_keys()},
        {Mode::OrderEntry, false, order_entry_keys()},
        {Mode::AccountSwitch, false, account_switch_keys()},
        {Mode::ConfigEditor, false, config_editor_keys()},
        {Mode::SymbolSearch, false, search_keys()},
        {Mode::ShortLocate, false, locate_list_keys()},
        {Mode::ShortLocate, true, locate_quantity_keys()},
        {Mode::Panic, false, panic_keys()},
        {Mode::Help, false, help_keys()},
    };
}

TEST_F(Help, EveryBindingIsReachedAndListed) {
    const std::vector<KeyTable> tables = all_key_tables();
    const std::vector<HelpLine> lines = help_lines(app);
    ASSERT_EQ(tables.size(), mode_tables().size());
    for (const ModeTable& mode : mode_tables()) {
        // The help shows the very table the mode dispatches through.
        ASSERT_TRUE(std::any_of(tables.begin(), tables.end(), [&](const KeyTable& t) {
            return t.bindings.data() == mode.table.data() && t.bindings.size() == mode.table.size();
        })) << static_cast<int>(mode.mode);
        for (const KeyBinding& binding : mode.table) {
            SCOPED_TRACE(fmt::format("mode {}: {}", static_cast<int>(mode.mode), binding.keys));
            EXPECT_NE(binding.act, nullptr);
            EXPECT_FALSE(binding.keys.empty());
            EXPECT_FALSE(binding.description.empty());
            EXPECT_TRUE(has_line(lines, binding.keys, binding.description));
            // No earlier binding of the table takes its keys.
            EXPECT_EQ(find_binding(mode.table, event_of(binding.key)), &binding);
            if (binding.also) {
                EXPECT_EQ(find_binding(mode.table, event_of(*binding.also)), &binding);
            }
        }
    }
}

// A key no table of the mode holds changes nothing and calls nothing (no hotkey is configured).
TEST_F(Help, AKeyOutsideTheTableDoesNothing) {
    app.config.hotkeys.clear();
    for (const ModeTable& mode : mode_tables()) {
        for (const KeyEvent& key : every_key()) {
            if (find_binding(mode.table, key) != nullptr) continue;
            app.mode = mode.mode;
            app.locate.entering = mode.locate_entering;
            const std::string before = fingerprint();
            broker->clear_calls();
            EXPECT_FALSE(press(key));
            EXPECT_EQ(fingerprint(), before)
                << "mode " << static_cast<int>(mode.mode) << " key " << static_cast<int>(key.code)
                << " " << static_cast<std::uint32_t>(key.ch);
            EXPECT_TRUE(broker->calls().empty());
        }
    }
}

TEST_F(Help, QuestionMarkOpensAScrollingPopupThatEscOrQuestionMarkCloses) {
    app.help.scroll = 7;
    press(KeyEvent::character(U'?', {true, false, false}));
    ASSERT_EQ(app.mode, Mode::Help);
    EXPECT_EQ(app.help.scroll, 0u);  // opens at its top
    press(KeyEvent::key(KeyCode::Up));
    EXPECT_EQ(app.help.scroll, 0u);
    draw_at(80, 24);
    ASSERT_GT(app.help.max_scroll, 0u);  // far more keys than 24 rows
    press(KeyEvent::key(KeyCode::Down));
    press(KeyEvent::key(KeyCode::Down));
    EXPECT_EQ(app.help.scroll, 2u);
    press(KeyEvent::key(KeyCode::Up));
    EXPECT_EQ(app.help.scroll, 1u);
    // It stops at the last page however often Down is pressed.
    for (int i = 0; i < 500; ++i) press(KeyEvent::key(KeyCode::Down));
    EXPECT_EQ(app.help.scroll, app.help.max_scroll);
    // A taller screen shows more: the scroll comes back within the new limit.
    const std::size_t at_80x24 = app.help.max_scroll;
    draw_at(120, 60);
    EXPECT_LT(app.help.max_scroll, at_80x24);
    EXPECT_EQ(app.help.scroll, app.help.max_scroll);
    // The keys of the normal mode do nothing here.
    press(KeyEvent::character(U'q'));
    press(KeyEvent::character(U'b'));
    EXPECT_EQ(app.mode, Mode::Help);
    press(KeyEvent::key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
    press(KeyEvent::character(U'?'));
    ASSERT_EQ(app.mode, Mode::Help);
    press(KeyEvent::character(U'?', {true, false, false}));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_TRUE(broker->calls().empty());
}

TEST_F(Help, AHotkeyOnTheQuestionMarkWins) {
    app.state.quotes["AAPL"] = Quote{10.0, 10.5, 10.2, {}, {}};
    // A binding on "Shift+?" matches the key whether or not the terminal reports the Shift.
    for (const auto& [bound, shift] :
         {std::pair{"?", false}, {"Shift+?", false}, {"Shift+?", true}}) {
        SCOPED_TRACE(bound);
        app.config.hotkeys = {{bound, "limit_buy", 1.0, std::nullopt}};
        broker->clear_calls();
        press(KeyEvent::character(U'?', {shift, false, false}));
        EXPECT_EQ(app.mode, Mode::Normal);
        const auto calls = broker->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_NE(calls[0].find("AAPL"), std::string::npos) << calls[0];
    }
}

// What each hotkey will do, in words; a hotkey on a fixed key says it never acts.
TEST_F(Help, HotkeysInWords) {
    app.config.hotkeys = {{"Shift+!", "limit_buy", std::nullopt, std::nullopt},
                          {"Alt+2", "limit_sell", 2.0, 0.05},
                          {"Shift+#", "limit_buy", 2.5, -0.1},
                          {"Shift+C", "close_half", std::nullopt, std::nullopt},
                          {"Shift+X", "close_position", std::nullopt, std::nullopt},
                          {"F", "dance", std::nullopt, std::nullopt},
                          {"Alt+3", "limit_buy", 0.0, std::nullopt},
                          {"k", "limit_sell", 1.0, std::nullopt},
                          {"Shift++", "limit_sell", 1.0, std::nullopt}};
    const std::vector<HelpLine> lines = help_lines(app);
    const std::pair<const char*, const char*> expected[] = {
        {"Shift+!", "buy 1 at the ask + 0.00, limit DAY"},
        {"Alt+2", "sell 2 at the bid + 0.05, limit DAY"},
        {"Shift+#", "buy 2.5 at the ask - 0.10, limit DAY"},
        {"Shift+C", "close half (at least 1) at the bid (the ask when short), limit DAY"},
        {"Shift+X", "close the whole position at market"},
        {"F", "nothing: unknown action dance"},
        {"Alt+3", "refused: the quantity 0 is not one to trade"},
        {"k", "never: ↑ k does \"select the row above\""},
        {"Shift++", "never: the key text names no key"},
    };
    for (const auto& [keys, text] : expected) {
        EXPECT_TRUE(has_line(lines, keys, text)) << keys << " — " << text;
    }
    app.config.hotkeys.clear();
    EXPECT_TRUE(has_line(help_lines(app), "", "none configured"));
}

}  // namespace
}  // namespace brevalto::tui
