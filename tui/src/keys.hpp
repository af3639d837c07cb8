// Keys of the normal mode.
#pragma once

#include "app.hpp"
#include "brevalto/term/event.hpp"

namespace brevalto::tui {

// Handles one key press in the normal mode; true when the application should quit.
bool handle_normal_key(App& app, const term::KeyEvent& key);

}  // namespace brevalto::tui
