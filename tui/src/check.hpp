// `brevalto-tui --check`: checks the set-up in order (configuration, stored credentials, the
// broker, the order log database) and prints one line per check, without the full screen.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace brevalto::tui {

// Runs every check, printing to `out`; the exit status: 0 when all passed, else 1.
int run_check(const std::optional<std::string>& config_option, std::FILE* out);

}  // namespace brevalto::tui
