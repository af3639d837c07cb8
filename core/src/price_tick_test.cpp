// Prices on the tick: snapping, the passive direction, refusal of hand-typed prices, the text.
#include "brevalto/price_tick.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brevalto {
namespace {

// Checks the increment lookup, the snapping and rounding of to_tick, and the number text. The
// doubles are compared exactly, because a result one bit away from the literal would print as a
// longer text.
TEST(PriceTick, IncrementFromThePushedInstrumentsElseOneCent) {
    Instrument sndl;
    sndl.symbol = "SNDL";
    sndl.priceIncrement = 0.0001;
    Instrument odd;
    odd.symbol = "ODD";
    odd.priceIncrement = -1;
    const std::vector<Instrument> list{sndl, odd};
    EXPECT_EQ(price_increment(list, "SNDL"), 0.0001);
    // The symbol matches, but -1 is not a usable increment, so the default of one cent comes back.
    EXPECT_EQ(price_increment(list, "ODD"), 0.01);
    EXPECT_EQ(price_increment(list, "AAPL"), 0.01);
}

TEST(PriceTick, SnapsWithinAMillionthAndRoundsOthersTowardThePassiveSide) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double price, tick;
        TickRounding rounding;
        std::optional<double> want;
    };
    // At 0.05 the price 10.12 is about 202.4 ticks: Down gives 202 / 20 = 10.1 and Up gives 203 /
    // 20 = 10.15. At 0.0001 the price 0.85004 is about 8500.4 ticks, so Up gives 8501 / 10000 =
    // 0.8501.
    const Case cases[] = {
        {10.1 + 0.2, 0.01, TickRounding::Exact, 10.3},  // 10.299999999999999
        {10.1 + 0.2, 0.01, TickRounding::Down, 10.3},
        {190.005, 0.01, TickRounding::Down, 190.0},
        {190.005, 0.01, TickRounding::Up, 190.01},
        {190.005, 0.01, TickRounding::Exact, std::nullopt},
        {0.85004, 0.0001, TickRounding::Up, 0.8501},
        {1.085004, 0.00001, TickRounding::Down, 1.085},
        {10.12, 0.05, TickRounding::Down, 10.1},
        {10.12, 0.05, TickRounding::Up, 10.15},
        {10.123, 0.0, TickRounding::Down, 10.12},  // no usable increment: a cent
        {nan, 0.01, TickRounding::Down, std::nullopt},
        {std::numeric_limits<double>::infinity(), 0.01, TickRounding::Up, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.price << " / " << c.tick);
        EXPECT_EQ(to_tick(c.price, c.tick, c.rounding), c.want);
    }
}

TEST(PriceTick, ShortestTextThatReadsBack) {
    EXPECT_EQ(json_number_text(*to_tick(10.1 + 0.2, 0.01, TickRounding::Exact)), "10.3");
    EXPECT_EQ(json_number_text(12), "12.0");
    // No snapping happens here, so the text needs all the digits that tell this double from 0.3.
    EXPECT_EQ(json_number_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(json_number_text(-2.5), "-2.5");
    EXPECT_EQ(json_number_text(1e21), "1e+21");
    EXPECT_EQ(json_number_text(std::nan("")), "null");
}

}  // namespace
}  // namespace brevalto
