// Framing in both directions, the handshake bytes and the field value readers, from tables.
#include "brevalto/tws/wire.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace brevalto::tws {
namespace {

using namespace std::string_literals;

// The most significant byte comes first, so `be32(9)` gives 00 00 00 09. The braces select the
// initializer-list constructor of `std::string`, which keeps zero bytes as ordinary characters.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
            static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

// Adds the length prefix and nothing else: field terminators have to be in `payload` already. That
// lets the decoder tests build malformed payloads, such as an empty one or one without a final
// NUL.
std::string raw_frame(std::string_view payload) {
    return be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

TEST(Handshake, PrefixAndLengthPrefixedVersionRangeWithoutNul) {
    // The `s` suffix keeps the NUL after `API`; a plain literal would be cut off there. The prefix
    // counts only the version text, whose nine characters give `be32(9)`.
    EXPECT_EQ(handshake_bytes(), "API\0"s + be32(9) + "v100..176");
}

TEST(Frame, LengthCountsPayloadOnlyAndEveryFieldEndsWithNul) {
    // The payload is 3 + 2 + 2 + 1 = 8 bytes, and the empty last field still contributes its NUL.
    // Each field has its own literal because `\0` directly followed by a digit, as in `\02`, would
    // be read as one octal escape.
    EXPECT_EQ(*frame({"71", "2", "7", ""}), be32(8) +
                                                "71\0"
                                                "2\0"
                                                "7\0"
                                                "\0"s);
    EXPECT_EQ(*frame({}), be32(0));
}

TEST(Frame, RefusesNulInsideAFieldAndOversizedMessages) {
    // Field numbers in the error count from zero, so the third entry is reported as `field 2`.
    auto nul = frame({"81", "1", "AA\0PL"s});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, ErrorKind::Usage);
    EXPECT_NE(nul.error().text.find("field 2"), std::string::npos) << nul.error().text;

    // The text alone just fits the limit; its terminating NUL makes the payload one byte too long.
    auto huge = frame({std::string(kMaxFrameLength, 'x')});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, ErrorKind::Usage);
}

// Feeds `bytes` in pieces of `step` and returns every message and error in order.
std::vector<std::string> decode_all(std::string_view bytes, std::size_t step) {
    // `step` must be nonzero or the outer loop never advances. The last piece may be shorter,
    // since `substr` clamps to what is left.
    FrameDecoder decoder;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        decoder.feed(bytes.substr(at, step));
        // Drains the decoder after each piece, because one piece may complete several messages.
        while (true) {
            auto next = decoder.next();
            if (!next) {
                out.push_back("error: " + next.error().text);
                // A broken decoder reports an error on every later call, so carrying on would loop
                // forever. After other errors the next frame can still be read.
                if (decoder.broken()) return out;
                continue;
            }
            // Success holding an empty optional means that more bytes are needed, which is not an
            // error.
            if (!*next) break;
            std::string joined;
            for (const auto& f : **next) joined += "[" + f + "]";
            out.push_back(joined);
        }
    }
    return out;
}

TEST(FrameDecoder, MessagesSurviveAnySplitOfTheStream) {
    const std::string stream = raw_frame(
                                   "9\0"
                                   "1\0"
                                   "1000\0"s) +
                               raw_frame(
                                   "15\0"
                                   "1\0"
                                   "DU1,DU2\0"s) +
                               raw_frame(
                                   "4\0"
                                   "2\0"
                                   "-1\0"
                                   "2104\0"
                                   "farm OK\0"
                                   "\0"s);
    const std::vector<std::string> expected = {"[9][1][1000]", "[15][1][DU1,DU2]",
                                               "[4][2][-1][2104][farm OK][]"};
    // Steps 1 and 3 cut the first four-byte length prefix, and step 7 cuts the second one, which
    // starts at offset 13. The full size delivers all three messages in a single feed.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        EXPECT_EQ(decode_all(stream, step), expected) << "fed in pieces of " << step;
    }
}

TEST(FrameDecoder, BadFramesAreClearErrors) {
    struct Case {
        std::string what;
        std::string bytes;
        std::vector<std::string> expected;
        bool broken;
    };
    // A bad payload with a valid length costs only that message, because the start of the next
    // frame is still known. A length over the limit loses that position and breaks the stream for
    // good. The truncated case keeps 6 of 9 bytes and yields neither a message nor an error.
    const Case cases[] = {
        {"an empty message, then a good one",
         raw_frame("") + raw_frame("62\0"
                                   "1\0"s),
         {"error: the gateway sent an empty message", "[62][1]"},
         false},
        {"a last field without NUL, then a good one",
         raw_frame("62\0"
                   "1"s) +
             raw_frame("53\0"
                       "1\0"s),
         {"error: the gateway sent a message whose last field is not terminated by NUL", "[53][1]"},
         false},
        {"a length just above the limit",
         be32(kMaxFrameLength + 1) + "x",
         {"error: the gateway announced a message of 16777216 bytes (at most 16777215 are "
          "allowed): the stream is broken"},
         true},
        {"an absurd length after a good message",
         raw_frame("62\0"
                   "1\0"s) +
             be32(0xFFFFFFFF),
         {"[62][1]",
          "error: the gateway announced a message of 4294967295 bytes (at most "
          "16777215 are allowed): the stream is broken"},
         true},
        {"a truncated message waits for more",
         raw_frame("62\0"
                   "1\0"s)
             .substr(0, 6),
         {},
         false},
        {"empty fields are kept", raw_frame("\0\0\0"s), {"[][][]"}, false},
    };
    for (const auto& c : cases) {
        FrameDecoder decoder;
        decoder.feed(c.bytes);
        std::vector<std::string> got;
        while (true) {
            auto next = decoder.next();
            if (!next) {
                got.push_back("error: " + next.error().text);
                // Leaves only the inner loop, so the comparisons below still run for this case.
                if (decoder.broken()) break;
                continue;
            }
            if (!*next) break;
            std::string joined;
            for (const auto& f : **next) joined += "[" + f + "]";
            got.push_back(joined);
        }
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(decoder.broken(), c.broken) << c.what;
    }
}

TEST(FrameDecoder, StaysBrokenAndIgnoresLaterBytes) {
    FrameDecoder decoder;
    decoder.feed(be32(0x7FFFFFFF));
    // False here means an error; a merely incomplete frame would give a successful result with an
    // empty optional.
    EXPECT_FALSE(decoder.next());
    decoder.feed(
        raw_frame("62\0"
                  "1\0"s));
    auto again = decoder.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Protocol);
    // Neither the rejected prefix nor the valid frame fed afterwards is retained.
    EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(FieldValues, UnsetEncodingsReadAsAbsent) {
    // The dereference unwraps the parse result, leaving the optional to compare: absent is a
    // successful outcome, distinct from a parse error.
    EXPECT_EQ(*parse_double_or_unset("", "x"), std::nullopt);
    EXPECT_EQ(*parse_double_or_unset("1.7976931348623157E308", "x"), std::nullopt);
    EXPECT_EQ(*parse_double_or_unset("1.7976931348623157e+308", "x"), std::nullopt);
    EXPECT_EQ(*parse_double_or_unset("150.25", "x"), 150.25);
    EXPECT_EQ(*parse_double_or_unset("-3", "x"), -3.0);
    EXPECT_EQ(*parse_int_or_unset("", "x"), std::nullopt);
    EXPECT_EQ(*parse_int_or_unset("2147483647", "x"), std::nullopt);
    // Only the exact maximum means unset; one less is an ordinary value.
    EXPECT_EQ(*parse_int_or_unset("2147483646", "x"), 2147483646);
    // Decimals accept the empty field and the maximum of each of three numeric types as unset.
    for (const char* unset : {"", "2147483647", "9223372036854775807", "1.7976931348623157E308"}) {
        EXPECT_EQ(*parse_decimal(unset, "x"), std::nullopt) << unset;
    }
    EXPECT_EQ(*parse_decimal("0.5", "x"), 0.5);
    // Plain ints and doubles read an empty field as 0.
    EXPECT_EQ(*parse_int("", "x"), 0);
    EXPECT_EQ(*parse_double("", "x"), 0.0);
}

TEST(FieldValues, NonNumericTextIsAnErrorNamingTheField) {
    // Several of these would pass `strtod`, which skips leading spaces and accepts `nan`, `inf`
    // and hexadecimal.
    const char* bad[] = {"abc", "12x", " 12", "1.5.2", "nan", "inf", "0x10", "+"};
    for (const char* text : bad) {
        auto d = parse_double_or_unset(text, "PNL field 2 (dailyPnL)");
        ASSERT_FALSE(d) << text;
        EXPECT_EQ(d.error().kind, ErrorKind::Protocol);
        EXPECT_NE(d.error().text.find("PNL field 2 (dailyPnL) is not a number"), std::string::npos)
            << d.error().text;
    }
    EXPECT_FALSE(parse_int("1.5", "x"));
    // Twenty digits exceed even 64 bits; overflow has to be an error, not a clamped or wrapped
    // value.
    EXPECT_FALSE(parse_int("99999999999999999999", "x"));
    // The rejected text contains a raw ESC byte, which must not reach the error message, where
    // printing it could control a terminal.
    auto control = parse_int("1\x1b[2J", "x");
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().text.find('\x1b'), std::string::npos) << "control bytes are escaped";
}

TEST(FieldValues, UnicodeEscapesBecomeUtf8) {
    EXPECT_EQ(unescape_unicode("Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale"),
              "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale");
    // A surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four
    // bytes in UTF-8.
    EXPECT_EQ(unescape_unicode("\\ud83d\\ude00"), "\xf0\x9f\x98\x80");
    // A high surrogate with no partner becomes U+FFFD, and the text after it is kept.
    EXPECT_EQ(unescape_unicode("\\ud83d alone"), "\xef\xbf\xbd alone");
    // An escaped NUL also turns into U+FFFD, so the result never gains a zero byte from it.
    EXPECT_EQ(unescape_unicode("\\u0000"), "\xef\xbf\xbd");
    // Escapes without four hex digits, and a lone trailing backslash, pass through unchanged.
    EXPECT_EQ(unescape_unicode("\\u12 and \\uZZZZ and \\"), "\\u12 and \\uZZZZ and \\");
}

TEST(FieldValues, NumbersAreWrittenShortest) {
    EXPECT_EQ(format_double(150.5), "150.5");
    EXPECT_EQ(format_double(10), "10");
    EXPECT_EQ(format_double(0.01), "0.01");
    // The sum is not the same double as 0.3, so all 17 significant digits are needed to read the
    // same value back.
    EXPECT_EQ(format_double(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace brevalto::tws
