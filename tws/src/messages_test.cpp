// Typed decoding of every incoming message, the encoder's field lists at version 176 and the
// classification of the gateway's error messages, from tables.
#include "brevalto/tws/messages.hpp"

#include <gtest/gtest.h>

namespace brevalto::tws {
namespace {

// A plain LMT order as the gateway sends it at 176: 128 fields, the status at 86.
Fields plain_open_order() {
    // All 128 fields start as empty strings, and only those with a value are listed below. Each
    // index is the place in the whole message, with the message id at 0, so the tests can change a
    // field by the same number the decoder's error texts use.
    Fields f(128);
    const std::pair<int, const char*> set[] = {
        {0, "5"},      {1, "1001"},   {2, "265598"},  {3, "AAPL"},       {4, "STK"},    {6, "0"},
        {9, "SMART"},  {10, "USD"},   {11, "AAPL"},   {12, "NMS"},       {13, "BUY"},   {14, "10"},
        {15, "LMT"},   {16, "150.5"}, {17, ""},       {18, "DAY"},       {20, "DU111"}, {22, "0"},
        {23, "ref-1"}, {24, "7"},     {25, "123456"}, {26, "0"},         {27, "0"},     {28, "0"},
        {40, "0"},     {42, "-1"},    {43, "0"},      {49, ""},          {50, "0"},     {51, "0"},
        {52, "0"},     {54, "3"},     {58, "0"},      {59, "0"},         {61, "0"},     {64, "0"},
        {65, "0"},     {71, "0"},     {72, "0"},      {73, "0"},         {78, "0"},     {81, "0"},
        {82, "0"},     {84, "0"},     {85, "0"},      {86, "Submitted"}, {103, "0"},
    };
    for (const auto& [i, v] : set) f[static_cast<std::size_t>(i)] = v;
    return f;
}

// What the message leaves empty is not set here, so the comparison also shows that decode keeps
// the defaults for those members. The auxiliary price is one of them: field 17 is an empty string.
OpenOrder expected_plain_order() {
    OpenOrder o;
    o.order_id = 1001;
    o.contract.con_id = 265598;
    o.contract.symbol = "AAPL";
    o.contract.sec_type = "STK";
    // Field 6 is "0", a value that is present. The strike must therefore be an optional holding
    // 0.0, which does not compare equal to an empty one.
    o.contract.strike = 0.0;
    o.contract.exchange = "SMART";
    o.contract.currency = "USD";
    o.contract.local_symbol = "AAPL";
    o.contract.trading_class = "NMS";
    o.order.action = "BUY";
    o.order.total_quantity = 10;
    o.order.order_type = "LMT";
    o.order.limit_price = 150.5;
    o.order.tif = "DAY";
    o.order.account = "DU111";
    o.order.order_ref = "ref-1";
    o.order.client_id = 7;
    o.order.perm_id = 123456;
    o.status = "Submitted";
    return o;
}

// Inserts `extra` fields after index `at` of a field list.
Fields with_inserted(Fields f, std::size_t at, const Fields& extra) {
    // The + 1 puts the new fields behind index `at`: with 63, the first one lands at 64 and
    // everything from the old 64 on moves up. `at` must be an existing index. The list is taken by
    // value, so the caller's copy stays as it was.
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(at) + 1, extra.begin(), extra.end());
    return f;
}

TEST(Decode, PlainOpenOrder) {
    auto m = decode(plain_open_order());
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
    // an error.
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(std::get<OpenOrder>(*m), expected_plain_order());
}

// Orders placed elsewhere may be combos, algos, hedged or scaled: the status must still be found.
TEST(Decode, OpenOrderVariableGroupsBeforeTheStatus) {
    struct Case {
        std::string what;
        Fields fields;
    };
    std::vector<Case> cases;
    {
        Fields f = plain_open_order();
        // The eight fields land at 64 to 71 and move the status from 86 to 94. Their filler "x" is
        // no number, so the case passes only if the decoder steps over them without converting
        // them to numbers.
        f[62] = "LMT";  // delta-neutral order type: 8 more fields after the aux price
        cases.push_back({"delta-neutral order", with_inserted(f, 63, Fields(8, "x"))});
    }
    {
        Fields f = plain_open_order();
        // The three counts follow one another, so each insertion moves the next count. Sixteen leg
        // fields move the price count from 72 to 88, and its single price moves the routing count
        // from 73 to 90. With the tag and value, 19 fields are added and the status ends up at
        // 105.
        f[71] = "2";  // two combo legs of 8 fields
        f = with_inserted(f, 71, Fields(16, "1"));
        f[72 + 16] = "1";  // one order combo leg price
        f = with_inserted(f, 72 + 16, {"1.5"});
        f[73 + 17] = "1";  // one smart-combo routing parameter
        cases.push_back({"combo legs", with_inserted(f, 73 + 17, {"tag", "value"})});
    }
    {
        Fields f = plain_open_order();
        // An empty increment means no scale fields. A set one puts seven at 77 to 83, so the hedge
        // type moves from 77 to 84 and the status to 93.
        f[76] = "0.05";  // scale price increment: 7 scale fields
        cases.push_back({"scale order", with_inserted(f, 76, Fields(7, "1"))});
    }
    {
        Fields f = plain_open_order();
        // One parameter is added at 78, which moves the status by a single place to 87. A decoder
        // that missed it would read the "0" before the status instead.
        f[77] = "D";  // hedge type: its parameter follows
        cases.push_back({"hedged order", with_inserted(f, 77, {"0.5"})});
    }
    {
        Fields f = plain_open_order();
        // This group is switched on by a flag, not by a non-empty text. Its three fields sit at 83
        // to 85 and the status moves to 89.
        f[82] = "1";  // delta-neutral contract: conId, delta, price
        cases.push_back({"delta-neutral contract", with_inserted(f, 82, {"1", "0.5", "10"})});
    }
    {
        Fields f = plain_open_order();
        // The count is of pairs, not of fields: "2" is followed by four strings. With the count
        // itself that makes five new fields, and the status moves to 91.
        f[83] = "Adaptive";  // algo: a count, then tag/value pairs
        cases.push_back(
            {"algo order", with_inserted(f, 83, {"2", "adaptivePriority", "Normal", "a", "b"})});
    }
    for (const auto& c : cases) {
        auto m = decode(c.fields);
        ASSERT_TRUE(m) << c.what << ": " << m.error().text;
        const auto& o = std::get<OpenOrder>(*m);
        // The status lies behind all the groups, and the fields next to it in the base order are
        // "0" or empty. An error of one place in any group therefore shows up here. The permanent
        // id at 25 lies before them and must not move.
        EXPECT_EQ(o.status, "Submitted") << c.what;
        EXPECT_EQ(o.order.perm_id, 123456) << c.what;
    }
}

// A filled LMT order as the completed-orders answer carries it at 176: 97 fields, no order id,
// the status at 73, the filled quantity at 83, the completion time and text at 90 and 91.
Fields plain_completed_order() {
    // The layout is close to that of an open order but not the same, so the indexes can't be
    // shared. With no order id the contract starts at 1 instead of 2, and the permanent id is at
    // 23 instead of 25.
    Fields f(97);
    const std::pair<int, const char*> set[] = {
        {0, "101"},
        {1, "76792991"},
        {2, "TSLA"},
        {3, "STK"},
        {5, "0"},
        {8, "SMART"},
        {9, "USD"},
        {10, "TSLA"},
        {11, "NMS"},
        {12, "BUY"},
        {13, "10"},
        {14, "LMT"},
        {15, "120"},
        {17, "GTC"},
        {19, "DU111"},
        {21, "0"},
        {23, "1000002"},
        {24, "0"},
        {25, "0"},
        {26, "0"},
        {37, "0"},
        {39, "-1"},
        {46, "0"},
        {47, "0"},
        {49, "3"},
        {50, "0"},
        {52, "0"},
        {55, "0"},
        {56, "0"},
        {60, "0"},
        {61, "0"},
        {62, "0"},
        {69, "0"},
        {70, "0"},
        {72, "0"},
        {73, "Filled"},
        {74, "0"},
        {75, "0"},
        {76, "0"},
        {80, "0"},
        {81, "0"},
        {83, "10"},
        {84, "0"},
        {85, "0"},
        {87, "0"},
        {88, "0"},
        {89, "0"},
        {90, "20250101 15:30:00 America/New_York"},
        {91, "Filled Size: 10"},
    };
    for (const auto& [i, v] : set) f[static_cast<std::size_t>(i)] = v;
    return f;
}

TEST(Decode, CompletedOrders) {
    // `want` sets no security type, exchange or currency. The comparison therefore needs the
    // defaults of Contract to equal what decode stores for fields 3, 8 and 9.
    CompletedOrder want;
    want.contract.con_id = 76792991;
    want.contract.symbol = "TSLA";
    want.contract.strike = 0.0;
    want.contract.local_symbol = "TSLA";
    want.contract.trading_class = "NMS";
    want.order.action = "BUY";
    want.order.total_quantity = 10;
    want.order.order_type = "LMT";
    want.order.limit_price = 120;
    want.order.tif = "GTC";
    want.order.account = "DU111";
    want.order.perm_id = 1000002;
    want.status = "Filled";
    want.filled_quantity = 10;
    want.completed_time = "20250101 15:30:00 America/New_York";
    want.completed_status = "Filled Size: 10";
    auto plain = decode(plain_completed_order());
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(std::get<CompletedOrder>(*plain), want);

    // Orders of other clients may carry any variable group: the fields after it still line up.
    struct Case {
        std::string what;
        Fields fields;
    };
    std::vector<Case> cases;
    {
        Fields f = plain_completed_order();
        // The group opens at 53 and its extra fields go in behind 54, at 55 to 58. Using the open
        // order's count of eight here would overshoot by four; the right one puts the status at
        // 77.
        f[53] = "LMT";  // delta-neutral order type: 4 more fields here (8 in an open order)
        cases.push_back({"delta-neutral order", with_inserted(f, 54, Fields(4, "1"))});
    }
    {
        Fields f = plain_completed_order();
        // The eight leg fields move the next count from 61 to 69, and the price behind it moves
        // the routing count from 62 to 71. Together with the tag and value, 11 fields are added:
        // the status moves to 84 and the filled quantity to 94.
        f[60] = "1";  // one combo leg of 8 fields, one order combo leg, one routing parameter
        f = with_inserted(f, 60, Fields(8, "1"));
        f[61 + 8] = "1";
        f = with_inserted(f, 61 + 8, {"1.5"});
        f[62 + 9] = "1";
        cases.push_back({"combo legs", with_inserted(f, 62 + 9, {"tag", "value"})});
    }
    {
        Fields f = plain_completed_order();
        // The seven fields take 66 to 72, so the hedge type that was at 66 is now at 73 and the
        // status at 80.
        f[65] = "0.05";  // scale price increment: 7 scale fields
        cases.push_back({"scale order", with_inserted(f, 65, Fields(7, "1"))});
    }
    {
        Fields f = plain_completed_order();
        // The parameter goes in at 67 and moves the status to 74.
        f[66] = "D";  // hedge type: its parameter follows
        cases.push_back({"hedged order", with_inserted(f, 66, {"0.5"})});
    }
    {
        Fields f = plain_completed_order();
        // Three fields go in behind the flag, at 71 to 73, and the status moves to 76.
        f[70] = "1";  // delta-neutral contract: conId, delta, price
        cases.push_back({"delta-neutral contract", with_inserted(f, 70, {"1", "0.5", "10"})});
    }
    {
        Fields f = plain_completed_order();
        // One pair plus its count makes three fields, so the status moves to 76.
        f[71] = "Adaptive";  // algo: a count, then tag/value pairs
        cases.push_back({"algo order", with_inserted(f, 71, {"1", "adaptivePriority", "Normal"})});
    }
    for (const auto& c : cases) {
        auto m = decode(c.fields);
        ASSERT_TRUE(m) << c.what << ": " << m.error().text;
        const auto& o = std::get<CompletedOrder>(*m);
        EXPECT_EQ(o.status, "Filled") << c.what;
        EXPECT_EQ(o.order.perm_id, 1000002) << c.what;
        // The filled quantity and the completion text lie behind the status, at 83 and 91 in the
        // base message. Checking them shows that the decoder is still aligned after the status,
        // not just up to it.
        EXPECT_EQ(o.filled_quantity, 10) << c.what;
        EXPECT_EQ(o.completed_status, "Filled Size: 10") << c.what;
    }

    // Conditions have shapes of their own: what comes before them is still read.
    Fields conditional = plain_completed_order();
    // Field 76 holds the number of conditions. With the list cut to 80 fields, the filled quantity
    // at 83 no longer exists, so decode succeeds only if it stops at a count other than zero
    // instead of reading on. The status at 73 comes before that point.
    conditional[76] = "1";
    conditional.resize(80);
    auto c = decode(conditional);
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(std::get<CompletedOrder>(*c).status, "Filled");

    auto end = decode({"102"});
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_TRUE(std::holds_alternative<CompletedOrdersEnd>(*end));
    Fields short_of_status = plain_completed_order();
    // Keeps the fields 0 to 72, so the status at 73 is the first one missing. Unlike the cut after
    // the conditions, this must be an error.
    short_of_status.resize(73);
    auto cut = decode(short_of_status);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Protocol);
}

TEST(Decode, SmallMessages) {
    // `expected` is the variant that decode returns, so each row fixes both the type a message id
    // leads to and the values in it.
    struct Case {
        Fields fields;
        Incoming expected;
    };
    // In message 79 the derivative types come as a count followed by that many strings. The first
    // description has two of them and the second has none, so a wrong step over the first would
    // spoil the second.
    ContractDescription aapl{265598, "AAPL",         "STK",       "NASDAQ",
                             "USD",  {"OPT", "WAR"}, "APPLE INC", ""};
    ContractDescription empty_desc{8314, "IBM", "STK", "NYSE", "USD", {}, "", "e1"};
    // Several rows hold edge cases. In the PNL row, the largest double and an empty string both
    // mean an unset value. The trailing comma in the account list adds no empty account. The
    // escape for an accented letter becomes two UTF-8 bytes. Depth side "1" is a bid and "0" an
    // ask; message 12 has no market maker and gives false for the last member, message 13 gives
    // true.
    const Case cases[] = {
        {{"9", "1", "1000"}, NextValidId{1000}},
        {{"15", "1", "DU111,DU222,"}, ManagedAccounts{{"DU111", "DU222"}}},
        {{"15", "1", ""}, ManagedAccounts{{}}},
        {{"49", "1", "1700000000"}, CurrentTime{1700000000}},
        {{"62", "1"}, PositionEnd{}},
        {{"53", "1"}, OpenOrderEnd{}},
        {{"63", "1", "1000000001", "DU111", "NetLiquidation", "100000.5", "USD"},
         AccountSummary{1000000001, "DU111", "NetLiquidation", "100000.5", "USD"}},
        {{"64", "1", "5"}, AccountSummaryEnd{5}},
        {{"52", "1", "6"}, ContractDataEnd{6}},
        {{"94", "8", "12.5", "1.7976931348623157E308", ""},
         Pnl{8, 12.5, std::nullopt, std::nullopt}},
        {{"3", "1001", "Filled", "10", "0", "150.25", "123456", "0", "150.25", "7", "", "0"},
         OrderStatus{1001, "Filled", 10.0, 0.0, 150.25, 123456, 0, 150.25, 7, "", 0}},
        {{"3", "1002", "Submitted", "0", "5", "0", "9", "0", "0", "7", "locate", ""},
         OrderStatus{1002, "Submitted", 0.0, 5.0, 0, 9, 0, 0, 7, "locate", 0}},
        {{"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""},
         ErrorMessage{-1, 2104, "Market data farm connection is OK:usfarm", ""}},
        {{"4", "2", "1001", "201", "Order rejected - reason:caf\\u00e9", "{\"a\":1}"},
         ErrorMessage{1001, 201, "Order rejected - reason:caf\xc3\xa9", "{\"a\":1}"}},
        {{"1", "6", "9", "1", "150.25", "300", "3"}, TickPrice{9, 1, 150.25, 300.0, 3}},
        {{"1", "6", "9", "66", "-1", "", "0"}, TickPrice{9, 66, -1.0, std::nullopt, 0}},
        {{"2", "6", "9", "0", "200"}, TickSize{9, 0, 200.0}},
        {{"58", "1", "9", "3"}, MarketDataType{9, 3}},
        {{"79",        "4", "2",    "265598", "AAPL", "STK",  "NASDAQ", "USD", "2", "OPT", "WAR",
          "APPLE INC", "",  "8314", "IBM",    "STK",  "NYSE", "USD",    "0",   "",  "e1"},
         SymbolSamples{4, {aapl, empty_desc}}},
        {{"79", "4", "0"}, SymbolSamples{4, {}}},
        {{"12", "1", "11", "0", "0", "1", "150.25", "300"},
         MarketDepth{11, 0, "", depth::kInsert, depth::kBid, 150.25, 300.0, false, false}},
        {{"12", "1", "11", "4", "2", "0", "150.3", "0.5"},
         MarketDepth{11, 4, "", depth::kDelete, depth::kAsk, 150.3, 0.5, false, false}},
        {{"13", "1", "11", "2", "NSDQ", "1", "0", "150.31", "100.5", "1"},
         MarketDepth{11, 2, "NSDQ", depth::kUpdate, depth::kAsk, 150.31, 100.5, true, true}},
        {{"13", "1", "11", "0", "MMX", "0", "1", "150", "", "0"},
         MarketDepth{11, 0, "MMX", depth::kInsert, depth::kBid, 150, std::nullopt, false, true}},
        {{"99", "12", "2", "1700000000", "150.25", "100", "2", "ARCA", "T I"},
         TickByTick{12, 2, 1700000000, 150.25, 100.0, 2, "ARCA", "T I", 0, 0, {}, {}, 0}},
        {{"99", "12", "1", "1700000001", "150.26", "0.5", "1", "", ""},
         TickByTick{12, 1, 1700000001, 150.26, 0.5, 1, "", "", 0, 0, {}, {}, 0}},
        {{"99", "12", "3", "1700000002", "150.2", "150.3", "200", "300", "3"},
         TickByTick{12, 3, 1700000002, 0, {}, 3, "", "", 150.2, 150.3, 200.0, 300.0, 0}},
        {{"99", "12", "4", "1700000003", "150.25"},
         TickByTick{12, 4, 1700000003, 0, {}, 0, "", "", 0, 0, {}, {}, 150.25}},
        {{"99", "12", "0", "1700000004"},
         TickByTick{12, 0, 1700000004, 0, {}, 0, "", "", 0, 0, {}, {}, 0}},
    };
    // Message 99 is laid out by its tick type in field 2. Types 1 and 2 carry a trade, 3 a bid and
    // an ask with their sizes, and 4 a single midpoint; for 0 just the time is read. The members
    // that a type doesn't use must keep their defaults.
    for (const auto& c : cases) {
        auto m = decode(c.fields);
        ASSERT_TRUE(m) << c.fields[0] << ": " << m.error().text;
        // Comparing whole variants also fails when the right values arrive in the wrong message
        // type.
        EXPECT_EQ(*m, c.expected) << "message " << c.fields[0];
    }
}

Fields position_fields() {
    // Sixteen fields, with the average cost last at 15. Field 1 is a version, not a request id:
    // this message belongs to no single request. The quantity at 14 is negative, a short position.
    return {"61", "3", "DU111",  "265598", "AAPL", "STK", "",    "0",
            "",   "",  "NASDAQ", "USD",    "AAPL", "NMS", "-25", "180.5"};
}

TEST(Decode, Position) {
    auto m = decode(position_fields());
    ASSERT_TRUE(m) << m.error().text;
    const auto& p = std::get<Position>(*m);
    EXPECT_EQ(p.account, "DU111");
    EXPECT_EQ(p.contract.con_id, 265598);
    EXPECT_EQ(p.contract.symbol, "AAPL");
    EXPECT_EQ(p.contract.exchange, "NASDAQ");
    // The sign has to survive decoding, since it is all that tells a short position from a long
    // one.
    EXPECT_EQ(p.position, -25.0);
    EXPECT_EQ(p.average_cost, 180.5);
}

// A stock's CONTRACT_DATA at 176 with one sec-id pair: 42 fields.
Fields contract_data_fields() {
    // Field 1 is the request id, as no version field comes before it. The contract id is at 12,
    // well behind the symbol. Field 30 counts the sec-id pairs and is followed by one name and
    // value, so all the fields from 33 on depend on that count.
    return {"10",
            "3",
            "AAPL",
            "STK",
            "",
            "0",
            "",
            "SMART",
            "USD",
            "AAPL",
            "NMS",
            "NMS",
            "265598",
            "0.01",
            "",
            "LMT,MKT,STP",
            "SMART,NASDAQ",
            "1",
            "0",
            "APPLE INC \\u00a9",
            "NASDAQ",
            "",
            "Technology",
            "Computers",
            "Computers",
            "US/Eastern",
            "20250101:0930-20250101:1600;20250102:CLOSED",
            "20250101:0930-20250101:1600",
            "",
            "",
            "1",
            "ISIN",
            "US0378331005",
            "1",
            "",
            "",
            "26,26",
            "",
            "COMMON",
            "1",
            "1",
            "1"};
}

TEST(Decode, ContractData) {
    auto m = decode(contract_data_fields());
    ASSERT_TRUE(m) << m.error().text;
    const auto& d = std::get<ContractData>(*m);
    EXPECT_EQ(d.req_id, 3);
    EXPECT_EQ(d.details.contract.con_id, 265598);
    EXPECT_EQ(d.details.contract.symbol, "AAPL");
    // Taken from field 20. Field 7 holds SMART, so mixing up the two exchanges would fail here.
    EXPECT_EQ(d.details.contract.primary_exchange, "NASDAQ");
    EXPECT_EQ(d.details.min_tick, 0.01);
    // In the message the sign is written as the six characters of a backslash escape; decode turns
    // them into the two bytes of its UTF-8 form.
    EXPECT_EQ(d.details.long_name, "APPLE INC \xc2\xa9");
    EXPECT_EQ(d.details.time_zone_id, "US/Eastern");
    EXPECT_EQ(d.details.trading_hours, "20250101:0930-20250101:1600;20250102:CLOSED");
    // The stock type is at 38, behind the sec-id pair, and is reached only if the pair was stepped
    // over correctly.
    EXPECT_EQ(d.details.stock_type, "COMMON");
}

TEST(Decode, TrailingFieldsOfANewerLayoutAreIgnored) {
    Fields f = position_fields();
    // Decoding must need a minimum of fields and not an exact number, or one field appended by the
    // gateway would break every message of that type.
    f.push_back("extra");
    EXPECT_TRUE(decode(f));
    Fields order = plain_open_order();
    order.push_back("extra");
    EXPECT_TRUE(decode(order));
}

TEST(Decode, BrokenMessagesAreClearErrorsNeverCrashes) {
    struct Case {
        std::string what;
        Fields fields;
        ErrorKind kind;
        // Parts of the text are enough, but they pin the message name, the field number and the
        // field name, which is what makes a log line useful.
        std::string text;  // a part of the error text
    };
    // Takes the list by value, so every row starts from an intact message and differs from it in
    // one field.
    auto replaced = [](Fields f, std::size_t i, std::string v) {
        f[i] = std::move(v);
        return f;
    };
    // Keeps the first `n` fields. Cutting to 15 leaves the fields 0 to 14, which is why the error
    // speaks of 15 fields and of field 15 as the first one missing.
    auto cut = [](Fields f, std::size_t n) {
        f.resize(n);
        return f;
    };
    // The id -4294967295 would become 1, a tick price, if it were narrowed to 32 bits, and the
    // rest of that row would decode as one. It must be looked up at full width. The huge counts
    // have to end in an error about missing fields, however large the number is. A negative count
    // has its own text.
    const Case cases[] = {
        {"no fields", {}, ErrorKind::Protocol, "without fields"},
        {"empty id", {""}, ErrorKind::Protocol, "empty id"},
        {"non-numeric id", {"abc", "1"}, ErrorKind::Protocol, "not an integer"},
        {"unknown id", {"999", "1", "x"}, ErrorKind::UnknownMessage, "unknown id 999 (3 fields)"},
        {"execution data is skipped", {"11", "1"}, ErrorKind::UnknownMessage, "unknown id 11"},
        {"huge id", {"99999999999", "1"}, ErrorKind::UnknownMessage, "unknown id 99999999999"},
        {"an id that wraps to a known one as an int",
         {"-4294967295", "2", "7", "1", "10.5", "3", "0"},
         ErrorKind::UnknownMessage,
         "unknown id -4294967295"},
        {"next id without its value",
         {"9", "1"},
         ErrorKind::Protocol,
         "NEXT_VALID_ID is truncated: it ends after 2 fields, before field 2 (orderId)"},
        {"non-numeric order id",
         {"9", "1", "12a"},
         ErrorKind::Protocol,
         "NEXT_VALID_ID field 2 (orderId) is not an integer: \"12a\""},
        {"position truncated", cut(position_fields(), 15), ErrorKind::Protocol,
         "POSITION_DATA is truncated: it ends after 15 fields, before field 15 (avgCost)"},
        {"position size not a number", replaced(position_fields(), 14, "ten"), ErrorKind::Protocol,
         "POSITION_DATA field 14 (position) is not a number: \"ten\""},
        {"PnL not a number",
         {"94", "8", "x1", "", ""},
         ErrorKind::Protocol,
         "PNL field 2 (dailyPnL) is not a number"},
        {"order status truncated",
         {"3", "1001", "Filled", "10"},
         ErrorKind::Protocol,
         "ORDER_STATUS is truncated"},
        {"open order cut before the status", cut(plain_open_order(), 86), ErrorKind::Protocol,
         "(orderState.status)"},
        {"open order cut in the middle", cut(plain_open_order(), 30), ErrorKind::Protocol,
         "OPEN_ORDER is truncated"},
        {"open order with a huge combo-leg count", replaced(plain_open_order(), 71, "999999999999"),
         ErrorKind::Protocol, "(comboLegs)"},
        {"open order with a negative combo-leg count", replaced(plain_open_order(), 71, "-1"),
         ErrorKind::Protocol, "comboLegs count) is negative"},
        {"open order with a non-numeric limit price", replaced(plain_open_order(), 16, "cheap"),
         ErrorKind::Protocol, "OPEN_ORDER field 16 (lmtPrice) is not a number"},
        {"contract data truncated", cut(contract_data_fields(), 40), ErrorKind::Protocol,
         "CONTRACT_DATA is truncated"},
        {"contract data with a huge sec-id count",
         replaced(contract_data_fields(), 30, "4000000000"), ErrorKind::Protocol, "(secIdList)"},
        {"symbol samples with a huge count",
         {"79", "4", "1000000000000", "1"},
         ErrorKind::Protocol,
         "SYMBOL_SAMPLES is truncated"},
        {"symbol samples with a huge derivative count",
         {"79", "4", "1", "1", "A", "STK", "X", "USD", "99999999999", "d", "i"},
         ErrorKind::Protocol,
         "SYMBOL_SAMPLES is truncated"},
        {"tick type out of range",
         {"2", "6", "9", "99999999999", "1"},
         ErrorKind::Protocol,
         "(tickType) is out of range"},
        {"error code not a number",
         {"4", "2", "-1", "x", "text", ""},
         ErrorKind::Protocol,
         "ERR_MSG field 3 (errorCode) is not an integer"},
    };
    for (const auto& c : cases) {
        auto m = decode(c.fields);
        // Stops here if decoding succeeded, because a result with a value has no error to read
        // below.
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().kind, c.kind) << c.what << ": " << m.error().text;
        EXPECT_NE(m.error().text.find(c.text), std::string::npos)
            << c.what << ": " << m.error().text;
    }
}

TEST(Decode, EveryPrefixShortOfTheLastFieldReadIsAnError) {
    // The number is the last index the decoder reads plus one. For the open order that is 87,
    // since the status at 86 is the last field it needs out of 128; in the other rows it equals
    // the full length.
    const std::pair<Fields, std::size_t> messages[] = {
        {plain_open_order(), 87},
        {contract_data_fields(), 42},
        {position_fields(), 16},
        {{"79", "4", "1", "1", "A", "STK", "X", "USD", "1", "OPT", "d", "i"}, 12},
        {{"12", "1", "11", "0", "0", "1", "150.25", "300"}, 8},
        {{"13", "1", "11", "0", "NSDQ", "0", "1", "150.25", "300", "1"}, 10},
        {{"99", "12", "2", "1700000000", "150.25", "100", "0", "ARCA", ""}, 9},
        {{"99", "12", "3", "1700000000", "150.2", "150.3", "200", "300", "0"}, 9},
        {{"99", "12", "4", "1700000000", "150.25"}, 5}};
    for (const auto& [full, needed] : messages) {
        // Starts at 0, so the empty list is covered, and includes the full length, so each message
        // is also shown to decode when complete.
        for (std::size_t n = 0; n <= full.size(); ++n) {
            Fields prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            // The comparison works both ways: one field too few must fail, and from `needed` on
            // every length must succeed. For the open order, cuts to 86 fail and cuts to 87
            // through 128 pass.
            EXPECT_EQ(decode(prefix).has_value(), n >= needed) << full[0] << " cut to " << n;
        }
    }
}

// The id is at 1 in messages without a version field, such as 94 and 99, and at 2 in most of those
// with one. The order status has no version either, so its order id is at 1. Some of these lists
// are too short or malformed for decode, yet they still give an id, so an error can be matched to
// its request.
TEST(RoutingId, FromTheFixedPlaceOfEachMessage) {
    EXPECT_EQ(routing_id({"4", "2", "1001", "x"}), 1001);
    EXPECT_EQ(routing_id({"94", "8", "x"}), 8);
    EXPECT_EQ(routing_id({"63", "1", "5", "DU1"}), 5);
    EXPECT_EQ(routing_id({"3", "1001", "Filled"}), 1001);
    // The "3" is the version of a position message. Reading it as an id would send the row to an
    // unrelated request.
    EXPECT_EQ(routing_id({"61", "3", "DU1"}), std::nullopt);
    EXPECT_EQ(routing_id({"12", "1", "11", "0"}), 11);
    EXPECT_EQ(routing_id({"13", "1", "11", "x"}), 11);
    EXPECT_EQ(routing_id({"99", "12", "x"}), 12);
    // A missing id and one that isn't a number both give an empty optional and not an error.
    EXPECT_EQ(routing_id({"94"}), std::nullopt);
    EXPECT_EQ(routing_id({"94", "x"}), std::nullopt);
}

TEST(ClassifyError, InformationNoticesAndFailures) {
    struct Case {
        long long id;
        int code;
        ErrorClass expected;
    };
    // An id of -1 makes a message information even for codes such as 326 and 504. With a real id
    // the code decides: 2100 and 2199 are information while 2200 is a failure, which marks the
    // upper end of that range. The codes 10167 and 10147 fall on different sides, so large codes
    // are not treated alike.
    const Case cases[] = {
        {-1, 2104, ErrorClass::Information},
        {-1, 1100, ErrorClass::Information},
        {-1, 326, ErrorClass::Information},
        {-1, 504, ErrorClass::Information},
        {1001, 2109, ErrorClass::Information},
        {1000000001, 2100, ErrorClass::Information},
        {1000000001, 2199, ErrorClass::Information},
        {1000000001, 10167, ErrorClass::Information},
        {1001, 202, ErrorClass::OrderNotice},
        {1001, 399, ErrorClass::OrderNotice},
        {1001, 201, ErrorClass::Failure},
        {1001, 110, ErrorClass::Failure},
        {1001, 10147, ErrorClass::Failure},
        {1000000001, 200, ErrorClass::Failure},
        {1000000001, 2200, ErrorClass::Failure},
        {1000000001, 321, ErrorClass::Failure},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(ErrorMessage{c.id, c.code, "t", ""}), c.expected)
            << "id " << c.id << " code " << c.code;
    }
    // The text keeps the gateway's words and the code but not the id 7, so a caller that needs the
    // id has to add it.
    EXPECT_EQ(describe(ErrorMessage{7, 200, "No security definition has been found", ""}),
              "No security definition has been found (TWS error 200)");
}

// ---- encoder -----------------------------------------------------------------------------------

Contract stock(std::string symbol) {
    // Sets just the symbol. The expected lists below show the rest: contract id 0, STK, SMART and
    // USD, with the other contract fields empty.
    return Contract::stock(std::move(symbol));
}

TEST(Encode, SimpleRequestsFieldForField) {
    struct Case {
        Fields got;
        Fields expected;
    };
    // The message ids are written as literal numbers and not taken from the encoder's constants,
    // so a wrong constant fails too. The contract always takes 12 fields, but it starts at 3
    // behind a version field and at 2 in the tick-by-tick request, which has none. An unset strike
    // is sent as an empty string, not as "0".
    const Case cases[] = {
        {encode::start_api(2001), {"71", "2", "2001", ""}},
        {encode::req_ids(), {"8", "1", "1"}},
        {encode::req_managed_accounts(), {"17", "1"}},
        {encode::req_current_time(), {"49", "1"}},
        {encode::req_positions(), {"61", "1"}},
        {encode::cancel_positions(), {"64", "1"}},
        {encode::req_all_open_orders(), {"16", "1"}},
        {encode::req_completed_orders(false), {"99", "0"}},
        {encode::req_completed_orders(true), {"99", "1"}},
        {encode::req_account_summary(5, "All", "NetLiquidation,$LEDGER:ALL"),
         {"62", "1", "5", "All", "NetLiquidation,$LEDGER:ALL"}},
        {encode::cancel_account_summary(5), {"63", "1", "5"}},
        {encode::req_pnl(6, "DU111", ""), {"92", "6", "DU111", ""}},
        {encode::cancel_pnl(6), {"93", "6"}},
        {encode::req_matching_symbols(7, "AAP"), {"81", "7", "AAP"}},
        {encode::cancel_order(1001), {"4", "1", "1001", ""}},
        {encode::cancel_order(-5), {"4", "1", "-5", ""}},
        {encode::req_contract_data(8, stock("AAPL")),
         {"9", "8", "8", "0", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "", "0", "",
          "", ""}},
        {encode::req_mkt_data(9, stock("AAPL"), "", false),
         {"1",     "11", "9",   "0", "AAPL", "STK", "", "",  "",  "",
          "SMART", "",   "USD", "",  "",     "0",   "", "0", "0", ""}},
        {encode::cancel_mkt_data(9), {"2", "2", "9"}},
        {encode::req_market_data_type(3), {"59", "1", "3"}},
        {encode::req_mkt_depth(10, stock("AAPL"), 10, true),
         {"10", "5", "10", "0", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "", "10",
          "1", ""}},
        {encode::cancel_mkt_depth(10, true), {"11", "1", "10", "1"}},
        {encode::cancel_mkt_depth(10, false), {"11", "1", "10", "0"}},
        {encode::req_tick_by_tick_data(11, stock("AAPL"), "AllLast", 0, false),
         {"97", "11", "0", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "", "AllLast",
          "0", "0"}},
        {encode::cancel_tick_by_tick_data(11), {"98", "11"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.expected[0];
}

TEST(Encode, PlaceOrderIs115FieldsWithTheOrderWhereTheGatewayReadsIt) {
    // The auxiliary price is left unset on purpose: it must come out as an empty string in field
    // 20.
    Order limit;
    limit.action = "BUY";
    limit.total_quantity = 10;
    limit.order_type = "LMT";
    limit.limit_price = 150.5;
    limit.tif = "GTC";
    limit.account = "DU111";
    // Starts as a copy, so the limit price of 150.5 and the account carry over. The quantity of
    // 0.5 shows that fractions are written without being rounded.
    Order stop_limit = limit;
    stop_limit.action = "SELL";
    stop_limit.order_type = "STP LMT";
    stop_limit.total_quantity = 0.5;
    stop_limit.aux_price = 149;
    stop_limit.tif = "DAY";

    struct Case {
        Order order;
        // Pairs of index and expected text. Listing only the fields of interest keeps the rows
        // short, while the length check covers a field added or lost elsewhere.
        std::vector<std::pair<std::size_t, std::string>> fields;
    };
    // The order's own fields run from 16 to 23. Fields 73, 77, 83 and 90 are the scale increment,
    // hedge type, algo strategy and conditions count: they must be empty or "0", as any other
    // value would make the gateway expect further fields behind them. Field 46 is the one default
    // of "-1", so a shift in the long run of constants shows up there.
    const Case cases[] = {
        {limit, {{0, "3"},    {1, "1001"},   {2, "0"},   {3, "AAPL"}, {4, "STK"},    {9, "SMART"},
                 {11, "USD"}, {16, "BUY"},   {17, "10"}, {18, "LMT"}, {19, "150.5"}, {20, ""},
                 {21, "GTC"}, {23, "DU111"}, {25, "0"},  {27, "1"},   {46, "-1"},    {73, ""},
                 {77, ""},    {83, ""},      {90, "0"},  {109, ""},   {114, ""}}},
        {stop_limit,
         {{16, "SELL"}, {17, "0.5"}, {18, "STP LMT"}, {19, "150.5"}, {20, "149"}, {21, "DAY"}}},
    };
    for (const auto& c : cases) {
        const Fields f = encode::place_order(1001, stock("AAPL"), c.order);
        // Has to hold before the loop indexes into the list, as the highest index checked is 114.
        ASSERT_EQ(f.size(), 115u);
        for (const auto& [i, v] : c.fields) EXPECT_EQ(f[i], v) << "field " << i;
    }
}

}  // namespace
}  // namespace brevalto::tws
