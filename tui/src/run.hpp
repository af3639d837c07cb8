// The application loop.
#pragma once

#include "app.hpp"
#include "brevalto/term/backend.hpp"
#include "brevalto/term/terminal.hpp"

namespace brevalto::tui {

// Draws the frame a turn calls for: none when nothing changed; when only quotes or metrics did
// (in normal mode), the parts that show them over the last frame; the whole frame otherwise.
Result<void> draw_changes(App& app, term::Terminal& terminal, const Changed& changed);

// Runs the loop on a console that is already in full-screen mode, until the user quits
// (then the broker is disconnected) or drawing or reading the console fails.
Result<void> run(App& app, term::Backend& console);

// Dispatches one terminal event by mode; true when the application should quit.
bool handle_event(App& app, const term::Event& event);

}  // namespace brevalto::tui
