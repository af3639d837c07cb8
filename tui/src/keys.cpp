// The normal-mode key table: selection, focus, connecting, accounts, order entry, cancelling and
// closing, refreshing, the configuration editor, quitting; every other key is a hotkey.
#include "keys.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config_editor.hpp"
#include "debug_log.hpp"
#include "help.hpp"
#include "hotkeys.hpp"
#include "locate_popup.hpp"
#include "market_pane.hpp"
#include "order_entry.hpp"
#include "order_gate.hpp"
#include "panic.hpp"
#include "search.hpp"
#include "watchlist.hpp"

namespace brevalto::tui {
namespace {

// Carries out the normal mode: it moves the selection and the focus, opens the other modes, and
// asks the broker for cancels, closes and fresh data. A key enters through handle_normal_key, goes
// to the table of fixed keys and, if none takes it, to the configured hotkeys. The actions share
// their state through App: the focus chooses which table the arrows move in, and the row selected
// there is what a cancel or a close later acts on. Most actions that cannot go ahead say why in
// app.status and change nothing else.
std::size_t row_count(const App& app, Focus focus) {
    switch (focus) {
        case Focus::Positions:
            return app.state.positions.size();
        case Focus::Orders:
            return app.orders_seen.size();
        case Focus::Watchlist:
            return app.config.tui.watchlist.size();
    }
    return 0;
}

// A reference, so that callers change the selection held in app. Its cases must pair with those of
// row_count, or a selection would be moved by the length of another list.
term::TableState& table_of(App& app, Focus focus) {
    switch (focus) {
        case Focus::Positions:
            return app.positions_table;
        case Focus::Orders:
            return app.orders_table;
        case Focus::Watchlist:
            return app.watchlist_table;
    }
    return app.positions_table;
}

void move_up(App& app) {
    const std::size_t rows = row_count(app, app.focus);
    if (rows == 0) return;
    auto& table = table_of(app, app.focus);
    // Wraps at the top: with 3 rows, row 0 or no selection goes to row 2, and row 2 goes to row 1.
    table.selected = (!table.selected || *table.selected == 0) ? rows - 1 : *table.selected - 1;
}

void move_down(App& app) {
    const std::size_t rows = row_count(app, app.focus);
    if (rows == 0) return;
    auto& table = table_of(app, app.focus);
    // Wraps at the bottom: with 3 rows, row 2 gives 3 % 3 = 0. The return on an empty list also
    // keeps this from dividing by zero.
    table.selected = (table.selected.value_or(0) + 1) % rows;
}

// Positions, orders and, when it lists anything, the watchlist, in turn.
void switch_focus(App& app) {
    switch (app.focus) {
        case Focus::Positions:
            app.focus = Focus::Orders;
            break;
        case Focus::Orders:
            app.focus = app.config.tui.watchlist.empty() ? Focus::Positions : Focus::Watchlist;
            break;
        case Focus::Watchlist:
            app.focus = Focus::Positions;
            break;
    }
    auto& table = table_of(app, app.focus);
    // Gives a table its first selection when the focus reaches it; an earlier selection is kept,
    // and an empty table stays without one.
    if (row_count(app, app.focus) > 0 && !table.selected) table.selected = 0;
}

// Empty when no account is current; callers pass that on as it is.
std::string current_account_id(const App& app) {
    return app.state.current_account ? app.state.current_account->id : std::string();
}

void open_account_switch(App& app) {
    if (!app.connected()) {
        app.status = "Not connected";
        return;
    }
    const auto& accounts = app.state.accounts;
    if (accounts.empty()) {
        app.status = "No accounts available";
        return;
    }
    if (const auto& current = app.state.current_account) {
        // Set before the search, so a current account that is missing from the list leaves the
        // choice on the first row, which exists because the list is not empty.
        app.account_choice = 0;
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            if (accounts[i].id == current->id) {
                app.account_choice = i;
                break;
            }
        }
    }
    app.mode = Mode::AccountSwitch;
}

// With nothing selected the newest order is the one cancelled.
void cancel_selected_order(App& app) {
    // This copy of the shared pointer keeps the broker alive until the function ends, even if
    // app.broker is replaced meanwhile.
    const auto broker = app.broker;
    if (!broker) {
        app.status = "Not connected";
        return;
    }
    // The selected row counts in this sorted order, so the index must be used on this list and not
    // on the stored orders.
    const auto orders = sorted_orders(app);
    const std::size_t index = app.orders_table.selected.value_or(0);
    // Catches an empty list, where the default row 0 does not exist, and a selection left past the
    // end after the list became shorter.
    if (index >= orders.size()) {
        app.status = "No order selected — use ↑↓ to select";
        return;
    }
    const Order& order = *orders[index];
    // An order with no status may still be open, so it goes on to the cancel.
    if (order.status && is_final_status(*order.status)) {
        app.status = fmt::format("Order already {}", *order.status);
        return;
    }
    // A missing handle and an empty one are treated alike: without an id the broker could not be
    // told which order to cancel.
    const std::string id = order_handle(order).value_or("");
    if (id.empty()) {
        app.status = "No order ID";
        return;
    }
    const auto cancelled = broker->cancel_order(current_account_id(app), id);
    // Says "Cancelling" because success here covers only the request; the order in the
    // application's list is not changed by it.
    app.status = cancelled ? fmt::format("Cancelling {}", id)
                           : fmt::format("Cancel error: {}", cancelled.error().display());
}

// With nothing selected the first position is the one closed.
void close_selected_position(App& app) {
    const auto broker = app.broker;
    if (!broker) {
        app.status = "Not connected";
        return;
    }
    const std::size_t index = app.positions_table.selected.value_or(0);
    // As with orders, this covers both an empty list and a selection past the end.
    if (index >= app.state.positions.size()) {
        app.status = "No position selected — use ↑↓ to select";
        return;
    }
    const Position& position = app.state.positions[index];
    const std::string symbol = shown_symbol(position).value_or("");
    if (symbol.empty()) {
        app.status = "No symbol for position";
        return;
    }
    // The same call the close_position hotkey makes, so both ways of closing meet the same gate.
    app.status = close_through_gate(app, position, symbol);
}

// The one action in kNormalKeys that returns true; the others return false and keep the
// application running.
bool quit_key(App&, const term::KeyEvent&) {
    return true;
}

void open_buy(App& app) {
    open_order_entry(app, Side::Buy);
}
void open_sell(App& app) {
    open_order_entry(app, Side::Sell);
}
void disconnect_key(App& app) {
    // An attempt still under way counts too, so the key can give up a connection before it is
    // made.
    if (app.connected() || app.connecting) {
        disconnect(app);
    } else {
        app.status = "Not connected";
    }
}
void cancel_or_close(App& app) {
    // Only the focus on orders cancels. With the focus on the watchlist the key still closes the
    // position selected in the positions table.
    if (app.focus == Focus::Orders) {
        cancel_selected_order(app);
    } else {
        close_selected_position(app);
    }
}
void remove_watchlist_row(App& app) {
    // With another focus nothing is removed, but the key counts as handled.
    if (app.focus == Focus::Watchlist) remove_selected_watchlist_row(app);
}
// Written out, like open_locate, because the handler needs the key itself, which key_action does
// not pass on.
bool toggle_market(App& app, const term::KeyEvent& key) {
    handle_market_key(app, key);
    return false;
}
bool open_locate(App& app, const term::KeyEvent& key) {
    handle_locate_key(app, key);
    return false;
}

using term::KeyCode;
// With the default, Ctrl+c still connects. With Held::NoCtrlAlt, Alt+m does not fit the table and
// goes on to the hotkeys.
constexpr KeyMatch letter(char32_t c, Held held = Held::Any) {
    return {KeyCode::Char, c, held};
}

// The letters act whatever modifiers are held (a configured hotkey on one of them never fires);
// the keys that came later give way to a hotkey on the same key. Any other key is a hotkey.
const KeyBinding kNormalKeys[] = {
    {"↑ k", "select the row above", {KeyCode::Up}, letter(U'k'), false, key_action<move_up>},
    {"↓ j", "select the row below", {KeyCode::Down}, letter(U'j'), false, key_action<move_down>},
    {"Tab",
     "move the focus: positions, orders, watchlist",
     {KeyCode::Tab},
     {},
     false,
     key_action<switch_focus>},
    {"Esc",
     "open the configuration editor",
     {KeyCode::Esc},
     {},
     false,
     key_action<open_config_editor>},
    {"c", "connect", letter(U'c'), {}, false, key_action<start_connection>},
    {"d", "disconnect", letter(U'd'), {}, false, key_action<disconnect_key>},
    {"a", "switch account", letter(U'a'), {}, false, key_action<open_account_switch>},
    {"b", "buy: open the order form", letter(U'b'), {}, false, key_action<open_buy>},
    {"s", "sell: open the order form", letter(U's'), {}, false, key_action<open_sell>},
    {"x",
     "cancel the selected order (Orders) or close the selected position",
     letter(U'x'),
     {},
     false,
     key_action<cancel_or_close>},
    {"r", "refresh positions, orders and quotes", letter(U'r'), {}, false, key_action<refresh>},
    {"p",
     "panic: cancel all orders, or flatten everything",
     letter(U'p'),
     {},
     true,
     key_action<open_panic>},
    {"/",
     "search for a symbol",
     letter(U'/', Held::NoCtrlAlt),
     {},
     true,
     key_action<open_symbol_search>},
    {"Delete",
     "remove the selected watchlist row (watchlist focused)",
     {KeyCode::Delete, 0, Held::None},
     {},
     true,
     key_action<remove_watchlist_row>},
    {"m", "show or hide the market pane", letter(U'm', Held::NoCtrlAlt), {}, true, toggle_market},
    {"l",
     "short locates of the active symbol",
     letter(U'l', Held::NoCtrlAlt),
     {},
     true,
     open_locate},
    {"?", "this help", letter(U'?', Held::NoCtrlAlt), {}, true, key_action<open_help>},
    {"q", "quit", letter(U'q'), {}, false, quit_key},
};

// A failure is only logged, so a refresh whose lists arrived still reports "Refreshed".
void request_history(const Broker& broker) {
    const auto [start, end] = today_range();
    if (auto history = broker.request_order_history(start, end); !history) {
        debug_log("request_order_history failed: {}", history.error().display());
    }
}

}  // namespace

void refresh(App& app) {
    const auto broker = app.broker;
    if (!broker) {
        app.status = "Not connected";
        return;
    }
    // The active symbol's quotes are asked for again: after a failed subscription, or a stream
    // the broker ended (whose last prices are forgotten, so only fresh ones are priced from).
    if (app.active_symbol || !app.config.tui.watchlist.empty()) {
        for (const auto& symbol : watched_quote_symbols(app, app.active_symbol)) {
            const auto quote = app.state.quotes.find(symbol);
            // Only ended feeds are dropped; the prices of the others stay usable while the
            // subscription is renewed.
            if (quote != app.state.quotes.end() && quote->second.feed == QuoteFeed::Ended) {
                app.state.quotes.erase(quote);
            }
        }
        subscribe_wanted_quotes(app);
    }
    const std::string account_id = current_account_id(app);
    // A broker whose event stream keeps both lists current has nothing to add: applying its
    // empty answer would wipe what it pushed.
    if (broker->pushes_positions_and_orders()) {
        request_history(*broker);
        app.status = "Refreshed";
        return;
    }
    auto positions = broker->refresh_positions();
    if (!positions) {
        app.status = fmt::format("Refresh error: {}", positions.error().display());
        return;
    }
    // Applied before the orders are asked for, so if that request fails the new positions stay
    // beside the old orders and the status shows the error.
    app.state.apply(events::Positions{account_id, std::move(*positions)});
    auto orders = broker->refresh_orders();
    if (!orders) {
        app.status = fmt::format("Refresh error: {}", orders.error().display());
        return;
    }
    apply_orders(app, account_id, std::move(*orders));
    fold_orders(app);
    request_history(*broker);
    app.status = "Refreshed";
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const KeyBinding> normal_keys() {
    return kNormalKeys;
}

bool handle_normal_key(App& app, const term::KeyEvent& key) {
    // Tests whether a binding took the key, not whether to quit: a handled key usually holds false
    // here and must not go on to the hotkeys.
    if (const auto quit = dispatch_key(kNormalKeys, app, key)) return *quit;
    handle_hotkey(app, key);
    return false;
}

}  // namespace brevalto::tui
