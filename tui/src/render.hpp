// Drawing the whole screen from the application record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "brevalto/term/buffer.hpp"

namespace brevalto::tui {

// Draws everything into `buf` (its area is the screen). Changes nothing in `app` but the two
// tables' scroll offsets.
void draw(term::Buffer& buf, App& app);
// The rows that the parts of the screen `changed` names cover on a screen of `screen`'s size:
// the account box for metrics, the quote line for quotes (both: the rows from one to the other).
term::Rect changed_rows(term::Rect screen, const Changed& changed);
// Draws again the parts `changed` names, and nothing else, over the last frame in `buf`, where
// nothing else changed since: the same frame as `draw` in normal mode.
void draw_changed_parts(term::Buffer& buf, App& app, const Changed& changed);

// Clears a popup's area and draws its cyan box titled `title`; returns the inner area.
term::Rect draw_popup_box(term::Buffer& buf, term::Rect area, const char* title);
// Writes `message` into `lines` from row `first` down, broken to fit `width` columns.
void popup_message_lines(std::vector<term::Line>& lines, std::size_t first,
                         std::string_view message, std::size_t width);

// "Shift+" → "S-", "Alt+" → "M-", "Ctrl+" → "C-".
std::string short_key_text(std::string_view key);
// "buy×1", "sell×2", "½close", "close", or the action itself.
std::string hotkey_action_label(const HotkeyBinding& binding);

}  // namespace brevalto::tui
