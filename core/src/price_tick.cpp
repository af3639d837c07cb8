// Prices on an instrument's tick.
#include "brevalto/price_tick.hpp"

#include <cmath>

#include <fmt/format.h>

namespace brevalto {

namespace {

// Turns a price into a count of ticks and back into a price. to_tick divides by the increment,
// snaps a quotient within kOnTick of an integer whatever the rounding mode, and otherwise rounds
// down, up or refuses. An unusable increment gives way to kDefaultPriceIncrement both here and in
// the lookup by symbol.
constexpr double kOnTick = 1e-6;  // of a tick

bool usable(double increment) {
    return std::isfinite(increment) && increment > 0;
}

// n ticks as the double nearest to n × increment: dividing by a whole inverse (100 for 0.01)
// is exact where multiplying by the increment is not (1030 × 0.01 is not 10.3).
double from_ticks(double n, double increment) {
    const double inverse = 1.0 / increment;
    const double whole = std::round(inverse);
    // For 0.05 the inverse is about 20, so 203 ticks become 203 / 20 = 10.15. For 0.03 or 5 it is
    // not a whole number of at least 1, and the count is multiplied instead.
    if (whole >= 1 && std::abs(inverse - whole) <= 1e-9 * inverse) return n / whole;
    return n * increment;
}

}  // namespace

double price_increment(const std::vector<Instrument>& instruments, std::string_view symbol) {
    for (const auto& instrument : instruments) {
        // The first match ends the search, even when its increment is unusable.
        if (instrument.symbol && *instrument.symbol == symbol) {
            if (instrument.priceIncrement && usable(*instrument.priceIncrement)) {
                return *instrument.priceIncrement;
            }
            return kDefaultPriceIncrement;
        }
    }
    return kDefaultPriceIncrement;
}

std::optional<double> to_tick(double price, double increment, TickRounding rounding) {
    if (!std::isfinite(price)) return std::nullopt;
    if (!usable(increment)) increment = kDefaultPriceIncrement;
    const double ticks = price / increment;
    // A huge finite price over a tiny increment can still overflow to infinity.
    if (!std::isfinite(ticks)) return std::nullopt;
    const double nearest = std::round(ticks);
    if (std::abs(ticks - nearest) <= kOnTick) return from_ticks(nearest, increment);
    switch (rounding) {
        case TickRounding::Exact:
            return std::nullopt;
        case TickRounding::Down:
            return from_ticks(std::floor(ticks), increment);
        case TickRounding::Up:
            return from_ticks(std::ceil(ticks), increment);
    }
    return std::nullopt;
}

std::string json_number_text(double value) {
    if (!std::isfinite(value)) return "null";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

}  // namespace brevalto
