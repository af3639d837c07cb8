// Tables for the simulator's own framing and number texts.
#include "wire.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;
using twssim::Fields;
using twssim::InboundReader;
using Kind = twssim::InboundReader::Kind;

namespace {

// Network byte order, high byte first: each cast keeps the low eight bits of its shift, so 8 gives
// 00 00 00 08 and 1u << 20 gives 00 10 00 00.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// The s suffix matters: it makes a std::string that keeps the NUL, whereas a plain literal would
// stop at "API". The length prefix counts only the text, not the four bytes before it.
std::string greeting(const std::string& text) {
    return "API\0"s + be32(static_cast<std::uint32_t>(text.size())) + text;
}

}  // namespace

TEST(TwssimWire, EncodesLengthPrefixAndNulTerminatedFields) {
    // The payload is 2+1, 1+1, 1+1 and 0+1 bytes, so 8. NUL is spelled \000 before a digit because
    // an octal escape takes up to three digits: \02 would be a single byte.
    EXPECT_EQ(twssim::encode_frame({"71", "2", "7", ""}), be32(8) + "71\0002\0007\0\0"s);
    EXPECT_EQ(twssim::encode_frame({}), be32(0));
}

TEST(TwssimWire, SplitsPayloadsAndRejectsUnterminatedOnes) {
    EXPECT_EQ(twssim::split_fields("61\0001\0"s), (Fields{"61", "1"}));
    // Each NUL ends one field, so two NULs are two empty fields, while a payload without a final
    // NUL is refused, even an empty one.
    EXPECT_EQ(twssim::split_fields("\0\0"s), (Fields{"", ""}));
    EXPECT_FALSE(twssim::split_fields(""));
    EXPECT_FALSE(twssim::split_fields("61\0001"s));
}

TEST(TwssimWire, ReadsGreetingThenFramesWhateverTheByteBoundaries) {
    const std::string stream = greeting("v100..176") + twssim::encode_frame({"71", "2", "5", ""}) +
                               twssim::encode_frame({"61", "1"});
    // Byte by byte, and all at once, give the same items.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()}) {
        // A fresh reader for each chunk size, since a reader carries partial input from one feed
        // to the next.
        InboundReader r;
        std::vector<std::pair<Kind, std::string>> items;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            r.feed(std::string_view(stream).substr(i, chunk));
            // Drained until kNeedMore because one feed can complete several items: with the whole
            // stream as one chunk, all three come from a single feed.
            for (auto item = r.next(); item.kind != Kind::kNeedMore; item = r.next()) {
                items.emplace_back(item.kind, item.payload);
            }
        }
        // ASSERT rather than EXPECT, as the indexing below needs three items.
        ASSERT_EQ(items.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(items[0], std::make_pair(Kind::kGreeting, "v100..176"s));
        EXPECT_EQ(items[1], std::make_pair(Kind::kFrame, "71\0002\0005\0\0"s));
        EXPECT_EQ(items[2], std::make_pair(Kind::kFrame, "61\0001\0"s));
    }
}

TEST(TwssimWire, RejectsWrongPrefixAndOversizedLengths) {
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    // The oversized cases supply only a length and no payload, so the verdict must come from the
    // header alone. For frames, 0xFFFFFF still waits for its bytes and 0x1000000, one more, is
    // refused.
    const Case cases[] = {
        {"HTTP instead of API", "GET / HTTP/1.1\r\n", Kind::kBadPrefix},
        {"first byte already wrong", "X", Kind::kBadPrefix},
        {"prefix without NUL", "APIX", Kind::kBadPrefix},
        {"huge version text", "API\0"s + be32(1u << 20), Kind::kOversized},
        {"frame over 16 MiB", greeting("v176") + be32(0x1000000), Kind::kOversized},
        {"largest frame header is fine", greeting("v176") + be32(0xFFFFFF), Kind::kNeedMore},
    };
    for (const auto& c : cases) {
        InboundReader r;
        r.feed(c.bytes);
        auto item = r.next();
        // Steps past the valid greeting that the frame cases need before their length is read as a
        // frame's.
        if (item.kind == Kind::kGreeting) item = r.next();
        EXPECT_EQ(item.kind, c.kind) << c.name;
    }
}

TEST(TwssimWire, VersionRanges) {
    struct Case {
        const char* text;
        int min, max;
    };
    // A single version is both ends of its range, and text after a space does not affect the
    // numbers.
    const Case good[] = {{"v100..176", 100, 176},
                         {"v176", 176, 176},
                         {"v100..193 +PACEAPI", 100, 193},
                         {"v0..0", 0, 0}};
    for (const auto& c : good) {
        auto r = twssim::parse_version_range(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->min, c.min) << c.text;
        EXPECT_EQ(r->max, c.max) << c.text;
    }
    for (const char* bad : {"", "v", "100..176", "v176..100", "vx..176", "v100..", "v-1..5",
                            "v100...176", "v99999999999"}) {
        EXPECT_FALSE(twssim::parse_version_range(bad)) << bad;
    }
}

TEST(TwssimWire, NumberTexts) {
    EXPECT_EQ(twssim::fmt_double(150.25), "150.25");
    // The sum is not the double nearest 0.3, so 17 digits are needed to read back the same value.
    EXPECT_EQ(twssim::fmt_double(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(twssim::fmt_double(-0.0), "0");
    EXPECT_EQ(twssim::fmt_double(1.7976931348623157e308), "1.7976931348623157E308");
    // Rounds to zero at two decimals, and the minus sign must go with it.
    EXPECT_EQ(twssim::fmt_money(-0.001), "0.00");
    EXPECT_EQ(twssim::fmt_money(1234.5), "1234.50");

    EXPECT_EQ(twssim::parse_int(""), 0);
    EXPECT_EQ(twssim::parse_int("-5"), -5);
    for (const char* bad : {"+5", "5 ", "1e3", "abc", "99999999999999999999"}) {
        EXPECT_FALSE(twssim::parse_int(bad)) << bad;
    }
    EXPECT_EQ(twssim::parse_double("150.5"), 150.5);
    for (const char* bad : {"inf", "nan", "1.5x", ","}) {
        EXPECT_FALSE(twssim::parse_double(bad)) << bad;
    }
    // Unset sentinels read as "absent", a number as itself, garbage as an error.
    for (const char* unset :
         {"", "2147483647", "1.7976931348623157E308", "1.7976931348623157e+308"}) {
        // Two layers: the outer one tells whether the text was acceptable, the inner one whether
        // it holds a number.
        auto v = twssim::parse_optional_double(unset);
        ASSERT_TRUE(v) << unset;
        EXPECT_FALSE(*v) << unset;
    }
    EXPECT_EQ(twssim::parse_optional_double("0.01").value(), 0.01);
    EXPECT_FALSE(twssim::parse_optional_double("one"));
}
