// Starting records of the simulated gateway: the built-in book and the JSON configuration.
#include "book.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway.hpp"
#include "market.hpp"

namespace twssim {

// Builds the accounts, positions and orders a simulated gateway starts with, and converts cash
// into the base currency. default_book makes the built-in records for the given account codes;
// load_book then overwrites parts of a book that already holds its accounts, since it refuses
// codes the book does not know. Both go through seeded_position and resting, which turn symbols
// into indexes of the instrument table. The conversion multiplies EUR by 1.08 and takes any other
// currency one to one, so 2500 EUR counts as 2700.
double to_base(const std::string& currency, double amount) {
    return currency == "EUR" ? amount * kEurUsd : amount;
}

namespace {
// The day's reference is the table's base price, not the cost: 18550 cents gives 185.50, and the
// day's P&L is measured from there. The symbol must be in the table, because value() throws for an
// unknown one; load_book looks it up first.
Position seeded_position(const std::string& symbol, double quantity, double avg_cost) {
    const std::size_t i = find_symbol(symbol).value();
    const double close = static_cast<double>(instrument_table()[i].base_cents) / 100.0;
    return {i, quantity, quantity == 0 ? 0.0 : avg_cost, close};
}

// Builds a limit order that counts as working from the start. Its ids stay 0 here; the gateway's
// constructor settles them.
Order resting(const std::string& account, const std::string& symbol, const std::string& action,
              double quantity, double price, const std::string& tif) {
    Order o;
    o.client_id = 0;
    o.account = account;
    o.instrument = find_symbol(symbol).value();
    o.action = action;
    o.quantity = quantity;
    o.order_type = "LMT";
    o.lmt_price = price;
    o.tif = tif;
    o.status = "Submitted";
    return o;
}
}  // namespace

StartingBook default_book(const std::vector<std::string>& accounts, bool empty) {
    StartingBook book;
    for (const auto& code : accounts) {
        Account a;
        a.code = code;
        a.cash["USD"] = 100000.0;
        book.accounts.push_back(std::move(a));
    }
    // With empty set, each account keeps just its 100000 USD. The test for no accounts also guards
    // front() and back() below.
    if (empty || book.accounts.empty()) return book;
    Account& first = book.accounts.front();
    first.cash["EUR"] = 2500.0;
    first.positions.push_back(seeded_position("AAPL", 100, 185.5));
    first.positions.push_back(seeded_position("MSFT", -20, 415.25));
    // Closed earlier today: the gateway still reports it, with a size of 0.
    first.positions.push_back(seeded_position("IBM", 0, 0));
    Account& last = book.accounts.back();
    // With a single account, first and last are the same record, so its cash stays at 100000 USD
    // and it gets no SPY position; the SPY order below still goes to it.
    if (&last != &first) {
        last.cash["USD"] = 50000.0;
        last.positions.push_back(seeded_position("SPY", 10, 465.1));
    }
    // Orders entered by hand in the workstation (client id 0), priced so that they never fill.
    book.orders.push_back(resting(first.code, "TSLA", "BUY", 10, 120.0, "DAY"));
    book.orders.push_back(resting(last.code, "SPY", "SELL", 5, 600.0, "GTC"));
    return book;
}

// {"accounts": {"DU1": {"cash": {"USD": 1000}, "positions": [{"symbol": "AAPL", "quantity": 5,
//   "avgCost": 180}], "summary": {"NetLiquidation": "n/a"}}},
//  "orders": [{"account": "DU1", "symbol": "TSLA", "action": "BUY", "quantity": 1,
//   "lmtPrice": 100, "tif": "DAY", "clientId": 0}]}
std::optional<std::string> load_book(const std::string& file, StartingBook& book) {
    // Settings go straight into the book as they are read, so an error return can leave earlier
    // ones applied.
    std::ifstream in(file);
    if (!in) return fmt::format("cannot open {}", file);
    std::stringstream text;
    text << in.rdbuf();
    try {
        const auto j = nlohmann::json::parse(text.str());
        if (!j.is_object()) return std::string("the configuration must be a JSON object");
        for (const auto& [key, _] : j.items()) {
            if (key != "accounts" && key != "orders") {
                return fmt::format("unknown member \"{}\"", key);
            }
        }
        if (j.contains("accounts")) {
            for (const auto& [code, settings] : j.at("accounts").items()) {
                Account* account = nullptr;
                for (auto& a : book.accounts) {
                    if (a.code == code) account = &a;
                }
                if (!account) return fmt::format("account {} is not a managed account", code);
                if (settings.contains("cash")) {
                    // The member replaces the whole map: giving only USD also removes the built-in
                    // EUR balance. Positions and orders are replaced in the same way.
                    account->cash.clear();
                    for (const auto& [ccy, amount] : settings.at("cash").items()) {
                        account->cash[ccy] = amount.get<double>();
                    }
                }
                if (settings.contains("positions")) {
                    account->positions.clear();
                    for (const auto& p : settings.at("positions")) {
                        const auto symbol = p.at("symbol").get<std::string>();
                        if (!find_symbol(symbol)) return fmt::format("unknown symbol {}", symbol);
                        account->positions.push_back(seeded_position(
                            symbol, p.at("quantity").get<double>(), p.value("avgCost", 0.0)));
                    }
                }
                if (settings.contains("summary")) {
                    for (const auto& [tag, value] : settings.at("summary").items()) {
                        // Strings lose their JSON quotes and other values keep their JSON text, so
                        // a number can be overridden by any wording.
                        account->summary_overrides[tag] =
                            value.is_string() ? value.get<std::string>() : value.dump();
                    }
                }
            }
        }
        if (j.contains("orders")) {
            book.orders.clear();
            for (const auto& o : j.at("orders")) {
                const auto symbol = o.at("symbol").get<std::string>();
                if (!find_symbol(symbol)) return fmt::format("unknown symbol {}", symbol);
                Order order =
                    resting(o.at("account").get<std::string>(), symbol,
                            o.at("action").get<std::string>(), o.at("quantity").get<double>(),
                            o.at("lmtPrice").get<double>(), o.value("tif", "DAY"));
                order.client_id = o.value("clientId", 0);
                // Another client's order may carry an id of its own (0: one is handed out).
                order.order_id = o.value("orderId", std::int64_t{0});
                // Without this member the order rests, since a negative delay keeps it out of the
                // timed fills.
                order.fill_after_ms = o.value("fillAfterMs", std::int64_t{-1});
                bool known = false;
                for (const auto& a : book.accounts) known = known || a.code == order.account;
                if (!known) return fmt::format("order account {} is not managed", order.account);
                book.orders.push_back(std::move(order));
            }
        }
    } catch (const nlohmann::json::exception& e) {
        // Missing members and values of the wrong type arrive here too, because at() and get()
        // throw.
        return fmt::format("{}: {}", file, e.what());
    }
    return std::nullopt;
}

}  // namespace twssim
