// Colours and styles. A style names only what it changes: drawing a style over a cell (or
// patching one style with another) keeps every attribute the style leaves unnamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brevalto::term {

// The sixteen named terminal colours, plus Reset for the terminal's own default colour.
enum class Color : std::uint8_t {
    Reset,
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    Gray,
    DarkGray,
    LightRed,
    LightGreen,
    LightYellow,
    LightBlue,
    LightMagenta,
    LightCyan,
    White,
};

// The colour's name in lower case: "reset", "black", ..., "darkgray", "lightred", "white".
[[nodiscard]] std::string_view color_name(Color c);

struct Style {
    std::optional<Color> fg{};
    std::optional<Color> bg{};
    std::optional<bool> bold{};

    // This style with every attribute that `over` names replaced by its value.
    [[nodiscard]] constexpr Style patch(const Style& over) const {
        return {over.fg ? over.fg : fg, over.bg ? over.bg : bg, over.bold ? over.bold : bold};
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace brevalto::term
