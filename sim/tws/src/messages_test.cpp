// The simulator's message layouts at server version 176: outgoing field counts and the strict
// reading of PLACE_ORDER, including the variable groups.
#include "messages.hpp"
#include "depth.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "requests.hpp"

using twssim::Fields;

namespace {

// What @stoqey/ib 1.6.10 writes for a BUY 10 AAPL LMT 150.5 DAY order (capture_orders.js).
Fields stoqey_limit_order() {
    // Field 0 is the message id and field 1 the order id. The cases below address fields by their
    // index in this list, so a changed capture means checking those indexes again.
    const char* captured =
        R"(["3","1","","AAPL","STK","","","","","SMART","","USD","","","","","BUY","10","LMT","150.5","","DAY","","DU1234567","","","","1","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","0","","","","","","","","0","","","","","","","","","","","","","","","","","","","","","","","",""])";
    return nlohmann::json::parse(captured).get<Fields>();
}

// Puts extra in front of the field now at index at, which moves right with all after it. The list
// is taken by value, so the caller's copy is unchanged; at must not exceed its size.
Fields insert_at(Fields f, std::size_t at, const Fields& extra) {
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
    return f;
}

}  // namespace

// The counts catch a dropped or added field, and the checks at single indexes catch a shift that
// leaves the count the same.
TEST(TwssimMessages, OutgoingFieldCountsAt176) {
    twssim::Order o;
    o.order_id = 7;
    o.action = "BUY";
    o.quantity = 10;
    o.order_type = "LMT";
    o.lmt_price = 150.5;
    o.tif = "DAY";
    o.account = "DU1";
    o.status = "Submitted";
    const Fields open = twssim::msg::open_order(o);
    EXPECT_EQ(open.size(), 128u);
    EXPECT_EQ(open[16], "150.5");
    EXPECT_EQ(open[86], "Submitted");  // the order state's status
    EXPECT_EQ(open[58], "0");          // parentId
    EXPECT_EQ(twssim::msg::order_status(o).size(), 12u);
    EXPECT_EQ(twssim::msg::error(-1, 2104, "ok").size(), 6u);
    // The lower-case symbol also exercises the case-insensitive search; value() throws if the
    // symbol is missing.
    const auto& aapl = twssim::instrument_table()[twssim::find_symbol("aapl").value()];
    EXPECT_EQ(twssim::msg::contract_data(1, aapl, "h", "l").size(), 42u);  // one ISIN entry
    // The leading 0 is the instrument's index, which is AAPL in the table.
    EXPECT_EQ(twssim::msg::position("DU1", {0, 1, 2, 3}).size(), 16u);
    // Per entry: 5 fields, the derivative count and its types, description, issuer id.
    EXPECT_EQ(twssim::msg::symbol_samples(1, {0}).size(), 3u + 5 + 1 + 3 + 2);
    EXPECT_EQ(twssim::msg::pnl(1, 0, 0, 0).size(), 5u);
    // A completed order: no order id, client id, parent id or what-if block; faProfile is still
    // there at 176.
    o.status = "Filled";
    // The same order goes through the other layout; the filled quantity shows up both as a field
    // of its own and in the status text.
    o.filled = 10;
    const Fields done = twssim::msg::completed_order(o);
    EXPECT_EQ(done.size(), 97u);
    // One place earlier than in the open order, since the order id is absent here.
    EXPECT_EQ(done[15], "150.5");
    EXPECT_EQ(done[73], "Filled");  // the order state's status
    EXPECT_EQ(done[83], "10");      // filledQuantity
    // The size is added for the status "Filled"; another status is copied as it stands.
    EXPECT_EQ(done[91], "Filled Size: 10");
    EXPECT_EQ(twssim::msg::completed_orders_end(), Fields{"102"});
}

// Prices are given in cents and come out as decimal text, so 15029 must read "150.29".
TEST(TwssimMessages, DepthLevelsFollowTheQuoteAndTheirMessages) {
    twssim::Quote q;
    q.bid_cents = 15025;
    q.ask_cents = 15027;
    q.bid_size = 300;
    q.ask_size = 400;
    const auto bids = twssim::book_side(q, true, 10);
    const auto asks = twssim::book_side(q, false, 10);
    ASSERT_EQ(bids.size(), 10u);
    ASSERT_EQ(asks.size(), 10u);
    // The venue is compared with itself, so this pins the price and size but leaves the choice of
    // venue open.
    EXPECT_EQ(bids[0], (twssim::DepthLevel{15025, 300, bids[0].venue}));
    EXPECT_EQ(asks[0].size, 400);
    // Each row lies one cent further from the spread: bids run 15025, 15024 and so on, asks 15027,
    // 15028.
    for (std::size_t k = 1; k < 10; ++k) {
        EXPECT_EQ(bids[k].cents, bids[k - 1].cents - 1);
        EXPECT_EQ(asks[k].cents, asks[k - 1].cents + 1);
        EXPECT_GT(bids[k].size, 0);
    }
    // The third ask row is 15027 + 2 = 15029 cents.
    EXPECT_EQ(twssim::msg::market_depth(5, 2, 1, 0, asks[2]),
              (Fields{"12", "1", "5", "2", "1", "0", "150.29", std::to_string(asks[2].size)}));
    // The venue is put between the second and third numbers of the call, and the final true
    // becomes "1".
    const Fields l2 = twssim::msg::market_depth_l2(5, 0, 0, 1, bids[0], true);
    EXPECT_EQ(l2, (Fields{"13", "1", "5", "0", bids[0].venue, "0", "1", "150.25", "300", "1"}));
    EXPECT_EQ(twssim::msg::tick_by_tick_trade(6, 2, 1700000000, 15026, 50, "ARCA"),
              (Fields{"99", "6", "2", "1700000000", "150.26", "50", "0", "ARCA", ""}));
}

// The side built without orders serves as the reference, so the checks show which rows the orders
// changed.
TEST(TwssimMessages, RestingOrdersAreInTheBook) {
    twssim::Quote q;
    q.bid_cents = 15025;
    q.ask_cents = 15027;
    q.bid_size = 300;
    q.ask_size = 400;
    const auto plain = twssim::book_side(q, true, 10);
    // One at a level of the walk adds to it; one far away takes the farthest level's place.
    const auto bids = twssim::book_side(q, true, 10, {{15023, 7, ""}, {10000, 2, ""}});
    ASSERT_EQ(bids.size(), 10u);
    // Row 2 of the walk is 15025 - 2 = 15023, so the order's 7 joins the size already there and
    // the row keeps its venue.
    EXPECT_EQ(bids[2], (twssim::DepthLevel{15023, plain[2].size + 7, plain[2].venue}));
    EXPECT_EQ(bids[8], plain[8]);
    // Without the order, row 9 would be 15025 - 9 = 15016.
    EXPECT_EQ(bids[9].cents, 10000);
    EXPECT_EQ(bids[9].size, 2);
    // Inside the spread it is the best bid; with more orders than rows the best of theirs stay.
    const auto inside =
        twssim::book_side(q, true, 3, {{15026, 1, ""}, {100, 1, ""}, {99, 1, ""}, {98, 1, ""}});
    // Four orders compete for three rows: 98 is dropped, and the quote's own bid of 15025 gives
    // way too.
    ASSERT_EQ(inside.size(), 3u);
    EXPECT_EQ(inside[0].cents, 15026);
    EXPECT_EQ(inside[1].cents, 100);
    EXPECT_EQ(inside[2].cents, 99);
    const auto asks = twssim::book_side(q, false, 10, {{20000, 5, ""}});
    EXPECT_EQ(asks[9].cents, 20000);
    // Asks are ordered upwards, so the walk still fills rows 0 to 8, up to 15027 + 8 = 15035, and
    // the order at 20000 takes the last.
    EXPECT_EQ(asks[8].cents, 15035);
}

TEST(TwssimMessages, IncomingNamesAndIds) {
    EXPECT_EQ(twssim::incoming_id("REQ_MKT_DEPTH"), 10);
    EXPECT_EQ(twssim::incoming_name(98), "CANCEL_TICK_BY_TICK_DATA");
    EXPECT_EQ(twssim::incoming_id("REQ_POSITIONS"), 61);
    EXPECT_EQ(twssim::incoming_name(81), "REQ_MATCHING_SYMBOLS");
    EXPECT_EQ(twssim::incoming_id("REQ_COMPLETED_ORDERS"), 99);
    // An unknown name gives -1 and an unknown id an empty view; neither throws.
    EXPECT_EQ(twssim::incoming_id("REQ_NOTHING"), -1);
    EXPECT_EQ(twssim::incoming_name(12345), "");
}

// The input was written by another client, so a misreading shared by the simulator's own writer
// and reader can't hide here.
TEST(TwssimPlaceOrder, ReadsWhatAnIndependentClientWrites) {
    const Fields f = stoqey_limit_order();
    ASSERT_EQ(f.size(), 115u);
    auto r = twssim::read_place_order(f);
    // Has to be an ASSERT: std::get below would throw if the result held another alternative.
    ASSERT_TRUE(std::holds_alternative<twssim::PlaceOrder>(r));
    const auto& p = std::get<twssim::PlaceOrder>(r);
    EXPECT_EQ(p.order_id, 1);
    EXPECT_EQ(p.symbol, "AAPL");
    EXPECT_EQ(p.action, "BUY");
    EXPECT_EQ(p.quantity, 10);
    EXPECT_EQ(p.order_type, "LMT");
    // 150.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(p.lmt_price, 150.5);
    // A price field left empty must read as absent, not as 0.
    EXPECT_FALSE(p.aux_price);
    EXPECT_EQ(p.tif, "DAY");
    EXPECT_EQ(p.account, "DU1234567");
    EXPECT_TRUE(p.transmit);
}

// Each case alters a fresh copy of the captured order, and the reader must tell three outcomes
// apart: an order, a list it can't read, and a readable request it does not accept.
TEST(TwssimPlaceOrder, VariableGroupsAndStrictCounts) {
    enum Expect { kOk, kMalformed, kRefused };
    struct Case {
        const char* name;
        std::function<Fields(Fields)> change;
        Expect expect;
    };
    // Indexes count from 0 in the unaltered list of 115 fields. A case that switches on a variable
    // group sets the field that announces it, then inserts the group's fields behind it.
    const Case cases[] = {
        {"one field too many",
         [](Fields f) {
             f.push_back("");
             return f;
         },
         kMalformed},
        {"one field missing",
         [](Fields f) {
             f.pop_back();
             return f;
         },
         kMalformed},
        {"only the id", [](Fields) { return Fields{"3"}; }, kMalformed},
        {"quantity not a number",
         [](Fields f) {
             f[17] = "ten";
             return f;
         },
         kMalformed},
        {"order id beyond 32 bits",
         [](Fields f) {
             // This is the largest signed 64-bit value, so it parses as a 64-bit number and has to
             // be stopped by the range check.
             f[1] = "9223372036854775807";
             return f;
         },
         kMalformed},
        {"order id not a number",
         [](Fields f) {
             // The whole field must be a number; a parser that stops at the first bad character
             // would accept this as 1.
             f[1] = "1x";
             return f;
         },
         kMalformed},
        {"limit price not a number",
         [](Fields f) {
             f[19] = "1,5";
             return f;
         },
         kMalformed},
        {"limit price unset as max double",
         [](Fields f) {
             // The largest double stands for an unset price, so it must not be rejected as out of
             // range.
             f[19] = "1.7976931348623157E308";
             return f;
         },
         kOk},
        {"combo legs for a BAG",
         [](Fields f) {
             f[4] = "BAG";
             // Three counted groups, each with a count of 1: a leg of 8 fields, a leg price left
             // empty, and a routing parameter as the pair "a", "b". That makes 1 + 8 + 1 + 1 + 1 +
             // 2 = 14 fields.
             return insert_at(
                 f, 35,
                 {"1", "1", "1", "BUY", "SMART", "0", "0", "", "-1", "1", "", "1", "a", "b"});
         },
         kOk},
        {"BAG without its leg counts",
         [](Fields f) {
             f[4] = "BAG";
             return f;
         },
         kMalformed},
        {"delta-neutral order type brings 8 fields",
         [](Fields f) {
             f[65] = "LMT";
             // Field 66 still sits between the order type and its group, so the eight go in at 67
             // and the list grows to 123.
             return insert_at(f, 67, Fields(8, ""));
         },
         kOk},
        {"delta-neutral order type without them",
         [](Fields f) {
             // The length is still 115, which is right for a plain order but eight short once this
             // type is set.
             f[65] = "LMT";
             return f;
         },
         kMalformed},
        {"scale price increment brings 7 fields",
         [](Fields f) {
             f[73] = "0.5";
             return insert_at(f, 74, Fields(7, ""));
         },
         kOk},
        {"hedge type brings its parameter",
         [](Fields f) {
             f[77] = "D";
             return insert_at(f, 78, {"0.5"});
         },
         kOk},
        {"delta-neutral contract brings 3 fields",
         [](Fields f) {
             f[82] = "1";
             return insert_at(f, 83, {"1", "0.5", "10"});
         },
         kOk},
        {"algo strategy with two parameters",
         [](Fields f) {
             f[83] = "Adaptive";
             // The count is of name and value pairs, so "2" is followed by four strings.
             return insert_at(f, 84, {"2", "adaptivePriority", "Normal", "x", "y"});
         },
         kOk},
        {"algo strategy without its count",
         [](Fields f) {
             f[83] = "Adaptive";
             return f;
         },
         kMalformed},
        {"conditions are refused",
         [](Fields f) {
             // A valid count above zero is refused, whereas the "x" in the next case is malformed:
             // the field is read as a number before it is judged.
             f[90] = "1";
             return f;
         },
         kRefused},
        {"conditions count not a number",
         [](Fields f) {
             f[90] = "x";
             return f;
         },
         kMalformed},
        {"PEG BENCH is refused",
         [](Fields f) {
             f[18] = "PEG BENCH";
             return f;
         },
         kRefused},
        {"IBKRATS brings minTradeQty",
         [](Fields f) {
             f[9] = "IBKRATS";
             // The same 116 fields that fail in the first case are right here, because the
             // exchange calls for one more at the end.
             f.push_back("");
             return f;
         },
         kOk},
    };
    for (const auto& c : cases) {
        auto r = twssim::read_place_order(c.change(stoqey_limit_order()));
        switch (c.expect) {
            case kOk:
                EXPECT_TRUE(std::holds_alternative<twssim::PlaceOrder>(r)) << c.name;
                break;
            case kMalformed:
                EXPECT_TRUE(std::holds_alternative<twssim::Malformed>(r)) << c.name;
                break;
            case kRefused:
                EXPECT_TRUE(std::holds_alternative<twssim::Refused>(r)) << c.name;
                break;
        }
    }
    // The table checks just the kind of result; these two also pin the text, which must name the
    // expected and actual counts or the bad field.
    auto extra = twssim::read_place_order([] {
        Fields f = stoqey_limit_order();
        f.push_back("");
        return f;
    }());
    EXPECT_EQ(std::get<twssim::Malformed>(extra).text, "expected 115 fields, got 116");
    auto bad_qty = twssim::read_place_order([] {
        Fields f = stoqey_limit_order();
        f[17] = "ten";
        return f;
    }());
    // The index in the message counts from 0, with the message id as field 0, and the offending
    // text is quoted.
    EXPECT_EQ(std::get<twssim::Malformed>(bad_qty).text, "field 17 is not a number: \"ten\"");
}
