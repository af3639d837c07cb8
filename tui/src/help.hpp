// The help popup (`?`): every mode's keys, read from the tables their handlers dispatch through,
// and the configured hotkeys with what each will do.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "brevalto/config.hpp"
#include "brevalto/term/buffer.hpp"
#include "brevalto/term/event.hpp"
#include "key_table.hpp"

namespace brevalto::tui {

struct App;

struct HelpPopup {
    std::size_t scroll = 0;  // the first line shown
    // The furthest it scrolls, as the last frame measured it.
    std::size_t max_scroll = 0;
};

// Opens the popup at its top.
void open_help(App& app);
void handle_help_key(App& app, const term::KeyEvent& key);
std::span<const KeyBinding> help_keys();

// Every mode's table, in the order the help shows them.
std::vector<KeyTable> all_key_tables();

// What a hotkey will do, in words: "buy 1 at the ask + 0.00, limit DAY".
std::string hotkey_description(const HotkeyBinding& binding);

// The popup's lines, one per key, under a title per mode and then the hotkeys.
struct HelpLine {
    bool title = false;
    std::string keys;
    std::string text;
};
std::vector<HelpLine> help_lines(const App& app);

void draw_help_popup(term::Buffer& buf, term::Rect screen, App& app);

}  // namespace brevalto::tui
