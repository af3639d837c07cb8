// The simulated market: quotes, matching, positions, metrics and short locates.
#include "market.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace dxsim {

namespace {

// Scales, rounds half away from zero and scales back: 0.85004 with 4 decimals becomes 8500.4, then
// 8500, then 0.85. It trims the noise that binary fractions pick up in arithmetic, so that prices
// and sums appear in the JSON with the digits meant.
double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// fmt writes the shortest text that reads back as the same double, so a tick of 0.0001 appears as
// such and not with a tail of digits.
std::string number_text(double value) {
    return fmt::format("{}", value);
}

// An order in one of these states is finished: matching and the order book pass over it and cancel
// refuses it. The comparison is by exact text, so a new final state must be added here or such
// orders would go on being matched.
bool is_final(std::string_view status) {
    return status == "FILLED" || status == "CANCELED" || status == "REJECTED" ||
           status == "EXPIRED";
}

// The order of this list matters beyond its display. tick() walks it and draws random numbers for
// each entry, so adding, removing or moving an instrument changes the quotes that a given seed
// produces.
std::vector<InstrumentDef> make_instruments() {
    // Sets what differs between stocks; tick, spread, step and margin rate keep the defaults of
    // InstrumentDef unless a line below changes them.
    auto stock = [](std::int64_t id, std::string sym, std::string desc, std::string exch,
                    double price) {
        InstrumentDef d;
        d.id = id;
        d.symbol = std::move(sym);
        d.description = std::move(desc);
        d.type = "STOCK";
        d.currency = "USD";
        d.exchange = std::move(exch);
        d.start_price = price;
        return d;
    };
    std::vector<InstrumentDef> out;
    out.push_back(stock(1001, "AAPL", "Apple Inc.", "NASDAQ", 190.00));
    out.push_back(stock(1002, "MSFT", "Microsoft Corporation", "NASDAQ", 410.00));
    out.push_back(stock(1003, "TSLA", "Tesla, Inc.", "NASDAQ", 250.00));
    out.push_back(stock(1004, "NVDA", "NVIDIA Corporation", "NASDAQ", 120.00));
    out.push_back(stock(1005, "AMZN", "Amazon.com, Inc.", "NASDAQ", 180.00));
    auto gme = stock(1006, "GME", "GameStop Corp.", "NYSE", 25.00);
    // locate_offer answers each short-locate request for this symbol with a rejection, which gives
    // clients a way to meet that case.
    gme.hard_to_borrow = true;
    out.push_back(gme);
    // A low price needs a finer grid. With a tick of 0.0001 the start price is 8500 ticks, and a
    // spread of 2 to 10 ticks is 0.0002 to 0.0010.
    auto penny = stock(1007, "SNDL", "SNDL Inc.", "NASDAQ", 0.8500);
    penny.tick = 0.0001;
    penny.precision = 4;
    penny.pips_size = 0.0001;
    penny.step_ticks = 5;
    penny.spread_min = 2;
    penny.spread_max = 10;
    out.push_back(penny);
    auto spy = stock(1008, "SPY", "SPDR S&P 500 ETF Trust", "ARCA", 560.00);
    // Shorts can still be located for this type, since locate_issue accepts STOCK and ETF.
    spy.type = "ETF";
    out.push_back(spy);
    auto qqq = stock(1009, "QQQ", "Invesco QQQ Trust", "NASDAQ", 480.00);
    qqq.type = "ETF";
    out.push_back(qqq);
    // The one instrument that is not traded in shares. Quantities go in steps of 1000, a pip is
    // ten ticks, and a margin rate of 0.02 means that 100000 bought at 1.085 ties up 2170.
    InstrumentDef fx;
    fx.id = 1010;
    fx.symbol = "EURUSD";
    fx.description = "Euro vs US Dollar";
    fx.type = "FX";
    fx.currency = "USD";
    fx.exchange = "FX";
    fx.tick = 0.00001;
    fx.precision = 5;
    fx.pips_size = 0.0001;
    fx.quantity_increment = 1000;
    fx.lot_size = 100000;
    fx.start_price = 1.08500;
    fx.step_ticks = 5;
    fx.spread_min = 5;
    fx.spread_max = 15;
    fx.margin_rate = 0.02;
    out.push_back(fx);
    add_listed_stocks(out);
    return out;
}

// The values are given by position, so they must follow the member order of AccountDef; the last
// one is the cash that metrics and buying power start from.
std::vector<AccountDef> make_accounts() {
    return {
        AccountDef{"DEMO1001", "DEMO1001", true, "USD", 100000},
        AccountDef{"LIVE2001", "LIVE2001", false, "USD", 25000},
        AccountDef{"DEMO1002", "DEMO1002", true, "USD", 50000},
    };
}

// One failed check in place(). Key, parameters and code form the reason object of the trade log;
// the text is what the order itself shows as its rejectReason.
struct Rejection {
    std::string key;
    std::vector<std::string> parameters;
    int code = 0;
    std::string text;
};

// A missing member and one of another type look the same to the caller, so a price sent as the
// string "10.5" counts as not given.
std::optional<double> number_member(const json& obj, const char* name) {
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Returns an empty text for a missing member as well as for one that is not a string, so callers
// test for emptiness and need no error path.
std::string string_member(const json& obj, const char* name) {
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Takes digits and nothing else: a sign, a space or a decimal point gives no value, while "007"
// gives 7. Since the input is at most 18 digits long, the result stays below 10^18 and the
// multiplication in the loop cannot overflow an int64.
std::optional<std::int64_t> parse_int(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// The random generator is seeded from the stored config_ and not from the parameter, which has
// been moved from by then. The body gives each instrument a book and each account its state, and
// the lookups further down rely on both being there.
Market::Market(MarketConfig config)
    : config_(std::move(config)),
      rng_(config_.seed),
      instruments_(make_instruments()),
      accounts_(make_accounts()) {
    for (const auto& def : instruments_) {
        Book book;
        // Books are kept in whole ticks. For SNDL, 0.85 / 0.0001 is 8500, and with a smallest
        // spread of 2 the bid starts at 8500 - 1 - 1 = 8498 and the ask at 8500. llround is needed
        // because the division can land just beside the whole number.
        const auto mid = static_cast<std::int64_t>(std::llround(def.start_price / def.tick));
        book.bid = mid - def.spread_min / 2 - 1;
        book.ask = book.bid + def.spread_min;
        book.last = price_of(def, mid);
        book.volume = 100000;
        books_[def.symbol] = book;
    }
    // Each account starts with nothing realised, no positions and no located shares; the values
    // follow the member order of Account.
    for (const auto& def : accounts_) account_state_[def.id] = Account{def, 0, {}, {}};
}

// Returns null for an unknown symbol. The pointer leads into instruments_, so it holds as long as
// that list is not changed.
const InstrumentDef* Market::find_instrument(std::string_view symbol) const {
    for (const auto& def : instruments_) {
        if (def.symbol == symbol) return &def;
    }
    return nullptr;
}

const AccountDef* Market::find_account(std::string_view id) const {
    for (const auto& def : accounts_) {
        if (def.id == id) return &def;
    }
    return nullptr;
}

// Uses find and not the index operator, which would create an account for any id a client sends.
// Null means unknown, and the entry points that take an account id from outside test for it.
Market::Account* Market::account(const std::string& id) {
    const auto it = account_state_.find(id);
    return it == account_state_.end() ? nullptr : &it->second;
}

const Market::Account* Market::account(const std::string& id) const {
    const auto it = account_state_.find(id);
    return it == account_state_.end() ? nullptr : &it->second;
}

// The way from the integer book to a price: 8498 ticks of 0.0001 become 0.8498. Because the random
// walk adds whole ticks, rounding errors do not build up over many steps.
double Market::price_of(const InstrumentDef& def, std::int64_t ticks) const {
    return round_to(static_cast<double>(ticks) * def.tick, def.precision);
}

// at() throws for a symbol without a book; the constructor has made one for each instrument, so a
// definition out of instruments_ is enough to call this.
double Market::bid(const InstrumentDef& def) const {
    return price_of(def, books_.at(def.symbol).bid);
}
double Market::ask(const InstrumentDef& def) const {
    return price_of(def, books_.at(def.symbol).ask);
}

// ---------------------------------------------------------------------------------------------
// Market data

void Market::tick(std::int64_t now, Pushes& out) {
    // All books move before the first order is matched, so the orders see the prices of this step
    // whatever their place in the list.
    for (const auto& def : instruments_) {
        auto& book = books_[def.symbol];
        std::uniform_int_distribution<int> step(-def.step_ticks, def.step_ticks);
        std::uniform_int_distribution<int> spread(def.spread_min, def.spread_max);
        book.bid += step(rng_);
        // Half the start price is the lower limit of the walk, which keeps prices well above zero.
        // For SNDL that is 4250 ticks; a bid that falls below it is put at 4250 + 5 = 4255.
        const auto floor_ticks =
            static_cast<std::int64_t>(std::llround(def.start_price / def.tick / 2));
        if (book.bid < floor_ticks) book.bid = floor_ticks + def.step_ticks;
        // Drawn anew at each step and added to the bid, so the ask stays above the bid for any
        // instrument whose smallest spread is positive.
        book.ask = book.bid + spread(rng_);
        std::uniform_int_distribution<int> chance(0, 9);
        // The draw is 0 to 9, so an instrument prints a trade in about three of ten steps. The
        // draws inside happen on that branch alone, which makes the random sequence depend on this
        // result.
        if (chance(rng_) < 3) {
            std::uniform_int_distribution<int> lots(1, 5);
            const auto size = lots(rng_) * 100;
            // About half of the prints are at the ask and the rest at the bid, with a size of 100
            // to 500.
            const bool at_ask = chance(rng_) < 5;
            book.last = price_of(def, at_ask ? book.ask : book.bid);
            book.volume += size;
            out.push_back(Push{"TIME_AND_SALE", "",
                               json::array({json{{"symbol", def.symbol},
                                                 {"list", json::array({json{
                                                              {"time", now},
                                                              {"exchangeCode", def.exchange},
                                                              {"price", book.last},
                                                              {"size", size},
                                                              {"type", "TRADE"},
                                                          }})}}}),
                               def.symbol});
        }
    }
    // Collects the accounts of changed orders, so that an account with several fills in one step
    // gets a single set of messages that shows the result of them all.
    std::vector<std::string> changed;
    for (auto& order : orders_) {
        if (is_final(order.status)) continue;
        if (match(order, now, out)) changed.push_back(order.account);
    }
    // std::unique removes equal neighbours and nothing else, hence the sort before it: B, A, B
    // becomes A, B, B and then A, B.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const auto& acc : changed) {
        push_orders(acc, out);
        push_account_state(acc, out);
    }
    // Must stay after the loop above, so that the trade logs of the fills come behind the ORDERS
    // messages they refer to.
    flush_logs(out);
}

// Hands over the trade logs that fill() has set aside. Whoever calls match() has to call this
// after push_orders; otherwise the logs would wait for the next flush. The entries are moved out,
// so the list is cleared at once.
void Market::flush_logs(Pushes& out) {
    for (auto& p : fill_logs_) out.push_back(std::move(p));
    fill_logs_.clear();
}

json Market::quote_json(const InstrumentDef& def, std::int64_t now) const {
    const auto& book = books_.at(def.symbol);
    // The middle of an odd spread lies on half a tick, so one more decimal is kept: 8498 and 8501
    // ticks give 8499.5, which is 0.84995 for an instrument with 4 decimals.
    const double mark =
        round_to(static_cast<double>(book.bid + book.ask) / 2.0 * def.tick, def.precision + 1);
    return json{{"symbol", def.symbol},
                {"bid", price_of(def, book.bid)},
                {"ask", price_of(def, book.ask)},
                {"markPrice", mark},
                {"date", now}};
}

// Builds each side from five invented levels and the resting orders. It is not const because the
// sizes come from rng_, the same generator that moves the quotes, so a request for a ladder
// changes the quotes that follow for a given seed.
json Market::ladder_json(const InstrumentDef& def, std::string_view model) {
    const auto& book = books_.at(def.symbol);
    std::uniform_int_distribution<int> lots(1, 20);
    // Price (in ticks) to size and makers; the resting limit orders of every account are in the
    // book too, so a client finds its own orders' levels.
    struct Level {
        std::int64_t size = 0;
        json makers = json::array();
    };
    auto side = [&](std::int64_t best, int direction, bool buys) {
        // Keyed by ticks, so an order resting at an invented level joins it: 400 shares there and
        // an order for 100 make a level of 500 with one more maker entry. The map also keeps the
        // prices sorted for the output.
        std::map<std::int64_t, Level> levels;
        for (int i = 0; i < 5; ++i) {
            const int a = lots(rng_) * 100;
            const int b = lots(rng_) * 100;
            // Steps away from the best price: with direction -1 a best bid of 8498 gives levels
            // 8498 down to 8494, with 1 the asks climb.
            Level& level = levels[best + direction * i];
            level.size = a + b;
            // The ORDER model shows the two sizes as separate makers; any other model shows their
            // sum under the instrument's own exchange. The level size is the same for both.
            if (model == "ORDER") {
                level.makers.push_back({{"exchangeCode", "NSDQ"}, {"size", a}});
                level.makers.push_back({{"exchangeCode", "ARCA"}, {"size", b}});
            } else {
                level.makers.push_back({{"exchangeCode", def.exchange}, {"size", a + b}});
            }
        }
        for (const auto& order : orders_) {
            // An order without a limit has no price level to stand on, so it does not appear.
            if (is_final(order.status) || order.symbol != def.symbol || !order.limit) continue;
            if ((order.side == "BUY") != buys) continue;
            // A stop that has not been triggered is not in the market yet, and showing it would
            // give its level away.
            if (order.stop && !order.triggered) continue;
            const auto ticks = static_cast<std::int64_t>(std::llround(*order.limit / def.tick));
            // What has been filled is taken off, so a partly filled order for 300 with 100 done
            // adds 200.
            const auto remaining =
                static_cast<std::int64_t>(std::llround(std::abs(order.quantity) - order.filled));
            if (remaining <= 0) continue;
            // Creates the level when the order rests outside the five invented ones, so a side can
            // have more than five entries.
            Level& level = levels[ticks];
            level.size += remaining;
            level.makers.push_back({{"exchangeCode", "SIM"}, {"size", remaining}});
        }
        json out = json::array();
        // Moves the makers out of the level, so each level may be emitted just once.
        auto emit = [&](std::int64_t ticks, Level& level) {
            out.push_back({{"price", price_of(def, ticks)},
                           {"size", level.size},
                           {"marketMakerTOs", std::move(level.makers)}});
        };
        // Bids from the highest down, asks from the lowest up.
        if (direction < 0) {
            for (auto it = levels.rbegin(); it != levels.rend(); ++it) emit(it->first, it->second);
        } else {
            for (auto& [ticks, level] : levels) emit(ticks, level);
        }
        return out;
    };
    return json{{"orderBookSymbol", {{"symbol", def.symbol}, {"modelFilter", model}}},
                {"bids", side(book.bid, -1, true)},
                {"asks", side(book.ask, 1, false)}};
}

// Mixes the fields of the definition with constants that are the same for all instruments. FX is
// told apart by its type text, which decides the subtype and the trading hours.
json Market::instrument_json(const InstrumentDef& def) {
    return json{
        {"id", def.id},
        {"symbol", def.symbol},
        {"description", def.description},
        {"type", def.type},
        {"subtype", def.type == "FX" ? "SPOT" : "COMMON"},
        {"currency", def.currency},
        {"currencyPrecision", 2},
        {"precision", def.precision},
        {"pipsSize", def.pips_size},
        {"quantityIncrement", def.quantity_increment},
        {"quantityPrecision", 0},
        {"priceIncrement", def.tick},
        {"lotSize", def.lot_size},
        {"multiplier", 1.0},
        {"open", true},
        {"tradingHours",
         def.type == "FX" ? "00:00-24:00 America/New_York" : "09:30-16:00 America/New_York"},
        {"additionalFields", {{"exchange", def.exchange}}},
        {"version", 1},
    };
}

// ---------------------------------------------------------------------------------------------
// Accounts and metrics

double Market::margin_of(const Account& acc) const {
    // Based on the average entry price and not on the current quote, so the margin changes with
    // fills and not with each tick. Longs and shorts count alike: 10000 EURUSD at 1.085 take 10000
    // * 1.085 * 0.02 = 217. Positions come from checked orders or seed_position, so the definition
    // is there.
    double margin = 0;
    for (const auto& [symbol, pos] : acc.positions) {
        const auto* def = find_instrument(symbol);
        margin += std::abs(pos.quantity) * pos.average * def->margin_rate;
    }
    return margin;
}

// Values each position at the price it could be closed at, the bid for a long and the ask for a
// short, so a new position starts with a loss of the spread. The signed quantity handles shorts:
// sold 100 at 10 with the ask at 9 gives (9 - 10) * -100 = 100.
double Market::open_pl(const Account& acc) const {
    double pl = 0;
    for (const auto& [symbol, pos] : acc.positions) {
        const auto* def = find_instrument(symbol);
        const double mark = pos.quantity > 0 ? bid(*def) : ask(*def);
        pl += (mark - pos.average) * pos.quantity;
    }
    return pl;
}

// The figure that place() holds the margin of a new order against. It is not rounded and can be
// negative after losses, so callers that show it as buying power limit it to zero first.
double Market::available_funds(const Account& acc) const {
    return acc.def.start_cash + acc.realised + open_pl(acc) - margin_of(acc);
}

// fill() erases a position that reaches zero, so a list that is not empty means something is held.
bool Market::has_positions(const std::string& id) const {
    const auto* acc = account(id);
    return acc != nullptr && !acc->positions.empty();
}

// Rounds in stages, so that the figures sent agree with one another. With 100000 cash, 50
// realised, -20 open and 10000 margin, equity is 100030, available funds are 90030 and buying
// power is four times that, 360120. An unknown account gives an empty object.
json Market::metrics_json(const std::string& id) const {
    const auto* acc = account(id);
    if (acc == nullptr) return json::object();
    const double pl = round_to(open_pl(*acc), 2);
    const double realised = round_to(acc->realised, 2);
    const double equity = round_to(acc->def.start_cash + acc->realised + pl, 2);
    const double margin = round_to(margin_of(*acc), 2);
    const double available = round_to(equity - margin, 2);
    return json{{"allMetrics",
                 {
                     {"availableFunds", available},
                     {"openPl", pl},
                     {"equity", equity},
                     {"initialMargin", margin},
                     {"maintenanceMargin", round_to(margin * 0.75, 2)},
                     {"netLiquidation", equity},
                     {"cashWithoutLoan", round_to(acc->def.start_cash + realised, 2)},
                     {"stockBuyingPower", round_to(std::max(0.0, available) * 4, 2)},
                     {"settledFunds", acc->def.start_cash},
                     {"dayClosedPl", realised},
                     {"dayNetPl", round_to(realised + pl, 2)},
                     {"dayOpenPl", pl},
                 }}};
}

// The quantity and cost are signed and openCost is not: a short of 100 at 25 has a cost of -2500
// and an openCost of 2500. An unknown account gives an empty list.
json Market::positions_json(const std::string& id) const {
    json list = json::array();
    const auto* acc = account(id);
    if (acc == nullptr) return list;
    for (const auto& [symbol, pos] : acc->positions) {
        const auto* def = find_instrument(symbol);
        // Like the real platform, a position names its instrument by id only.
        list.push_back({
            {"uid", pos.code},
            {"accountId", id},
            {"positionKey", {{"instrumentId", def->id}, {"positionCode", pos.code}}},
            {"quantity", pos.quantity},
            {"cost", round_to(pos.average * pos.quantity, 6)},
            {"costBasis", pos.average},
            {"openCost", round_to(pos.average * std::abs(pos.quantity), 6)},
            {"marginRate", def->margin_rate},
            {"time", pos.opened},
            {"modifiedTime", pos.modified},
            {"userLogin", config_.user},
            {"takeProfit", nullptr},
            {"stopLoss", nullptr},
        });
    }
    return list;
}

// Sends the complete position list, so a closed position shows by its absence. It belongs after
// the fills of a step are all done, as tick() and place() do it.
void Market::push_account_state(const std::string& account_id, Pushes& out) const {
    out.push_back(Push{"POSITIONS", account_id, positions_json(account_id), ""});
    out.push_back(Push{"ACCOUNT_METRICS", account_id, metrics_json(account_id), ""});
}

// ---------------------------------------------------------------------------------------------
// Orders

json Market::order_json(const Order& o) const {
    // Can be null: a rejected order with an unknown symbol is stored as well and must still be
    // shown, with a null instrument id.
    const auto* def = find_instrument(o.symbol);
    const double remaining = std::abs(o.quantity) - o.filled;
    json legs = json::array();
    for (const auto& leg : o.legs) {
        json l{
            {"instrumentId", def != nullptr ? json(def->id) : json(nullptr)},
            {"instrument", o.symbol},
            {"symbol", o.symbol},
            {"positionEffect", leg.effect},
            {"positionCode", leg.position_code.empty() ? json(nullptr) : json(leg.position_code)},
            {"ratioQuantity", 1},
            {"legRatio", 1},
            {"quantity", leg.quantity}};
        if (o.limit) l["price"] = *o.limit;
        legs.push_back(std::move(l));
    }
    // A finished order reports nothing remaining even if it was cut short: 300 ordered, 100 filled
    // and then cancelled gives a filledQuantity of 100 and a remainingQuantity of 0. The quantity
    // keeps its sign, negative for a sale.
    json j{
        {"orderId", o.id},
        {"orderCode", std::to_string(o.id)},
        {"accountId", o.account},
        {"orderChainId", o.chain_id},
        {"version", o.version},
        {"requestId", o.request_id},
        {"clientOrderId", o.request_id},
        {"type", o.type},
        {"status", o.status},
        {"finalStatus", is_final(o.status)},
        {"quantity", o.quantity},
        {"filledQuantity", o.filled},
        {"remainingQuantity", is_final(o.status) ? 0.0 : remaining},
        {"timeInForce", o.tif},
        {"createdTime", o.created},
        {"modifiedTime", o.modified},
        {"legCount", o.legs.size()},
        {"legs", legs},
        {"instruments",
         {{o.symbol,
           {{"id", def != nullptr ? json(def->id) : json(nullptr)}, {"symbol", o.symbol}}}}},
    };
    // From here on a member without a value is left out instead of being sent as null, so a client
    // has to test for its presence.
    if (o.limit) j["limitPrice"] = *o.limit;
    if (o.stop) j["stopPrice"] = *o.stop;
    if (o.filled > 0) j["averagePrice"] = o.average;
    if (o.last_fill) j["lastFillTime"] = *o.last_fill;
    if (!o.reject_text.empty()) j["rejectReason"] = o.reject_text;
    if (!o.route.empty()) j["route"] = o.route;
    return j;
}

// Includes filled, cancelled and rejected orders, in the order in which they were placed.
json Market::orders_json(const std::string& account_id) const {
    json list = json::array();
    for (const auto& o : orders_) {
        if (o.account == account_id) list.push_back(order_json(o));
    }
    return list;
}

// Selects by the time of creation and not of the last change; both ends of the range belong to it.
json Market::orders_in_range(const std::string& account_id, std::int64_t from,
                             std::int64_t to) const {
    json list = json::array();
    for (const auto& o : orders_) {
        if (o.account == account_id && o.created >= from && o.created <= to) {
            list.push_back(order_json(o));
        }
    }
    return list;
}

// Reads the stored orders, so a change has to be made in orders_ before this is called. In the
// changed-only mode pushed_ remembers version and filled quantity per order, and an order whose
// pair is the same as last time is skipped; a change that clients must see therefore has to raise
// one of the two.
void Market::push_orders(const std::string& account_id, Pushes& out) const {
    if (!config_.orders_changed_only) {
        out.push_back(Push{"ORDERS", account_id, orders_json(account_id), ""});
        return;
    }
    json list = json::array();
    for (const auto& o : orders_) {
        if (o.account != account_id) continue;
        auto& last = pushed_[o.id];
        if (last == std::pair{o.version, o.filled}) continue;
        last = {o.version, o.filled};
        list.push_back(order_json(o));
    }
    // The changed-only mode sends nothing when no order has changed, whereas the complete list
    // above goes out even if it is empty.
    if (!list.empty()) out.push_back(Push{"ORDERS", account_id, std::move(list), ""});
}

// Leads from the order id that a reply carries to the chain id that cancel() asks for; an unknown
// id gives an empty text.
std::string Market::chain_id_of(std::int64_t order_id) const {
    for (const auto& o : orders_) {
        if (o.id == order_id) return o.chain_id;
    }
    return {};
}

// Describes the order as it stands at the time of the call, so it must be built after the state
// has changed. Quantities are unsigned here, with the side beside them. A rejected order has no
// planned legs, which is why the effect falls back to OPENING.
json Market::trade_log(const Order& o, std::string_view status, std::int64_t now,
                       const json& reject_reason) const {
    const auto* def = find_instrument(o.symbol);
    json params{
        {"orderKey", std::to_string(o.id)},
        {"symbol", o.symbol},
        {"orderType", o.type},
        {"orderSide", o.side},
        {"orderStatus", status},
        {"quantity", std::abs(o.quantity)},
        {"remainingQuantity", std::abs(o.quantity) - o.filled},
        {"filledQuantity", o.filled},
        {"orderTimeInForce", o.tif},
        {"instrumentType", def != nullptr ? def->type : std::string("STOCK")},
        {"positionEffect", o.legs.empty() ? std::string("OPENING") : o.legs.front().effect},
        {"rejectReason", reject_reason},
    };
    if (o.limit) params["price"] = *o.limit;
    if (o.filled > 0) params["filledPrice"] = o.average;
    return json{
        {"accountId", o.account},
        {"account", o.account},
        {"messageCategory", "TRADE_LOG"},
        {"messageType", "ORDER"},
        {"historyMessage", false},
        {"triggeredBeforeLogin", false},
        {"critical", status == "REJECTED"},
        {"timeStamp", now},
        {"key", fmt::format("order.{}", status)},
        {"parametersTO", params},
    };
}

// The order passed in must be the one stored in orders_, because push_orders reads that list; a
// local copy would be marked as rejected without the client seeing it.
void Market::reject(Order& order, std::string key, std::vector<std::string> parameters, int code,
                    std::string text, std::int64_t now, Pushes& out) {
    order.status = "REJECTED";
    order.reject_text = text;
    order.modified = now;
    // The platform's trade log carries the reason as an object of a translation key, its
    // parameters and an error code.
    json reason = config_.reject_reason_text ? json(text)
                                             : json{{"key", std::move(key)},
                                                    {"parameters", std::move(parameters)},
                                                    {"errorCode", code}};
    push_orders(order.account, out);
    out.push_back(Push{"MESSAGE", order.account,
                       json::array({trade_log(order, "REJECTED", now, reason)}), ""});
}

// Splits what is left of the order by what the account holds. With 100 held and a sale of 300,
// remaining is -300 and the legs are CLOSING -100 and OPENING -200. The account must exist.
void Market::plan_legs(Order& order) {
    order.legs.clear();
    auto* acc = account(order.account);
    const double remaining =
        (std::abs(order.quantity) - order.filled) * (order.quantity < 0 ? -1.0 : 1.0);
    const auto it = acc->positions.find(order.symbol);
    const double held = it == acc->positions.end() ? 0.0 : it->second.quantity;
    // True when the order goes against the position. A holding of zero has no direction and counts
    // as opening.
    if (held != 0 && (held > 0) != (remaining > 0)) {
        const double closing = std::min(std::abs(remaining), std::abs(held));
        order.legs.push_back(Leg{"CLOSING", it->second.code, remaining > 0 ? closing : -closing});
        const double rest = std::abs(remaining) - closing;
        if (rest > 0) order.legs.push_back(Leg{"OPENING", "", remaining > 0 ? rest : -rest});
    } else {
        // Adding to a position reuses its code; for a new one the code stays empty until fill()
        // creates the position.
        order.legs.push_back(
            Leg{"OPENING", it == acc->positions.end() ? "" : it->second.code, remaining});
    }
}

// Puts a position in place at the start price without an order, a message or a check of funds, and
// replaces one already held in that symbol. It returns false for an unknown account or symbol and
// for a quantity that is zero or not finite.
bool Market::seed_position(const std::string& account_id, std::string_view symbol, double quantity,
                           std::int64_t now) {
    auto* acc = account(account_id);
    const auto* def = find_instrument(symbol);
    if (acc == nullptr || def == nullptr || quantity == 0 || !std::isfinite(quantity)) return false;
    Position pos;
    pos.code = std::to_string(next_position_code_++);
    pos.quantity = quantity;
    pos.average = def->start_price;
    pos.opened = now;
    pos.modified = now;
    acc->positions[def->symbol] = pos;
    return true;
}

// Books a trade of the given positive quantity, with the direction taken from the sign of the
// order: first the position and realised result, then the order's own totals, then the tape. It
// pushes no ORDERS message; the caller does that afterwards and then calls flush_logs.
void Market::fill(Order& order, double quantity, double price, std::int64_t now, Pushes& out) {
    auto* acc = account(order.account);
    const double signed_qty = order.quantity < 0 ? -quantity : quantity;
    // Must come before the position and order.filled change, because the legs describe what this
    // fill does to the holding as it was.
    plan_legs(order);
    auto& positions = acc->positions;
    auto it = positions.find(order.symbol);
    // The new entry is created with the order's code and time and then goes through the adding
    // branch below like any other. The first leg receives the code, as it could not be known when
    // the legs were planned.
    if (it == positions.end()) {
        Position pos;
        pos.code = std::to_string(next_position_code_++);
        pos.opened = now;
        it = positions.emplace(order.symbol, pos).first;
        if (!order.legs.empty()) order.legs.front().position_code = pos.code;
    }
    auto& pos = it->second;
    // Opening or adding weights the average by quantity: 100 at 10 and another 100 at 12 give (10
    // * 100 + 12 * 100) / 200 = 11. No result is realised here.
    if (pos.quantity == 0 || (pos.quantity > 0) == (signed_qty > 0)) {
        const double total = std::abs(pos.quantity) + quantity;
        pos.average = (pos.average * std::abs(pos.quantity) + price * quantity) / total;
        pos.quantity += signed_qty;
    } else {
        // Reducing a position realises the result of the closed part and keeps the average of the
        // rest. With 100 held at 10 and 300 sold at 12, closing is 100, realised grows by 200 and
        // the other 200 turn the position short at 12.
        const double closing = std::min(quantity, std::abs(pos.quantity));
        acc->realised += (price - pos.average) * closing * (pos.quantity > 0 ? 1.0 : -1.0);
        const double rest = quantity - closing;
        pos.quantity += signed_qty > 0 ? closing : -closing;
        // Fractional quantities can leave a tiny remainder; setting it to zero lets the exact
        // comparison further down recognise the position as closed.
        if (std::abs(pos.quantity) < 1e-9) pos.quantity = 0;
        // Going through zero makes a new position, so it gets its own code, average and opening
        // time. That code belongs to the second leg, the opening one.
        if (rest > 0) {
            pos.code = std::to_string(next_position_code_++);
            pos.quantity = signed_qty > 0 ? rest : -rest;
            pos.average = price;
            pos.opened = now;
            if (order.legs.size() > 1) order.legs.back().position_code = pos.code;
        }
    }
    pos.modified = now;
    const auto* def = find_instrument(order.symbol);
    pos.average = round_to(pos.average, def->precision + 4);
    // pos refers to this map entry and is invalid after the erase, so all work on it has to be
    // finished above this line.
    if (pos.quantity == 0) positions.erase(it);

    // Uses the filled quantity from before this trade, so it has to run ahead of the increment
    // below: 50 at 10 followed by 50 at 12 gives 1100 / 100 = 11.
    order.average = (order.average * order.filled + price * quantity) / (order.filled + quantity);
    order.average = round_to(order.average, def->precision + 4);
    order.filled += quantity;
    order.last_fill = now;
    order.modified = now;
    ++order.version;
    // The small tolerance keeps an order from staying open because its partial fills add up to a
    // hair below the full quantity.
    order.status = order.filled + 1e-9 >= std::abs(order.quantity) ? "FILLED" : "WORKING";

    auto& book = books_[order.symbol];
    book.last = price;
    book.volume += static_cast<std::int64_t>(quantity);
    out.push_back(Push{"TIME_AND_SALE", "",
                       json::array({json{{"symbol", order.symbol},
                                         {"list", json::array({json{{"time", now},
                                                                    {"exchangeCode", def->exchange},
                                                                    {"price", price},
                                                                    {"size", quantity},
                                                                    {"type", "TRADE"}}})}}}),
                       order.symbol});
    // The trade log follows the ORDERS message that shows the fill.
    fill_logs_.push_back(Push{"MESSAGE", order.account,
                              json::array({trade_log(order, order.status, now, nullptr)}), ""});
}

// Tries an order against the current best price and returns whether anything about it changed,
// which tells the caller to push messages. A fill is at the best price and not at the limit. The
// order must have passed the checks of place(), since the instrument and the limit are used
// without a test.
bool Market::match(Order& order, std::int64_t now, Pushes& out) {
    const auto* def = find_instrument(order.symbol);
    const bool buy = order.quantity > 0;
    const double best = buy ? ask(*def) : bid(*def);
    bool changed = false;
    if (!order.triggered && order.stop) {
        // A buy stop waits until the ask has risen to it, a sell stop until the bid has fallen to
        // it. With a buy stop at 10.00, an ask of 9.99 returns here and 10.00 triggers; the tiny
        // margin keeps equal prices equal despite rounding.
        if (buy ? best + 1e-12 < *order.stop : best - 1e-12 > *order.stop) return false;
        // Stays set, so the order remains active if the price moves back. A STOP_LIMIT that does
        // not cross now goes on as an ordinary limit order.
        order.triggered = true;
        ++order.version;
        order.modified = now;
        changed = true;
    }
    // The other types have no limit to respect and fill as soon as they get here.
    const bool limited = order.type == "LIMIT" || order.type == "STOP_LIMIT";
    bool crosses = true;
    // A buy limit of 10.05 with the ask at 10.00 crosses and pays 10.00; a limit of 9.95 rests.
    if (limited) crosses = buy ? *order.limit + 1e-12 >= best : *order.limit - 1e-12 <= best;
    if (crosses) {
        double quantity = std::abs(order.quantity) - order.filled;
        // The test for nothing filled limits the halving to the first fill, so the next step
        // completes the order. Halves are rounded down to whole increments: 5000 EURUSD fill 2000
        // and then 3000. For 1000 the half would be 0, so the whole order fills at once.
        if (config_.partial_fills && order.filled == 0) {
            const double half =
                std::floor(quantity / 2 / def->quantity_increment) * def->quantity_increment;
            if (half > 0) quantity = half;
        }
        fill(order, quantity, best, now, out);
        changed = true;
    }
    // Comes after the fill, so an IOC order keeps what it got and loses the rest, also when the
    // halving above left that rest open.
    if (order.tif == "IOC" && !is_final(order.status)) {
        order.status = "CANCELED";
        ++order.version;
        order.modified = now;
        changed = true;
    }
    return changed;
}

// Estimates what an order would do to buying power without storing or pushing anything. The effect
// is negative: 10000 EURUSD with a limit of 1.08 need 216 of margin, which is -864 after the
// factor 4 that turns funds into buying power. An unknown symbol gives an effect of 0 and still a
// status of 200.
Reply Market::precheck(const std::string& account_id, const json& payload) const {
    const auto* acc = account(account_id);
    if (acc == nullptr || !payload.is_object()) {
        return Reply{400, {{"errorCode", 32}, {"message", "Incorrect request parameters"}}};
    }
    std::string symbol;
    if (const auto legs = payload.find("legs");
        legs != payload.end() && legs->is_array() && !legs->empty() && legs->front().is_object()) {
        symbol = string_member(legs->front(), "symbol");
    }
    const auto* def = find_instrument(symbol);
    const double quantity = std::abs(number_member(payload, "quantity").value_or(0));
    double price = 0;
    if (def != nullptr) {
        // Without a limit price the sign of the quantity picks the side that a market order would
        // trade at: the bid for a sale, the ask for a purchase.
        price = number_member(payload, "limitPrice")
                    .value_or(number_member(payload, "quantity").value_or(0) < 0 ? bid(*def)
                                                                                 : ask(*def));
    }
    const double effect = def == nullptr ? 0 : -quantity * price * def->margin_rate * 4;
    const double bp = std::max(0.0, available_funds(*acc)) * 4;
    return Reply{200,
                 {{"resultingBP", round_to(bp + effect, 2)},
                  {"estimatedBPEffect", round_to(effect, 2)},
                  {"currentBP", round_to(bp, 2)},
                  {"metrics", {{"potentialDayTrader", false}}}}};
}

// There are two kinds of refusal. A malformed request or unknown account gets a 400 and leaves no
// order behind, while an order that breaks a trading rule is stored as REJECTED, pushed to the
// client and answered with 200 and its id. An accepted order is announced first and then matched
// at once.
Reply Market::place(const std::string& account_id, const json& payload, std::int64_t now,
                    Pushes& out) {
    auto* acc = account(account_id);
    if (acc == nullptr) {
        return Reply{400, {{"errorCode", 2}, {"message", "Entity not found at server"}}};
    }
    const auto legs = payload.find("legs");
    // Exactly one leg is supported, and the code below relies on it being an object.
    if (legs == payload.end() || !legs->is_array() || legs->size() != 1 ||
        !legs->front().is_object()) {
        return Reply{400, {{"errorCode", 32}, {"message", "Incorrect request parameters (legs)"}}};
    }
    const std::string request_id = string_member(payload, "requestId");
    // Done before an order id is taken, so a repeated request leaves no trace: the stored reply
    // goes back and nothing is placed or pushed.
    if (config_.dedupe_request_id && !request_id.empty()) {
        if (const auto it = replies_by_request_.find(request_id); it != replies_by_request_.end()) {
            return it->second;
        }
    }

    const json& leg = legs->front();
    Order order;
    // The number is used up even when the order is rejected below, as rejected orders are listed
    // under their id too.
    order.id = next_order_id_++;
    order.chain_id = std::to_string(next_chain_id_++);
    order.account = account_id;
    order.symbol = string_member(leg, "symbol");
    order.type = string_member(payload, "orderType");
    order.tif = string_member(payload, "timeInForce");
    order.side = string_member(payload, "orderSide");
    // A missing or non-numeric quantity becomes 0, which the quantity check below rejects.
    order.quantity = number_member(payload, "quantity").value_or(0);
    order.limit = number_member(payload, "limitPrice");
    order.stop = number_member(payload, "stopPrice");
    order.request_id = request_id;
    if (const auto ap = payload.find("additionalParameters");
        ap != payload.end() && ap->is_object()) {
        order.route = string_member(*ap, "DXBRO_ROUTING");
    }
    order.created = now;
    order.modified = now;
    order.status = "WORKING";

    const auto* def = find_instrument(order.symbol);
    std::optional<Rejection> why;
    // Keeps the first failure, so the order of the calls decides which reason a client sees. The
    // Rejection argument is built on every call, also when the check passes, so its expressions
    // must be valid either way; those that read def therefore stand inside a test for null.
    auto check = [&](bool bad, Rejection r) {
        if (!why && bad) why = std::move(r);
    };
    check(def == nullptr, {"instrument.unknown",
                           {order.symbol},
                           1001,
                           fmt::format("Unknown instrument {}", order.symbol)});
    if (def != nullptr) {
        // The id is optional, but one that is sent must be an integer and belong to the symbol.
        // The type is tested first because reading another type as an integer would throw.
        if (const auto id = leg.find("instrumentId"); id != leg.end()) {
            check(
                !id->is_number_integer() || id->get<std::int64_t>() != def->id,
                {"instrument.mismatch",
                 {id->dump(), order.symbol},
                 1002,
                 fmt::format("Instrument id {} does not belong to {}", id->dump(), order.symbol)});
        }
    }
    const std::string type = order.type;
    check(type != "MARKET" && type != "LIMIT" && type != "STOP_MARKET" && type != "STOP_LIMIT" &&
              type != "STOP",
          {"order.type.unsupported", {type}, 1003, fmt::format("Unsupported order type {}", type)});
    check(order.tif != "DAY" && order.tif != "GTC" && order.tif != "IOC" && order.tif != "GTD",
          {"order.tif.unsupported",
           {order.tif},
           1004,
           fmt::format("Unsupported time in force {}", order.tif)});
    check(order.side != "BUY" && order.side != "SELL",
          {"order.side.invalid", {order.side}, 1005, fmt::format("Invalid side {}", order.side)});
    // The test for a finite number is needed because comparisons with NaN are false, so NaN would
    // slip through the checks that follow.
    check(!std::isfinite(order.quantity) || order.quantity == 0, {"order.quantity.invalid",
                                                                  {number_text(order.quantity)},
                                                                  1006,
                                                                  "Quantity must not be zero"});
    // Side and sign say the same thing twice and must agree: BUY with 100 or SELL with -100.
    // Matching goes by the sign, while the order book goes by the side.
    check(
        (order.side == "BUY" && order.quantity < 0) || (order.side == "SELL" && order.quantity > 0),
        {"order.side.mismatch",
         {order.side, number_text(order.quantity)},
         1007,
         fmt::format("Order side {} does not match the quantity {}", order.side,
                     number_text(order.quantity))});
    check(std::abs(order.quantity) > config_.max_quantity,
          {"order.quantity.max",
           {number_text(std::abs(order.quantity)), number_text(config_.max_quantity)},
           1008,
           fmt::format("Quantity {} is above the maximum of {}", std::abs(order.quantity),
                       config_.max_quantity)});
    const bool needs_limit = type == "LIMIT" || type == "STOP_LIMIT";
    const bool needs_stop = type == "STOP_MARKET" || type == "STOP_LIMIT" || type == "STOP";
    check(needs_limit && !order.limit,
          {"order.limitPrice.required", {}, 1009, "A limit price is required"});
    check(needs_stop && !order.stop,
          {"order.stopPrice.required", {}, 1010, "A stop price is required"});
    // A price that the type does not use is dropped. match() looks at the stop of any order, so a
    // LIMIT order sent with a stopPrice would otherwise wait for a trigger.
    if (!needs_limit) order.limit.reset();
    if (!needs_stop) order.stop.reset();
    // Runs when everything so far is in order, so the quantity is known to be finite and not zero.
    if (def != nullptr && !why) {
        const double units = std::abs(order.quantity) / def->quantity_increment;
        // Compares with the nearest whole number of increments: 1500 EURUSD are 1.5 increments,
        // 0.5 away from 2, and are refused. The tolerance absorbs division errors.
        check(std::abs(units - std::round(units)) > 1e-9,
              {"order.quantity.increment",
               {number_text(std::abs(order.quantity)), number_text(def->quantity_increment)},
               1011,
               fmt::format("Quantity {} is not a multiple of {}", std::abs(order.quantity),
                           def->quantity_increment)});
        for (const auto& price : {order.limit, order.stop}) {
            if (!price) continue;
            const double ticks = *price / def->tick;
            // A price must lie on the tick grid: for SNDL 0.8512 is 8512 ticks, while 0.85125 is
            // 8512.5 and is refused. The tolerance is wider than for quantities because dividing
            // by a small tick enlarges the rounding error.
            check(
                !std::isfinite(*price) || *price <= 0 || std::abs(ticks - std::round(ticks)) > 1e-6,
                {"order.price.tick",
                 {number_text(*price), number_text(def->tick)},
                 1012,
                 fmt::format("Price {} is not a multiple of the tick size {}", *price, def->tick)});
        }
    }
    if (def != nullptr && !why) {
        // Buying power: only the part that opens or adds to a position needs margin.
        const auto pos = acc->positions.find(order.symbol);
        const double held = pos == acc->positions.end() ? 0.0 : pos->second.quantity;
        double opening = std::abs(order.quantity);
        // An order against the position frees its closing part from margin: with 100 held, selling
        // 300 opens 200, and selling 80 opens 0.
        if (held != 0 && (held > 0) != (order.quantity > 0)) {
            opening = std::max(0.0, opening - std::abs(held));
        }
        // Without a limit the order is valued at the price it would trade at now.
        const double price = order.limit.value_or(order.quantity > 0 ? ask(*def) : bid(*def));
        const double required = opening * price * def->margin_rate;
        const double available = available_funds(*acc);
        // The comparison is between margin and funds as they are; the factor 4 is applied to both
        // figures in the message, so that they match the buying power shown in the metrics.
        check(required > available,
              {"order.buyingPower.insufficient",
               {fmt::format("{:.2f}", required * 4), fmt::format("{:.2f}", available * 4)},
               1013,
               fmt::format("Not enough buying power: {:.2f} needed, {:.2f} available", required * 4,
                           std::max(0.0, available) * 4)});
    }

    // The same reply serves accepted and rejected orders, so a client learns of a rejection from
    // the pushed messages and not from the HTTP answer.
    Reply reply{200, {{"orderId", order.id}, {"updateOrderId", order.id}}};
    if (why) {
        // Stored first, because reject() pushes the order list and this order has to be in it.
        orders_.push_back(order);
        reject(orders_.back(), why->key, why->parameters, why->code, why->text, now, out);
    } else {
        // Planned before the order is stored, so that the first ORDERS message already shows the
        // legs.
        plan_legs(order);
        orders_.push_back(order);
        // Refers to the stored order, so that matching changes the one that is pushed. It holds
        // because nothing adds another order before the last use.
        Order& placed = orders_.back();
        // The client sees the order as WORKING with its PLACED log before any fill, even if a
        // market order fills in the same call.
        push_orders(account_id, out);
        out.push_back(Push{"MESSAGE", account_id,
                           json::array({trade_log(placed, "PLACED", now, nullptr)}), ""});
        // The sequence is orders, then positions and metrics, then the trade logs of the fill, the
        // same as in tick().
        if (match(placed, now, out)) {
            push_orders(account_id, out);
            push_account_state(account_id, out);
            flush_logs(out);
        }
    }
    // Rejections are remembered as well, so repeating a refused request does not create a second
    // rejected order.
    if (config_.dedupe_request_id && !request_id.empty()) replies_by_request_[request_id] = reply;
    return reply;
}

// An unknown chain id and one of another account both give 404, a finished order gives 409 with
// its state. Shares already filled stay in the position, and since a cancel moves neither
// positions nor funds, no account state is pushed.
Reply Market::cancel(const std::string& account_id, std::string_view chain_id, std::int64_t now,
                     Pushes& out) {
    for (auto& o : orders_) {
        if (o.account != account_id || o.chain_id != chain_id) continue;
        if (is_final(o.status)) {
            return Reply{409,
                         {{"errorCode", 4},
                          {"message", fmt::format("Order {} is already {}", chain_id, o.status)}}};
        }
        // The new state must be in place before the pushes below, which read it from the stored
        // order.
        o.status = "CANCELED";
        ++o.version;
        o.modified = now;
        push_orders(account_id, out);
        out.push_back(
            Push{"MESSAGE", account_id, json::array({trade_log(o, "CANCELED", now, nullptr)}), ""});
        return Reply{200, {{"status", "OK"}, {"orderChainId", o.chain_id}}};
    }
    return Reply{404, {{"errorCode", 2}, {"message", "Entity not found at server"}}};
}

// Turns the position into an opposite market order and sends it through place(), so that its
// checks, messages and request id handling apply here too. A long of 100 becomes a SELL with
// quantity -100, a short a BUY.
Reply Market::close_position(const std::string& account_id, const json& payload, std::int64_t now,
                             Pushes& out) {
    auto* acc = account(account_id);
    const auto key = payload.find("positionKey");
    if (acc == nullptr || key == payload.end() || !key->is_object()) {
        return Reply{400, {{"errorCode", 32}, {"message", "Incorrect request parameters"}}};
    }
    const std::string code = string_member(*key, "positionCode");
    const std::string symbol = string_member(*key, "symbol");
    for (const auto& [sym, pos] : acc->positions) {
        // The code identifies the position; the symbol is optional and has to agree when it is
        // given.
        if (pos.code != code || (!symbol.empty() && symbol != sym)) continue;
        json order{{"legs", json::array({{{"symbol", sym}, {"positionEffect", "CLOSING"}}})},
                   {"orderSide", pos.quantity > 0 ? "SELL" : "BUY"},
                   {"orderType", "MARKET"},
                   {"quantity", -pos.quantity},
                   {"requestId", string_member(payload, "requestId")},
                   {"timeInForce", "GTC"}};
        // The fill can erase the entry that sym and pos refer to. The order holds copies of their
        // values, and returning here ends the loop before it would step on from an erased entry.
        return place(account_id, order, now, out);
    }
    return Reply{404, {{"errorCode", 2}, {"message", "Entity not found at server"}}};
}

// ---------------------------------------------------------------------------------------------
// Short locate

std::vector<std::string> Market::locate_destinations() {
    // locate_issue picks from this list by index in turn, so it must not be empty.
    return {"LOCA", "LOCB", "LOCC"};
}

// The total is worked out from the offer, so 2500 shares at 0.03 show 75 before anything is
// accepted, whereas fillPrice stays 0 until shares are filled. expiresIn carries the point in time
// that locate_offer has set and not a remaining span.
json Market::locate_json(const Locate& l) const {
    const auto* acc = account(l.account);
    json j{{"orderId", l.id},
           {"accountId", l.account},
           {"accountCode", acc != nullptr ? acc->def.code : l.account},
           {"createdTime", l.created},
           {"state", l.state},
           {"symbol", l.symbol},
           {"requestedQuantity", l.requested},
           {"offerQuantity", l.offered},
           {"filledQuantity", l.filled},
           {"offerPrice", l.price},
           {"fillPrice", l.filled > 0 ? l.price : 0.0},
           {"totalPrice", round_to(static_cast<double>(l.offered) * l.price, 2)},
           {"provider", l.provider},
           {"expiresIn", l.expires}};
    if (!l.reject_reason.empty()) j["rejectReason"] = l.reject_reason;
    return j;
}

// Declined requests are left out here by their flag, as declining does not change their state.
json Market::locates_json(const std::string& account_id) const {
    json list = json::array();
    for (const auto& l : locates_) {
        if (l.account == account_id && !l.declined) list.push_back(locate_json(l));
    }
    return list;
}

void Market::push_locates(const std::string& account_id, Pushes& out) const {
    out.push_back(Push{"SHORT_LOCATE_ORDER", account_id, locates_json(account_id), ""});
}

// The sum of the accepted locates of an account for one symbol, and 0 for an unknown account or
// one that has none.
double Market::located_shares(const std::string& account_id, std::string_view symbol) const {
    const auto* acc = account(account_id);
    if (acc == nullptr) return 0;
    const auto it = acc->located.find(std::string(symbol));
    return it == acc->located.end() ? 0 : it->second;
}

// Null covers an id that is not a number, an unknown one and one of another account, so callers
// answer the three alike.
Market::Locate* Market::find_locate(const std::string& account_id, std::string_view id) {
    const auto n = parse_int(id);
    if (!n) return nullptr;
    for (auto& l : locates_) {
        if (l.id == *n && l.account == account_id) return &l;
    }
    return nullptr;
}

// Failures are answered with HTTP 200 and a status in the body, so clients must read the body. A
// request that is accepted waits as PRICE_INQUIRED until locate_offer is called with new_id.
Reply Market::locate_issue(const std::string& account_id, std::string_view symbol,
                           std::string_view qty, std::int64_t now, Pushes& out,
                           std::int64_t& new_id) {
    // Set first, so that each early return leaves 0, meaning there is no request to make an offer
    // for.
    new_id = 0;
    if (account(account_id) == nullptr) {
        return Reply{200, {{"status", "FAILED"}, {"message", "Unknown account"}}};
    }
    const auto* def = find_instrument(symbol);
    if (def == nullptr || (def->type != "STOCK" && def->type != "ETF")) {
        return Reply{
            200,
            {{"status", "FAILED"}, {"message", fmt::format("No short locate for {}", symbol)}}};
    }
    const auto quantity = parse_int(qty);
    if (!quantity || *quantity <= 0 || *quantity > 1000000) {
        return Reply{200,
                     {{"status", "ERROR"}, {"message", fmt::format("Invalid quantity {}", qty)}}};
    }
    Locate l;
    l.id = next_locate_id_++;
    l.account = account_id;
    l.symbol = def->symbol;
    l.state = "PRICE_INQUIRED";
    l.created = now;
    l.requested = *quantity;
    const auto destinations = locate_destinations();
    // Successful requests go round the providers: LOCA, LOCB, LOCC and then LOCA again. Refused
    // ones return earlier and do not move the counter.
    l.provider = destinations[next_provider_++ % destinations.size()];
    locates_.push_back(l);
    new_id = l.id;
    push_locates(account_id, out);
    return Reply{200, {{"status", "OK"}, {"orderId", l.id}}};
}

// Acts while the request is still waiting for a price; a second call for the same id, or one for
// an unknown id, does nothing.
void Market::locate_offer(std::int64_t id, std::int64_t now, Pushes& out) {
    for (auto& l : locates_) {
        if (l.id != id || l.state != "PRICE_INQUIRED") continue;
        const auto* def = find_instrument(l.symbol);
        if (def->hard_to_borrow) {
            l.state = "REJECTED";
            l.reject_reason = "No shares available to borrow";
        } else {
            l.state = "LOCATE_OFFER_RECEIVED";
            // At most 50000 shares are offered: a request for 80000 gets 50000, one for 300 gets
            // 300. The price is 0.01 to 0.05 a share.
            l.offered = std::min<std::int64_t>(l.requested, 50000);
            std::uniform_int_distribution<int> cents(1, 5);
            l.price = cents(rng_) / 100.0;
            l.expires = now + offer_lifetime_ms;
        }
        push_locates(l.account, out);
        return;
    }
}

// Does nothing before the offer has run out or once it has been accepted, so a call that comes
// early or late does no harm. A declined offer changes state silently, because the client no
// longer sees it in the list.
void Market::locate_expire(std::int64_t id, std::int64_t now, Pushes& out) {
    for (auto& l : locates_) {
        if (l.id != id || l.state != "LOCATE_OFFER_RECEIVED" || l.expires > now) continue;
        l.state = "EXPIRED";
        if (!l.declined) push_locates(l.account, out);
        return;
    }
}

Reply Market::locate_accept(const std::string& account_id, std::string_view id, std::int64_t now,
                            Pushes& out) {
    auto* l = find_locate(account_id, id);
    if (l == nullptr || l->declined) {
        return Reply{
            200,
            {{"status", "FAILED"}, {"message", fmt::format("Unknown short locate order {}", id)}}};
    }
    // The time is checked as well as the state, because an offer can be past its end before
    // locate_expire has marked it. At the very moment of expiry both treat it as over.
    if (l->state != "LOCATE_OFFER_RECEIVED" || l->expires <= now) {
        return Reply{200,
                     {{"status", "FAILED"},
                      {"message", fmt::format("Short locate order {} has no open offer", id)}}};
    }
    // Pushed between the two changes, so that a client sees LOCATE_OFFER_ACCEPTED and then
    // LOCATE_FILLED as two messages; each push copies the state of its moment.
    l->state = "LOCATE_OFFER_ACCEPTED";
    push_locates(account_id, out);
    l->state = "LOCATE_FILLED";
    l->filled = l->offered;
    // Adds up over several locates of the same symbol. The account exists, since the request was
    // found under it and locate_issue had checked it.
    account(account_id)->located[l->symbol] += static_cast<double>(l->filled);
    push_locates(account_id, out);
    return Reply{200, {{"status", "OK"}}};
}

Reply Market::locate_decline(const std::string& account_id, std::string_view id, std::int64_t now,
                             Pushes& out) {
    auto* l = find_locate(account_id, id);
    if (l == nullptr || l->declined) {
        return Reply{
            200, {{"status", "FAILED"}, {"message", fmt::format("Unknown short locate {}", id)}}};
    }
    // A request can be declined while it still waits for its price as well as when the offer is
    // there; filled, rejected and expired ones are refused with their state in the message.
    if (l->state != "LOCATE_OFFER_RECEIVED" && l->state != "PRICE_INQUIRED") {
        return Reply{200,
                     {{"status", "FAILED"},
                      {"message", fmt::format("Short locate {} is {}", id, l->state)}}};
    }
    // The flag alone marks the decline: it hides the request from the list and makes a later
    // accept or decline fail. The client is told by a status message of its own, as the list would
    // just lack the entry.
    l->declined = true;
    out.push_back(Push{"SHORT_LOCATE_STATUS", account_id,
                       json{{"id", std::to_string(l->id)},
                            {"symbol", l->symbol},
                            {"destination", l->provider},
                            {"requestedQuantity", l->requested},
                            {"status", "DECLINED"},
                            {"createdTime", l->created},
                            {"message", fmt::format("Declined at {}", now)}},
                       ""});
    return Reply{200, {{"status", "OK"}}};
}

}  // namespace dxsim
