// UTF-8 decoding and display widths as the terminal counts them (wcwidth of a UTF-8 locale,
// whatever locale the program itself runs in).
#pragma once

#include <cstddef>
#include <string_view>

namespace brevalto::term {

struct Utf8Char {
    enum class Status { Ok, Incomplete, Invalid };
    Status status = Status::Invalid;
    char32_t code_point = 0;
    // Bytes taken: the whole character when Ok, 1 when Invalid (skip one byte and go on).
    std::size_t length = 0;
};

// Decodes the first character of `bytes` (which must not be empty). Overlong forms, surrogates
// and values above U+10FFFF are Invalid; a valid but cut-off prefix is Incomplete.
[[nodiscard]] Utf8Char decode_utf8(std::string_view bytes);

// Columns the character takes: 0 for combining marks and other zero-width characters, 2 for
// wide (East Asian, emoji) characters, 1 otherwise; -1 for control characters, which are never
// drawn.
[[nodiscard]] int char_width(char32_t c);

// Columns a UTF-8 text takes when drawn: control characters count 0; an invalid byte counts 1,
// as it is drawn as U+FFFD.
[[nodiscard]] std::size_t display_width(std::string_view text);

}  // namespace brevalto::term
