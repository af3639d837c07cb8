// More of the simulated gateway's contracts: US stocks that a search of one or two letters finds
// several of.
#include "market.hpp"

namespace twssim {

// Turns a fixed table of stock rows into Instrument records, in table order, and returns them by
// value, so a caller may change its copy without touching the table. Nothing is kept between
// calls: each one builds the whole list again. Symbol, number, exchange, name and price come from
// the row, the stock type and the option entry are the same for every row, and the trading class
// is derived from the exchange. Instrument fields that the loop doesn't set keep their defaults.
std::vector<Instrument> listed_instruments() {
    struct Listed {
        const char* symbol;
        std::int64_t con_id;
        const char* exchange;
        const char* long_name;
        // Whole cents, so the 9500 of the first row is a price of 95.00.
        std::int64_t base_cents;
    };
    static constexpr Listed kListed[] = {
        {"MS", 9088, "NYSE", "MORGAN STANLEY", 9500},
        {"MSTR", 44652, "NASDAQ", "MICROSTRATEGY INCORPORATED", 17000},
        {"MSCI", 44525, "NYSE", "MSCI INC.", 56000},
        {"META", 107113386, "NASDAQ", "META PLATFORMS, INC.", 50000},
        {"GOOGL", 208813719, "NASDAQ", "ALPHABET INC. CLASS A", 17000},
        {"NFLX", 15124833, "NASDAQ", "NETFLIX, INC.", 65000},
        {"AMD", 4391, "NASDAQ", "ADVANCED MICRO DEVICES, INC.", 16000},
        {"INTC", 270639, "NASDAQ", "INTEL CORPORATION", 3000},
        {"ORCL", 272800, "NYSE", "ORACLE CORPORATION", 14000},
        {"CSCO", 268084, "NASDAQ", "CISCO SYSTEMS, INC.", 4800},
        {"ADBE", 265768, "NASDAQ", "ADOBE INC.", 52000},
        {"CRM", 88580, "NYSE", "SALESFORCE, INC.", 27000},
        {"JPM", 1520593, "NYSE", "JPMORGAN CHASE & CO.", 21000},
        {"BAC", 10098, "NYSE", "BANK OF AMERICA CORPORATION", 4000},
        {"GS", 4627828, "NYSE", "THE GOLDMAN SACHS GROUP, INC.", 47000},
        {"WMT", 13824, "NYSE", "WALMART INC.", 6800},
        {"KO", 8894, "NYSE", "THE COCA-COLA COMPANY", 6300},
        {"PEP", 11017, "NASDAQ", "PEPSICO, INC.", 17000},
        {"DIS", 6459, "NYSE", "THE WALT DISNEY COMPANY", 10000},
        {"BA", 4762, "NYSE", "THE BOEING COMPANY", 18000},
        {"XOM", 13977, "NYSE", "EXXON MOBIL CORPORATION", 11500},
        {"CVX", 5151, "NYSE", "CHEVRON CORPORATION", 15500},
        {"PFE", 11298, "NYSE", "PFIZER INC.", 2900},
        {"JNJ", 8719, "NYSE", "JOHNSON & JOHNSON", 15500},
        {"V", 49462172, "NYSE", "VISA INC.", 27000},
        {"MA", 42481637, "NYSE", "MASTERCARD INCORPORATED", 45000},
        {"UBER", 365207014, "NYSE", "UBER TECHNOLOGIES, INC.", 7000},
        {"MU", 9939, "NASDAQ", "MICRON TECHNOLOGY, INC.", 11000},
    };
    std::vector<Instrument> out;
    for (const auto& l : kListed) {
        Instrument i;
        i.symbol = l.symbol;
        i.con_id = l.con_id;
        i.primary_exchange = l.exchange;
        // The exchange is wrapped in std::string because == between two char pointers would
        // compare addresses, not text. A NASDAQ row gets NMS, while the first row, on NYSE, gets
        // its own symbol, MS.
        i.trading_class = std::string(l.exchange) == "NASDAQ" ? "NMS" : l.symbol;
        i.long_name = l.long_name;
        i.stock_type = "COMMON";
        i.base_cents = l.base_cents;
        i.derivative_sec_types = {"OPT"};
        out.push_back(std::move(i));
    }
    return out;
}

}  // namespace twssim
