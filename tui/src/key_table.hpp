// Key bindings as tables: one per mode, read both by the mode's key handler and by the help
// popup, so what the help lists is what the keys do.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "brevalto/term/event.hpp"

namespace brevalto::tui {

struct App;

// Which modifiers a key may be pressed with.
enum class Held {
    Any,        // whatever is held
    NoCtrlAlt,  // neither Ctrl nor Alt (Shift is how many characters are typed)
    None,       // nothing at all
};

// One key: a key code, and for `Char` the character (0: any character).
struct KeyMatch {
    term::KeyCode code = term::KeyCode::Char;
    char32_t ch = 0;
    Held held = Held::Any;
};

// What a binding does with the key pressed; true when the application should quit.
using KeyAction = bool (*)(App&, const term::KeyEvent&);

struct KeyBinding {
    std::string_view keys;  // as the help shows them: "↑ k", "Shift+Tab"
    std::string_view description;
    KeyMatch key;
    std::optional<KeyMatch> also;
    // A configured hotkey on the same key is the trader's choice and wins over this binding.
    bool yields_to_hotkey = false;
    KeyAction act = nullptr;
};

// A mode's bindings under the title the help gives them.
struct KeyTable {
    std::string_view title;
    std::span<const KeyBinding> bindings;
};

bool key_matches(const KeyMatch& match, const term::KeyEvent& key);
bool key_matches(const KeyBinding& binding, const term::KeyEvent& key);

// The first binding `key` matches, or none.
const KeyBinding* find_binding(std::span<const KeyBinding> table, const term::KeyEvent& key);

// Runs the binding `key` matches unless it yields to a configured hotkey bound to the key.
// Nothing when no binding takes the key; otherwise whether to quit.
std::optional<bool> dispatch_key(std::span<const KeyBinding> table, App& app,
                                 const term::KeyEvent& key);

// A binding's action from a function of the application alone, which never quits.
template <void (*Act)(App&)>
bool key_action(App& app, const term::KeyEvent&) {
    Act(app);
    return false;
}

// Whether a configured hotkey matches `key`.
bool bound_to_hotkey(const App& app, const term::KeyEvent& key);

}  // namespace brevalto::tui
