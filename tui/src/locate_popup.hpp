// The short-locate popup (`l`): the platform's destinations and the account's locate requests
// and offers for the active symbol; asking for a locate, accepting and declining an offer. The
// broker calls run on a worker thread the application owns, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "brevalto/channel.hpp"
#include "brevalto/event_records.hpp"
#include "brevalto/owned_thread.hpp"
#include "brevalto/term/buffer.hpp"
#include "brevalto/term/event.hpp"
#include "key_table.hpp"

namespace brevalto::tui {

struct App;

struct LocatePopup {
    std::string symbol;
    std::size_t selected = 0;
    // The quantity field is open (Enter asked for a locate).
    bool entering = false;
    std::string quantity_text;
    std::string message;
    // The call under way, if any: its thread and the text its outcome shows.
    std::optional<OwnedThread> worker;
    std::optional<Receiver<std::string>> outcome;
};

// `l` in the normal mode, unless a configured hotkey is bound to it. True when the key was taken.
bool handle_locate_key(App& app, const term::KeyEvent& key);
// Keys of the open popup.
void handle_locate_popup_key(App& app, const term::KeyEvent& key);
// The short-locate popup's bindings: its list, and while a quantity is typed.
std::span<const KeyBinding> locate_list_keys();
std::span<const KeyBinding> locate_quantity_keys();
// Takes the outcome of a finished call into the popup's message (the status line once the popup
// is closed) and joins its thread. True when there was one.
bool poll_locate(App& app);
// At exit: waits up to `limit` for a call under way; true when none is left running.
bool join_locate(App& app, std::chrono::milliseconds limit);

// The requests and offers of `symbol`, newest first (by creation time, then by arrival).
std::vector<const ShortLocateRequest*> locates_of(const App& app, const std::string& symbol);

void draw_locate_popup(term::Buffer& buf, term::Rect screen, const App& app);

}  // namespace brevalto::tui
