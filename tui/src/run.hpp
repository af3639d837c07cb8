// The application loop.
#pragma once

#include "app.hpp"
#include "brevalto/term/backend.hpp"

namespace brevalto::tui {

// Runs the loop on a console that is already in full-screen mode, until the user quits
// (then the broker is disconnected) or drawing or reading the console fails.
Result<void> run(App& app, term::Backend& console);

// Dispatches one terminal event by mode; true when the application should quit.
bool handle_event(App& app, const term::Event& event);

}  // namespace brevalto::tui
