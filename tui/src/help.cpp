// The help popup: its lines come from the key tables and the configured hotkeys.
#include "help.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app.hpp"
#include "brevalto/term/unicode.hpp"
#include "config_editor.hpp"
#include "hotkeys.hpp"
#include "keys.hpp"
#include "locate_popup.hpp"
#include "order_entry.hpp"
#include "palette.hpp"
#include "panic.hpp"
#include "render.hpp"
#include "search.hpp"

namespace brevalto::tui {
namespace {

using term::Color;
using term::KeyCode;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

// Builds the key help popup and handles its scrolling and closing. The lines are rebuilt on every
// draw from the key tables and the configured hotkeys, so the text follows the same bindings that
// key handling uses. Drawing wraps those lines to the box, then stores the scroll limit in
// app.help, and the scroll keys read that limit on the next key press. Opening resets this state,
// so scrolling down has no effect until a frame has been drawn.
constexpr Style kTitle{Color::Yellow, std::nullopt, true};
constexpr Style kKeys{Color::Cyan, std::nullopt, true};
constexpr Style kText = fg(Color::White);
constexpr Style kFooter = fg(Color::Gray);

// The width of the keys column.
constexpr std::size_t kKeysWidth = 14;

void leave_help(App& app) {
    app.mode = Mode::Normal;
}
void help_up(App& app) {
    // The position is unsigned, so a step up from 0 would wrap to a huge value.
    if (app.help.scroll > 0) --app.help.scroll;
}
void help_down(App& app) {
    if (app.help.scroll < app.help.max_scroll) ++app.help.scroll;
}

// One table serves both purposes: handle_help_key dispatches through it, and all_key_tables lists
// it, so the popup describes its own keys too.
const KeyBinding kHelpKeys[] = {
    {"↑", "scroll up", {KeyCode::Up}, {}, false, key_action<help_up>},
    {"↓", "scroll down", {KeyCode::Down}, {}, false, key_action<help_down>},
    {"Esc ?",
     "close the help",
     {KeyCode::Esc},
     KeyMatch{KeyCode::Char, U'?', Held::NoCtrlAlt},
     false,
     key_action<leave_help>},
};

// The sign is split from the digits to read as arithmetic after "ask" or "bid": -0.05 gives "-
// 0.05" and 0 gives "+ 0.00".
std::string signed_offset(double offset) {
    return offset < 0 ? fmt::format("- {:.2f}", -offset) : fmt::format("+ {:.2f}", offset);
}

// The pressed key a binding's text names.
std::optional<term::KeyEvent> hotkey_event(const HotkeyBinding& binding) {
    const auto key = parse_hotkey_key(binding.key);
    if (!key) return std::nullopt;
    return term::KeyEvent{key->code, key->ch, key->modifiers, term::KeyKind::Press};
}

// Words of `text` in rows of at most `width` columns; a longer word is a row of its own (cut
// where it is drawn).
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
    // Starting with one empty row means empty text still yields a row, so the caller draws the
    // keys column even without a description.
    std::vector<std::string> rows(1);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(start, end - start);
        std::string& row = rows.back();
        // An empty row takes its word without a width check, which is how an overlong word gets
        // in. With width 8, "buy 1 at the ask" becomes "buy 1 at" (5 + 1 + 2 = 8) and "the ask".
        if (row.empty()) {
            row = word;
        } else if (term::display_width(row) + 1 + term::display_width(word) <= width) {
            row += ' ';
            row += word;
        } else {
            rows.emplace_back(word);
        }
        start = end + 1;
    }
    return rows;
}

}  // namespace

void open_help(App& app) {
    app.help = HelpPopup{};
    app.mode = Mode::Help;
}

std::span<const KeyBinding> help_keys() {
    return kHelpKeys;
}

void handle_help_key(App& app, const term::KeyEvent& key) {
    dispatch_key(kHelpKeys, app, key);
}

std::vector<KeyTable> all_key_tables() {
    return {
        {"Main screen", normal_keys()},
        {"Order form (b, s)", order_entry_keys()},
        {"Account switch (a)", account_switch_keys()},
        {"Configuration editor (Esc)", config_editor_keys()},
        {"Symbol search (/)", search_keys()},
        {"Short locate (l)", locate_list_keys()},
        {"Short locate quantity (Enter in the locate list)", locate_quantity_keys()},
        {"Panic (p)", panic_keys()},
        {"Help (?)", help_keys()},
    };
}

std::string hotkey_description(const HotkeyBinding& binding) {
    const std::string& action = binding.action;
    if (action == "limit_buy" || action == "limit_sell") {
        // A hotkey without quantity or offset is described with 1 and 0, giving "buy 1 at the ask
        // + 0.00, limit DAY".
        const double quantity = binding.quantity.value_or(1.0);
        const double offset = binding.price_offset.value_or(0.0);
        // The finite test is needed beside the comparison, because NaN <= 0 is false.
        if (!std::isfinite(quantity) || quantity <= 0) {
            return fmt::format("refused: the quantity {} is not one to trade", quantity);
        }
        if (!std::isfinite(offset))
            return fmt::format("refused: the offset {} is no price", offset);
        const bool buy = action == "limit_buy";
        return fmt::format("{} {} at the {} {}, limit DAY", buy ? "buy" : "sell", quantity,
                           buy ? "ask" : "bid", signed_offset(offset));
    }
    if (action == "close_half") {
        return "close half (at least 1) at the bid (the ask when short), limit DAY";
    }
    if (action == "close_position") return "close the whole position at market";
    return fmt::format("nothing: unknown action {}", action);
}

std::vector<HelpLine> help_lines(const App& app) {
    std::vector<HelpLine> lines;
    for (const KeyTable& table : all_key_tables()) {
        if (!lines.empty()) lines.push_back({});
        lines.push_back({true, {}, std::string(table.title)});
        for (const KeyBinding& binding : table.bindings) {
            lines.push_back({false, std::string(binding.keys), std::string(binding.description)});
        }
    }
    lines.push_back({});
    lines.push_back({true, {}, "Hotkeys (on the active symbol)"});
    if (app.config.hotkeys.empty()) lines.push_back({false, {}, "none configured"});
    for (const HotkeyBinding& binding : app.config.hotkeys) {
        std::string text = hotkey_description(binding);
        // The description made above is replaced when the key text cannot be parsed, or when a
        // main screen binding that does not yield to hotkeys already takes the key.
        const auto event = hotkey_event(binding);
        if (!event) {
            text = "never: the key text names no key";
        } else if (const KeyBinding* fixed = find_binding(normal_keys(), *event);
                   fixed != nullptr && !fixed->yields_to_hotkey) {
            // The fixed letters and keys act whatever hotkey is bound to them.
            text = fmt::format("never: {} does \"{}\"", fixed->keys, fixed->description);
        }
        lines.push_back({false, binding.key, std::move(text)});
    }
    return lines;
}

void draw_help_popup(term::Buffer& buf, Rect screen, App& app) {
    // Two columns stay free on each side, up to 90 columns: a screen 80 wide gives 76, and one
    // narrower than 4 gives 0 instead of a negative width.
    const auto width = static_cast<std::uint16_t>(std::min(std::max(screen.width - 4, 0), 90));
    // Inside the box: the keys column, then the text, wrapped at spaces to what is left.
    const std::size_t text_width =
        std::max<std::size_t>(width > 2 + kKeysWidth + 2 ? width - 2u - kKeysWidth - 2u : 0, 8);
    std::vector<Line> rows;
    for (const HelpLine& line : help_lines(app)) {
        if (line.title) {
            rows.emplace_back(" " + line.text, kTitle);
            continue;
        }
        if (line.keys.empty() && line.text.empty()) {
            rows.emplace_back("", kText);
            continue;
        }
        std::string keys = "  " + line.keys;
        // Padding counts display columns, not bytes, since an arrow takes several bytes in UTF-8.
        // Key text wider than 13 columns widens its own column, so one blank always separates it
        // from the description.
        const std::size_t keys_width = std::max(kKeysWidth, term::display_width(line.keys) + 1);
        keys.append(keys_width - term::display_width(line.keys), ' ');
        const std::string indent(2 + kKeysWidth, ' ');
        for (const std::string& part : wrap_words(line.text, text_width)) {
            rows.emplace_back(std::vector<Span>{Span(keys, kKeys), Span(part, kText)});
            // Only the first wrapped row shows the keys; later rows are indented to line up under
            // the text.
            keys = indent;
        }
    }
    // Three rows are added for the box's top and bottom edges and the hint. The cap keeps the
    // value within 16 bits before the cast below.
    const auto wanted = std::min<std::size_t>(rows.size() + 3, UINT16_MAX);
    const auto height = static_cast<std::uint16_t>(
        std::min<std::size_t>(wanted, static_cast<std::size_t>(std::max(screen.height - 2, 0))));
    const Rect inner = draw_popup_box(buf, term::centered_rect(width, height, screen), " Keys ");
    // This must come before the page size is computed, as inner.height - 1u would wrap for a
    // height of 0.
    if (inner.height == 0 || inner.width == 0) return;
    // The last row is the hint; the rest show the rows from the scroll position.
    const std::size_t page = inner.height - 1u;
    HelpPopup& help = app.help;
    // With 60 rows and a page of 35 the limit is 25. The position is clamped after the limit is
    // renewed, so a popup scrolled to its end stays filled when the screen grows.
    help.max_scroll = rows.size() > page ? rows.size() - page : 0;
    help.scroll = std::min(help.scroll, help.max_scroll);
    for (std::size_t i = 0; i < page && help.scroll + i < rows.size(); ++i) {
        buf.set_line(inner.x, static_cast<std::uint16_t>(inner.y + i), rows[help.scroll + i],
                     inner.width);
    }
    // The range shown counts from 1: scroll 25 with a page of 35 and 60 rows reads "26–60 of 60".
    const std::string hint =
        help.max_scroll == 0 ? std::string(" Esc/?:close")
                             : fmt::format(" ↑↓:scroll  Esc/?:close  {}–{} of {}", help.scroll + 1,
                                           std::min(help.scroll + page, rows.size()), rows.size());
    buf.set_line(inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), Line(hint, kFooter),
                 inner.width);
}

}  // namespace brevalto::tui
