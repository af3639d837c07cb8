// Matching a key press against a mode's table of bindings.
#include "key_table.hpp"

#include <algorithm>

#include "app.hpp"
#include "hotkeys.hpp"

namespace brevalto::tui {

// Decides which binding of a mode's table a key press runs. dispatch_key asks find_binding, which
// tries both keys of each binding in table order, and calls the action found unless that binding
// yields to a configured hotkey. An empty result tells the caller that the key is still free.
bool key_matches(const KeyMatch& match, const term::KeyEvent& key) {
    if (key.code != match.code) return false;
    if (match.code == term::KeyCode::Char && match.ch != 0 && key.ch != match.ch) return false;
    switch (match.held) {
        case Held::Any:
            return true;
        case Held::NoCtrlAlt:
            return !key.modifiers.ctrl && !key.modifiers.alt;
        case Held::None:
            return key.modifiers.none();
    }
    // Reached only by a value outside the enum, which then matches nothing.
    return false;
}

bool key_matches(const KeyBinding& binding, const term::KeyEvent& key) {
    return key_matches(binding.key, key) || (binding.also && key_matches(*binding.also, key));
}

const KeyBinding* find_binding(std::span<const KeyBinding> table, const term::KeyEvent& key) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const KeyBinding& b) { return key_matches(b, key); });
    return found == table.end() ? nullptr : &*found;
}

std::optional<bool> dispatch_key(std::span<const KeyBinding> table, App& app,
                                 const term::KeyEvent& key) {
    const KeyBinding* binding = find_binding(table, key);
    if (binding == nullptr || binding->act == nullptr) return std::nullopt;
    // The check uses match_hotkey, as handle_hotkey does, so a key given up here finds its binding
    // there.
    if (binding->yields_to_hotkey && bound_to_hotkey(app, key)) return std::nullopt;
    return binding->act(app, key);
}

bool bound_to_hotkey(const App& app, const term::KeyEvent& key) {
    return std::any_of(app.config.hotkeys.begin(), app.config.hotkeys.end(),
                       [&](const HotkeyBinding& b) { return match_hotkey(b, key); });
}

}  // namespace brevalto::tui
