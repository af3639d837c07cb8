// Small text helpers of the simulator.
#include "text.hpp"

#include <algorithm>
#include <cctype>

namespace dxsim {

// Measures message length in UTF-16 units and splits HTTP text into name/value pairs.
// frame_message puts the length from utf16_length in front of a message. parse_query cuts a query
// string and decodes the pieces through percent_decode, while parse_cookies cuts Cookie headers
// without decoding. Both return a Pairs list that keeps order and duplicates, which find_value and
// find_header search from the front. No function keeps state between calls.
std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t len = 1;
        if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4;
        } else if (lead >= 0xE0) {
            len = 3;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            len = 2;
        }
        // A stray continuation byte, or 0xC0 or 0xC1, still has length 1 here and fails as not
        // ASCII. The size check must come before the loop, which reads up to len - 1 bytes ahead.
        bool valid = len == 1 ? lead < 0x80 : i + len <= utf8.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        }
        if (!valid) {
            ++units;
            // Only one byte is skipped, so the next one is judged afresh: 0xE2 followed by "A"
            // counts 1 + 1 = 2.
            ++i;
            continue;
        }
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

std::string frame_message(std::string_view message) {
    std::string out = std::to_string(utf16_length(message));
    out.reserve(out.size() + 1 + message.size());
    out += '|';
    out += message;
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // Both digits are known to be valid here: "%41" gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            // A broken escape such as "%zz" is kept as it stands.
            out += text[i];
        }
    }
    return out;
}

// Splits before decoding, so that an escaped %26 or %3D stays inside its name or value. "a=1&&b"
// gives (a, 1) and (b, empty).
Pairs parse_query(std::string_view query) {
    Pairs out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(percent_decode(item), "");
        } else {
            out.emplace_back(percent_decode(item.substr(0, eq)),
                             percent_decode(item.substr(eq + 1)));
        }
    }
    return out;
}

std::optional<std::string> find_value(const Pairs& pairs, std::string_view name) {
    for (const auto& [n, v] : pairs) {
        if (n == name) return v;
    }
    return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> find_header(const Pairs& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
}  // namespace

Pairs parse_cookies(const Pairs& headers) {
    Pairs out;
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "Cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const auto item = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const auto eq = item.find('=');
            // An item without "=" is dropped here, whereas parse_query keeps it with an empty
            // value.
            if (eq == std::string_view::npos) continue;
            out.emplace_back(std::string(trim(item.substr(0, eq))),
                             std::string(trim(item.substr(eq + 1))));
        }
    }
    return out;
}

}  // namespace dxsim
