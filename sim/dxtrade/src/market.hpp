// The simulated market: instruments with a random-walk quote, accounts, a matching engine for
// market, limit and stop orders, netting positions, account metrics and short-locate offers.
// Plain logic without I/O; every change is returned as the push messages it causes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dxsim {

using json = nlohmann::json;

struct InstrumentDef {
    std::int64_t id = 0;
    std::string symbol;
    std::string description;
    std::string type;  // "STOCK", "ETF", "FX"
    std::string currency;
    std::string exchange;
    double tick = 0.01;
    int precision = 2;
    double pips_size = 0.01;
    double quantity_increment = 1;
    double lot_size = 1;
    double start_price = 100;
    int step_ticks = 2;  // largest move of one quote step
    int spread_min = 1;  // spread in ticks
    int spread_max = 3;
    double margin_rate = 0.25;
    bool hard_to_borrow = false;
};

// Appends the listed stocks (listing.cpp): enough that a search of a letter or two finds several.
void add_listed_stocks(std::vector<InstrumentDef>& out);

struct AccountDef {
    std::string id;
    std::string code;
    bool paper = true;
    std::string currency = "USD";
    double start_cash = 100000;
};

// One push message: type, the account it belongs to (empty: none) and its body. Market-data
// messages name the symbol they are about, so that only its subscribers get them.
struct Push {
    std::string type;
    std::string account;
    json body;
    std::string symbol;
};
using Pushes = std::vector<Push>;

// The answer to a REST call: status and JSON body.
struct Reply {
    unsigned status = 200;
    json body;
};

struct MarketConfig {
    std::uint64_t seed = 1;
    double max_quantity = 10000;
    bool partial_fills = false;
    bool reject_reason_text = false;
    bool dedupe_request_id = false;
    // ORDERS carries only the orders that changed since the last ORDERS of their account, not
    // the complete list (a long day's load stays linear).
    bool orders_changed_only = false;
    std::string user = "demo";
};

class Market {
  public:
    explicit Market(MarketConfig config);

    [[nodiscard]] const std::vector<InstrumentDef>& instruments() const { return instruments_; }
    [[nodiscard]] const InstrumentDef* find_instrument(std::string_view symbol) const;
    [[nodiscard]] const std::vector<AccountDef>& accounts() const { return accounts_; }
    [[nodiscard]] const AccountDef* find_account(std::string_view id) const;

    // One step of every quote's random walk, prints, then matching of resting orders.
    void tick(std::int64_t now, Pushes& out);
    // Fills the remaining part of partly filled orders (the partial-fills mode) and triggers.
    [[nodiscard]] json quote_json(const InstrumentDef& def, std::int64_t now) const;
    [[nodiscard]] json ladder_json(const InstrumentDef& def, std::string_view model);
    [[nodiscard]] static json instrument_json(const InstrumentDef& def);

    Reply place(const std::string& account, const json& payload, std::int64_t now, Pushes& out);
    [[nodiscard]] Reply precheck(const std::string& account, const json& payload) const;
    Reply cancel(const std::string& account, std::string_view chain_id, std::int64_t now,
                 Pushes& out);
    Reply close_position(const std::string& account, const json& payload, std::int64_t now,
                         Pushes& out);

    // A position held from the start, bought at the instrument's start price (the demo).
    bool seed_position(const std::string& account, std::string_view symbol, double quantity,
                       std::int64_t now);

    [[nodiscard]] json orders_json(const std::string& account) const;
    // The chain id of an order, empty when unknown.
    [[nodiscard]] std::string chain_id_of(std::int64_t order_id) const;
    [[nodiscard]] json orders_in_range(const std::string& account, std::int64_t from,
                                       std::int64_t to) const;
    [[nodiscard]] json positions_json(const std::string& account) const;
    [[nodiscard]] json metrics_json(const std::string& account) const;
    [[nodiscard]] bool has_positions(const std::string& account) const;

    // Short locate. An issued request gets an offer after a delay the caller chooses
    // (`locate_offer`), which expires unless accepted.
    [[nodiscard]] static std::vector<std::string> locate_destinations();
    Reply locate_issue(const std::string& account, std::string_view symbol, std::string_view qty,
                       std::int64_t now, Pushes& out, std::int64_t& new_id);
    void locate_offer(std::int64_t id, std::int64_t now, Pushes& out);
    void locate_expire(std::int64_t id, std::int64_t now, Pushes& out);
    Reply locate_accept(const std::string& account, std::string_view id, std::int64_t now,
                        Pushes& out);
    Reply locate_decline(const std::string& account, std::string_view id, std::int64_t now,
                         Pushes& out);
    [[nodiscard]] json locates_json(const std::string& account) const;
    [[nodiscard]] double located_shares(const std::string& account, std::string_view symbol) const;

    static constexpr std::int64_t offer_lifetime_ms = 60000;

  private:
    struct Book {
        std::int64_t bid = 0;  // in ticks
        std::int64_t ask = 0;
        double last = 0;
        std::int64_t volume = 0;
    };
    struct Leg {
        std::string effect;
        std::string position_code;
        double quantity = 0;  // signed
    };
    struct Order {
        std::int64_t id = 0;
        std::string chain_id;
        std::int64_t version = 1;
        std::string account;
        std::string symbol;
        std::string type;
        std::string tif;
        std::string side;
        double quantity = 0;  // signed
        std::optional<double> limit;
        std::optional<double> stop;
        double filled = 0;  // magnitude
        double average = 0;
        std::string status;
        std::string reject_text;
        std::string request_id;
        std::string route;
        std::int64_t created = 0;
        std::int64_t modified = 0;
        std::optional<std::int64_t> last_fill;
        std::vector<Leg> legs;
        bool triggered = false;
    };
    struct Position {
        std::string code;
        double quantity = 0;
        double average = 0;
        std::int64_t opened = 0;
        std::int64_t modified = 0;
    };
    struct Account {
        AccountDef def;
        double realised = 0;
        std::map<std::string, Position> positions;  // by symbol
        std::map<std::string, double> located;      // shares located, by symbol
    };
    struct Locate {
        std::int64_t id = 0;
        std::string account;
        std::string symbol;
        std::string state;
        std::string provider;
        std::int64_t created = 0;
        std::int64_t requested = 0;
        std::int64_t offered = 0;
        std::int64_t filled = 0;
        double price = 0;
        std::int64_t expires = 0;
        std::string reject_reason;
        bool declined = false;
    };

    [[nodiscard]] double price_of(const InstrumentDef& def, std::int64_t ticks) const;
    [[nodiscard]] double bid(const InstrumentDef& def) const;
    [[nodiscard]] double ask(const InstrumentDef& def) const;
    Account* account(const std::string& id);
    [[nodiscard]] const Account* account(const std::string& id) const;
    [[nodiscard]] double available_funds(const Account& acc) const;
    [[nodiscard]] double margin_of(const Account& acc) const;
    [[nodiscard]] double open_pl(const Account& acc) const;
    void plan_legs(Order& order);
    void fill(Order& order, double quantity, double price, std::int64_t now, Pushes& out);
    // Executes what can be executed now; true when the order changed.
    bool match(Order& order, std::int64_t now, Pushes& out);
    void reject(Order& order, std::string key, std::vector<std::string> parameters, int code,
                std::string text, std::int64_t now, Pushes& out);
    [[nodiscard]] json order_json(const Order& order) const;
    [[nodiscard]] json trade_log(const Order& order, std::string_view status, std::int64_t now,
                                 const json& reject_reason) const;
    void push_orders(const std::string& account, Pushes& out) const;
    void flush_logs(Pushes& out);
    void push_account_state(const std::string& account, Pushes& out) const;
    void push_locates(const std::string& account, Pushes& out) const;
    [[nodiscard]] json locate_json(const Locate& loc) const;
    Locate* find_locate(const std::string& account, std::string_view id);

    MarketConfig config_;
    std::mt19937_64 rng_;
    std::vector<InstrumentDef> instruments_;
    std::vector<AccountDef> accounts_;
    std::map<std::string, Book> books_;
    std::map<std::string, Account> account_state_;
    std::vector<Order> orders_;
    std::vector<Locate> locates_;
    std::map<std::string, Reply> replies_by_request_;
    // What was last pushed of each order (version, filled), for `orders_changed_only`.
    mutable std::map<std::int64_t, std::pair<std::int64_t, double>> pushed_;
    Pushes fill_logs_;
    std::int64_t next_order_id_ = 5001;
    std::int64_t next_chain_id_ = 900001;
    std::int64_t next_position_code_ = 70001;
    std::int64_t next_locate_id_ = 30001;
    std::size_t next_provider_ = 0;
};

}  // namespace dxsim
