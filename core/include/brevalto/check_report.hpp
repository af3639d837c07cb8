// One line of the set-up check (`brevalto-tui --check`): what was checked, whether it passed,
// and the detail, or what is wrong and what to do.
#pragma once

#include <functional>
#include <string>

namespace brevalto {

struct CheckLine {
    std::string name;  // "configuration", "login", "orders.db" ...
    bool ok = false;
    std::string text;  // "ok", "ok (detail)", or what is wrong and what to do
};

// Receives each line as soon as its check ends.
using CheckReport = std::function<void(const CheckLine&)>;

}  // namespace brevalto
