// Debug representations used by the diagnostic lines.
#include "brevalto/repr.hpp"

#include <cmath>

#include <fmt/format.h>

namespace brevalto {

// Renders values as text in which type and content stay visible. Strings are quoted with special
// characters escaped, and doubles keep a mark that tells them from integers.
std::string repr(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string out = fmt::format("{}", value);
    // Text such as 5 becomes 5.0, while 0.5 and 1e+20 already show that they are doubles.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string repr(double value) { return float_text(value); }
std::string repr(bool value) { return value ? "true" : "false"; }
std::string repr(std::int64_t value) { return fmt::format("{}", value); }
std::string repr(std::uint64_t value) { return fmt::format("{}", value); }

}  // namespace brevalto
