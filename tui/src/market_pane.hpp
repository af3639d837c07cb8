// The market pane (`m`): the active symbol's depth ladder and time-and-sales tape beside the
// tables, and the depth and time-and-sales subscriptions that follow what it shows.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "brevalto/term/buffer.hpp"
#include "brevalto/term/event.hpp"

namespace brevalto {
class Broker;
}

namespace brevalto::tui {

struct App;

struct MarketPane {
    bool shown = false;
    // The symbol whose depth and prints were last asked for, and of which broker (an identity
    // only, never used to call): a new connection has nothing subscribed yet.
    std::optional<std::string> subscribed;
    const Broker* subscribed_on = nullptr;
    // When the subscription above was asked for: a book that never came is stale after a while.
    std::chrono::steady_clock::time_point subscribed_at{};
    // Whether the last frame drew the title stale, so that a turn that turns it redraws.
    bool drawn_stale = false;
};

// A book older than this, while the pane shows, is stale.
inline constexpr std::chrono::seconds kBookStaleAfter{5};

// `m` in the normal mode, unless a configured hotkey is bound to it: shows or hides the pane.
// True when the key was taken.
bool handle_market_key(App& app, const term::KeyEvent& key);

// Moves the subscriptions to what the pane shows (the active symbol while shown, nothing when
// hidden or without a broker) and tells the trading state which symbol to keep. True when the
// screen must be drawn again: the subscription moved, or the title turned stale or live.
bool sync_market_pane(App& app, std::chrono::steady_clock::time_point now);

// What the pane shows stopped moving: the event stream ended, the market link is down, or the
// book is older than `kBookStaleAfter` (or never came within that time).
bool market_pane_stale(const App& app, std::chrono::steady_clock::time_point now);

// The tables' area when the pane shows: the pane on the right, the tables to its left.
struct TablesSplit {
    term::Rect tables;
    std::optional<term::Rect> pane;
};
TablesSplit split_tables_area(const App& app, term::Rect area);

// Draws the pane into `area`; never draws outside it.
void draw_market_pane(term::Buffer& buf, term::Rect area, const App& app);

}  // namespace brevalto::tui
