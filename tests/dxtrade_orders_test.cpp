// The DXtrade connector's broker operations against the platform simulator over loopback: each
// request exactly as sent (from the simulator's journal), each failure, and the mends: unique
// request ids under deduplication, quantities and prices checked before anything is sent,
// prices on the tick, quote subscriptions off the caller's thread, short-locate ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include "auth.hpp"
#include "brevalto/dxtrade/connect.hpp"
#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/stderr.hpp"
#include "broker.hpp"

namespace brevalto::dxtrade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DxSim;
using testing::kXhrHeaderNames;
using testing::our_header_names;

const Credentials kDemo{"demo", "demo"};

// Short waits, so that a connector which hangs fails its test within seconds. connect_live passes
// this to connect; rest_session takes no Tuning and sets its two HTTP limits itself. Fields not
// named here, such as silence_limit, stay as Tuning constructs them.
Tuning quick() {
    Tuning t;
    t.http_request = 3s;
    t.ws_handshake = 3s;
    t.ws_read = 1s;
    t.initial_read = 3s;
    t.after_accounts = 400ms;
    t.switch_pause = 200ms;
    t.drain = 400ms;
    t.settings_pause = 50ms;
    t.tick = 300ms;
    return t;
}

// A logged-in session without a push channel: enough for the REST operations, and quick.
std::shared_ptr<DxTradeBroker> rest_session(const DxSim& sim,
                                            std::optional<std::string> account = "DEMO1001") {
    // One jar goes through the login page, the login and into the session, so what the first two
    // steps store in it is there for the later requests. It is moved into SessionInit at the end
    // and must not be used after that.
    CookieJar jar;
    const HttpTimeouts timeouts{3s, 3s};
    auto csrf = load_login_page(sim.base_url(), jar, timeouts);
    // EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a function
    // that returns one. After a failed login the session is still built, with an empty token if
    // the page gave none, and the test goes on to its own checks.
    EXPECT_TRUE(csrf);
    EXPECT_TRUE(login(sim.base_url(), kDemo, jar, timeouts));
    // Two of these texts come back in what the platform receives: "track-1" ends the order request
    // ids and is the X-Atmosphere-tracking-id header, and "SMART" is the DXBRO_ROUTING of an
    // order. Changing one here means changing the expected requests below.
    return std::make_shared<DxTradeBroker>(SessionInit{sim.base_url(), csrf.value_or(""), "track-1",
                                                       "SMART", std::move(jar), std::move(account),
                                                       false, timeouts, nullptr});
}

// The whole connector: login, push channel with its instruments, events.
struct Live {
    // Declared before the events, so it is destroyed after them: members go in reverse order. The
    // reference that broker() gives points into this connection and must not outlive the Live
    // object.
    Connection connection;
    Receiver<BrokerEvent> events;
    const Broker& broker() const { return *connection.broker; }
};

// Gives nullopt after a recorded failure instead of ending the test itself, so each caller must
// ASSERT the result before using it.
std::optional<Live> connect_live(const DxSim& sim) {
    BrokerConfig broker;
    broker.base_url = sim.base_url();
    auto connection = dxtrade::connect(broker, {}, kDemo, quick());
    // The streamed text is evaluated only when the check fails, because the gtest macro puts it in
    // the failing branch. That is why error() can stand here although a good connection has none.
    EXPECT_TRUE(connection) << connection.error().display();
    if (!connection) return std::nullopt;
    auto events = connection->start_events();
    EXPECT_TRUE(events);
    if (!events) return std::nullopt;
    // The events were started from the connection while it was still in its local variable. Both
    // are moved out here, so neither local may be touched afterwards.
    return Live{std::move(*connection), std::move(*events)};
}

// Waits for an event the predicate accepts.
template <class Pred>
bool wait_for(Receiver<BrokerEvent>& events, Pred&& pred, std::chrono::seconds limit = 10s) {
    // Events the predicate turns down are taken off the queue and lost to later calls, so a test
    // must wait for its events in the order they arrive. The limit is looked at between receives
    // of up to 200 ms, so a wait can run over it by about that much.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = events.recv_for(200ms);
        // A closed channel brings nothing more, so the wait ends at once instead of using up its
        // limit. Any other error, such as 200 ms without an event, goes round the loop again.
        if (!got && got.error() == RecvError::Closed) return false;
        if (got && pred(*got)) return true;
    }
    return false;
}

// The request id of a body, replaced by a fixed text; the id itself goes to `id`.
std::string without_request_id(std::string body, std::string* id = nullptr) {
    // The raw string needs the delimiter "re" because the pattern itself contains a closing
    // bracket followed by a quote, which would end a plain raw string early. Static, so the
    // expression is compiled once.
    static const std::regex request_id(R"re("requestId":"([^"]*)")re");
    std::smatch m;
    // Without a request id in the body, `id` keeps its old value and the body comes back
    // unchanged, so this can be run on bodies of any operation, empty ones included. The id must
    // be copied before the body is rewritten, since the match points into it.
    if (std::regex_search(body, m, request_id) && id) *id = m[1];
    return std::regex_replace(body, request_id, R"("requestId":"ID")");
}

// One request of each operation, exactly as the platform receives it.
TEST(DxOperations, EachRequestExactly) {
    DxSim sim(BREVALTO_DXSIM_PATH, {});
    auto broker = rest_session(sim);

    // Timed: the order request's first byte, its answer, and the client request id it carried.
    OrderTiming timing;
    const auto before = OrderTiming::Clock::now();
    // One call makes two requests: the pre-check, then the order itself. The timing belongs to the
    // order, whose request id is compared with timing.order_id further down.
    auto placed = broker->place_order_timed(timing, "AAPL", "BUY", "LIMIT", 2, 150.25, std::nullopt,
                                            "DAY", std::nullopt, "1001");
    ASSERT_TRUE(placed) << placed.error().display();
    ASSERT_TRUE(timing.sent && timing.acknowledged);
    EXPECT_LE(before, *timing.sent);
    EXPECT_LE(*timing.sent, *timing.acknowledged);
    EXPECT_LE(*timing.acknowledged, OrderTiming::Clock::now());
    EXPECT_NE(placed->find("\"orderId\":"), std::string::npos) << *placed;
    ASSERT_TRUE(broker->cancel_order("DEMO1001", "900001"));
    (void)broker->close_position("70001", "AAPL");  // no such position: refused, still sent
    ASSERT_TRUE(broker->request_order_history(1700000000000, 1700000100000));
    ASSERT_TRUE(broker->subscribe_quotes({"AAPL"}));
    // subscribe_quotes returns before its requests are sent. Without this wait they could land in
    // the journal after the depth request, and the comparison by position below would fail from
    // run to run.
    ASSERT_TRUE(broker->wait_quotes_sent(10s));
    ASSERT_TRUE(broker->subscribe_depth({"AAPL"}, {}));
    // Depth and time-and-sales are waited for separately, so that their two requests keep the
    // order of the calls. One wait after both would leave that order to the sender.
    ASSERT_TRUE(broker->wait_market_sent(10s));
    ASSERT_TRUE(broker->subscribe_time_and_sales({"AAPL"}, {"MSFT"}));
    ASSERT_TRUE(broker->wait_market_sent(10s));
    auto found = broker->search_symbols("aa");
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().name, "AAPL");
    EXPECT_EQ(found->front().id, "1001");
    auto details = broker->instrument_details("SNDL");
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->symbol, "SNDL");
    EXPECT_EQ(details->priceIncrement, 0.0001);
    ASSERT_TRUE(broker->short_locate_issue("AAPL", 100));
    (void)broker->short_locate_accept("30001");  // no offer yet: refused, still sent
    ASSERT_TRUE(broker->short_locate_decline("30001"));

    // Compared as text, so key order and number form count: the keys are alphabetical, the
    // quantity is 2 and not 2.0, and the instrument id passed as the text "1001" goes out as a
    // number. ID stands where without_request_id cuts out the real request id.
    const std::string order_body =
        R"({"accountId":"DEMO1001","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
        R"("legs":[{"instrumentId":1001,"positionEffect":"OPENING","ratioQuantity":1,)"
        R"("symbol":"AAPL"}],"limitPrice":150.25,"orderSide":"BUY","orderType":"LIMIT",)"
        R"("quantity":2,"requestId":"ID","timeInForce":"DAY"})";
    // The rows follow the calls above. Twelve calls make fourteen requests, because the order
    // brings its pre-check and the quote subscription is two PUTs, first the instruments and then
    // the market data. Depth for one symbol is a single PUT with two entries, ORDER and
    // COMPOSITE_REGIONAL.
    const struct {
        std::string method, path, query, body;
    } want[] = {
        {"POST", "/api/prospectiveMetrics/orders/single", "", order_body},
        {"POST", "/api/orders/single", "", order_body},
        {"DELETE", "/api/orders/cancel", "accountId=DEMO1001&orderChainId=900001", ""},
        {"POST", "/api/positions/close", "",
         R"({"positionKey":{"accountId":"DEMO1001","positionCode":"70001","symbol":"AAPL"},)"
         R"("requestId":"ID"})"},
        {"POST", "/api/orders/historyToOrders", "from=1700000000000&to=1700000100000", ""},
        {"PUT", "/api/instruments/subscribeInstrumentSymbols", "", R"({"instruments":["AAPL"]})"},
        {"PUT", "/api/marketdata", "", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})"},
        {"PUT", "/api/marketdepth", "",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},)"
         R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})"},
        {"PUT", "/api/timeandsale", "", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":["MSFT"]})"},
        {"GET", "/api/suggest/multiasset",
         "text=aa&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE", ""},
        {"GET", "/api/instruments/info", "symbol=SNDL&timezoneOffset=-300&withExDividends=true",
         ""},
        {"POST", "/api/shortlocate/issue", "accountId=DEMO1001&symbol=AAPL&quantity=100", ""},
        {"POST", "/api/shortlocate/accept", "accountId=DEMO1001&shortLocateOrderId=30001", ""},
        {"POST", "/api/shortlocate/decline", "accountId=DEMO1001&locateId=30001", ""},
    };
    auto journal = sim.journal();
    // The login requests that rest_session made come first in the journal and are not under test.
    // With them gone, entry i of the journal belongs to row i of the table.
    std::erase_if(journal, [](const json& r) {
        const auto path = r.value("path", "");
        return path == "/" || path == "/api/auth/login";
    });
    // Must end the test on a mismatch: the loop runs over the journal and indexes the table with
    // the same i, so an additional request would read past the table's end.
    ASSERT_EQ(journal.size(), std::size(want));
    std::string order_id, close_id;
    for (std::size_t i = 0; i < journal.size(); ++i) {
        const json& got = journal[i];
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(got["method"], want[i].method);
        EXPECT_EQ(got["path"], want[i].path);
        EXPECT_EQ(got["query"], want[i].query);
        EXPECT_EQ(our_header_names(got), kXhrHeaderNames);
        std::string id;
        // The id is declared inside the loop, so it is empty for a request that carries none. The
        // two ids kept below are taken from here, before they are checked for their form.
        EXPECT_EQ(without_request_id(got["body"], &id), want[i].body);
        if (want[i].path == "/api/orders/single") order_id = id;
        if (want[i].path == "/api/positions/close") close_id = id;
    }
    // An order's id is a counter of at least four digits followed by the tracking id, for instance
    // gwt-uid-1234-track-1. A close uses the same beginning but ends in a random UUID: the fixed 4
    // is its version, and the 8, 9, a or b its variant.
    EXPECT_TRUE(std::regex_match(order_id, std::regex(R"(gwt-uid-\d{4,}-track-1)"))) << order_id;
    EXPECT_EQ(timing.order_id, order_id);
    EXPECT_TRUE(std::regex_match(
        close_id,
        std::regex(
            R"(gwt-uid-\d{4,}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
        << close_id;
    // Entry 1 is the order, as entry 0 is its pre-check. Headers are pairs of name and value; the
    // names were compared in the loop, so this checks just the values of two of them.
    const auto& headers = journal[1]["headers"];
    for (const auto& h : headers) {
        if (h[0] == "X-Atmosphere-tracking-id") {
            EXPECT_EQ(h[1], "track-1");
        }
        if (h[0] == "Content-Type") {
            EXPECT_EQ(h[1], "application/json; charset=UTF-8");
        }
    }
}

// Every failure an operation reports, and the failures it only logs.
TEST(DxOperations, FailuresAreReportedOrOnlyLogged) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<Result<void>(const Broker&)> call;
        std::string text;  // a part of the display text; empty: success
    };
    // Drops the value and keeps the error, so that calls with different results fit the one
    // signature of Case. Operations that already give Result<void> are returned directly.
    auto as_void = [](auto result) -> Result<void> {
        if (!result) return fail(result.error());
        return {};
    };
    // An empty text with a fault in the arguments is the point of several rows: history, depth,
    // the pre-check and an unreadable locate answer do not turn into errors for the caller. The
    // locate rows tell "failed", where the request got an error status, from "rejected", where the
    // platform answered with a refusal and its reason.
    const std::vector<Case> cases = {
        {"order refused",
         {"--fail-endpoint", "/api/orders/single=500"},
         [&](const Broker& b) {
             // A 500 is a readable no, so the caller gets an ordinary HTTP error. The same call in
             // the next row gets an answer it cannot read, which says nothing about the order, and
             // so ends as "outcome unknown".
             return as_void(b.place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}));
         },
         "HTTP error: HTTP 500 from http://127.0.0.1:"},
        {"order answer unreadable: the order may have been made",
         {"--garbage-endpoint", "/api/orders/single"},
         [&](const Broker& b) {
             return as_void(b.place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}));
         },
         "outcome unknown: "},
        {"pre-check refused: the order still goes",
         {"--fail-endpoint", "/api/prospectiveMetrics/orders/single=500"},
         [&](const Broker& b) {
             return as_void(b.place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}));
         },
         ""},
        {"pre-check not JSON",
         {"--html-endpoint", "/api/prospectiveMetrics/orders/single"},
         [&](const Broker& b) {
             // The order does not depend on anything in the pre-check's answer, so a page of HTML
             // in its place is passed over just like a 500.
             return as_void(b.place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}));
         },
         ""},
        {"cancel unknown",
         {},
         [&](const Broker& b) { return as_void(b.cancel_order("DEMO1001", "1")); },
         "HTTP error: HTTP 404 from"},
        {"close unknown",
         {},
         [&](const Broker& b) { return as_void(b.close_position("1", "AAPL")); },
         "HTTP error: HTTP 404 from"},
        {"history refused",
         {"--fail-endpoint", "/api/orders/historyToOrders=500"},
         [&](const Broker& b) { return b.request_order_history(0, 1); },
         ""},
        {"depth refused",
         {"--fail-endpoint", "/api/marketdepth=500"},
         [&](const Broker& b) { return b.subscribe_depth({"AAPL"}, {}); },
         ""},
        {"search refused",
         {"--fail-endpoint", "/api/suggest/multiasset=503"},
         [&](const Broker& b) { return as_void(b.search_symbols("A")); },
         "HTTP error: HTTP 503 from"},
        {"search not JSON",
         {"--html-endpoint", "/api/suggest/multiasset"},
         [&](const Broker& b) { return as_void(b.search_symbols("A")); },
         "IO error: Failed to read JSON: "},
        {"details unknown",
         {},
         [&](const Broker& b) { return as_void(b.instrument_details("NOPE")); },
         "HTTP error: HTTP 404 from"},
        {"details not JSON",
         {"--html-endpoint", "/api/instruments/info"},
         [&](const Broker& b) { return as_void(b.instrument_details("AAPL")); },
         "IO error: Failed to read JSON: "},
        {"locate request failed",
         {"--fail-endpoint", "/api/shortlocate/issue=503"},
         [&](const Broker& b) { return b.short_locate_issue("AAPL", 100); },
         "HTTP error: Short locate issue failed: http://127.0.0.1:"},
        {"locate issue refused (ERROR)",
         {},
         [&](const Broker& b) { return b.short_locate_issue("AAPL", 0); },
         "HTTP error: Short locate issue rejected: Invalid quantity 0"},
        {"locate issue refused (FAILED)",
         {},
         [&](const Broker& b) { return b.short_locate_issue("EURUSD", 10); },
         "HTTP error: Short locate issue rejected: No short locate for EURUSD"},
        {"locate accept refused",
         {},
         [&](const Broker& b) { return b.short_locate_accept("999"); },
         "HTTP error: Short locate accept rejected: Unknown short locate order 999"},
        {"locate decline failed",
         {"--fail-endpoint", "/api/shortlocate/decline=500"},
         [&](const Broker& b) { return b.short_locate_decline("1"); },
         "HTTP error: Short locate decline failed: "},
        {"locate answer not JSON",
         {"--html-endpoint", "/api/shortlocate/accept"},
         [&](const Broker& b) { return b.short_locate_accept("1"); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The faults are fixed by the simulator's command line, so each case starts its own
        // simulator and logs in afresh. Nothing one case did can show up in the next.
        DxSim sim(BREVALTO_DXSIM_PATH, c.args);
        auto broker = rest_session(sim);
        const auto result = c.call(*broker);
        if (c.text.empty()) {
            EXPECT_TRUE(result) << result.error().display();
        } else {
            // error() is read next, so a call that succeeded must stop here. ASSERT leaves the
            // whole test, and the cases after it do not run.
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().display().find(c.text), std::string::npos)
                << result.error().display();
        }
    }
    // The status description names the URL and the status.
    DxSim sim(BREVALTO_DXSIM_PATH, {"--fail-endpoint", "/api/shortlocate/issue=503"});
    auto failed = rest_session(sim)->short_locate_issue("AAPL", 1);
    ASSERT_FALSE(failed);
    // `text` is the message alone; display() puts the kind in front, as in "HTTP error: Short
    // locate issue failed: ..." in the table. The whole message is compared here, which works
    // because the URL is built from this simulator's own address.
    EXPECT_EQ(
        failed.error().text,
        "Short locate issue failed: " + sim.base_url() +
            "/api/shortlocate/issue?accountId=DEMO1001&symbol=AAPL&quantity=1: status code 503");
    // The pre-check's failure does not stop the order.
    DxSim refused(BREVALTO_DXSIM_PATH,
                  {"--fail-endpoint", "/api/prospectiveMetrics/orders/single=500"});
    ASSERT_TRUE(
        rest_session(refused)->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}));
    EXPECT_EQ(refused.requests_to("/api/orders/single").size(), 1u);
}

// The first quote PUT failing does not stop the second; a session without an account names
// an empty one.
TEST(DxOperations, QuoteSubscriptionGoesOnAfterAFailureAndEmptyAccount) {
    DxSim sim(BREVALTO_DXSIM_PATH,
              {"--fail-endpoint", "/api/instruments/subscribeInstrumentSymbols=500"});
    auto broker = rest_session(sim, std::nullopt);
    // Succeeds although the first PUT will get a 500: the call takes note of the wish, and the
    // sending comes later. That failure can therefore not be seen in this result.
    ASSERT_TRUE(broker->subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(broker->wait_quotes_sent(10s));
    // The market data PUT is the second of the two. Finding it shows that the refused instruments
    // PUT did not end the sequence.
    EXPECT_EQ(sim.requests_to("/api/marketdata").size(), 1u);
    (void)broker->short_locate_issue("AAPL", 5);
    const auto issues = sim.requests_to("/api/shortlocate/issue");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0]["query"], "accountId=&symbol=AAPL&quantity=5");
    // With no account the order goes with an empty one, for the platform to refuse.
    auto placed = broker->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    ASSERT_FALSE(placed);
    // accountId is the first key of the body, so the opening brace in the searched text ties the
    // empty account to the order itself and not to some nested object.
    EXPECT_NE(sim.requests_to("/api/orders/single")[0]["body"].get<std::string>().find(
                  R"({"accountId":"",)"),
              std::string::npos);
}

// A platform that drops an order whose request id it has seen still takes every order: no two
// request ids of a session are alike.
TEST(DxMends, RequestIdsAreUniqueUnderDeduplication) {
    // With this option a repeated request id would cost an order. The full connector is needed,
    // since the last check reads the orders from the push channel.
    DxSim sim(BREVALTO_DXSIM_PATH, {"--dedupe-request-id"});
    auto live = connect_live(sim);
    ASSERT_TRUE(live);
    std::set<std::string> answers;
    for (int i = 0; i < 5; ++i) {
        auto placed =
            live->broker().place_order("AAPL", "BUY", "LIMIT", 1, 100.0 + i, {}, "DAY", {}, {});
        ASSERT_TRUE(placed) << placed.error().display();
        // A set, so a repeated answer does not add to it: five orders with only four different
        // answers would leave the size at 4. The request ids are counted the same way below.
        answers.insert(*placed);
    }
    EXPECT_EQ(answers.size(), 5u);
    std::set<std::string> ids;
    for (const auto& r : sim.requests_to("/api/orders/single")) {
        std::string id;
        without_request_id(r["body"], &id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 5u);
    // The connector may announce fewer orders first; those events are passed over until one lists
    // all five, which shows that the platform kept them all.
    EXPECT_TRUE(wait_for(live->events, [](const BrokerEvent& e) {
        const auto* o = std::get_if<events::Orders>(&e);
        return o && o->orders.size() == 5;
    }));
}

// Bad quantities and prices never reach the platform; prices go out on the instrument's tick
// in their shortest form, and a price off the tick is refused naming the tick.
TEST(DxMends, QuantitiesAndPricesAreCheckedAndOnTheTick) {
    DxSim sim(BREVALTO_DXSIM_PATH, {});
    auto live = connect_live(sim);
    ASSERT_TRUE(live);
    const Broker& b = live->broker();
    auto refused = b.place_order("AAPL", "BUY", "LIMIT", -5, 100.0, {}, "DAY", {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "config error: The quantity -5 is not a number above zero");
    // 0.80005 is 8000.5 ticks of 0.0001, halfway between two valid prices. It is refused and not
    // rounded, since rounding would send a price the caller did not ask for.
    refused = b.place_order("SNDL", "BUY", "LIMIT", 1, 0.80005, {}, "DAY", {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "The limit price 0.80005 is not on the tick 0.0001 of SNDL");
    // NaN needs a check of its own kind, because a comparison with it is false: a test such as
    // "price <= 0" alone would let it through.
    refused = b.place_order("AAPL", "SELL", "STOP_MARKET", 1, {}, std::nan(""), "DAY", {}, {});
    ASSERT_FALSE(refused);
    // Neither the order nor its pre-check went out for the three bad orders, so the checks come
    // before the first request and not between the two.
    EXPECT_TRUE(sim.requests_to("/api/orders/single").empty());
    EXPECT_TRUE(sim.requests_to("/api/prospectiveMetrics/orders/single").empty());

    // In binary floating point 10.1 + 0.2 is 10.299999999999999 and 0.1 + 0.7 is
    // 0.7999999999999999. Both are a tick price but for the rounding error, so they must be
    // accepted and written as 10.3 and 0.8, unlike the half tick above.
    ASSERT_TRUE(b.place_order("AAPL", "BUY", "LIMIT", 1, 10.1 + 0.2, {}, "DAY", {}, {}));
    ASSERT_TRUE(b.place_order("SNDL", "BUY", "LIMIT", 3, 0.1 + 0.7, {}, "DAY", {}, {}));
    const auto orders = sim.requests_to("/api/orders/single");
    ASSERT_EQ(orders.size(), 2u);
    // The comma in the searched text closes the number, so 10.30 or 10.300000000000001 would not
    // match.
    EXPECT_NE(orders[0]["body"].get<std::string>().find(R"("limitPrice":10.3,)"), std::string::npos)
        << orders[0]["body"];
    EXPECT_NE(orders[1]["body"].get<std::string>().find(R"("limitPrice":0.8,)"), std::string::npos)
        << orders[1]["body"];
    // Neither was refused by the platform for its price.
    EXPECT_FALSE(wait_for(
        live->events,
        [](const BrokerEvent& e) { return std::holds_alternative<events::OrderRejection>(e); },
        2s));
}

// Moving the selection unsubscribes the symbol left; a burst of moves waits for no round trip
// and is sent as the latest wish once the request under way is answered.
TEST(DxMends, QuoteSubscriptionsMoveAndCoalesce) {
    DxSim sim(BREVALTO_DXSIM_PATH,
              {"--delay-endpoint", "/api/instruments/subscribeInstrumentSymbols=300"});
    auto broker = rest_session(sim);
    ASSERT_TRUE(broker->subscribe_quotes({"AAPL"}));
    // Once the platform holds the first request, nine more moves come in.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The moves must come while the first request is being held. Sent earlier, they could replace
    // AAPL before it left, and there would be one PUT and not two. The deadline keeps a request
    // that does not come from hanging the test.
    while (sim.requests_to("/api/instruments/subscribeInstrumentSymbols").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // None of these calls may wait for the platform, or the 300 ms delay would be over before the
    // last one. MSFT is both first and last, with seven other symbols between that must leave no
    // trace.
    for (const auto* s : {"MSFT", "TSLA", "NVDA", "AMZN", "GME", "SNDL", "SPY", "QQQ", "MSFT"}) {
        ASSERT_TRUE(broker->subscribe_quotes({s}));
    }
    ASSERT_TRUE(broker->wait_quotes_sent(10s));
    const auto puts = sim.requests_to("/api/marketdata");
    // Ten calls, two rounds: AAPL, then the last wish. The second round removes AAPL, the symbol
    // the platform really holds, and not QQQ, which was wished for just before MSFT but was not
    // sent.
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0]["body"], R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
    EXPECT_EQ(puts[1]["body"], R"({"symbolsToAdd":["MSFT"],"symbolsToRemove":["AAPL"]})");
    const auto first = sim.requests_to("/api/instruments/subscribeInstrumentSymbols");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1]["body"], R"({"instruments":["MSFT"]})");
}

// A disconnect abandons a subscription the platform never answers.
TEST(DxMends, DisconnectAbandonsAStalledSubscription) {
    DxSim sim(BREVALTO_DXSIM_PATH,
              {"--stall-endpoint", "/api/instruments/subscribeInstrumentSymbols"});
    auto broker = rest_session(sim);
    ASSERT_TRUE(broker->subscribe_quotes({"AAPL"}));
    std::this_thread::sleep_for(200ms);  // the request is under way
    broker->disconnect();
    // One millisecond is too short for anything to be sent, so true here means that the disconnect
    // left nothing waiting.
    EXPECT_TRUE(broker->wait_quotes_sent(1ms));
    ASSERT_TRUE(broker->subscribe_quotes({"MSFT"}));  // after a disconnect: nothing is sent
    // The market data PUT follows the instruments PUT, which was stalled. Its absence shows that
    // neither the abandoned AAPL nor the late MSFT got as far as the second step.
    EXPECT_TRUE(sim.requests_to("/api/marketdata").empty());
}

// Accept and decline name the offer by the id the push messages give it.
TEST(DxMends, ShortLocateIdsFromThePushMessages) {
    DxSim sim(BREVALTO_DXSIM_PATH, {"--locate-ms", "50"});
    auto live = connect_live(sim);
    ASSERT_TRUE(live);
    const Broker& b = live->broker();
    // Waits for the quoted offer of one symbol and gives its id, or an empty text when none came
    // in time. The predicate writes the id only on the event it accepts, so updates for other
    // symbols or in other states leave it alone.
    auto offer = [&](std::string symbol) {
        std::string id;
        EXPECT_TRUE(wait_for(live->events, [&](const BrokerEvent& e) {
            const auto* u = std::get_if<events::ShortLocateUpdate>(&e);
            if (!u || u->request.symbol != symbol ||
                u->request.status != ShortLocateStatus::Quoted) {
                return false;
            }
            id = u->request.id;
            return true;
        }));
        return id;
    };
    ASSERT_TRUE(b.short_locate_issue("AAPL", 100));
    const std::string accepted = offer("AAPL");
    // Stops here if no offer came, so that the accept is not sent with an empty id.
    ASSERT_FALSE(accepted.empty());
    ASSERT_TRUE(b.short_locate_accept(accepted));
    EXPECT_TRUE(wait_for(live->events, [&](const BrokerEvent& e) {
        const auto* u = std::get_if<events::ShortLocateUpdate>(&e);
        return u && u->request.id == accepted && u->request.status == ShortLocateStatus::Accepted;
    }));
    // A second offer, because the first is already accepted. It is for another symbol, so a late
    // update of the AAPL offer cannot be taken for it.
    ASSERT_TRUE(b.short_locate_issue("MSFT", 50));
    const std::string declined = offer("MSFT");
    ASSERT_TRUE(b.short_locate_decline(declined));
    EXPECT_TRUE(wait_for(live->events, [&](const BrokerEvent& e) {
        const auto* u = std::get_if<events::ShortLocateUpdate>(&e);
        return u && u->request.id == declined && u->request.status == ShortLocateStatus::Declined;
    }));
}

// The notices the broker gives within `limit`, the events drained meanwhile.
std::vector<std::string> notices_within(Live& live, std::chrono::milliseconds limit) {
    // Runs for the whole limit even after a notice has come. That is what lets the caller check
    // for exactly one: returning at the first would hide a second announcement.
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        (void)live.events.recv_for(50ms);
        while (auto notice = live.broker().take_notice()) out.push_back(std::move(*notice));
    }
    return out;
}

// An order request whose answer is lost after the platform made the order (no answer within
// the time limit, a connection reset, an answer that cannot be read) has an unknown outcome,
// never a failure; it went once, and its push is announced once. A request that could not
// leave (nothing listens) stays an ordinary error.
TEST(DxMends, AnOrderWhoseAnswerIsLostHasAnUnknownOutcome) {
    struct Row {
        std::string name;
        std::string lose;  // PATH=how
        bool close = false;
    };
    const Row rows[] = {
        {"order not answered", "/api/orders/single=stall"},
        {"order connection reset", "/api/orders/single=reset"},
        {"order answer unreadable", "/api/orders/single=garbage"},
        {"close connection reset", "/api/positions/close=reset", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The position is there for the row that closes one; the order rows do not use it. The
        // live connection matters in all of them, because the notice at the end depends on the
        // platform's push.
        DxSim sim(BREVALTO_DXSIM_PATH, {"--lose-answer", row.lose, "--start-position", "AAPL=10"});
        auto live = connect_live(sim);
        ASSERT_TRUE(live);
        Result<std::string> sent;
        std::string path = "/api/orders/single";
        if (row.close) {
            path = "/api/positions/close";
            std::string code;
            // A close names the platform's code for the position, which is known from the state
            // delivered at connect. The key and its code are both optional, so each is checked
            // before it is read.
            for (const auto& p : live->connection.initial_state.positions) {
                if (p.symbol == "AAPL" && p.positionKey && p.positionKey->positionCode) {
                    code = *p.positionKey->positionCode;
                }
            }
            ASSERT_FALSE(code.empty());
            sent = live->broker().close_position(code, "AAPL");
        } else {
            sent = live->broker().place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, ErrorKind::OutcomeUnknown) << sent.error().display();
        EXPECT_TRUE(sent.error().display().starts_with("outcome unknown: " + sim.base_url() + path))
            << sent.error().display();
        // One request and no retry: the platform has made the order although its answer was lost,
        // so sending it again could make a second one.
        EXPECT_EQ(sim.requests_to(path).size(), 1u);
        const auto notices = notices_within(*live, 2s);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            notices[0],
            std::regex(R"(Order \d+ whose outcome was unknown reached the platform: [A-Z_]+)")))
            << notices[0];
    }

    // Nothing listens on the port: the request never left.
    auto broker = std::make_shared<DxTradeBroker>(SessionInit{"http://127.0.0.1:1",
                                                              "",
                                                              "track-1",
                                                              {},
                                                              {},
                                                              "DEMO1001",
                                                              false,
                                                              HttpTimeouts{3s, 3s},
                                                              nullptr});
    auto refused = broker->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
    ASSERT_FALSE(refused);
    // A plain HTTP error, since with no connection no order can exist and trying again is
    // harmless. For the same reason there is no outcome to wait for, and no notice.
    EXPECT_EQ(refused.error().kind, ErrorKind::Http) << refused.error().display();
    EXPECT_FALSE(broker->take_notice());
}

// The pre-check has a short limit of its own; when it runs out the order still goes.
TEST(DxMends, AStalledPreCheckGivesUpSoonAndTheOrderGoes) {
    DxSim sim(BREVALTO_DXSIM_PATH, {"--stall-endpoint", "/api/prospectiveMetrics/orders/single"});
    auto broker = rest_session(sim);
    Result<std::string> placed;
    // `placed` is declared outside because capture_stderr gives back the log and not the result of
    // the call.
    const std::string log = brevalto::testing::capture_stderr(
        [&] { placed = broker->place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {}); });
    ASSERT_TRUE(placed) << placed.error().display();
    // rest_session sets its HTTP limits to 3 s, yet the log says 2 s: the pre-check's own, shorter
    // limit is the one that ended it.
    EXPECT_NE(log.find("[order] pre-check failed (continuing): " + sim.base_url() +
                       "/api/prospectiveMetrics/orders/single: timed out after 2 s"),
              std::string::npos)
        << log;
    EXPECT_EQ(sim.requests_to("/api/orders/single").size(), 1u);
}

// An account switch whose answer is lost after the platform switched leaves the platform on
// another account than the one orders name: order operations are refused, saying so, until a
// switch succeeds; a live account the platform moved to is then refused by the guard.
TEST(DxMends, OrdersWaitUntilThePlatformAndTheTerminalAgreeOnTheAccount) {
    struct Row {
        std::string account;
        std::string after_switching_again;  // the order's error then; empty: it goes
    };
    const Row rows[] = {
        {"DEMO1002", ""},
        {"LIVE2001",
         "live account guard: account LIVE2001 is not a paper account (paperMoney=Some(false)). "
         "Set allow_live = true to trade on live accounts."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.account);
        DxSim sim(BREVALTO_DXSIM_PATH, {"--lose-answer", "/api/accounts/switch=reset:2"});
        auto live = connect_live(sim);
        ASSERT_TRUE(live);
        const Broker& b = live->broker();
        // The platform has switched, but its answer is lost, so the caller sees a failure and the
        // terminal stays on DEMO1001. From here the two disagree.
        auto switched = b.switch_account(row.account);
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error().kind, ErrorKind::Http);
        // The push is how the connector learns the account the platform is really on. The refusal
        // below names that account, so the orders must not be tried before this event.
        ASSERT_TRUE(wait_for(live->events, [&](const BrokerEvent& e) {
            const auto* s = std::get_if<events::AccountSwitched>(&e);
            return s && s->account_id == row.account;
        }));
        const std::string refusal = "Orders refused: the platform's account is " + row.account +
                                    ", the terminal's is DEMO1001 — switch again with a";
        auto placed = b.place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().display(), refusal);
        // The simulator answers 404 to an unknown order or position such as "1". Getting the
        // refusal text instead shows that the cancel, and the close after it, were stopped before
        // they were sent.
        auto cancelled = b.cancel_order("DEMO1001", "1");
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().display(), refusal);
        auto closed = b.close_position("1", "AAPL");
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().display(), refusal);
        EXPECT_TRUE(sim.requests_to("/api/orders/single").empty());

        sim.signal(SIGUSR1);
        // A switch that is answered brings both sides to the same account and lifts the refusal.
        // It succeeds for the live account too; there it is the order that is stopped.
        ASSERT_TRUE(b.switch_account(row.account));
        placed = b.place_order("AAPL", "BUY", "MARKET", 1, {}, {}, "DAY", {}, {});
        if (row.after_switching_again.empty()) {
            EXPECT_TRUE(placed) << placed.error().display();
            // Counts from the start of the row, so the one request is this order, and the one
            // refused earlier was not kept back and sent later.
            EXPECT_EQ(sim.requests_to("/api/orders/single").size(), 1u);
        } else {
            ASSERT_FALSE(placed);
            // The text has changed from the disagreement to the guard: the accounts now agree, and
            // what stops the order is that LIVE2001 is not a paper account.
            EXPECT_EQ(placed.error().display(), row.after_switching_again);
            EXPECT_TRUE(sim.requests_to("/api/orders/single").empty());
        }
    }
}

// The push channel keeps positions and orders current: a refresh has nothing to apply.
TEST(DxMends, RefreshIsNotNeededAndAnswersNoEmptyLists) {
    DxSim sim(BREVALTO_DXSIM_PATH, {});
    auto broker = rest_session(sim);
    EXPECT_TRUE(broker->pushes_positions_and_orders());
    // The answer is no list at all, which differs from an empty one: an empty list could be taken
    // to mean that there are no positions or orders.
    EXPECT_FALSE(broker->refresh_positions());
    EXPECT_FALSE(broker->refresh_orders());
    EXPECT_EQ(broker->name(), "dxtrade");
}

}  // namespace
}  // namespace brevalto::dxtrade
