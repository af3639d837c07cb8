// The configuration editor popup: its form, filled from the configuration and the credential
// store.
#pragma once

#include "app.hpp"

namespace brevalto::tui {

// Builds the form afresh from the configuration held in `app` and the stored credentials
// (empty when they cannot be read).
void fill_config_form(App& app);

}  // namespace brevalto::tui
