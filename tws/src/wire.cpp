// Framing, the handshake bytes and the field value readers.
#include "brevalto/tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace brevalto::tws {

namespace {

// Writes the most significant byte first by shifting, so the host's byte order does not matter. A
// length of 300 becomes 00 00 01 2c.
void put_length(std::string& out, std::uint32_t length) {
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
}

// Needs at least four bytes; the caller checks that. Going through unsigned char matters where
// char is signed: the byte c8 would otherwise widen to ffffffc8 and spoil the other three.
std::uint32_t get_length(std::string_view bytes) {
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// Field text for error messages: short and free of control characters.
std::string shown(std::string_view text) {
    // The limit of 40 counts input bytes. A control byte grows to four characters, such as \x0a,
    // so the result can be longer.
    std::string out;
    for (char c : text.substr(0, 40)) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out.push_back(c);
        }
    }
    if (text.size() > 40) out += "...";
    return out;
}

std::unexpected<Error> not_a_number(std::string_view text, std::string_view what,
                                    std::string_view kind) {
    return fail(ErrorKind::Protocol, fmt::format("{} is not {}: \"{}\"", what, kind, shown(text)));
}

}  // namespace

std::string handshake_bytes() {
    // The explicit 4 keeps the NUL, which a plain C string would lose. This prefix is outside the
    // framing: the length covers the version range alone.
    std::string out("API\0", 4);
    put_length(out, static_cast<std::uint32_t>(kVersionRange.size()));
    out += kVersionRange;
    return out;
}

Result<std::string> frame(const Fields& fields) {
    // Counts a NUL for each field but not the four length bytes. The fields "49" and "1" give 3 +
    // 2 = 5, so the frame is 9 bytes long.
    std::size_t length = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // An embedded NUL would end the field early and shift all fields after it on the receiving
        // side.
        if (fields[i].find('\0') != std::string::npos) {
            return fail(ErrorKind::Usage,
                        fmt::format("field {} of the message holds a NUL byte, which the TWS "
                                    "protocol cannot carry",
                                    i));
        }
        length += fields[i].size() + 1;
    }
    if (length > kMaxFrameLength) {
        return fail(ErrorKind::Usage, fmt::format("a message of {} bytes is longer than the {} "
                                                  "bytes the TWS protocol allows",
                                                  length, kMaxFrameLength));
    }
    std::string out;
    out.reserve(4 + length);
    put_length(out, static_cast<std::uint32_t>(length));
    for (const auto& field : fields) {
        out += field;
        out.push_back('\0');
    }
    return out;
}

// Takes pieces of any size, even part of a length prefix. Once the stream is broken, further input
// is dropped.
void FrameDecoder::feed(std::string_view bytes) {
    if (broken_) return;
    // Drop what was already taken before the buffer grows again.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // Waiting until half the buffer is used up means that an erase moves no more bytes than it
        // removes: at 600 of 1000 it moves 400, at 100 it is not done.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

// An empty optional means that more bytes are needed, so callers repeat this until they get one.
// After an announced length that is too large, the same error comes back on every call.
Result<std::optional<Fields>> FrameDecoder::next() {
    if (broken_) return std::unexpected(*broken_);
    std::string_view rest(buffer_);
    rest.remove_prefix(start_);
    if (rest.size() < 4) return std::optional<Fields>{};
    const std::uint32_t length = get_length(rest);
    if (length > kMaxFrameLength) {
        // After a bad length the start of the next message cannot be found, so the error is kept
        // for good.
        broken_ = Error{ErrorKind::Protocol,
                        fmt::format("the gateway announced a message of {} bytes (at most {} are "
                                    "allowed): the stream is broken",
                                    length, kMaxFrameLength),
                        std::nullopt};
        buffer_.clear();
        start_ = 0;
        return std::unexpected(*broken_);
    }
    // start_ has not moved yet, so the next call reads the same prefix again.
    if (rest.size() - 4 < length) return std::optional<Fields>{};
    std::string_view payload = rest.substr(4, length);
    // Advances before the content is checked, so a message rejected below is passed over and the
    // next call continues behind it.
    start_ += 4 + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    if (payload.empty()) return fail(ErrorKind::Protocol, "the gateway sent an empty message");
    if (payload.back() != '\0') {
        return fail(ErrorKind::Protocol,
                    "the gateway sent a message whose last field is not terminated by NUL");
    }
    Fields fields;
    std::size_t pos = 0;
    while (pos < payload.size()) {
        // The final NUL was checked above, so a terminator is found each time. Two NULs in a row
        // give an empty field.
        const std::size_t end = payload.find('\0', pos);
        fields.emplace_back(payload.substr(pos, end - pos));
        pos = end + 1;
    }
    return std::optional<Fields>(std::move(fields));
}

// Empty text counts as 0. The whole text must be consumed, so "12a" fails, and so does a value too
// large for long long.
Result<long long> parse_int(std::string_view text, std::string_view what) {
    if (text.empty()) return 0;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return not_a_number(text, what, "an integer");
    }
    return value;
}

Result<std::optional<long long>> parse_int_or_unset(std::string_view text, std::string_view what) {
    if (text.empty()) return std::optional<long long>{};
    auto value = parse_int(text, what);
    if (!value) return std::unexpected(value.error());
    // The largest 32-bit value, 2147483647, stands for unset; larger numbers are returned as they
    // are.
    if (*value == std::numeric_limits<int>::max()) return std::optional<long long>{};
    return std::optional<long long>(*value);
}

Result<double> parse_double(std::string_view text, std::string_view what) {
    if (text.empty()) return 0.0;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts "inf" and "nan", hence the finiteness check.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return not_a_number(text, what, "a number");
    }
    return value;
}

Result<std::optional<double>> parse_double_or_unset(std::string_view text, std::string_view what) {
    if (text.empty()) return std::optional<double>{};
    auto value = parse_double(text, what);
    if (!value) return std::unexpected(value.error());
    // 1.7976931348623157E308 is finite, passes parse_double and is turned into unset here.
    if (*value >= std::numeric_limits<double>::max()) return std::optional<double>{};
    return std::optional<double>(*value);
}

Result<std::optional<double>> parse_decimal(std::string_view text, std::string_view what) {
    // Compared as text, because the larger number has no exact double.
    if (text.empty() || text == "2147483647" || text == "9223372036854775807") {
        return std::optional<double>{};
    }
    return parse_double_or_unset(text, what);
}

std::string unescape_unicode(std::string_view text) {
    auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        // Checks the length first, as the surrogate lookup below may start at the end of the text.
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
        std::uint32_t value = 0;
        const auto [end, ec] =
            std::from_chars(text.data() + at + 2, text.data() + at + 6, value, 16);
        if (ec != std::errc{} || end != text.data() + at + 6) return std::nullopt;
        return value;
    };
    // U+00E9 takes the second branch: e9 >> 6 is 3 and e9 & 3f is 29, giving c3 a9.
    auto put_utf8 = [](std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto unit = hex4(i);
        if (!unit) {
            // Anything but a complete escape is copied byte by byte, including UTF-8 that is
            // already decoded.
            out.push_back(text[i++]);
            continue;
        }
        i += 6;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            auto low = hex4(i);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            } else {
                // Only the high half is consumed, so an escape that follows it is decoded on its
                // own.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // A NUL cannot travel in a field; keep it out of the decoded text too.
        if (cp == 0) cp = 0xFFFD;
        put_utf8(out, cp);
    }
    return out;
}

std::string format_double(double value) {
    // Gives the shortest digits that read back as the same double, such as 150.5.
    return fmt::format("{}", value);
}

}  // namespace brevalto::tws
