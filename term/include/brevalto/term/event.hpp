// Input events: key presses, repeats and releases, plus the other things a terminal reports
// (size changes, focus, pasted text, mouse), which an application may ignore.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace brevalto::term {

enum class KeyCode : std::uint8_t {
    Char,  // a character: KeyEvent::ch
    Enter,
    Esc,
    Tab,
    BackTab,  // Shift+Tab; always reported with Shift
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // a function key: KeyEvent::ch holds its number, 1 to 35
};

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;

    [[nodiscard]] constexpr bool none() const { return !shift && !ctrl && !alt; }
    friend constexpr bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    // The character of a Char key (never a control character), or the number of an F key.
    char32_t ch = 0;
    Modifiers modifiers{};
    KeyKind kind = KeyKind::Press;

    static constexpr KeyEvent character(char32_t c, Modifiers m = {}) {
        return {KeyCode::Char, c, m, KeyKind::Press};
    }
    static constexpr KeyEvent key(KeyCode code, Modifiers m = {}) {
        return {code, 0, m, KeyKind::Press};
    }
    static constexpr KeyEvent function(char32_t number, Modifiers m = {}) {
        return {KeyCode::F, number, m, KeyKind::Press};
    }

    friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct ResizeEvent {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

struct FocusEvent {
    bool gained = false;
    friend constexpr bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

struct PasteEvent {
    // At most KeyDecoder::max_paste bytes; the rest of a longer paste is dropped.
    std::string text{};
    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct MouseEvent {
    // The terminal's button and modifier code, as sent.
    std::uint16_t button = 0;
    // Zero-based cell position.
    std::uint16_t column = 0;
    std::uint16_t row = 0;
    bool release = false;
    friend constexpr bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

using Event = std::variant<KeyEvent, ResizeEvent, FocusEvent, PasteEvent, MouseEvent>;

}  // namespace brevalto::term
