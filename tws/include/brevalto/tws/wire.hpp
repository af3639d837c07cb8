// The TWS API framing: every message is a 4-byte big-endian payload length followed by
// NUL-terminated text fields; the session opens with "API\0" and a length-prefixed version range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/tws/error.hpp"

namespace brevalto::tws {

using Fields = std::vector<std::string>;

// The only server version this client speaks: the layouts of the messages it reads and writes
// are those of version 176, and it asks for nothing newer.
inline constexpr int kServerVersion = 176;
inline constexpr int kMinClientVersion = 100;
inline constexpr std::string_view kVersionRange = "v100..176";

// The largest payload the gateway may announce; a larger length means the stream is broken.
inline constexpr std::uint32_t kMaxFrameLength = 0xFFFFFF;

// "API\0" followed by the length-prefixed version range: the first bytes a client sends.
std::string handshake_bytes();

// One framed message. Fails (ErrorKind::Usage) when a field holds a NUL byte, which would shift
// every later field, or when the payload would exceed kMaxFrameLength.
Result<std::string> frame(const Fields& fields);

// Cuts a byte stream into messages. It does no I/O: feed it what the socket read, then take whole
// messages until it needs more bytes. Bytes may arrive in any split.
class FrameDecoder {
  public:
    void feed(std::string_view bytes);

    // The next whole message, or nullopt when more bytes are needed. A message that is empty or
    // whose last field lacks its NUL is an error of its own (ErrorKind::Protocol) and the stream
    // goes on; an announced length above kMaxFrameLength breaks the stream: that error is
    // returned now and on every later call (broken() is then true).
    Result<std::optional<Fields>> next();

    [[nodiscard]] bool broken() const { return broken_.has_value(); }
    // Bytes received but not yet taken as messages.
    [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

  private:
    std::string buffer_;
    std::size_t start_ = 0;
    std::optional<Error> broken_;
};

// Field values. The gateway marks "no value" with an empty field or with the largest int or
// double; the *_or_unset readers turn those into nullopt. Every reader fails on text that is not
// a number of its kind, with a message naming `what`.
Result<long long> parse_int(std::string_view text, std::string_view what);
Result<std::optional<long long>> parse_int_or_unset(std::string_view text, std::string_view what);
Result<double> parse_double(std::string_view text, std::string_view what);
Result<std::optional<double>> parse_double_or_unset(std::string_view text, std::string_view what);
// Quantities: decimal text; empty, the largest int, long or double mean unset.
Result<std::optional<double>> parse_decimal(std::string_view text, std::string_view what);

// Texts the gateway escapes as "\uXXXX" (error texts, contract names) back to UTF-8.
std::string unescape_unicode(std::string_view text);

// Numbers as the client writes them: shortest round-trip decimal text ("150.5", "10", "0.01").
std::string format_double(double value);

}  // namespace brevalto::tws
