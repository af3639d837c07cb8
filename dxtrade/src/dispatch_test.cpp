// Push message dispatch: bodies to messages, platform fill-ins and mappings, messages to events.
#include "dispatch.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "brevalto/records_json.hpp"
#include "test_util.hpp"

namespace brevalto::dxtrade {
namespace {

using testing::capture_stderr;
using testing::only_message;

// Feeds platform push envelopes through the dispatch code as JSON text and compares what comes out
// with literal expected values. The path under test has two steps: an envelope becomes one typed
// message, with absent members filled in and platform words mapped, and that message then becomes
// a list of broker events. Three helpers enter this path at different points: one runs both steps,
// one stops at the message and demands a given type, and one demands that the body was not read.
// Tests share no state, so each can run alone and in any order.
std::vector<BrokerEvent> events_of(std::string_view envelope_json) {
    return to_events(only_message(envelope_json));
}

// A wrong message type is recorded as a non-fatal failure that prints the envelope, and an empty M
// is returned so that the caller can go on. Callers that index into the result must therefore
// check its size first.
template <class M>
M as(std::string_view envelope_json) {
    auto message = only_message(envelope_json);
    EXPECT_TRUE(std::holds_alternative<M>(message)) << envelope_json;
    if (auto* m = std::get_if<M>(&message)) return std::move(*m);
    return M{};
}

// The marker for a handled message matches none of the platform's type names. A body that was read
// although it should have been refused thus shows up as a failed comparison, and the test needs no
// separate check of the alternative.
std::string unhandled_type(std::string_view envelope_json) {
    auto message = only_message(envelope_json);
    auto* m = std::get_if<msg::Unhandled>(&message);
    return m ? m->type : std::string("<handled>");
}

// Each envelope holds one order, and the expected order is written as JSON with the filled-in
// members spelled out. Members that stay absent are checked too, since whole orders are compared.
TEST(Dispatch, OrderFillIns) {
    struct Case {
        const char* what;
        const char* envelope;
        const char* expected;  // the filled-in order, as the platform's JSON
    };
    // Fill-ins apply when the order lacks the member itself, so each rule comes with a case where
    // the order's own value wins. In the instruments case the key taken is AAPL although MSFT is
    // written first: the first key in sorted order counts, not the first in the text. In the time
    // cases 1700000000123 becomes 22:13:20 with its 123 ms dropped, and a createdTime of 0 is a
    // real time, 1970-01-01, not a missing one.
    const Case cases[] = {
        {"account from a text accountId",
         R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1}]})",
         R"({"account":"A1","orderId":"1"})"},
        {"account from a numeric accountId",
         R"({"type":"ORDERS","accountId":42,"body":[{"orderId":1}]})",
         R"({"account":"42","orderId":"1"})"},
        {"no accountId leaves account absent", R"({"type":"ORDERS","body":[{"orderId":1}]})",
         R"({"orderId":"1"})"},
        {"own account is kept", R"({"type":"ORDERS","accountId":"A1","body":[{"account":"B2"}]})",
         R"({"account":"B2"})"},
        {"negative quantity sells", R"({"type":"ORDERS","body":[{"quantity":-5}]})",
         R"({"side":"SELL","quantity":-5})"},
        {"zero quantity buys", R"({"type":"ORDERS","body":[{"quantity":0}]})",
         R"({"side":"BUY","quantity":0})"},
        {"own side is kept", R"({"type":"ORDERS","body":[{"quantity":-5,"side":"BUY"}]})",
         R"({"side":"BUY","quantity":-5})"},
        {"instrument from the first key of instruments",
         R"({"type":"ORDERS","body":[{"instruments":{"MSFT":1,"AAPL":2}}]})",
         R"({"instrument":"AAPL","instruments":{"MSFT":1,"AAPL":2}})"},
        {"instruments that is a list gives no instrument",
         R"({"type":"ORDERS","body":[{"instruments":["AAPL"]}]})", R"({"instruments":["AAPL"]})"},
        {"tif from timeInForce", R"({"type":"ORDERS","body":[{"timeInForce":"GTC"}]})",
         R"({"tif":"GTC","timeInForce":"GTC"})"},
        {"own tif is kept", R"({"type":"ORDERS","body":[{"tif":"DAY","timeInForce":"GTC"}]})",
         R"({"tif":"DAY","timeInForce":"GTC"})"},
        {"transaction time from lastFillTime before modifiedTime",
         R"({"type":"ORDERS","body":[{"lastFillTime":1700000000123,
                                      "modifiedTime":1600000000000,"createdTime":0}]})",
         R"({"issueTime":"1970-01-01T00:00:00Z","transactionTime":"2023-11-14T22:13:20Z",
             "lastFillTime":1700000000123,"modifiedTime":1600000000000,"createdTime":0})"},
        {"transaction time from modifiedTime",
         R"({"type":"ORDERS","body":[{"modifiedTime":1600000000000}]})",
         R"({"transactionTime":"2020-09-13T12:26:40Z","modifiedTime":1600000000000})"},
        {"own times are kept",
         R"({"type":"ORDERS","body":[{"issueTime":"i","transactionTime":"t","createdTime":1,
                                      "modifiedTime":1}]})",
         R"({"issueTime":"i","transactionTime":"t","createdTime":1,"modifiedTime":1})"},
        {"out-of-range time gives empty text",
         R"({"type":"ORDERS","body":[{"createdTime":9223372036854775807}]})",
         R"({"issueTime":"","createdTime":9223372036854775807})"},
    };
    for (const auto& c : cases) {
        auto orders = as<msg::Orders>(c.envelope);
        // This has to stop the test, because the next line reads the first order; after a failed
        // read the list is empty.
        ASSERT_EQ(orders.orders.size(), 1u) << c.what;
        EXPECT_EQ(orders.orders[0], read_from_text(c.expected, read_order).value()) << c.what;
    }
    // The body must be a list. A lone order object is not taken as a list of one but leaves the
    // message unhandled.
    EXPECT_EQ(unhandled_type(R"({"type":"ORDERS","body":{"orderId":1}})"), "ORDERS");
    // One unreadable element costs the whole body: the fraction in the second order's version also
    // discards the good order before it.
    EXPECT_EQ(unhandled_type(R"({"type":"ORDERS","body":[{"orderId":1},{"version":3.5}]})"),
              "ORDERS");
}

// Times are cut to whole seconds towards the past, and a time outside the years 0000 to 9999 gives
// empty text.
TEST(Dispatch, EpochMillisecondsAsText) {
    // -1 must give the last second of 1969; plain integer division would round it towards zero, to
    // 1970. The two pairs around the limits differ by one millisecond: 253402300799999 is still
    // 9999-12-31T23:59:59Z, and one more is out of range. The smallest 64-bit value checks that
    // the conversion survives the extreme without overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {1700000000123, "2023-11-14T22:13:20Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219200001, ""},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(epoch_ms_text(ms), text) << ms;
}

TEST(Dispatch, PriceUpdatesFromQuotesAndTrades) {
    // The first quote has no symbol and gives no event, while the second still gets through. A
    // null ask reads as absent, and markPrice lands in the field that holds a trade's last price.
    auto events = events_of(R"({"type":"QUOTE","body":[
        {"bid":1,"ask":2},
        {"symbol":"AAPL","bid":189.5,"ask":null,"markPrice":189.51,"date":1700000000123}]})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::Quote>(events[0]).update,
              (PriceUpdate{"AAPL", 189.5, std::nullopt, 189.51, 1700000000123, std::nullopt}));

    // Trades become the same kind of event as quotes, with bid and ask absent. The volume of 900
    // is carried over; the trade's own quantity of 5 is not.
    events = events_of(R"({"type":"TRADE","body":[{"symbol":"MSFT","last":410.2,"volume":900,
        "quantity":5,"time":17,"lastDirection":1}]})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::Quote>(events[0]).update,
              (PriceUpdate{"MSFT", std::nullopt, std::nullopt, 410.2, 17, 900}));

    // Summaries are read, then dropped.
    EXPECT_TRUE(events_of(R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":3}]})").empty());
    // The result is dropped on purpose, as the call itself checks the message type. Without it,
    // the empty event list above could also come from a summary that was never read.
    as<msg::Summaries>(R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":3}]})");
    EXPECT_EQ(unhandled_type(R"({"type":"SUMMARY","body":[{"dayHigh":"3"}]})"), "SUMMARY");
}

TEST(Dispatch, AccountsAndMetrics) {
    // Ids may be numbers or text, and the number 7 becomes "7" in both places. The first available
    // account has nothing but an id, which is enough for an entry.
    auto events = events_of(R"({"type":"ACCOUNTS","body":{
        "currentAccount":{"id":7,"accountCode":"C7","paperMoney":false},
        "availableAccounts":[{"id":7},{"id":"B","cashType":"MARGIN","currency":"USD",
                              "tradeAssetTypes":["STOCK","ETF"]}]}})");
    ASSERT_EQ(events.size(), 1u);
    const auto& accounts = std::get<events::Accounts>(events[0]);
    EXPECT_EQ(accounts.current, (AccountEntry{"7", "C7", {}, {}, {}, false}));
    ASSERT_EQ(accounts.available.size(), 2u);
    EXPECT_EQ(
        accounts.available[1],
        (AccountEntry{"B", {}, "MARGIN", "USD", std::vector<std::string>{"STOCK", "ETF"}, {}}));
    // An account without an id fails the whole body.
    EXPECT_EQ(unhandled_type(R"({"type":"ACCOUNTS","body":{"availableAccounts":[{}]}})"),
              "ACCOUNTS");

    EXPECT_EQ(as<msg::AccountSwitched>(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})")
                  .account_id,
              "B");
    // A numeric account id is read as decimal text, as everywhere else.
    EXPECT_EQ(as<msg::AccountSwitched>(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":5}})")
                  .account_id,
              "5");
    // A switch message with no body at all is still handled and gives an empty account id.
    EXPECT_EQ(as<msg::AccountSwitched>(R"({"type":"ACCOUNT_SWITCHED"})").account_id, "");

    events = events_of(
        R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":{"equity":5}}})");
    ASSERT_EQ(events.size(), 1u);
    const auto& metrics = std::get<events::AccountMetrics>(events[0]);
    EXPECT_EQ(metrics.account_id, "A");
    EXPECT_EQ(metrics.metrics.equity, 5.0);
    // Metrics without allMetrics are refused instead of being passed on as an empty set, and
    // below, a number sent as text is refused as well.
    EXPECT_EQ(unhandled_type(R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{}})"),
              "ACCOUNT_METRICS");
    EXPECT_EQ(unhandled_type(R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"5"}}})"),
              "ACCOUNT_METRICS");
}

TEST(Dispatch, ListsRoutesAndSettings) {
    // The account comes from the envelope, not from the list entries, and has to be carried
    // through the message into the event.
    auto events = events_of(R"({"type":"POSITIONS","accountId":"A","body":[{"uid":"u1"}]})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::Positions>(events[0]).account_id, "A");
    EXPECT_EQ(std::get<events::Positions>(events[0]).positions[0].uid, "u1");

    events = events_of(R"({"type":"INSTRUMENTS","body":[{"id":3438,"symbol":"EURUSD"}]})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::Instrument>(events[0]).instruments[0].id, "3438");

    events = events_of(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X"]}})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::ShortLocateDestinations>(events[0]).destinations,
              std::vector<std::string>{"X"});

    // The routes keep the two levels of the platform's JSON: account "A" maps to a map in which
    // "STOCK" leads to "R".
    events = events_of(
        R"({"type":"VODO_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":"R"}}}})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::DefaultRoutes>(events[0]).routes,
              (RouteMap{{"A", {{"STOCK", "R"}}}}));

    events = events_of(R"({"type":"USER_SETTINGS","body":{"settings":{"K":"V"}}})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::UserSettings>(events[0]).settings, (TextMap{{"K", "V"}}));
    // Settings values must be text. A number is not converted here, unlike a numeric id.
    EXPECT_EQ(unhandled_type(R"({"type":"USER_SETTINGS","body":{"settings":{"K":1}}})"),
              "USER_SETTINGS");

    auto unknown = only_message(R"({"type":"LIMITS","body":[{"b":1,"a":2}]})");
    ASSERT_TRUE(std::holds_alternative<msg::Unhandled>(unknown));
    // The body only goes to a debug line: with debug output off it is not even copied (the
    // lines with it on are checked with the frames).
    EXPECT_EQ(std::get<msg::Unhandled>(unknown).body, JsonValue());
    // This comes last because the message is moved from and must not be read afterwards. An
    // unhandled message turns into no events.
    EXPECT_TRUE(to_events(std::move(unknown)).empty());
}

TEST(Dispatch, ShortLocateOrders) {
    // Each list entry becomes its own event, in the order of the body. The three entries differ in
    // what they offer: 100 shares, none, and one share with an expiry of 0. expiresIn is read as a
    // point in time in epoch milliseconds, so 1600000000000 gives 2020-09-13T12:26:40Z.
    auto events = events_of(R"({"type":"SHORT_LOCATE_ORDER","body":[
        {"orderId":-12,"state":"LOCATE_FILLED","symbol":"GME","provider":"P1",
         "createdTime":1700000000123,"offerQuantity":100,"offerPrice":0.05,"totalPrice":5,
         "requestedQuantity":150,"expiresIn":1600000000000,"rejectReason":"none"},
        {"orderId":3,"state":"SOMETHING_NEW","offerQuantity":0,"expiresIn":1600000000000},
        {"orderId":4,"offerQuantity":1,"expiresIn":0}]})");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(
        std::get<events::ShortLocateUpdate>(events[0]).request,
        (ShortLocateRequest{"-12", "GME", "P1", "2023-11-14T22:13:20Z", "2020-09-13T12:26:40Z", 100,
                            0.05, 5.0, 150, ShortLocateStatus::Accepted}));
    const auto& second = std::get<events::ShortLocateUpdate>(events[1]).request;
    // A state that is not known counts as pending. With an offered quantity of 0 the expiry is
    // left out, although expiresIn was sent.
    EXPECT_EQ(second.status, ShortLocateStatus::Pending);
    EXPECT_EQ(second.expires_at, std::nullopt);
    // A missing creation time is the time of receipt.
    EXPECT_TRUE(
        std::regex_match(second.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << second.created_at;
    // An expiry of 0 with a real offer gives empty text, which differs both from an absent expiry
    // and from the 1970 date that an order's createdTime of 0 gives.
    EXPECT_EQ(std::get<events::ShortLocateUpdate>(events[2]).request.expires_at, "");

    // States are matched exactly, including case: the lower-case spelling in the last row falls
    // back to pending.
    const std::pair<const char*, ShortLocateStatus> states[] = {
        {"PRICE_INQUIRED", ShortLocateStatus::Pending},
        {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
        {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
        {"LOCATE_FILLED", ShortLocateStatus::Accepted},
        {"REJECTED", ShortLocateStatus::Failed},
        {"EXPIRED", ShortLocateStatus::Expired},
        {"locate_filled", ShortLocateStatus::Pending},
    };
    for (const auto& [state, status] : states) {
        // Doubled braces are literal braces to fmt; the single pair inside the quotes takes the
        // state.
        auto orders = as<msg::ShortLocateOrders>(fmt::format(
            R"({{"type":"SHORT_LOCATE_ORDER","body":[{{"orderId":1,"state":"{}"}}]}})", state));
        ASSERT_EQ(orders.requests.size(), 1u);
        EXPECT_EQ(orders.requests[0].status, status) << state;
    }
}

TEST(Dispatch, ShortLocateUpdates) {
    // With no id, the requestId identifies the request. No total is sent, so it is worked out as
    // 100 × 0.02 = 2.0, and the requested quantity stays 0 because neither of its members is
    // there.
    auto quote = as<msg::ShortLocateChange>(
        R"({"type":"SHORT_LOCATE_QUOTE","body":{"requestId":"r1","availableQuantity":100,
            "rate":0.02,"createdTime":1700000000123,"expirationTime":1600000000000}})");
    EXPECT_EQ(quote.request,
              (ShortLocateRequest{"r1", "", "", "2023-11-14T22:13:20Z", "2020-09-13T12:26:40Z", 100,
                                  0.02, 2.0, 0, ShortLocateStatus::Pending}));

    // Here both spellings of several members are present, to fix which one wins: id over
    // requestId, ratePerShare over rate, and the text expiresAt, passed on unchanged, over
    // expirationTime. The total sent, 4, is kept although 50 × 0.1 would be 5.
    auto offer = as<msg::ShortLocateChange>(
        R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"i1","requestId":"r1","symbol":"GME",
            "destination":"D","requestedQuantity":50,"quantity":70,"ratePerShare":0.1,"rate":9,
            "totalCost":4,"expiresAt":"soon","expirationTime":1,"status":"OFFER"}})");
    // The creation time was not sent and depends on the clock, so it is compared with itself. The
    // offered quantity is 50, not the 70 in quantity.
    EXPECT_EQ(offer.request, (ShortLocateRequest{"i1", "GME", "D", offer.request.created_at, "soon",
                                                 50, 0.1, 4.0, 50, ShortLocateStatus::Quoted}));

    // No offer: nothing offered and no expiry; the requested quantity falls back to `quantity`.
    auto status = as<msg::ShortLocateChange>(
        R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"i2","quantity":70,
            "expirationTime":1600000000000,"createdTime":9223372036854775807}})");
    // A creation time that was sent but is out of range gives empty text; the time of receipt does
    // not stand in for it.
    EXPECT_EQ(status.request, (ShortLocateRequest{"i2", "", "", "", std::nullopt, 0, 0.0, 0.0, 70,
                                                  ShortLocateStatus::Pending}));

    // A request needs an id or a requestId, and below, the id must be text: a number is refused
    // here, though the order list above accepts one.
    EXPECT_EQ(unhandled_type(R"({"type":"SHORT_LOCATE_REQUEST","body":{"symbol":"GME"}})"),
              "SHORT_LOCATE_REQUEST");
    EXPECT_EQ(unhandled_type(R"({"type":"SHORT_LOCATE_REQUEST","body":{"id":1}})"),
              "SHORT_LOCATE_REQUEST");

    // This vocabulary is separate from that of the order list, and several words share one status.
    // Words that look alike can differ: REJECTED is a failure, while REJECTED_BY_USER is declined.
    // The last row shows that case matters here too.
    const std::pair<const char*, ShortLocateStatus> statuses[] = {
        {"PENDING", ShortLocateStatus::Pending},
        {"SUBMITTED", ShortLocateStatus::Pending},
        {"PROCESSING", ShortLocateStatus::Pending},
        {"QUOTED", ShortLocateStatus::Quoted},
        {"OFFER", ShortLocateStatus::Quoted},
        {"AVAILABLE", ShortLocateStatus::Quoted},
        {"ACCEPTED", ShortLocateStatus::Accepted},
        {"FILLED", ShortLocateStatus::Accepted},
        {"CONFIRMED", ShortLocateStatus::Accepted},
        {"DECLINED", ShortLocateStatus::Declined},
        {"REJECTED_BY_USER", ShortLocateStatus::Declined},
        {"EXPIRED", ShortLocateStatus::Expired},
        {"TIMEOUT", ShortLocateStatus::Expired},
        {"FAILED", ShortLocateStatus::Failed},
        {"REJECTED", ShortLocateStatus::Failed},
        {"ERROR", ShortLocateStatus::Failed},
        {"Quoted", ShortLocateStatus::Pending},
    };
    for (const auto& [text, expected] : statuses) {
        auto change = as<msg::ShortLocateChange>(fmt::format(
            R"({{"type":"SHORT_LOCATE_UPDATE","body":{{"id":"x","status":"{}"}}}})", text));
        EXPECT_EQ(change.request.status, expected) << text;
    }
}

TEST(Dispatch, OrderRejectionsFromTradeLog) {
    std::vector<BrokerEvent> events;
    // The events are declared outside the lambda so that they are still there once the captured
    // text has been returned.
    const std::string written = capture_stderr([&] {
        // Of the nine elements five give a rejection. An entry needs the TRADE_LOG category and
        // the REJECTED status together, so the first two fail on one condition each. The last two,
        // a plain string and an entry without parameters, are skipped and do not fail the body.
        events = events_of(R"({"type":"MESSAGE","body":[
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED",
             "rejectReason":"x"}},
            {"messageCategory":"NOTIFICATION","parametersTO":{"orderStatus":"REJECTED",
             "rejectReason":"x"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
             "rejectReason":"No buying power","symbol":"AAPL","orderKey":"K1","orderCode":"C1"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
             "rejectReason":"Halted","orderKey":5,"orderCode":"C2"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
             "rejectReason":{"key":"k"},"orderKey":"K3"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
             "rejectReason":{"key":"order.quantity.limit","parameters":["100",5],"errorCode":7},
             "symbol":"MSFT","orderKey":"K4"}},
            {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
             "rejectReason":"line\nbreak \u001b[2J","symbol":"X\u009b","orderKey":"K5"}},
            "not an object",
            {"messageCategory":"TRADE_LOG"}]})");
    });
    ASSERT_EQ(events.size(), 5u);
    // When both identifiers are present, orderKey is used before orderCode.
    EXPECT_EQ(std::get<events::OrderRejection>(events[0]).rejection,
              (OrderRejection{"K1", "AAPL", "No buying power"}));
    // An orderKey that is not text is passed over, so the id is "C2" and not "5". The missing
    // symbol becomes empty text.
    EXPECT_EQ(std::get<events::OrderRejection>(events[1]).rejection,
              (OrderRejection{"C2", "", "Halted"}));
    // The platform's object reasons: the key, then the parameters.
    EXPECT_EQ(std::get<events::OrderRejection>(events[2]).rejection,
              (OrderRejection{"K3", "", "k"}));
    // Text parameters are joined without their JSON quotes, and errorCode does not appear in the
    // reason.
    EXPECT_EQ(std::get<events::OrderRejection>(events[3]).rejection,
              (OrderRejection{"K4", "MSFT", "order.quantity.limit: 100, 5"}));
    // Written whether or not debug output is on, with the platform's control characters
    // escaped so they can neither break the line nor drive the terminal.
    EXPECT_NE(written.find("[ws] ORDER REJECTED: symbol=AAPL reason=No buying power\n"
                           "[ws] ORDER REJECTED: symbol= reason=Halted\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("[ws] ORDER REJECTED: symbol=X\\u{9b} reason=line\\x0abreak "
                           "\\x1b[2J\n"),
              std::string::npos)
        << written;

    // A message list without any rejection is reported as unhandled, so it can be told apart from
    // one that was used.
    EXPECT_EQ(unhandled_type(R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG",
        "parametersTO":{"orderStatus":"FILLED"}}]})"),
              "MESSAGE");
    EXPECT_EQ(unhandled_type(R"({"type":"MESSAGE","body":{"messageCategory":"TRADE_LOG"}})"),
              "MESSAGE");
}

TEST(Dispatch, NumbersBeyondSixtyFourBitsAndWholeFloats) {
    // An integer literal beyond 64 bits is a float like any other number.
    auto events =
        events_of(R"({"type":"QUOTE","body":[{"symbol":"A","bid":18446744073709551616}]})");
    ASSERT_EQ(events.size(), 1u);
    // 18446744073709551616 is 2 to the power of 64, which a double holds exactly, so comparing for
    // equality is sound.
    EXPECT_EQ(std::get<events::Quote>(events[0]).update.bid, 18446744073709551616.0);

    // ... also in a member nobody reads, which must not cost the whole order.
    events = events_of(R"({"type":"ORDERS","accountId":"A","body":[{"orderId":"1",
        "extra":123456789012345678901234,"quantity":-99999999999999999999}]})");
    ASSERT_EQ(events.size(), 1u);
    const auto& orders = std::get<events::Orders>(events[0]).orders;
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].orderId, "1");
    // The literal here is rounded to a double just as the parsed number is, so both sides agree
    // although neither holds all the digits.
    EXPECT_EQ(orders[0].quantity, -99999999999999999999.0);

    // A whole float where an integer is read is that integer; a fraction still fails.
    events =
        events_of(R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"date":1700000000000.0}]})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(unhandled_type(R"({"type":"QUOTE","body":[{"symbol":"A","date":1.5}]})"), "QUOTE");
    // 1e300 is a whole number but does not fit an integer, so being whole is not enough.
    EXPECT_EQ(unhandled_type(R"({"type":"QUOTE","body":[{"symbol":"A","date":1e300}]})"), "QUOTE");
    // An integer member beyond 64 bits fails its body, as any out-of-range integer does.
    EXPECT_EQ(
        unhandled_type(R"({"type":"QUOTE","body":[{"symbol":"A","date":99999999999999999999}]})"),
        "QUOTE");

    // Strings that look like numbers are left alone.
    EXPECT_EQ(json::widen_big_integers(R"({"a":"99999999999999999999","b":1})"), std::nullopt);
    // The first two numbers are the largest unsigned and the smallest signed 64-bit integers and
    // stay as they are. The next two are one step beyond and gain ".0", which makes them floats to
    // the parser. 1e99999 is already written as a float and is left alone, whatever its size.
    EXPECT_EQ(json::widen_big_integers(R"([18446744073709551615,-9223372036854775808,)"
                                       R"(18446744073709551616,-9223372036854775809,1e99999])"),
              R"([18446744073709551615,-9223372036854775808,18446744073709551616.0,)"
              R"(-9223372036854775809.0,1e99999])");
}

TEST(Dispatch, OrdersWithObjectInstrumentsAndReasons) {
    // An instrument sent as an object is reduced to its symbol, and a reason sent as an object to
    // its text. With an empty parameter list that text is the key alone, with no colon after it.
    auto events = events_of(R"({"type":"ORDERS","accountId":"A","body":[
        {"orderId":"1","instrument":{"id":3438,"symbol":"EURUSD"},
         "rejectReason":{"key":"no.money","parameters":[]}},
        {"orderId":"2","instrument":{"id":1}}]})");
    ASSERT_EQ(events.size(), 1u);
    const auto& orders = std::get<events::Orders>(events[0]).orders;
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].instrument, "EURUSD");
    EXPECT_EQ(orders[0].rejectReason, "no.money");
    // An instrument object without a symbol leaves the instrument absent but does not cost the
    // order.
    EXPECT_EQ(orders[1].instrument, std::nullopt);
}

TEST(Dispatch, LadderBooksOfOrderModelOnly) {
    // Both books are for AAPL, and the second one would replace real depth with a different view
    // if it got through.
    auto events = events_of(R"({"type":"LADDER","body":[
        {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
         "bids":[{"price":189.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},
                                                             {"exchangeCode":"ARCA"}]}],
         "asks":[{"price":189.6,"size":100}]},
        {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"COMPOSITE_REGIONAL"},
         "bids":[{"price":1,"size":1}]}]})");
    ASSERT_EQ(events.size(), 1u);
    // A market maker without a size stays in the list with size 0, and a level without market
    // makers gets an empty list.
    EXPECT_EQ(
        std::get<events::Depth>(events[0]).book,
        (DepthBook{"AAPL", {{189.5, 300, {{"NSDQ", 200}, {"ARCA", 0}}}}, {{189.6, 100, {}}}}));
}

TEST(Dispatch, TimeAndSalesFlattened) {
    // Each sale becomes an event that carries the symbol of its group, in the order received.
    // Group "B" has no list and adds nothing, and it does not stop "C" from being read.
    auto events = events_of(R"({"type":"TIME_AND_SALE","body":[
        {"symbol":"A","list":[{"time":1,"exchangeCode":"X","price":1.5,"size":10,"type":"T"},
                              {"time":2,"price":1.6,"size":20.5}]},
        {"symbol":"B"},
        {"symbol":"C","list":[{"time":3,"price":7,"size":1}]}]})");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<events::TimeAndSales>(events[0]).sale, (TimeAndSale{"A", "X", 1.5, 10, 1}));
    // A sale without an exchange code gets empty text, and fractional sizes such as 20.5 are kept.
    EXPECT_EQ(std::get<events::TimeAndSales>(events[1]).sale, (TimeAndSale{"A", "", 1.6, 20.5, 2}));
    EXPECT_EQ(std::get<events::TimeAndSales>(events[2]).sale, (TimeAndSale{"C", "", 7, 1, 3}));
}

}  // namespace
}  // namespace brevalto::dxtrade
