// The two configurations the durability child saves in turn, and the test expects one of.
#pragma once

#include <array>
#include <string>

#include "brevalto/config.hpp"

namespace brevalto::testing {

inline std::array<Config, 2> durability_configs() {
    std::array<Config, 2> configs;
    configs[0].broker.base_url = "https://old.test/" + std::string(8000, 'o');
    configs[1].broker.base_url = "https://new.test/" + std::string(16000, 'n');
    configs[1].tui.refresh_ms = 250;
    configs[1].hotkeys.clear();
    return configs;
}

}  // namespace brevalto::testing
