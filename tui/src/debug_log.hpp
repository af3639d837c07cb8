// The terminal application's own debug log: one process-wide, optional file, appended to.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brevalto::tui {

// Opens `path` for appending ("~/" is taken from HOME) and makes it the debug log, closing the
// one it replaces. A path that cannot be opened leaves things as they were, silently.
void open_debug_log(std::string_view path);

// Writes one line when a debug log is open; write errors are ignored.
void debug_log_line(std::string_view text);

template <class... Args>
void debug_log(fmt::format_string<Args...> format, Args&&... args) {
    debug_log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace brevalto::tui
