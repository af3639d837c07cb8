// The configuration editor popup: its form, filled from the configuration and the credential
// store, its keys, and saving.
#pragma once

#include "app.hpp"
#include "brevalto/term/event.hpp"
#include "key_table.hpp"

namespace brevalto::tui {

// Builds the form afresh from the configuration held in `app` and the stored credentials
// (empty when they cannot be read).
void fill_config_form(App& app);

// Rebuilds the form, so edits that were not saved are gone, and shows the popup.
void open_config_editor(App& app);

// One key press while the popup is open. Enter saves: the credentials (dxTrade), then the
// configuration in memory, then the debug log, then the file the configuration came from.
void handle_config_key(App& app, const term::KeyEvent& key);
// The configuration editor's bindings.
std::span<const KeyBinding> config_editor_keys();

// Pasted text, typed into the focused text field; a paste onto a toggle does nothing.
void paste_into_config_editor(App& app, std::string_view text);

}  // namespace brevalto::tui
