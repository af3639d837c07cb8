// The order entry popup: opening it from the selection, its keys, and sending the order.
#pragma once

#include <optional>
#include <string_view>

#include "app.hpp"
#include "brevalto/term/event.hpp"

namespace brevalto::tui {

// The price to trade `symbol` at on `side`: the ask to buy and the bid to sell, else the last
// price; nothing without a quote.
std::optional<double> reference_price(const TradingState& state, std::string_view symbol,
                                      Side side);

// Opens the popup on the selected row's symbol (or the active symbol) with the form reset and
// `side` chosen.
void open_order_entry(App& app, Side side);

// One key press while the popup is open.
void handle_order_entry_key(App& app, const term::KeyEvent& key);

// Pasted text, typed into the focused text field as if its characters were keys; a paste onto
// a toggle does nothing.
void paste_into_order_entry(App& app, std::string_view text);

}  // namespace brevalto::tui
