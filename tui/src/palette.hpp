// The styles the screen is drawn in, shared by the main screen, its panes and its popups.
#pragma once

#include <optional>

#include "brevalto/term/style.hpp"

namespace brevalto::tui {

constexpr term::Style fg(term::Color c) {
    return term::Style{c, std::nullopt, std::nullopt};
}
constexpr term::Style fg_bold(term::Color c) {
    return term::Style{c, std::nullopt, true};
}
// Bold text in `f` on `b`.
constexpr term::Style on(term::Color f, term::Color b) {
    return term::Style{f, b, true};
}

inline constexpr term::Style kLabel = fg(term::Color::Gray);
inline constexpr term::Style kHint = fg(term::Color::DarkGray);
inline constexpr term::Style kPlain = fg(term::Color::White);
inline constexpr term::Style kValue = fg_bold(term::Color::White);
// What is no longer live: quotes and account values after the stream ended, a frozen book.
inline constexpr term::Style kStale = fg(term::Color::DarkGray);

}  // namespace brevalto::tui
