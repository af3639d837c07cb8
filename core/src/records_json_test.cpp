// Reading the trading records from JSON under their rules, and writing orders back.
#include "brevalto/records_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace brevalto {
namespace {

// Feeds JSON text to the record readers and checks which input is accepted, what each kind of
// member becomes, and which member an error names. The small helpers pair read_from_text with one
// reader, so a test needs only the text. Orders get a table of accept and reject cases plus a
// round trip through order_to_json; the other records get shorter tests of their stricter numbers.
// The last test runs randomly damaged text through the readers and passes if nothing throws or
// crashes.
Result<Order> order(std::string_view text) {
    return read_from_text(text, read_order);
}
Result<Position> position(std::string_view text) {
    return read_from_text(text, read_position);
}
Result<Instrument> instrument(std::string_view text) {
    return read_from_text(text, read_instrument);
}

TEST(OrderJson, ReadsEveryKindOfMember) {
    auto o = order(R"({
        "account": "ACC1", "orderId": 12345, "orderCode": "OC-1", "version": 3,
        "legCount": 1, "type": "LIMIT", "instrument": "AAPL", "status": "WORKING",
        "finalStatus": false, "side": "BUY", "tif": "GTC",
        "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "price": 10.5,
                  "quantity": "7", "legRatio": 1}],
        "orderChainId": "chain-9", "quantity": 100, "limitPrice": 10.5,
        "instruments": {"b": [1, 2.5], "a": null}, "createdTime": 1700000000000,
        "somethingNew": {"ignored": true}})");
    // The unknown member somethingNew must not prevent the read. Streaming the error text shows
    // the cause when it does.
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_EQ(o->account, "ACC1");
    // The id was sent as the number 12345 and is stored as its text.
    EXPECT_EQ(o->orderId, "12345");
    EXPECT_EQ(o->version, 3);
    EXPECT_EQ(o->finalStatus, false);
    EXPECT_EQ(o->quantity, 100.0);
    EXPECT_EQ(o->limitPrice, 10.5);
    ASSERT_TRUE(o->legs);
    ASSERT_EQ(o->legs->size(), 1u);
    EXPECT_EQ((*o->legs)[0].positionEffect, "OPENING");
    EXPECT_EQ((*o->legs)[0].quantity, std::nullopt);  // a quoted number is absent in a leg too
    EXPECT_EQ((*o->legs)[0].legRatio, 1.0);
    // The keys are in a different order from the input, because JsonValue objects compare by
    // content.
    EXPECT_EQ(o->instruments, JsonValue::parse(R"({"a": null, "b": [1, 2.5]})"));
    EXPECT_EQ(o->createdTime, 1700000000000);
    // orderId is present too, so this shows that the chain id takes precedence.
    EXPECT_EQ(order_handle(*o), "chain-9");
}

// One row of the table for OrderRules. The name becomes part of the test's name, so it has to be
// unique and may hold only letters, digits and underscores.
struct Case {
    const char* name;
    const char* json;
    // Empty when the record must be read; otherwise a piece of the expected error text.
    const char* error;
};

class OrderRules : public testing::TestWithParam<Case> {};

TEST_P(OrderRules, AcceptOrReject) {
    const Case& c = GetParam();
    auto o = order(c.json);
    if (std::string_view(c.error).empty()) {
        EXPECT_TRUE(o) << o.error().display();
    } else {
        // This must be an ASSERT: the lines after it read the error, which exists only when the
        // read failed.
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().kind, ErrorKind::Json);
        EXPECT_THAT(o.error().display(), testing::HasSubstr(c.error));
    }
}

// The largest int64 is 9223372036854775807, so 9223372036854775808 is one too many and 1e19 is
// also beyond it, while 3.0 counts as the integer 3. A quantity that is text or an object is
// accepted because order numbers are lenient. A repeated known name is an error even if its first
// value was null, but the unknown zz may repeat.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderRules,
    testing::Values(
        Case{"empty", "{}", ""}, Case{"version_whole", R"({"version": 3})", ""},
        Case{"version_fraction", R"({"version": 3.5})", "version"},
        Case{"version_float_whole", R"({"version": 3.0})", ""},
        Case{"version_float_beyond_64_bits", R"({"version": 1e19})", "version"},
        Case{"version_too_big", R"({"version": 9223372036854775808})", "version"},
        Case{"version_string", R"({"version": "3"})", "version"},
        Case{"quoted_quantity", R"({"quantity": "100"})", ""},
        Case{"quantity_object", R"({"quantity": {"x": 1}})", ""},
        Case{"duplicate", R"({"status": "A", "status": "B"})", "duplicate field `status`"},
        Case{"duplicate_null", R"({"legs": null, "legs": []})", "duplicate field `legs`"},
        Case{"unknown_duplicate", R"({"zz": 1, "zz": 2})", ""},
        Case{"text_number", R"({"status": 5})", "status"},
        Case{"bool_string", R"({"finalStatus": "true"})", "finalStatus"},
        Case{"id_bool", R"({"orderId": true})", ""}, Case{"id_array", R"({"orderId": [1]})", ""},
        Case{"bad_leg", R"({"legs": [{}, {"instrument": 1}]})", "instrument"},
        Case{"legs_object", R"({"legs": {}})", "legs"},
        Case{"not_object", "[1, 2]", "expected struct Order"},
        Case{"not_json", "{\"a\": ", "JSON error"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(OrderJson, AbsentNullAndEmpty) {
    auto missing = order("{}");
    auto null_legs = order(R"({"legs": null, "orderId": null, "instruments": null})");
    auto empty_legs = order(R"({"legs": []})");
    // Checked together before any of the three is dereferenced below.
    ASSERT_TRUE(missing && null_legs && empty_legs);
    EXPECT_EQ(missing->legs, std::nullopt);
    EXPECT_EQ(null_legs->legs, std::nullopt);
    EXPECT_EQ(null_legs->orderId, std::nullopt);
    EXPECT_EQ(null_legs->instruments, std::nullopt);
    ASSERT_TRUE(empty_legs->legs);
    EXPECT_TRUE(empty_legs->legs->empty());
    // Comparing with a default Order covers all the compared fields at once, not just the ones
    // named above.
    EXPECT_EQ(*missing, Order{});
}

TEST(OrderJson, TextOrAnyTakesCompactJsonText) {
    auto o = order(R"({"orderId": {"b": 1, "a": [true, null]}, "orderChainId": false})");
    ASSERT_TRUE(o);
    // The text is compact and its keys are sorted: b came first in the input, but a is first here.
    EXPECT_EQ(o->orderId, R"({"a":[true,null],"b":1})");
    EXPECT_EQ(o->orderChainId, "false");
    // A JSON false is stored as the text "false", which is a present value, so order_handle picks
    // it over orderId.
    EXPECT_EQ(order_handle(*o), "false");
}

TEST(OrderJson, RoundTripWritesEveryMemberInOrder) {
    // An empty order pins down the full list of names and their sequence, so adding, renaming or
    // moving a member in order_to_json has to be matched here.
    EXPECT_EQ(order_to_json(Order{}),
              R"({"account":null,"orderId":null,"orderCode":null,"version":null,)"
              R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":null,)"
              R"("instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
              R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
              R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
              R"("remainingQuantity":null,"rejectReason":null,"timeInForce":null,)"
              R"("instruments":null,"createdTime":null,"modifiedTime":null,"lastFillTime":null})");

    // The quotes and the newline in rejectReason test the escaping in both directions. Whole
    // numbers such as 5 and 2 test how doubles are written.
    const char* full = R"({"account":"A","orderId":"1","version":7,"type":"LIMIT",
        "finalStatus":true,"legs":[{"instrument":"X","price":1.0,"quantity":2}],
        "quantity":5,"limitPrice":1.25,"rejectReason":"say \"no\"\n",
        "instruments":[{"id":"9"}],"lastFillTime":-5})";
    auto o = order(full);
    ASSERT_TRUE(o);
    const std::string written = order_to_json(*o);
    // The members missing from the input leg appear as null between the others, and the quantity 2
    // comes back as 2.0 because it is held as a double.
    EXPECT_THAT(written,
                testing::HasSubstr(R"("legs":[{"instrument":"X","positionEffect":null,"price":1.0,)"
                                   R"("legRatio":null,"quantity":2.0,)"));
    EXPECT_THAT(written, testing::HasSubstr(R"("quantity":5.0,"limitPrice":1.25,)"));
    // The written text holds many nulls that the first input lacked. Equality shows that they read
    // back as absent and that nothing else changed.
    auto again = order(written);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, *o);
}

TEST(PositionJson, NumbersAreStrict) {
    auto good = position(R"({"uid": "u1", "positionKey": {"instrumentId": 42,
        "positionCode": "P1"}, "quantity": -3, "takeProfit": {"p": 1}})");
    ASSERT_TRUE(good) << good.error().display();
    // positionKey is an optional record, and its numeric instrumentId becomes text just like an
    // order's id.
    EXPECT_EQ(good->positionKey->instrumentId, "42");
    EXPECT_EQ(good->quantity, -3.0);
    EXPECT_EQ(good->takeProfit, JsonValue::parse(R"({"p": 1})"));

    // The same quoted quantity is accepted in an order, as the quoted_quantity case shows; a
    // position must reject it.
    auto quoted = position(R"({"quantity": "100"})");
    ASSERT_FALSE(quoted);
    EXPECT_THAT(quoted.error().display(), testing::HasSubstr("quantity"));

    // The failure lies inside the nested key, and the message has to name that inner member.
    auto bad_key = position(R"({"positionKey": {"positionCode": 1}})");
    ASSERT_FALSE(bad_key);
    EXPECT_THAT(bad_key.error().display(), testing::HasSubstr("positionCode"));
}

TEST(InstrumentJson, AdditionalFieldsAndInt32) {
    auto good = instrument(R"({"id": 7, "symbol": "AAPL", "precision": 2,
        "additionalFields": {"k": "v"}, "lotSize": 1})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->id, "7");
    EXPECT_EQ(good->additionalFields, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(good->lotSize, 1.0);

    // Values in additionalFields must be text, so the number 1 fails the instrument.
    EXPECT_FALSE(instrument(R"({"additionalFields": {"k": 1}})"));
    // The 32-bit range ends at 2147483647, so 3000000000 is rejected although it would fit in 64
    // bits. The lowest value, -2147483648, is still accepted below.
    EXPECT_FALSE(instrument(R"({"precision": 3000000000})"));
    EXPECT_FALSE(instrument(R"({"precision": 1.5})"));
    EXPECT_TRUE(instrument(R"({"precision": -2147483648})"));
}

TEST(MetricsJson, ReadsAllTwelve) {
    auto m = read_from_text(R"({"availableFunds":1,"openPl":2,"equity":3,"initialMargin":4,
        "maintenanceMargin":5,"netLiquidation":6,"cashWithoutLoan":7,"stockBuyingPower":8,
        "settledFunds":9,"dayClosedPl":10,"dayNetPl":11,"dayOpenPl":12.5})",
                            read_account_metrics);
    ASSERT_TRUE(m);
    // Each input member has its own number, so a table row bound to the wrong field would show in
    // the members compared here.
    EXPECT_EQ(m->availableFunds, 1.0);
    EXPECT_EQ(m->stockBuyingPower, 8.0);
    EXPECT_EQ(m->dayOpenPl, 12.5);
    // Metrics share the strict number rule: a quoted 3 is an error, not an absent value.
    EXPECT_FALSE(read_from_text(R"({"equity": "3"})", read_account_metrics));
}

TEST(RecordsJson, ReadsRecordsOutOfALargerDocument) {
    simdjson::dom::parser parser;
    auto root = json::parse(parser, R"({"body": [{"orderId": 1}, {"orderId": "2"}]})");
    ASSERT_TRUE(root);
    // read_list applies read_order to each element of an array found inside a larger document,
    // with no need to parse the records separately.
    auto list = read_list((*root)["body"].value(), "body", read_order);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].orderId, "1");
    EXPECT_EQ((*list)[1].orderId, "2");

    // Parsing again with the same parser invalidates the elements of the first document. The
    // checks on list are finished by now, and root must not be used after this line.
    auto bad = json::parse(parser, R"([{"orderId": 1}, {"version": "x"}])");
    ASSERT_TRUE(bad);
    // One bad element fails the whole list: the first order is good, but the version of the second
    // is text.
    EXPECT_FALSE(read_list(*bad, "body", read_order));
}

// Any JSON at all yields a record or an error, never a crash or an exception.
TEST(RecordsJson, SurvivesArbitraryInput) {
    // The seeds are shaped for the order, position and instrument readers in turn, yet every
    // damaged text goes to all the readers, so each also meets records of the wrong kind.
    const std::string seeds[] = {
        R"({"orderId": 1, "legs": [{"price": 1}], "instruments": {"a": [1, {"b": null}]}})",
        R"({"positionKey": {"instrumentId": [1, 2]}, "quantity": 1e308, "time": -1})",
        R"({"additionalFields": {"a": "b"}, "precision": 2147483647, "open": true})"};
    // The fixed seed makes each run produce the same texts, so a failure can be repeated.
    std::mt19937 rng(1234);
    // Mixes JSON punctuation, digits and letters of the literals with a control byte and 0xff,
    // which never occurs in valid UTF-8.
    const std::string alphabet = "{}[]\":,0123456789.-eEtruefalsnl \\u\x01\xff";
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[static_cast<std::size_t>(round) % 3];
        const int edits = 1 + static_cast<int>(rng() % 6);
        // An erase can leave the text empty, and the second condition then stops the loop before
        // the modulo by size() below would divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            const char c = alphabet[rng() % alphabet.size()];
            // Replaces, inserts or erases one character, so the text can keep its length, grow or
            // shrink.
            switch (rng() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
        (void)order(text);
        (void)position(text);
        (void)instrument(text);
        (void)read_from_text(text, read_account_metrics);
    }
}

}  // namespace
}  // namespace brevalto
