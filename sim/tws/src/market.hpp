// The simulator's instrument table and its seeded random-walk quotes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace twssim {

struct Instrument {
    std::string symbol;
    std::int64_t con_id = 0;
    std::string primary_exchange;
    std::string trading_class;
    std::string long_name;
    std::string isin;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string stock_type;
    std::int64_t base_cents = 0;  // yesterday's close, in ticks of 0.01
    std::vector<std::string> derivative_sec_types;
};

// US stocks, all with a minimum tick of 0.01 USD: a few seeded in detail, then the listed ones.
const std::vector<Instrument>& instrument_table();
// The listed stocks (listing.cpp), enough that a search of a letter or two finds several.
std::vector<Instrument> listed_instruments();
inline constexpr double kMinTick = 0.01;
std::optional<std::size_t> find_symbol(std::string_view symbol);  // case-insensitive
std::optional<std::size_t> find_con_id(std::int64_t con_id);

struct Quote {
    std::int64_t bid_cents = 0;
    std::int64_t ask_cents = 0;
    std::int64_t last_cents = 0;
    std::int64_t bid_size = 0;
    std::int64_t ask_size = 0;
    std::int64_t last_size = 0;
    double bid() const { return static_cast<double>(bid_cents) / 100.0; }
    double ask() const { return static_cast<double>(ask_cents) / 100.0; }
    double last() const { return static_cast<double>(last_cents) / 100.0; }
};

// Quotes move in whole ticks and stay within 20 % of the instrument's base price, so an order
// priced half-way from the base never fills and one priced twice the base always does.
class Market {
  public:
    explicit Market(std::uint64_t seed);
    const Quote& quote(std::size_t instrument) const { return quotes_.at(instrument); }
    void step();

  private:
    void requote(std::size_t i);
    std::mt19937_64 rng_;
    std::vector<Quote> quotes_;
};

}  // namespace twssim
