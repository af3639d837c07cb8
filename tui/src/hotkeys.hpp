// Hotkeys: the configured key texts, how a key press matches them, and their four actions.
#pragma once

#include <optional>
#include <string_view>

#include "app.hpp"
#include "brevalto/config.hpp"
#include "brevalto/term/event.hpp"

namespace brevalto::tui {

// A binding's key text read as a key: "Shift+!", "Alt+1", "Ctrl+Shift+Enter", "Space".
struct HotkeyKey {
    term::KeyCode code = term::KeyCode::Char;
    char32_t ch = 0;  // the character of a Char key
    term::Modifiers modifiers{};

    friend constexpr bool operator==(const HotkeyKey&, const HotkeyKey&) = default;
};

// Every part before the last "+" may name a modifier ("Shift", "Alt", "Ctrl"; other words are
// ignored); the last part names the key. A last part that names no key (an empty one, as in
// "Shift++") gives nothing: such a binding never matches.
std::optional<HotkeyKey> parse_hotkey_key(std::string_view text);

// Same key, and the binding's modifiers equal the pressed ones, or the pressed ones plus Shift:
// terminals that report no Shift with a shifted character still match "Shift+!".
bool match_hotkey(const HotkeyBinding& binding, const term::KeyEvent& key);

// A normal-mode key that is none of the fixed keys: runs the first matching binding's action
// on the active symbol. Does nothing at all while disconnected.
void handle_hotkey(App& app, const term::KeyEvent& key);

}  // namespace brevalto::tui
