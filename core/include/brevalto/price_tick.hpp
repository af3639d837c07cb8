// Prices on an instrument's tick: the increment the platform gives for a symbol, putting a
// computed price on the tick without making it more aggressive, and the shortest text of a price.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/records.hpp"

namespace brevalto {

// The increment when the platform gave none for a symbol.
inline constexpr double kDefaultPriceIncrement = 0.01;

// The `priceIncrement` of the first instrument named `symbol`, when it is a number above zero;
// else 0.01.
double price_increment(const std::vector<Instrument>& instruments, std::string_view symbol);

// How a price that is not on the tick is treated.
enum class TickRounding {
    Exact,  // refused (a price the trader typed)
    Down,   // to the tick below (a computed buy price: never pay more than asked)
    Up,     // to the tick above (a computed sell price: never sell for less)
};

// `price` on the tick of `increment` (a tick within a millionth of a tick counts as that tick),
// written as the nearest double to that multiple of the increment. Nothing for a price that is
// not a finite number, or that is off the tick with TickRounding::Exact. An increment that is
// not a finite number above zero counts as 0.01.
std::optional<double> to_tick(double price, double increment, TickRounding rounding);

// The shortest text that reads back as `value`, with ".0" added to a whole number ("12.0",
// "10.3", "1e+21"); "null" for a value that is not finite.
std::string json_number_text(double value);

}  // namespace brevalto
