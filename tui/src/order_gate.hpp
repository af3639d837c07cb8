// Where every order the terminal sends passes the risk gate: the live reference price of a
// symbol, the gate run on the loop's view of the account, and the close of a whole position.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "brevalto/risk_gate.hpp"

namespace brevalto::tui {

std::string_view side_text(Side side);

// The reference price of `symbol` on `side` (the ask to buy, the bid to sell, else the last
// price) when its quote is live, else what to tell the trader: the broker's event stream ended,
// its market link is down, the broker ended the symbol's quote stream, or there is no quote.
std::expected<ReferencePrice, std::string> live_reference(const App& app, std::string_view symbol,
                                                          Side side);
std::expected<double, std::string> live_reference_price(const App& app, std::string_view symbol,
                                                        Side side);

// Runs the risk gate on an order of the current account (its `account` is filled in). Nothing
// when it may go: it then counts as passed for the duplicate check. Else the "Blocked: ..." text,
// which is also handed to the order logger as a `risk_blocks` row.
std::optional<std::string> gate_order(App& app, OrderTicket order);

// The order that closes `position` in `symbol`: the opposite side of its whole quantity, at
// market; nothing when it holds nothing.
std::optional<OrderTicket> closing_order(const Position& position, const std::string& symbol);

// Closes `position` (shown as `symbol`) through the gate; the status text to show.
std::string close_through_gate(App& app, const Position& position, const std::string& symbol);

}  // namespace brevalto::tui
