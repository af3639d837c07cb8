// Framing and number texts of the TWS API socket format, gateway side.
#include "wire.hpp"

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace twssim {

std::string encode_frame(const Fields& fields) {
    // Each field costs its length plus one NUL, so {"71", "2"} gives 5 and the output is 00 00 00
    // 05 followed by those 5 bytes. The prefix doesn't count its own 4 bytes.
    std::size_t size = 0;
    for (const auto& f : fields) size += f.size() + 1;
    std::string out;
    out.reserve(size + 4);
    const auto n = static_cast<std::uint32_t>(size);
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    for (const auto& f : fields) {
        out.append(f);
        out.push_back('\0');
    }
    return out;
}

std::optional<Fields> split_fields(std::string_view payload) {
    // With a NUL guaranteed at the end, the loop below leaves no unterminated tail. Adjacent NULs
    // yield empty fields: "a\0\0" becomes {"a", ""}.
    if (payload.empty() || payload.back() != '\0') return std::nullopt;
    Fields fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] == '\0') {
            fields.emplace_back(payload.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

namespace {
std::uint32_t read_be32(std::string_view s) {
    // Going through unsigned char stops bytes from 0x80 up being sign-extended into the higher
    // bits. The caller must have checked that four bytes are present.
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}
}  // namespace

// offset_ moves only when a complete item is taken, so kNeedMore and the error kinds consume
// nothing. One feed may hold several items, so call this repeatedly until it returns kNeedMore.
InboundReader::Item InboundReader::next() {
    std::string_view rest(buffer_);
    rest.remove_prefix(offset_);
    Item item;
    if (!greeted_) {
        if (rest.size() < 4) {
            // Reject a wrong prefix as soon as its first bytes differ.
            if (std::string_view("API\0", 4).substr(0, rest.size()) != rest) {
                item.kind = Kind::kBadPrefix;
            }
            return item;
        }
        // The explicit length 4 keeps the NUL in the comparison.
        if (rest.substr(0, 4) != std::string_view("API\0", 4)) {
            item.kind = Kind::kBadPrefix;
            return item;
        }
        if (rest.size() < 8) return item;
        const std::uint32_t n = read_be32(rest.substr(4));
        // Checked before waiting for the body, so an excessive length fails at once instead of
        // buffering towards it.
        if (n > kMaxVersionText) {
            item.kind = Kind::kOversized;
            return item;
        }
        if (rest.size() < 8 + std::size_t{n}) return item;
        item.kind = Kind::kGreeting;
        item.payload.assign(rest.substr(8, n));
        offset_ += 8 + std::size_t{n};
        greeted_ = true;
    } else {
        if (rest.size() < 4) return item;
        const std::uint32_t n = read_be32(rest);
        if (n > kMaxFrame) {
            item.kind = Kind::kOversized;
            return item;
        }
        // A zero length passes and yields kFrame with an empty payload, which split_fields
        // rejects.
        if (rest.size() < 4 + std::size_t{n}) return item;
        item.kind = Kind::kFrame;
        item.payload.assign(rest.substr(4, n));
        offset_ += 4 + std::size_t{n};
    }
    // Keep the buffer from growing without bound on a long connection.
    if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
        // The payload is already copied, and rest must not be used after this erase. Requiring
        // over half the buffer to be consumed means fewer bytes are moved than dropped: 70000 of
        // 100000 moves 30000.
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return item;
}

std::optional<VersionRange> parse_version_range(std::string_view text) {
    if (auto space = text.find(' '); space != std::string_view::npos) text = text.substr(0, space);
    if (text.size() < 2 || text[0] != 'v') return std::nullopt;
    text.remove_prefix(1);
    auto number = [](std::string_view s) -> std::optional<int> {
        int v = 0;
        if (s.empty()) return std::nullopt;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // from_chars stops at the first non-digit, so the end check rejects "176x"; it also
        // accepts a minus sign, hence the v < 0 test.
        if (ec != std::errc{} || p != s.data() + s.size() || v < 0) return std::nullopt;
        return v;
    };
    VersionRange r;
    if (auto dots = text.find(".."); dots != std::string_view::npos) {
        auto lo = number(text.substr(0, dots));
        auto hi = number(text.substr(dots + 2));
        if (!lo || !hi || *lo > *hi) return std::nullopt;
        r.min = *lo;
        r.max = *hi;
    } else {
        auto v = number(text);
        if (!v) return std::nullopt;
        r.min = r.max = *v;
    }
    return r;
}

std::string fmt_double(double v) {
    if (v == DBL_MAX) return std::string(kUnsetDouble);
    // Negative zero compares equal too, so its sign is dropped.
    if (v == 0.0) return "0";
    return fmt::format("{}", v);
}

std::string fmt_money(double v) {
    if (std::fabs(v) < 0.005) v = 0.0;  // no "-0.00"
    return fmt::format("{:.2f}", v);
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    if (text.empty()) return 0;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view text) {
    if (text.empty()) return 0.0;
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars accepts "inf" and "nan" as doubles, so finiteness needs its own test.
    if (ec != std::errc{} || p != text.data() + text.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::optional<double>> parse_optional_double(std::string_view text) {
    // Matched as text because these would otherwise parse as ordinary numbers.
    if (text.empty() || text == "2147483647" || text == "9223372036854775807") {
        return std::optional<double>{};
    }
    auto v = parse_double(text);
    // Outer nullopt means malformed text, as opposed to unset.
    if (!v) return std::nullopt;
    // Infinity was already refused, so only DBL_MAX itself gets here, however it was spelled.
    if (*v >= DBL_MAX) return std::optional<double>{};
    return std::optional<double>{*v};
}

}  // namespace twssim
