// The order entry popup: opening it from the selection, its keys, and sending the order.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "brevalto/term/event.hpp"

namespace brevalto::tui {

// The price to trade `symbol` at on `side`: the ask to buy and the bid to sell, else the last
// price; nothing without a quote.
std::optional<double> reference_price(const TradingState& state, std::string_view symbol,
                                      Side side);

// The price to trade `symbol` at on `side` when its quote is live, else what to tell the trader:
// the broker's event stream ended, its market link is down, the broker ended the symbol's quote
// stream, or there is no quote.
std::expected<double, std::string> live_reference_price(const App& app, std::string_view symbol,
                                                        Side side);

// What the trader is told when placing or closing failed: "{verb} error: {why}"; when the request
// may have reached the broker without a readable answer, that the order may exist after all.
std::string send_failure_text(std::string_view verb, const Error& error);

// Opens the popup on the selected row's symbol (or the active symbol) with the form reset and
// `side` chosen.
void open_order_entry(App& app, Side side);

// One key press while the popup is open.
void handle_order_entry_key(App& app, const term::KeyEvent& key);

// Pasted text: into the symbol field typed as if its characters were keys; into the quantity or
// price field taken whole, replacing the field, only when the trimmed text is a number such a
// field holds (else the field stays as it was and the form says why); onto a toggle nothing.
void paste_into_order_entry(App& app, std::string_view text);

}  // namespace brevalto::tui
