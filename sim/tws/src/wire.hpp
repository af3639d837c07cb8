// The gateway side of the TWS API socket format: the "API\0" greeting with its version range,
// length-prefixed frames of NUL-terminated fields, and the text forms of numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twssim {

using Fields = std::vector<std::string>;

// Frames larger than this mean a broken stream: the connection is dropped.
inline constexpr std::size_t kMaxFrame = 0xFFFFFF;
// The version text after "API\0" is short ("v100..176" plus options); anything long is garbage.
inline constexpr std::size_t kMaxVersionText = 1024;

// One frame: 4-byte big-endian payload length, then every field followed by NUL.
std::string encode_frame(const Fields& fields);

// Splits a payload into fields. A payload must be non-empty and end with NUL.
std::optional<Fields> split_fields(std::string_view payload);

// Byte-fed reader of the client's stream: first the greeting, then frames.
class InboundReader {
  public:
    enum class Kind { kNeedMore, kGreeting, kFrame, kBadPrefix, kOversized };
    struct Item {
        Kind kind = Kind::kNeedMore;
        std::string payload;  // version text or frame payload
    };

    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // Takes the next complete item; kNeedMore when more bytes are needed. After kBadPrefix or
    // kOversized the stream cannot be resynchronised.
    Item next();

  private:
    std::string buffer_;
    std::size_t offset_ = 0;
    bool greeted_ = false;
};

// "v100..176" / "v176" (optionally followed by " options") → {min, max}.
struct VersionRange {
    int min = 0;
    int max = 0;
};
std::optional<VersionRange> parse_version_range(std::string_view text);

// Numbers as the gateway writes them: shortest text that reads back to the same double.
std::string fmt_double(double v);
// Money with two decimals, as the account summary shows it.
std::string fmt_money(double v);
// The "not available" double.
inline constexpr std::string_view kUnsetDouble = "1.7976931348623157E308";

// Strict readers: the whole text must be the number. Empty text is 0 for plain numbers.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_double(std::string_view text);
// Empty, Integer.MAX_VALUE or Double.MAX_VALUE mean "unset": std::nullopt inside an engaged result.
std::optional<std::optional<double>> parse_optional_double(std::string_view text);

}  // namespace twssim
