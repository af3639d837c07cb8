// Drawing the whole screen from the application record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "brevalto/term/buffer.hpp"

namespace brevalto::tui {

// Draws everything into `buf` (its area is the screen). Changes nothing in `app` but the two
// tables' scroll offsets.
void draw(term::Buffer& buf, App& app);
// The quote line's row on a screen of `screen`'s size.
term::Rect quote_line_area(term::Rect screen);
// Draws the quote line again, and nothing else, over the last frame in `buf`, where only quotes
// changed since: the same frame as `draw` in normal mode.
void draw_quote_change(term::Buffer& buf, App& app);

// "Shift+" → "S-", "Alt+" → "M-", "Ctrl+" → "C-".
std::string short_key_text(std::string_view key);
// "buy×1", "sell×2", "½close", "close", or the action itself.
std::string hotkey_action_label(const HotkeyBinding& binding);

}  // namespace brevalto::tui
