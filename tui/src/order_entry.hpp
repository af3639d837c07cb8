// The order entry popup: opening it from the selection, its keys, and sending the order.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "brevalto/term/event.hpp"
#include "key_table.hpp"
#include "order_gate.hpp"

namespace brevalto::tui {

// What the trader is told when placing or closing failed: "{verb} error: {why}"; when the request
// may have reached the broker without a readable answer, that the order may exist after all.
std::string send_failure_text(std::string_view verb, const Error& error);

// Opens the popup on the selected row's symbol (or the active symbol) with the form reset and
// `side` chosen.
void open_order_entry(App& app, Side side);

// One key press while the popup is open.
void handle_order_entry_key(App& app, const term::KeyEvent& key);
// The order form's bindings.
std::span<const KeyBinding> order_entry_keys();

// Pasted text: into the symbol field typed as if its characters were keys; into the quantity or
// price field taken whole, replacing the field, only when the trimmed text is a number such a
// field holds (else the field stays as it was and the form says why); onto a toggle nothing.
void paste_into_order_entry(App& app, std::string_view text);

}  // namespace brevalto::tui
