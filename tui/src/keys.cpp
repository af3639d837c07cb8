// The normal-mode key table: selection, focus, connecting, accounts, quitting.
#include "keys.hpp"

namespace brevalto::tui {
namespace {

std::size_t row_count(const App& app, Focus focus) {
    return focus == Focus::Positions ? app.state.positions.size() : app.orders_seen.size();
}

term::TableState& table_of(App& app, Focus focus) {
    return focus == Focus::Positions ? app.positions_table : app.orders_table;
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

void switch_focus(App& app) {
    app.focus = app.focus == Focus::Positions ? Focus::Orders : Focus::Positions;
    auto& table = table_of(app, app.focus);
    if (row_count(app, app.focus) > 0 && !table.selected) table.selected = 0;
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

}  // namespace

bool handle_normal_key(App& app, const term::KeyEvent& key) {
    using term::KeyCode;
    switch (key.code) {
        case KeyCode::Up: move_up(app); return false;
        case KeyCode::Down: move_down(app); return false;
        case KeyCode::Tab: switch_focus(app); return false;
        case KeyCode::Char: break;
        default: return false;
    }
    switch (key.ch) {
        case U'k': move_up(app); break;
        case U'j': move_down(app); break;
        case U'a': open_account_switch(app); break;
        case U'c': start_connection(app); break;
        case U'd':
            if (app.connected() || app.connecting) {
                disconnect(app);
            } else {
                app.status = "Not connected";
            }
            break;
        case U'q': return true;
        default: break;
    }
    return false;
}

}  // namespace brevalto::tui
