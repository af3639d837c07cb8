// Reading the platform's envelope, push bodies and suggest response; writing the settings message.
#include "wire.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "brevalto/records_json.hpp"

namespace brevalto::dxtrade {
namespace {

// Parses `text` and reads it with `read`; the parser is kept so elements stay valid.
template <class Read>
auto read_json(std::string_view text, Read&& read) {
    // The parser outlives the call, but the next call of the same instantiation parses into it
    // again. Elements or views from one call must be used before the next; records that own their
    // strings can be kept.
    thread_local simdjson::dom::parser parser;
    auto root = json::parse(parser, text);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a parse failure
    // the reader still runs, on a null element, and the test is already marked as failed.
    EXPECT_TRUE(root.has_value()) << text;
    return read(root.value_or(null_element()));
}

// Gives readers of different record types one signature, so they fit in a single case table. The
// value read is dropped: nullopt means the read succeeded, otherwise the result is the error text.
template <class Read>
std::function<std::optional<std::string>(Element)> error_of(Read read) {
    return [read](Element e) -> std::optional<std::string> {
        auto r = read(e);
        if (r) return std::nullopt;
        return r.error().text;
    };
}

// Reads an array body with `read` for its elements. The name "body" is what shows up in errors
// about the array itself, as in "invalid type for field `body`: map, expected a sequence".
auto list_of(auto read) {
    return [read](Element e) { return read_list(e, "body", read); };
}

// Checks acceptance and the exact error text; the values read are covered by the next test.
// Changing the wording of an error, or a C++-side record name such as WsEnvelope, breaks cases
// here.
TEST(WireFormats, PresenceRulesAcceptAndRejectWholeStructures) {
    struct Case {
        const char* what;
        std::function<std::optional<std::string>(Element)> read;
        const char* json;
        const char* error;  // nullptr: reads
    };
    const auto envelope = error_of(read_envelope);
    const auto quotes = error_of(list_of(read_quote_wire));
    const auto locate_orders = error_of(list_of(read_short_locate_order_wire));
    const auto accounts = error_of(read_accounts_body);
    const auto routes = error_of(read_default_routes_body);
    const auto settings = error_of(read_user_settings_body);
    const auto ladder = error_of(list_of(read_ladder_book_wire));
    const auto tas = error_of(list_of(read_time_and_sale_symbol_wire));
    const auto destinations = error_of(read_short_locate_destinations_body);
    const auto orders = error_of(list_of(read_order));
    // Nested errors name the innermost listed member without a path: a bid level lacking its size
    // gives just "missing field `size`". Map entries are not listed members, so a bad route is
    // reported under `defaultRoutes`. Several cases put a good element before the bad one to show
    // that one failure rejects the whole body.
    const Case cases[] = {
        {"envelope with type only", envelope, R"({"type":"X"})", nullptr},
        {"envelope ignores unlisted members", envelope, R"({"type":"X","extra":[1]})", nullptr},
        {"envelope without type", envelope, R"({"body":1})", "missing field `type`"},
        {"envelope with null type", envelope, R"({"type":null})",
         "invalid type for field `type`: null, expected a string"},
        {"envelope with repeated accountId", envelope,
         R"({"type":"X","accountId":1,"accountId":2})", "duplicate field `accountId`"},
        {"envelope that is an array", envelope, R"([])",
         "invalid type: sequence, expected struct WsEnvelope"},
        {"quote with null bid", quotes, R"([{"symbol":"A","bid":null,"ask":10.5}])", nullptr},
        {"quote date with a fraction fails the body", quotes,
         R"([{"symbol":"A"},{"symbol":"B","date":1.5}])",
         "invalid type for field `date`: floating point, expected i64"},
        {"quote body that is an object", quotes, R"({"symbol":"A"})",
         "invalid type for field `body`: map, expected a sequence"},
        {"quote with repeated bid", quotes, R"([{"bid":1,"bid":2}])", "duplicate field `bid`"},
        {"locate order with orderId only", locate_orders, R"([{"orderId":7}])", nullptr},
        {"locate order without orderId fails the body", locate_orders,
         R"([{"orderId":7},{"state":"EXPIRED"}])", "missing field `orderId`"},
        {"locate order with null defaulted text", locate_orders, R"([{"orderId":7,"state":null}])",
         "invalid type for field `state`: null, expected a string"},
        {"locate order with null defaulted integer", locate_orders,
         R"([{"orderId":7,"offerQuantity":null}])",
         "invalid type for field `offerQuantity`: null, expected i64"},
        {"locate order with null reject reason", locate_orders,
         R"([{"orderId":7,"rejectReason":null}])", nullptr},
        {"account without id fails the body", accounts,
         R"({"availableAccounts":[{"id":"A"},{"accountCode":"B"}]})", "missing field `id`"},
        {"account with null id", accounts, R"({"availableAccounts":[{"id":null}]})",
         "invalid type for field `id`: null, expected any value"},
        {"accounts with null list", accounts, R"({"availableAccounts":null})",
         "invalid type for field `availableAccounts`: null, expected a sequence"},
        {"accounts with null current account", accounts, R"({"currentAccount":null})", nullptr},
        {"routes missing", routes, R"({})", "missing field `defaultRoutes`"},
        {"routes with a number route", routes, R"({"defaultRoutes":{"A":{"STOCK":1}}})",
         "invalid type for field `defaultRoutes`: integer, expected a string"},
        {"routes with a null account entry", routes, R"({"defaultRoutes":{"A":null}})",
         "invalid type for field `defaultRoutes`: null, expected a map"},
        {"settings mapping a key to a number", settings, R"({"settings":{"K":1}})",
         "invalid type for field `settings`: integer, expected a string"},
        {"settings null", settings, R"({"settings":null})",
         "invalid type for field `settings`: null, expected a map"},
        {"ladder book without symbol", ladder, R"([{"bids":[]}])",
         "missing field `orderBookSymbol`"},
        {"ladder level without size", ladder,
         R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1}]}])",
         "missing field `size`"},
        {"ladder exchange without code", ladder,
         R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
              "asks":[{"price":1,"size":2,"marketMakerTOs":[{"size":1}]}]}])",
         "missing field `exchangeCode`"},
        {"ladder symbol without model", ladder, R"([{"orderBookSymbol":{"symbol":"A"}}])",
         "missing field `modelFilter`"},
        {"time and sale entry without price", tas,
         R"([{"symbol":"A","list":[{"time":1,"size":2}]}])", "missing field `price`"},
        {"time and sale without list", tas, R"([{"symbol":"A"}])", nullptr},
        {"destinations absent", destinations, R"({})", nullptr},
        {"destinations with a number", destinations, R"({"destinationCodes":["A",1]})",
         "invalid type for field `destinationCodes`: integer, expected a string"},
        {"orders body that is an object", orders, R"({"orderId":1})",
         "invalid type for field `body`: map, expected a sequence"},
        {"order with unlisted members", orders, R"([{"orderId":1,"whatever":{"a":[1]}}])", nullptr},
    };
    for (const auto& c : cases) {
        const auto error = read_json(c.json, c.read);
        // The branch keeps a null pointer from being turned into a std::string. Wrapping the
        // expected text in an optional compares contents, and makes an unexpected success fail the
        // comparison too.
        if (c.error) {
            EXPECT_EQ(error, std::optional<std::string>(c.error)) << c.what;
        } else {
            EXPECT_EQ(error, std::nullopt) << c.what;
        }
    }
}

// Looks at the values behind successful reads: null as absent, struct defaults for missing
// members, and ids turned into text.
TEST(WireFormats, ReadValuesFollowPresenceRules) {
    auto quotes =
        read_json(R"([{"symbol":"A","bid":null,"ask":10.5,"date":3}])", list_of(read_quote_wire));
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(quotes);
    EXPECT_EQ((*quotes)[0].bid, std::nullopt);
    EXPECT_EQ((*quotes)[0].ask, 10.5);
    EXPECT_EQ((*quotes)[0].date, 3);

    auto order = read_json(R"({"orderId":-7})", read_short_locate_order_wire);
    ASSERT_TRUE(order);
    // Starts from the struct's defaults and sets the id alone, so the whole-record comparison also
    // proves that the other members were left at their defaults. The id of -7 shows that negative
    // integers are accepted.
    ShortLocateOrderWire expected;
    expected.orderId = -7;
    EXPECT_EQ(*order, expected);

    auto accounts =
        read_json(R"({"currentAccount":{"id":12345,"paperMoney":true}})", read_accounts_body);
    ASSERT_TRUE(accounts);
    // The list was not sent at all, so it takes its default, an empty vector.
    EXPECT_TRUE(accounts->availableAccounts.empty());
    ASSERT_TRUE(accounts->currentAccount);
    // The id was sent as a number and is stored as text.
    EXPECT_EQ(accounts->currentAccount->id, "12345");
    EXPECT_EQ(accounts->currentAccount->paperMoney, true);

    auto exchange = read_json(R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
                                   "bids":[{"price":1.5,"size":3,
                                            "marketMakerTOs":[{"exchangeCode":"X"}]}]}])",
                              list_of(read_ladder_book_wire));
    ASSERT_TRUE(exchange);
    // The exchange was sent without a size, so the default of 0 applies two lists deep.
    EXPECT_EQ((*exchange)[0].bids[0].marketMakerTOs[0], (LadderExchangeWire{"X", 0}));
}

// Covers the branches of id_text. 18446744073709551615 is the largest uint64 and does not fit
// int64, so it exercises the unsigned case; the object case also shows that keys are sorted and
// blanks are not added.
TEST(WireFormats, IdsBecomeText) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("A-1")", "A-1"},
        {"12345", "12345"},
        {"-3", "-3"},
        {"null", ""},
        {"18446744073709551615", "18446744073709551615"},
        {"2.5", "2.5"},
        {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
        {"false", "false"},
    };
    for (const auto& [json_text, expected] : cases) {
        EXPECT_EQ(read_json(json_text, id_text), expected) << json_text;
    }
}

TEST(WireFormats, EnvelopeMembersDefaultToNull) {
    // The envelope holds a view and elements that point into this parser, so the test keeps its
    // own and does not parse with it again before the checks.
    thread_local simdjson::dom::parser parser;
    auto root = json::parse(parser, R"({"type":"QUOTE"})");
    ASSERT_TRUE(root);
    auto envelope = read_envelope(*root);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->type, "QUOTE");
    // Neither member was in the text, so these are the null elements from WsEnvelope's default
    // initializers and is_null can be called on them.
    EXPECT_TRUE(envelope->account_id.is_null());
    EXPECT_TRUE(envelope->body.is_null());
}

// The four suggestions cover a full match with a numeric id, a text id, no id and a null id.
TEST(WireFormats, SuggestResponse) {
    auto matches = read_suggest_response(
        R"({"root":{"suggests":[{"id":123,"name":"AAPL","description":"Apple","type":"STOCK",
             "exchange":"NASDAQ","tickSize":0.01},{"id":"X1","name":"XOM"},{"name":"IBM"},
             {"id":null}]}})");
    ASSERT_TRUE(matches);
    ASSERT_EQ(matches->size(), 4u);
    EXPECT_EQ((*matches)[0], (SymbolMatch{"123", "AAPL", "Apple", "STOCK", "NASDAQ", 0.01}));
    EXPECT_EQ((*matches)[1].id, "X1");
    // A missing id stays unset, while the null id in the next check becomes empty text; the two
    // must not be merged.
    EXPECT_EQ((*matches)[2].id, std::nullopt);
    EXPECT_EQ((*matches)[3].id, "");

    // Three ways to fail: a required list that is missing, a tick size sent as text, and input
    // that is not JSON.
    EXPECT_FALSE(read_suggest_response(R"({"root":{}})"));
    EXPECT_FALSE(read_suggest_response(R"({"root":{"suggests":[{"tickSize":"1"}]}})"));
    EXPECT_FALSE(read_suggest_response("not json"));
}

TEST(WireFormats, SaveUserSettingsIsSortedCompactJson) {
    // The keys are given out of order and one value contains a quote, so the expected text checks
    // both the sorting and the escaping. Keys may contain spaces.
    auto text =
        save_user_settings_message({{"DEFAULT_ORDER_ROUTE_A1 STOCK", "SMART"}, {"B", "x\"y"}});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"body":{"settings":{"B":"x\"y","DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},)"
                     R"("type":"SAVE_USER_SETTINGS"})");
    // Text that is not UTF-8 is an error value, not an exception.
    EXPECT_FALSE(save_user_settings_message({{"K", "\xff"}}));
}

}  // namespace
}  // namespace brevalto::dxtrade
