// The watchlist: the symbols the configuration lists, their quotes in the third panel of the
// tables area, adding and removing (each saved to the configuration file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brevalto/term/buffer.hpp"

namespace brevalto::tui {

struct App;

// The symbols whose quotes are wanted: `first` (the active or the order form's symbol) when
// given, then the watchlist, each once.
std::vector<std::string> watched_quote_symbols(const App& app,
                                               const std::optional<std::string>& first);

// Appends `symbol` when it is not listed yet and saves the configuration; says so in the status.
void add_to_watchlist(App& app, const std::string& symbol);
// Removes the selected row (the Delete key in the watchlist panel) and saves.
void remove_selected_watchlist_row(App& app);

// Keeps the first price of each watched symbol this session, the base of its change.
void note_first_prices(App& app);

// The third panel of the tables area; drawn only when the watchlist is not empty.
void draw_watchlist(term::Buffer& buf, term::Rect area, App& app);

}  // namespace brevalto::tui
