// The diagnostic stream: single lines with a bracketed topic on standard error.
//
// Debug lines are written only when BREVALTO_DEBUG is set; the switch is read once.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brevalto::diag {

// True when `text` is well-formed UTF-8 (the test the environment's values must pass).
bool is_valid_utf8(std::string_view text);

// True when BREVALTO_DEBUG is present with a valid UTF-8 value (an empty one counts).
bool debug_enabled();

// Writes `text` and a line feed to standard error in one write, under the stream's lock.
// A standard error that cannot be written is ignored.
void write_line(std::string_view text);

// An always-written line.
template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
    write_line(fmt::format(format, std::forward<Args>(args)...));
}

// A debug line: formatted only when debug output is on.
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    if (debug_enabled()) write_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace brevalto::diag
