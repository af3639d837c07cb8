// The diagnostic stream: single lines with a bracketed topic on standard error.
//
// Debug lines are written only when BREVALTO_DEBUG is set; the switch is read once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brevalto::diag {

// True when `text` is well-formed UTF-8 (the test the environment's values must pass).
bool is_valid_utf8(std::string_view text);

// True when BREVALTO_DEBUG is present with a valid UTF-8 value (an empty one counts).
bool debug_enabled();

// `text` with every control character (C0, DEL, C1) and every byte that is not part of a
// well-formed UTF-8 character written as an escape (`\x1b`, `\u{85}`), so text from a broker can
// neither break a line nor drive a terminal.
std::string escape_controls(std::string_view text);

// Writes `text` (its control characters escaped) and a line feed to standard error in one
// write, under the stream's lock. A standard error that cannot be written is ignored.
void write_line(std::string_view text);

// While held, lines are kept in memory (up to a bound; beyond it they are counted and dropped)
// instead of written: a full-screen display owns the terminal that standard error goes to.
// Releasing writes the kept lines out in order.
void hold_output();
void release_output();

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
