// The normal-mode key table: selection, focus, connecting, accounts, order entry, cancelling and
// closing, refreshing, the configuration editor, quitting; every other key is a hotkey.
#include "keys.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config_editor.hpp"
#include "debug_log.hpp"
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
    table.selected = (!table.selected || *table.selected == 0) ? rows - 1 : *table.selected - 1;
}

void move_down(App& app) {
    const std::size_t rows = row_count(app, app.focus);
    if (rows == 0) return;
    auto& table = table_of(app, app.focus);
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
    if (row_count(app, app.focus) > 0 && !table.selected) table.selected = 0;
}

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
    const auto broker = app.broker;
    if (!broker) {
        app.status = "Not connected";
        return;
    }
    const auto orders = sorted_orders(app);
    const std::size_t index = app.orders_table.selected.value_or(0);
    if (index >= orders.size()) {
        app.status = "No order selected — use ↑↓ to select";
        return;
    }
    const Order& order = *orders[index];
    if (order.status && is_final_status(*order.status)) {
        app.status = fmt::format("Order already {}", *order.status);
        return;
    }
    const std::string id = order_handle(order).value_or("");
    if (id.empty()) {
        app.status = "No order ID";
        return;
    }
    const auto cancelled = broker->cancel_order(current_account_id(app), id);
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
    app.status = close_through_gate(app, position, symbol);
}

// The lower-case letters of the key table act whatever modifiers are held; nullopt for every
// other character. The value says whether to quit.
std::optional<bool> handle_letter(App& app, char32_t letter) {
    switch (letter) {
        case U'k':
            move_up(app);
            break;
        case U'j':
            move_down(app);
            break;
        case U'a':
            open_account_switch(app);
            break;
        case U'b':
            open_order_entry(app, Side::Buy);
            break;
        case U's':
            open_order_entry(app, Side::Sell);
            break;
        case U'c':
            start_connection(app);
            break;
        case U'd':
            if (app.connected() || app.connecting) {
                disconnect(app);
            } else {
                app.status = "Not connected";
            }
            break;
        case U'q':
            return true;
        case U'r':
            refresh(app);
            break;
        case U'x':
            if (app.focus == Focus::Orders) {
                cancel_selected_order(app);
            } else {
                close_selected_position(app);
            }
            break;
        default:
            return std::nullopt;
    }
    return false;
}

bool bound_to_hotkey(const App& app, const term::KeyEvent& key) {
    return std::any_of(app.config.hotkeys.begin(), app.config.hotkeys.end(),
                       [&](const HotkeyBinding& b) { return match_hotkey(b, key); });
}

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

bool handle_normal_key(App& app, const term::KeyEvent& key) {
    using term::KeyCode;
    switch (key.code) {
        case KeyCode::Up:
            move_up(app);
            return false;
        case KeyCode::Down:
            move_down(app);
            return false;
        case KeyCode::Tab:
            switch_focus(app);
            return false;
        case KeyCode::Esc:
            open_config_editor(app);
            return false;
        case KeyCode::Char:
            // A hotkey bound to p is the trader's choice and wins.
            if (key.ch == U'p' && !bound_to_hotkey(app, key)) {
                open_panic(app);
                return false;
            }
            if (handle_market_key(app, key) || handle_locate_key(app, key)) return false;
            if (const auto quit = handle_letter(app, key.ch)) return *quit;
            break;
        default:
            break;
    }
    // A configured hotkey on the same key wins over the search and the watchlist's Delete.
    if (bound_to_hotkey(app, key)) {
        handle_hotkey(app, key);
        return false;
    }
    if (key.code == KeyCode::Char && key.ch == U'/' && !key.modifiers.ctrl && !key.modifiers.alt) {
        open_symbol_search(app);
        return false;
    }
    if (key.code == KeyCode::Delete && key.modifiers.none() && app.focus == Focus::Watchlist) {
        remove_selected_watchlist_row(app);
        return false;
    }
    handle_hotkey(app, key);
    return false;
}

}  // namespace brevalto::tui
