#include "brevalto/instrument_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace brevalto {
namespace {

Instrument named(std::optional<std::string> id, std::optional<std::string> symbol) {
    Instrument x;
    x.id = std::move(id);
    x.symbol = std::move(symbol);
    return x;
}

// Whatever goes in comes back out, field for field, through merges, copies and iteration.
TEST(InstrumentList, KeepsEveryField) {
    Instrument full;
    full.id = "3438";
    full.symbol = "";                          // present and empty is not absent
    full.description = std::string(300, 'd');  // a length that takes two bytes
    full.type = "STOCK";
    full.subtype = "COMMON";
    full.currency = "USD";
    full.currencyPrecision = -2;
    full.precision = 2147483647;
    full.pipsSize = 0.0001;
    full.quantityIncrement = 1;
    full.quantityPrecision = 0;
    full.priceIncrement = 0.01;
    full.lotSize = 100;
    full.multiplier = -1.5;
    full.open = false;
    full.tradingHours = "09:30-16:00";
    full.additionalFields = std::map<std::string, std::string>{{"isin", "US0378331005"}};
    Instrument bare;
    Instrument some;
    some.symbol = "AAPL";
    some.open = true;
    some.multiplier = 0;

    InstrumentList list;
    list.merge({full, bare, some});
    const std::vector<Instrument> expected = {full, bare, some};
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]) << i;

    const InstrumentList copy = list;
    list = std::vector<Instrument>{};
    EXPECT_TRUE(list.empty());
    std::vector<Instrument> read;
    for (const Instrument& x : copy) read.push_back(x);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(copy.symbol_of_id("3438"), "");
}

// A list set from outside may hold a symbol twice: a batch replaces its last instrument, the
// first instrument of an id names positions, and both indexes follow replacements and growth.
TEST(InstrumentList, LookupsFollowAssignmentsMergesAndReplacements) {
    InstrumentList list;
    list = std::vector<Instrument>{named("1", "X"), named("1", "Y"), named("2", "X"),
                                   named(std::nullopt, "Z"), named("4", std::nullopt)};
    EXPECT_EQ(list.symbol_of_id("1"), "X");
    EXPECT_EQ(list.symbol_of_id("4"), std::nullopt);  // listed, without a symbol
    EXPECT_EQ(list.symbol_of_id("9"), std::nullopt);

    Instrument x = named("3", "X");
    x.priceIncrement = 0.05;
    list.merge({x, named("5", std::nullopt)});
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].id, "1");
    EXPECT_EQ(list[2].id, "3");
    EXPECT_EQ(list[4].id, "5");
    EXPECT_EQ(list.symbol_of_id("2"), std::nullopt) << "id 2 is no longer listed";
    EXPECT_EQ(list.symbol_of_id("3"), "X");
    EXPECT_EQ(list.price_increment("X"), 0.05);

    // Enough new symbols to grow both tables several times; every one is found afterwards.
    std::vector<Instrument> batch;
    for (int i = 0; i < 3000; ++i) {
        batch.push_back(named("n" + std::to_string(i), "S" + std::to_string(i)));
    }
    list.merge(std::move(batch));
    ASSERT_EQ(list.size(), 3005u);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(list.symbol_of_id("n" + std::to_string(i)), "S" + std::to_string(i));
    }
    list.merge({named("n0", "S2999")});  // the id moves to a later position: still the first
    EXPECT_EQ(list.size(), 3005u);
    EXPECT_EQ(list.symbol_of_id("n0"), "S0");
    EXPECT_EQ(list.symbol_of_id("1"), "X");
}

// A batch that takes an instrument's id away (or changes it) and then adds instruments: the id
// index must not be probed through the record that lost its id before it is rebuilt.
TEST(InstrumentList, IdsAddedAfterAReplacementDropsAnId) {
    for (const std::optional<std::string>& replacement :
         {std::optional<std::string>{}, std::optional<std::string>{"m"}}) {
        InstrumentList list;
        std::vector<Instrument> first;
        for (int i = 0; i < 8; ++i) {
            first.push_back(named("i" + std::to_string(i), "S" + std::to_string(i)));
        }
        list.merge(std::move(first));
        std::vector<Instrument> batch = {named(replacement, "S3")};
        for (int i = 8; i < 40; ++i) {  // grows the id table: every slot is placed anew
            batch.push_back(named("i" + std::to_string(i), "S" + std::to_string(i)));
        }
        list.merge(std::move(batch));
        ASSERT_EQ(list.size(), 40u);
        for (int i = 0; i < 40; ++i) {
            const auto want = i == 3 ? std::nullopt : std::optional("S" + std::to_string(i));
            EXPECT_EQ(list.symbol_of_id("i" + std::to_string(i)), want) << i;
        }
        EXPECT_EQ(list.symbol_of_id("m"),
                  replacement ? std::optional<std::string>("S3") : std::nullopt);
    }
}

TEST(InstrumentList, PriceIncrementIsAPositiveNumberElseACent) {
    const double nan = std::nan("");
    InstrumentList list;
    std::vector<Instrument> batch;
    for (const auto& [symbol, increment] : std::vector<std::pair<std::string, double>>{
             {"SNDL", 0.0001}, {"ZERO", 0.0}, {"NEG", -0.01}, {"NAN", nan}}) {
        Instrument x = named({}, symbol);
        x.priceIncrement = increment;
        batch.push_back(x);
    }
    batch.push_back(named({}, "NONE"));
    list.merge(std::move(batch));
    EXPECT_EQ(price_increment(list, "SNDL"), 0.0001);
    for (const char* symbol : {"ZERO", "NEG", "NAN", "NONE", "ABSENT", ""}) {
        EXPECT_EQ(price_increment(list, symbol), 0.01) << symbol;
    }
}

}  // namespace
}  // namespace brevalto
