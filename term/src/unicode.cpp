// UTF-8 decoding and display widths.
#include "brevalto/term/unicode.hpp"

#include <atomic>
#include <cstdint>

#include <locale.h>
#include <wchar.h>

namespace brevalto::term {

namespace {

// wcwidth answers for the calling thread's locale, which is "C" unless the program changed it;
// the widths must not depend on that, so they are asked of a UTF-8 locale of our own.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t{}); l != locale_t{}) return l;
        }
        return locale_t{};
    }();
    return loc;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

}  // namespace

Utf8Char decode_utf8(std::string_view bytes) {
    using S = Utf8Char::Status;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return {S::Ok, b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, cp = b0 & 0x1fu, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, cp = b0 & 0x0fu, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return {S::Invalid, 0, 1};
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= bytes.size()) return {S::Incomplete, 0, 0};
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xc0u) != 0x80u) return {S::Invalid, 0, 1};
        cp = (cp << 6) | (b & 0x3fu);
        // Reject overlong forms, surrogates and values past U+10FFFF as soon as the second byte
        // shows them, so a cut-off invalid prefix is not mistaken for an incomplete character.
        if (i == 1) {
            const char32_t lowest = cp << (6 * (len - 2));
            const char32_t highest = lowest | ((1u << (6 * (len - 2))) - 1);
            if (highest < min || lowest > 0x10ffff || (lowest >= 0xd800 && highest <= 0xdfff)) {
                return {S::Invalid, 0, 1};
            }
        }
    }
    return {S::Ok, cp, len};
}

int char_width(char32_t c) {
    if (c >= 0x20 && c < 0x7f) return 1;
    if (is_control(c)) return -1;
    // The locale's answer for the basic plane is kept once asked (a frame asks for the same
    // box-drawing characters thousands of times): 0 is "not asked yet", otherwise width + 2.
    static std::atomic<std::int8_t> known[0x10000];
    if (c < 0x10000) {
        if (const int k = known[c].load(std::memory_order_relaxed); k != 0) return k - 2;
    }
    int w = 1;
    if (const locale_t loc = utf8_locale(); loc != locale_t{}) {
        const locale_t old = uselocale(loc);
        w = wcwidth(static_cast<wchar_t>(c));
        uselocale(old);
        // Characters the locale does not know (unassigned, private use) still take a cell.
        if (w < 0) w = 1;
    }
    if (c < 0x10000) known[c].store(static_cast<std::int8_t>(w + 2), std::memory_order_relaxed);
    return w;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    while (!text.empty()) {
        // Printable ASCII: one column each, without decoding.
        if (const auto b = static_cast<unsigned char>(text[0]); b >= 0x20 && b < 0x7f) {
            ++width;
            text.remove_prefix(1);
            continue;
        }
        const Utf8Char ch = decode_utf8(text);
        if (ch.status != Utf8Char::Status::Ok) {
            ++width;
            text.remove_prefix(ch.status == Utf8Char::Status::Invalid ? ch.length : text.size());
            continue;
        }
        if (const int w = char_width(ch.code_point); w > 0) width += static_cast<std::size_t>(w);
        text.remove_prefix(ch.length);
    }
    return width;
}

}  // namespace brevalto::term
