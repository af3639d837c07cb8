// Order payloads and their checks, the close-position and subscription bodies, request ids.
#include "order_wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

namespace brevalto::dxtrade {
namespace {

// Runs an order through check_order on a tick of 0.01 and serialises the checked result with a
// fixed account and request id, so that a test can compare whole texts. A refused order counts as
// a non-fatal failure and yields an empty string; the calling test then goes on to its own
// comparison.
std::string payload(OrderRequest order, const std::optional<std::string>& route = std::nullopt) {
    auto checked = check_order(order, 0.01);
    // The streamed text is evaluated when the expectation fails and not otherwise, so error() is
    // not read from an accepted order.
    EXPECT_TRUE(checked) << checked.error().display();
    return checked ? order_payload(*checked, "DEMO1001", route, "gwt-uid-1000-t") : "";
}

TEST(OrderPayload, SortedCompactWithTheQuantitySignedBySide) {
    // A sale of 100 goes out as -100 while ratioQuantity stays 1. The empty position effect comes
    // out as OPENING, and the id "1001" as a bare number.
    EXPECT_EQ(payload({"AAPL", "SELL", "LIMIT", 100, 190.5, std::nullopt, "DAY", {}, "1001"}),
              R"({"accountId":"DEMO1001","legs":[{"instrumentId":1001,"positionEffect":"OPENING",)"
              R"("ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":190.5,"orderSide":"SELL",)"
              R"("orderType":"LIMIT","quantity":-100,"requestId":"gwt-uid-1000-t",)"
              R"("timeInForce":"DAY"})");
    // The limit of 1.0 given to a MARKET order leaves no key behind, the empty instrument id
    // leaves none either, and the route is what adds additionalParameters.
    EXPECT_EQ(
        payload({"AAPL", "BUY", "MARKET", 2.5, 1.0, std::nullopt, "GTC", "CLOSING", {}}, "SMART"),
        R"({"accountId":"DEMO1001","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
        R"("legs":[{"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],)"
        R"("orderSide":"BUY","orderType":"MARKET","quantity":2.5,)"
        R"("requestId":"gwt-uid-1000-t","timeInForce":"GTC"})");
}

TEST(OrderPayload, PricesOnlyForTheOrderTypesThatSendThem) {
    struct Case {
        std::string_view type;
        std::optional<double> limit, stop;
        bool has_limit, has_stop;
    };
    // The last two rows supply both prices: STOP_MARKET has to drop the limit of 10.0 and LIMIT
    // the stop of 9.5, where STOP_LIMIT sends both.
    const Case cases[] = {{"MARKET", 10.0, std::nullopt, false, false},
                          {"STOP_LIMIT", 10.0, 9.5, true, true},
                          {"STOP_MARKET", 10.0, 9.5, false, true},
                          {"LIMIT", 12.0, 9.5, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto text = payload({"AAPL", "BUY", c.type, 1, c.limit, c.stop, "DAY", {}, {}});
        // The limit is searched by its key alone because the rows use different limits; a stop,
        // where present, is 9.5 in each row and is searched with its value.
        EXPECT_EQ(text.find(R"("limitPrice":)") != std::string::npos, c.has_limit) << text;
        EXPECT_EQ(text.find(R"("stopPrice":9.5)") != std::string::npos, c.has_stop) << text;
    }
    // A whole price keeps its fraction; a sum off by a rounding error goes out on the tick.
    EXPECT_NE(
        payload({"AAPL", "BUY", "LIMIT", 1, 12.0, {}, "DAY", {}, {}}).find(R"("limitPrice":12.0,)"),
        std::string::npos);
    // In binary doubles 10.1 + 0.2 lands just beside 10.3. The comma in the searched text pins the
    // end of the number, so extra digits would not match.
    EXPECT_NE(payload({"AAPL", "BUY", "LIMIT", 1, 10.1 + 0.2, {}, "DAY", {}, {}})
                  .find(R"("limitPrice":10.3,)"),
              std::string::npos);
}

TEST(OrderPayload, InstrumentIdOnlyWhenItReadsWhole) {
    // An empty second text means the key must be missing. -9223372036854775808 is the lowest
    // signed 64-bit value and still fits; 9223372036854775808 is one above the highest and does
    // not. "12a45" must not be cut down to 12, and the plus of "+7" goes because JSON numbers
    // cannot carry one.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"12345", R"("instrumentId":12345,)"},
        {"-42", R"("instrumentId":-42,)"},
        {"+7", R"("instrumentId":7,)"},
        {"-9223372036854775808", R"("instrumentId":-9223372036854775808,)"},
        {"12a45", ""},
        {"-", ""},
        {"", ""},
        {"9223372036854775808", ""}};
    for (const auto& [id, want] : cases) {
        SCOPED_TRACE(id);
        const auto text = payload({"AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, id});
        // An unreadable id does not refuse the order: a refusal would already have failed inside
        // payload(). What goes missing is the key.
        if (want.empty()) {
            EXPECT_EQ(text.find("instrumentId"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
    }
}

// Nothing that would send a different order than the caller meant gets through.
TEST(OrderPayload, RefusesBadQuantitiesAndPrices) {
    // A NaN compares false with every number, so a bare `<= 0` test would let it through, and
    // infinity passes such a test as well. Both therefore have rows of their own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        OrderRequest order;
        std::string text;
    } cases[] = {
        {{"AAPL", "BUY", "LIMIT", -5, 10.0, {}, "DAY", {}, {}},
         "The quantity -5 is not a number above zero"},
        {{"AAPL", "BUY", "LIMIT", 0, 10.0, {}, "DAY", {}, {}},
         "The quantity 0 is not a number above zero"},
        {{"AAPL", "BUY", "MARKET", nan, {}, {}, "DAY", {}, {}}, "The quantity nan is not"},
        {{"AAPL", "SELL", "LIMIT", 1, nan, {}, "DAY", {}, {}},
         "The limit price nan is not a number above zero"},
        {{"AAPL", "SELL", "LIMIT", 1, -1.0, {}, "DAY", {}, {}}, "The limit price -1 is not"},
        {{"AAPL", "SELL", "STOP_MARKET", 1, {}, inf, "DAY", {}, {}}, "The stop price inf is not"},
        {{"AAPL", "BUY", "LIMIT", 1, {}, {}, "DAY", {}, {}}, "A LIMIT order needs a limit price"},
        {{"AAPL", "BUY", "STOP_LIMIT", 1, 10.0, {}, "DAY", {}, {}},
         "A STOP_LIMIT order needs a stop price"},
        {{"AAPL", "BUY", "LIMIT", 1, 10.123, {}, "DAY", {}, {}},
         "The limit price 10.123 is not on the tick 0.01 of AAPL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto checked = check_order(c.order, 0.01);
        // Ends the test here if the order was accepted, because the lines below read its error.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, ErrorKind::ConfigError);
        // rfind from position 0 can match at the very start and nowhere else, so a row may hold
        // just the opening of a message, as "The quantity nan is not" does.
        EXPECT_EQ(checked.error().text.rfind(c.text, 0), 0u) << checked.error().text;
    }
}

TEST(OrderBodies, CloseAndSubscriptions) {
    EXPECT_EQ(close_position_body("A1", "70001", "AAPL", "gwt-uid-1-u"),
              R"({"positionKey":{"accountId":"A1","positionCode":"70001","symbol":"AAPL"},)"
              R"("requestId":"gwt-uid-1-u"})");
    // Without an account the accountId key is left out, while an empty position code stays as an
    // empty string. The quote in the symbol must come out escaped.
    EXPECT_EQ(close_position_body(std::nullopt, "", "A\"B", "r"),
              R"({"positionKey":{"positionCode":"","symbol":"A\"B"},"requestId":"r"})");
    EXPECT_EQ(instruments_body({"S"}), R"({"instruments":["S"]})");
    // An empty list is written as [] and not left out.
    EXPECT_EQ(symbols_change_body({"S"}, {}), R"({"symbolsToAdd":["S"],"symbolsToRemove":[]})");
    // One symbol becomes two entries, one for each model filter.
    EXPECT_EQ(depth_body({"A"}, {}),
              R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"A"},)"
              R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"}],"symbolsToRemove":[]})");
    EXPECT_EQ(json_string("a\x01\n"), R"("a\u0001\n")");
}

TEST(RequestIds, UniqueWithinASessionAndInTheirForm) {
    RequestIds ids;
    std::set<std::string> seen;
    const std::regex form(R"(gwt-uid-(\d+)-T)");
    for (int i = 0; i < 20000; ++i) {
        // The match results point into this string, so it needs a name and must outlive `m`.
        const auto id = ids.next("T");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        ASSERT_GE(std::stoull(m[1]), 1000u);
        // insert() reports false in `second` when the id is already in the set, which is how a
        // repeat shows up.
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
    // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(uuid_v4(), uuid)) << uuid_v4();
    EXPECT_NE(uuid_v4(), uuid_v4());
}

}  // namespace
}  // namespace brevalto::dxtrade
