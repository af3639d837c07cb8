// Text editing and number reading for the forms.
#include "form_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "brevalto/term/unicode.hpp"

namespace brevalto::tui {

void append_char(std::string& text, char32_t c) {
    const auto byte = [&](std::uint32_t v) { text.push_back(static_cast<char>(v)); };
    const auto v = static_cast<std::uint32_t>(c);
    if (v < 0x80) {
        byte(v);
    } else if (v < 0x800) {
        byte(0xC0 | (v >> 6));
        byte(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        if (v >= 0xD800 && v <= 0xDFFF) return;
        byte(0xE0 | (v >> 12));
        byte(0x80 | ((v >> 6) & 0x3F));
        byte(0x80 | (v & 0x3F));
    } else if (v <= 0x10FFFF) {
        byte(0xF0 | (v >> 18));
        byte(0x80 | ((v >> 12) & 0x3F));
        byte(0x80 | ((v >> 6) & 0x3F));
        byte(0x80 | (v & 0x3F));
    }
}

std::u32string typable_characters(std::string_view pasted) {
    std::u32string out;
    while (!pasted.empty()) {
        const term::Utf8Char ch = term::decode_utf8(pasted);
        if (ch.status == term::Utf8Char::Status::Ok) {
            const char32_t c = ch.code_point;
            if (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0)) out.push_back(c);
        }
        pasted.remove_prefix(ch.status == term::Utf8Char::Status::Incomplete
                                 ? pasted.size()
                                 : std::max<std::size_t>(ch.length, 1));
    }
    return out;
}

namespace {

// The code point of the well-formed UTF-8 sequence text[at, at + length), or nothing.
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t length) {
    if (at + length > text.size()) return std::nullopt;
    const term::Utf8Char ch = term::decode_utf8(text.substr(at, length));
    if (ch.status != term::Utf8Char::Status::Ok || ch.length != length) return std::nullopt;
    return ch.code_point;
}

}  // namespace

void remove_last_char(std::string& text) {
    if (text.empty()) return;
    // Walk back over at most three continuation bytes to the lead byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    // Anything but one whole character at the end (text that was never valid UTF-8) loses a
    // single byte.
    text.erase(decode(text, start, text.size() - start) ? start : text.size() - 1);
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length in bytes of the white space character that starts the text, or 0.
std::size_t leading_space(std::string_view text) {
    for (std::size_t length = 1; length <= 3; ++length) {
        if (auto c = decode(text, 0, length)) return is_white_space(*c) ? length : 0;
    }
    return 0;
}

// Length in bytes of the white space character that ends the text, or 0.
std::size_t trailing_space(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        if (auto c = decode(text, text.size() - length, length)) {
            return is_white_space(*c) ? length : 0;
        }
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<double> read_decimal(std::string_view text) {
    text = trim(text);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int32_t> read_int32(std::string_view text) {
    // from_chars takes a "-" but not a "+"; a "+" may not be followed by a sign of its own.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string whole_number_text(double value) {
    double whole = std::trunc(value);
    if (whole == 0) whole = 0;  // no "-0"
    return fmt::format("{:.0f}", whole);
}

}  // namespace brevalto::tui
