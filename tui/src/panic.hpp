// The panic key: a confirmation popup, then every working order of the account cancelled and, on
// request, every open position closed, on a worker thread so the screen stays live.
#pragma once

#include <string>
#include <vector>

#include "app.hpp"
#include "brevalto/term/event.hpp"
#include "key_table.hpp"

namespace brevalto::tui {

// What the popup shows: the working orders and the open positions of the current account.
struct PanicTargets {
    std::vector<std::string> order_ids;
    struct Close {
        std::string position_id;
        std::string symbol;
        std::string blocked;  // the gate's refusal; empty when the close may go
    };
    std::vector<Close> closes;
};
PanicTargets panic_targets(const App& app);

// The `p` key: opens the popup when connected and no panic runs.
void open_panic(App& app);

// Keys of the popup: y cancels, f cancels and flattens, Esc does nothing.
void handle_panic_key(App& app, const term::KeyEvent& key);
// The panic popup's bindings.
std::span<const KeyBinding> panic_keys();

// Each loop turn: the worker's latest progress onto the status line (true when it changed), and
// the worker joined once it has ended.
bool poll_panic(App& app);

}  // namespace brevalto::tui
