// Keys of the normal mode, and the operations behind them that have no popup of their own.
#pragma once

#include "app.hpp"
#include "brevalto/term/event.hpp"
#include "key_table.hpp"

namespace brevalto::tui {

// Handles one key press in the normal mode; true when the application should quit.
bool handle_normal_key(App& app, const term::KeyEvent& key);
// The normal mode's bindings, in the order they are matched.
std::span<const KeyBinding> normal_keys();

// Asks the broker for positions and orders again and for today's order history (the `r` key).
void refresh(App& app);

}  // namespace brevalto::tui
