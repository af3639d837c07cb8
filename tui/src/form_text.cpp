// Text editing and number reading for the forms.
#include "form_text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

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

void remove_last_char(std::string& text) {
    if (text.empty()) return;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Walk back over at most three continuation bytes to the lead byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (at(start) & 0xC0) == 0x80) --start;
    const unsigned char lead = at(start);
    const std::size_t expected = lead < 0x80             ? 1
                                 : (lead & 0xE0) == 0xC0 ? 2
                                 : (lead & 0xF0) == 0xE0 ? 3
                                 : (lead & 0xF8) == 0xF0 ? 4
                                                         : 0;
    // Anything but one whole character at the end (text that was never valid UTF-8) loses a
    // single byte.
    text.erase(expected == text.size() - start ? start : text.size() - 1);
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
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
