// Reading an object by a table of members: required members anywhere in the table, duplicates,
// members no entry names.
#include "brevalto/json_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brevalto::json {
namespace {

struct Sample {
    std::optional<std::string> note;
    std::optional<std::int64_t> count;
    std::optional<double> price;
};

// Required members after an optional one, and out of the struct's order.
constexpr Member<Sample> kSampleMembers[] = {
    {"note", kOptional, into<&Sample::note, read_text>},
    {"price", kRequired, into<&Sample::price, read_number>},
    {"count", kRequired, into<&Sample::count, read_int64>},
};

Result<Sample> sample(std::string_view text) {
    return read_from_text(text, [](Element e) { return read_object<kSampleMembers>(e, "Sample"); });
}

TEST(JsonTable, EachMemberGoesToItsOwnField) {
    auto s = sample(R"({"count": 3, "extra": [1], "extra": 2, "price": 1.5, "note": "n"})");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->note, "n");
    EXPECT_EQ(s->count, 3);
    EXPECT_EQ(s->price, 1.5);
}

TEST(JsonTable, Failures) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"note": "n"})", "missing field `price`"},  // the first absent, in table order
        {R"({"price": 1})", "missing field `count`"},
        {R"({"price": 1, "count": 2, "price": 3})", "duplicate field `price`"},
        {R"({"price": 1, "count": "2"})", "invalid type for field `count`: string, expected i64"},
        {R"(["price"])", "invalid type: sequence, expected struct Sample"},
    };
    for (const auto& [text, error] : cases) {
        auto s = sample(text);
        ASSERT_FALSE(s) << text;
        EXPECT_THAT(s.error().display(), testing::HasSubstr(error)) << text;
    }
}

}  // namespace
}  // namespace brevalto::json
