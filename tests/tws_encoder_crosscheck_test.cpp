// Our PLACE_ORDER, CANCEL_ORDER, REQ_COMPLETED_ORDERS, market depth and tick-by-tick requests
// against those @stoqey/ib writes for the same orders and requests
// (captured by tests/tws_crosscheck/capture_orders.js), field by field. Every difference is listed
// below with the rule that makes ours right; anything else fails.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brevalto/testing/scratch.hpp"
#include "brevalto/tws/messages.hpp"

namespace brevalto::tws {
namespace {

// One order that goes through both encoders, so the two messages being compared come from the same
// data. `what` only labels a failure.
struct PlaceCase {
    std::string what;
    long long order_id;
    Contract contract;
    Order order;
};

// The four cases cover each combination of the two optional prices: limit only, neither, stop
// only, and both. The last one also has a fractional quantity, 0.5, and one price with decimals
// (151.25) beside a whole one (151), so number formatting is compared too. A case's position here
// decides which captured line it is checked against.
std::vector<PlaceCase> place_cases() {
    auto order = [](std::string action, std::string type, double quantity,
                    std::optional<double> limit, std::optional<double> stop, std::string tif) {
        Order o;
        o.action = std::move(action);
        o.order_type = std::move(type);
        o.total_quantity = quantity;
        o.limit_price = limit;
        o.aux_price = stop;
        o.tif = std::move(tif);
        o.account = "DU1234567";
        return o;
    };
    return {
        {"limit buy", 1001, Contract::stock("AAPL"),
         order("BUY", "LMT", 10, 150.5, std::nullopt, "DAY")},
        {"market sell", 1002, Contract::stock("MSFT"),
         order("SELL", "MKT", 5, std::nullopt, std::nullopt, "GTC")},
        {"stop", 1003, Contract::stock("SPY"),
         order("SELL", "STP", 3, std::nullopt, 399.75, "DAY")},
        {"stop-limit", 1004, Contract::stock("AAPL"),
         order("BUY", "STP LMT", 0.5, 151.25, 151, "IOC")},
    };
}

// Expresses the same PlaceCase as JSON for the capture script. `transmit` is written out here
// while place_cases leaves our Order at its default; the expected differences have no row for it,
// so both must encode alike.
nlohmann::json as_stoqey_entry(const PlaceCase& c) {
    nlohmann::json contract = {{"symbol", c.contract.symbol},
                               {"secType", c.contract.sec_type},
                               {"exchange", c.contract.exchange},
                               {"currency", c.contract.currency}};
    nlohmann::json order = {{"action", c.order.action},
                            {"orderType", c.order.order_type},
                            {"totalQuantity", c.order.total_quantity},
                            {"tif", c.order.tif},
                            {"account", c.order.account},
                            {"transmit", true}};
    // An unset price is left out entirely, not written as null or 0. "market sell" therefore
    // carries neither price key, and "stop" carries only auxPrice with 399.75.
    if (c.order.limit_price) order["lmtPrice"] = *c.order.limit_price;
    if (c.order.aux_price) order["auxPrice"] = *c.order.aux_price;
    return {{"kind", "place"}, {"orderId", c.order_id}, {"contract", contract}, {"order", order}};
}

// Where our PLACE_ORDER differs from @stoqey/ib's for every plain stock order, and why. Both are
// accepted by the gateway at version 176: @stoqey/ib sends an empty field for every value the
// caller left unset, and the gateway reads an empty field as that field's default; we write the
// defaults themselves where the field table of the protocol gives one.
struct ExpectedDifference {
    // Zero-based position in the encoded message: index 2 is the third field. Adding or removing a
    // field in the encoder shifts every later index in the list.
    std::size_t index;
    std::string ours;
    std::string theirs;
    // Explains the row to the reader; the test compares only the index and the two values. The
    // view points at a string literal, so it stays valid for the whole run.
    std::string_view rule;
};

// The same rows apply to all the place cases, whatever the order type, so a field that differs for
// only some of them cannot be listed here. The list is built on the first call and shared by
// reference afterwards.
const std::vector<ExpectedDifference>& expected_place_differences() {
    static const std::vector<ExpectedDifference> list = {
        {2, "0", "", "conId: 0 = unknown, the contract is resolved by symbol"},
        {25, "0", "", "origin: 0 = customer"},
        {28, "0", "", "parentId: 0 = no parent order"},
        {29, "0", "", "blockOrder: false"},
        {30, "0", "", "sweepToFill: false"},
        {31, "0", "", "displaySize: 0 = show the whole quantity"},
        {32, "0", "", "triggerMethod: 0 = the default trigger"},
        {33, "0", "", "outsideRth: false (regular trading hours only)"},
        {34, "0", "", "hidden: false"},
        {36, "0", "", "discretionaryAmt: 0"},
        {44, "0", "", "shortSaleSlot: 0 = not a short sale allocation"},
        {46, "-1", "", "exemptCode: -1 = no exemption"},
        {47, "0", "", "ocaType: 0 = no OCA group"},
        {50, "0", "", "allOrNone: false"},
        {53, "0", "", "eTradeOnly (deprecated): false"},
        {54, "0", "", "firmQuoteOnly (deprecated): false"},
        {56, "0", "", "auctionStrategy: 0 = none"},
        {62, "0", "", "overridePercentageConstraints: false"},
        {67, "0", "", "continuousUpdate: false"},
        {78, "0", "", "optOutSmartRouting: false"},
        {81, "0", "", "notHeld: false"},
        {85, "0", "", "whatIf: false, a real order and no margin preview"},
        {87, "0", "", "solicited: false"},
        {88, "0", "", "randomizeSize: false"},
        {89, "0", "", "randomizePrice: false"},
        {97, "0", "", "adjustableTrailingUnit: 0"},
        {106, "0", "", "dontUseAutoPriceForHedge: false"},
        {107, "0", "", "isOmsContainer: false"},
        {108, "0", "", "discretionaryUpToLimitPrice: false"},
        {112, "0", "", "autoCancelParent: false"},
    };
    return list;
}

// Runs the capture script under node with the orders file as its argument and returns what it
// printed on standard output. If the pipe cannot be opened the result is empty, and the caller
// then fails on its message count.
std::string run_capture(const std::filesystem::path& orders_file) {
    const std::string command = std::string("'") + BREVALTO_NODE_PATH + "' '" +
                                BREVALTO_CAPTURE_SCRIPT + "' '" + orders_file.string() + "'";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Waits for the script to end, after its output has been read to the end; the status is 0 only
    // for a normal exit with code 0. EXPECT is used because the ASSERT macros need a function
    // returning void.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << "capture_orders.js failed (is `npm ci` done in tests/tws_crosscheck?)";
    return out;
}

TEST(EncoderCrosscheck, PlaceAndCancelMatchStoqeyExceptForTheListedDefaults) {
    if (std::string(BREVALTO_NODE_PATH).empty()) GTEST_SKIP() << "node is not installed";
    const auto cases = place_cases();
    // Captured messages are matched to ours by position alone, so these entries must stay in the
    // same order as the pushes into `ours` below.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& c : cases) entries.push_back(as_stoqey_entry(c));
    entries.push_back({{"kind", "cancel"}, {"orderId", 1001}});
    // A negative order id checks that both sides write the sign alike.
    entries.push_back({{"kind", "cancel"}, {"orderId", -5}});
    entries.push_back({{"kind", "completed"}, {"apiOnly", false}});
    entries.push_back({{"kind", "completed"}, {"apiOnly", true}});
    // Market depth and the tape, as the IBKR connector asks for them: a SMART book over every
    // venue and the AllLast prints, and a single-venue book.
    const nlohmann::json aapl = {{"conId", 0},
                                 {"symbol", "AAPL"},
                                 {"secType", "STK"},
                                 {"exchange", "SMART"},
                                 {"currency", "USD"}};
    // A copy, so `aapl` keeps SMART for the requests that use it further down.
    nlohmann::json island = aapl;
    island["exchange"] = "ISLAND";
    island["primaryExch"] = "NASDAQ";
    entries.push_back({{"kind", "depth"},
                       {"reqId", 1000000001},
                       {"contract", aapl},
                       {"numRows", 10},
                       {"isSmartDepth", true}});
    entries.push_back({{"kind", "depth"},
                       {"reqId", 1000000002},
                       {"contract", island},
                       {"numRows", 5},
                       {"isSmartDepth", false}});
    entries.push_back({{"kind", "cancelDepth"}, {"reqId", 1000000001}, {"isSmartDepth", true}});
    entries.push_back({{"kind", "cancelDepth"}, {"reqId", 1000000002}, {"isSmartDepth", false}});
    entries.push_back(
        {{"kind", "tape"}, {"reqId", 1000000003}, {"contract", aapl}, {"tickType", "AllLast"}});
    entries.push_back({{"kind", "cancelTape"}, {"reqId", 1000000003}});

    testing::TempDir dir("tws-crosscheck");
    const auto orders_file = dir.path() / "orders.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(orders_file) << entries.dump();
    std::istringstream lines(run_capture(orders_file));
    std::vector<Fields> theirs;
    // Each output line is one message, a JSON array that converts to Fields. A line that is not
    // valid JSON, even a blank one, throws and fails the test.
    for (std::string line; std::getline(lines, line);) {
        theirs.push_back(nlohmann::json::parse(line).get<Fields>());
    }
    // Four place cases plus ten other requests make 14 messages. Adding a request means changing
    // the 10; stopping here on a mismatch keeps `theirs[m]` in range below.
    ASSERT_EQ(theirs.size(), cases.size() + 10);

    std::vector<Fields> ours;
    for (const auto& c : cases)
        ours.push_back(encode::place_order(c.order_id, c.contract, c.order));
    ours.push_back(encode::cancel_order(1001));
    ours.push_back(encode::cancel_order(-5));
    ours.push_back(encode::req_completed_orders(false));
    ours.push_back(encode::req_completed_orders(true));
    // The counterpart of `island`: same symbol, venue and primary exchange.
    Contract venue = Contract::stock("AAPL");
    venue.exchange = "ISLAND";
    venue.primary_exchange = "NASDAQ";
    ours.push_back(encode::req_mkt_depth(1000000001, Contract::stock("AAPL"), 10, true));
    ours.push_back(encode::req_mkt_depth(1000000002, venue, 5, false));
    ours.push_back(encode::cancel_mkt_depth(1000000001, true));
    ours.push_back(encode::cancel_mkt_depth(1000000002, false));
    ours.push_back(
        encode::req_tick_by_tick_data(1000000003, Contract::stock("AAPL"), "AllLast", 0, false));
    ours.push_back(encode::cancel_tick_by_tick_data(1000000003));

    for (std::size_t m = 0; m < ours.size(); ++m) {
        // Requests after the place cases have no label, so their first field names them in a
        // failure.
        const std::string what = m < cases.size() ? cases[m].what : ours[m][0];
        // Must stop the test, since the loop below indexes both messages by the same position.
        ASSERT_EQ(ours[m].size(), theirs[m].size()) << what;
        // Collects every differing field before judging, so one failure shows them all with both
        // values. For "limit buy", index 46 gives {"-1", ""}.
        std::map<std::size_t, std::pair<std::string, std::string>> differences;
        for (std::size_t i = 0; i < ours[m].size(); ++i) {
            if (ours[m][i] != theirs[m][i]) differences[i] = {ours[m][i], theirs[m][i]};
        }
        // Stays empty for cancels, completed orders, depth and tape, which must therefore match in
        // every field. The depth and tape contracts give conId 0 explicitly, whereas the place
        // entries omit it and need the row for index 2.
        std::map<std::size_t, std::pair<std::string, std::string>> expected;
        if (m < cases.size()) {
            for (const auto& d : expected_place_differences()) {
                expected[d.index] = {d.ours, d.theirs};
            }
        }
        // Equality works both ways: an unlisted difference fails, and so does a listed one that no
        // longer occurs, so the list cannot go stale.
        EXPECT_EQ(differences, expected) << what;
    }
}

}  // namespace
}  // namespace brevalto::tws
