// Instrument table and random-walk quotes of the simulated gateway.
#include "market.hpp"

#include <algorithm>
#include <cctype>

namespace twssim {

namespace {

// The order of the entries matters, because a position in the table identifies an instrument
// elsewhere: AAPL is index 0, and the message tests rely on that. Values are matched to the
// struct's members by position, so a new member has to be added at the same place in each entry.
// Base prices are whole cents: 19000 is 190.00 USD.
std::vector<Instrument> seeded_instruments() {
    return {
        {"AAPL",
         265598,
         "NASDAQ",
         "NMS",
         "APPLE INC",
         "US0378331005",
         "Technology",
         "Computers",
         "Computers",
         "COMMON",
         19000,
         {"CFD", "OPT", "WAR"}},
        {"AAP",
         4027,
         "NYSE",
         "AAP",
         "ADVANCE AUTO PARTS INC",
         "US00751Y1064",
         "Consumer, Cyclical",
         "Retail",
         "Retail-Automobile",
         "COMMON",
         6000,
         {"OPT"}},
        {"AMZN",
         3691937,
         "NASDAQ",
         "NMS",
         "AMAZON.COM INC",
         "US0231351067",
         "Communications",
         "Internet",
         "E-Commerce/Products",
         "COMMON",
         15000,
         {"CFD", "OPT"}},
        {"IBM",
         8314,
         "NYSE",
         "IBM",
         "INTL BUSINESS MACHINES CORP",
         "US4592001014",
         "Technology",
         "Computers",
         "Computer Services",
         "COMMON",
         16000,
         {"CFD", "OPT"}},
        {"MSFT",
         272093,
         "NASDAQ",
         "NMS",
         "MICROSOFT CORP",
         "US5949181045",
         "Technology",
         "Software",
         "Software",
         "COMMON",
         41000,
         {"CFD", "OPT", "WAR"}},
        {"SPY",
         756733,
         "ARCA",
         "SPY",
         "SPDR S&P 500 ETF TRUST",
         "US78462F1030",
         "Funds",
         "Equity Fund",
         "Growth&Income-Large Cap",
         "ETF",
         47000,
         {"OPT"}},
        {"TSLA",
         76792991,
         "NASDAQ",
         "NMS",
         "TESLA INC",
         "US88160R1014",
         "Consumer, Cyclical",
         "Auto Manufacturers",
         "Auto-Cars/Light Trucks",
         "COMMON",
         24000,
         {"CFD", "OPT"}},
    };
}

}  // namespace

// The table is built on the first call and then stays constant, so references to it and indexes
// into it hold for the rest of the program. Seeded entries come first and keep their indexes
// however many listed ones follow.
const std::vector<Instrument>& instrument_table() {
    static const std::vector<Instrument> table = [] {
        std::vector<Instrument> all = seeded_instruments();
        for (auto& i : listed_instruments()) all.push_back(std::move(i));
        return all;
    }();
    return table;
}

// Scans from the front and returns the first match, so a seeded entry wins over a listed one with
// the same symbol.
std::optional<std::size_t> find_symbol(std::string_view symbol) {
    const auto& table = instrument_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& s = table[i].symbol;
        // The sizes must be compared first: std::equal reads as many characters from symbol as s
        // has. It also keeps "AAP" from matching "AAPL".
        if (s.size() == symbol.size() &&
            std::equal(s.begin(), s.end(), symbol.begin(), [](char a, char b) {
                // toupper is undefined for negative values, which a plain char can hold, hence the
                // casts.
                return std::toupper(static_cast<unsigned char>(a)) ==
                       std::toupper(static_cast<unsigned char>(b));
            })) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> find_con_id(std::int64_t con_id) {
    const auto& table = instrument_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].con_id == con_id) return i;
    }
    return std::nullopt;
}

// quotes_ runs parallel to the instrument table: quote i belongs to instrument i.
Market::Market(std::uint64_t seed) : rng_(seed) {
    const auto& table = instrument_table();
    quotes_.resize(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Must precede requote, which derives bid and ask from the last price.
        quotes_[i].last_cents = table[i].base_cents;
        requote(i);
    }
}

// Keeps bid <= last <= ask and bid < ask. With last 19000 and draws of 3 and 1, the bid is 19000 -
// 3 / 2 = 18999 and the ask 19000. The order of the draws is part of the seeded sequence, so
// swapping lines changes the later quotes.
void Market::requote(std::size_t i) {
    auto& q = quotes_[i];
    std::uniform_int_distribution<int> spread(1, 3);
    std::uniform_int_distribution<int> lots(1, 20);
    q.bid_cents = q.last_cents - spread(rng_) / 2;
    q.ask_cents = q.bid_cents + spread(rng_);
    q.bid_size = 100 * lots(rng_);
    q.ask_size = 100 * lots(rng_);
    q.last_size = 100 * lots(rng_) / 4;
}

void Market::step() {
    const auto& table = instrument_table();
    std::uniform_int_distribution<int> move(-3, 3);
    for (std::size_t i = 0; i < quotes_.size(); ++i) {
        auto& q = quotes_[i];
        const std::int64_t base = table[i].base_cents;
        // The 5 cent margin leaves room for the spread: base 19000 limits last to 15205..22795, so
        // the bid is at least 15204 and the ask at most 22798, both within 20 %. std::clamp needs
        // its low bound not above the high one, which holds for bases from 25 cents up.
        q.last_cents = std::clamp<std::int64_t>(q.last_cents + move(rng_), base * 8 / 10 + 5,
                                                base * 12 / 10 - 5);
        requote(i);
    }
}

}  // namespace twssim
