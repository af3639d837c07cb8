// Text editing and number reading shared by the order entry form, the configuration editor and
// the hotkeys: appending typed characters, removing the last one, trimming, reading numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevalto::tui {

// Appends `c` encoded as UTF-8; a value that is no Unicode scalar value is dropped.
void append_char(std::string& text, char32_t c);

// The characters of pasted text that can be typed into a field: line breaks, other control
// characters and bytes that are no UTF-8 are left out.
std::u32string typable_characters(std::string_view pasted);

// Removes the last character (not byte), so that a UTF-8 text stays whole.
void remove_last_char(std::string& text);

// `text` without leading and trailing white space (every Unicode White_Space character).
std::string_view trim(std::string_view text);

// `text` with the letters a to z made upper case.
std::string ascii_upper(std::string_view text);

// A decimal number typed by the user: the whole trimmed text must be a finite floating-point
// number ("12", "0.5", ".5", "1e3"); anything else, NaN and infinities included, gives nothing.
std::optional<double> read_decimal(std::string_view text);

// A signed 32-bit decimal integer: an optional "+" or "-" and digits, nothing else, in range.
std::optional<std::int32_t> read_int32(std::string_view text);

// `value` truncated toward zero and written without decimals ("2" for 2.9, "-1" for -1.5,
// "0" for -0.5).
std::string whole_number_text(double value);

}  // namespace brevalto::tui
