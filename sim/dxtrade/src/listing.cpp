// More of the simulated market: US stocks that a search of one or two letters finds several of.
#include "market.hpp"

namespace dxsim {

// Appends a fixed table of stocks to the caller's list and leaves the entries already there alone.
// make_instruments calls it last, after its own ids 1001 to 1010, and the 28 rows here take 1101
// to 1128. Together with MSFT from that list, the letters MS match four symbols: MSFT, MS, MSTR
// and MSCI.
void add_listed_stocks(std::vector<InstrumentDef>& out) {
    struct Listed {
        const char* symbol;
        const char* description;
        const char* exchange;
        double price;
    };
    static constexpr Listed kListed[] = {
        {"MS", "Morgan Stanley", "NYSE", 95.00},
        {"MSTR", "MicroStrategy Incorporated", "NASDAQ", 170.00},
        {"MSCI", "MSCI Inc.", "NYSE", 560.00},
        {"META", "Meta Platforms, Inc.", "NASDAQ", 500.00},
        {"GOOGL", "Alphabet Inc. Class A", "NASDAQ", 170.00},
        {"NFLX", "Netflix, Inc.", "NASDAQ", 650.00},
        {"AMD", "Advanced Micro Devices, Inc.", "NASDAQ", 160.00},
        {"INTC", "Intel Corporation", "NASDAQ", 30.00},
        {"ORCL", "Oracle Corporation", "NYSE", 140.00},
        {"CSCO", "Cisco Systems, Inc.", "NASDAQ", 48.00},
        {"ADBE", "Adobe Inc.", "NASDAQ", 520.00},
        {"CRM", "Salesforce, Inc.", "NYSE", 270.00},
        {"JPM", "JPMorgan Chase & Co.", "NYSE", 210.00},
        {"BAC", "Bank of America Corporation", "NYSE", 40.00},
        {"GS", "The Goldman Sachs Group, Inc.", "NYSE", 470.00},
        {"WMT", "Walmart Inc.", "NYSE", 68.00},
        {"KO", "The Coca-Cola Company", "NYSE", 63.00},
        {"PEP", "PepsiCo, Inc.", "NASDAQ", 170.00},
        {"DIS", "The Walt Disney Company", "NYSE", 100.00},
        {"BA", "The Boeing Company", "NYSE", 180.00},
        {"XOM", "Exxon Mobil Corporation", "NYSE", 115.00},
        {"CVX", "Chevron Corporation", "NYSE", 155.00},
        {"PFE", "Pfizer Inc.", "NYSE", 29.00},
        {"JNJ", "Johnson & Johnson", "NYSE", 155.00},
        {"V", "Visa Inc.", "NYSE", 270.00},
        {"MA", "Mastercard Incorporated", "NYSE", 450.00},
        {"UBER", "Uber Technologies, Inc.", "NYSE", 70.00},
        {"MU", "Micron Technology, Inc.", "NASDAQ", 110.00},
    };
    // Ids follow the row order: MS gets 1101, MSTR 1102. Positions name their instrument by id, so
    // a new row belongs at the end; put in the middle it would renumber each row after it.
    std::int64_t id = 1101;
    for (const auto& l : kListed) {
        // A new object for each row, so tick, precision, spread and margin rate keep the defaults
        // of InstrumentDef; just the seven fields below differ from them.
        InstrumentDef d;
        d.id = id++;
        d.symbol = l.symbol;
        d.description = l.description;
        d.type = "STOCK";
        d.currency = "USD";
        d.exchange = l.exchange;
        d.start_price = l.price;
        out.push_back(std::move(d));
    }
}

}  // namespace dxsim
