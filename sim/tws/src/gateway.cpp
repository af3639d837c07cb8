// The simulated gateway's connections, request handling, matching and streams.
#include "gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "depth.hpp"
#include "market.hpp"
#include "messages.hpp"
#include "requests.hpp"
#include "wire.hpp"

namespace twssim {

namespace {

using Clock = std::chrono::steady_clock;

// The limit is tested after a frame is appended, so the buffer can pass it by that one frame
// before send() marks the session dead.
constexpr std::size_t kMaxOutput = 64u << 20;  // a client that stops reading is dropped
constexpr int kUnknownMessageId = 999;

// Tick types: live and delayed.
constexpr int kBidSize = 0, kBid = 1, kAsk = 2, kAskSize = 3, kLast = 4, kLastSize = 5;
// The delayed types are not the live ones plus a fixed offset: bid goes from 1 to 66, but last
// goes from 4 to 68. Each tick therefore picks its constant by name in send_ticks().
constexpr int kDelayedBid = 66, kDelayedAsk = 67, kDelayedLast = 68, kDelayedBidSize = 69,
              kDelayedAskSize = 70, kDelayedLastSize = 71;

constexpr std::string_view kNoSecurity = "No security definition has been found for the request";

// What one market data request follows. `delayed` is fixed when the request is accepted, and
// `sent` is the quote last streamed; while it is empty, send_ticks() sends bid, ask and last in
// full.
struct MarketSubscription {
    std::size_t instrument = 0;
    bool delayed = false;
    std::optional<Quote> sent;
};

// A depth book a client follows: the rows it was last sent, per side.
struct DepthSubscription {
    std::size_t instrument = 0;
    bool smart = false;
    // Held between 1 and 20 by handle_market_depth() before it is stored.
    int rows = 0;
    // The rows the client currently shows. send_depth() works out its updates against them, so
    // they have to match exactly what was sent; an empty side makes the next send start with
    // inserts.
    std::vector<DepthLevel> bids, asks;
    // Quote moves streamed to this subscription, counted by on_tick() to time the periodic resets.
    int ticks = 0;
};

// One TCP connection and the requests it has open. Handlers only append to `out` and set `closing`
// or `dead`; write_to() does the writing and reap() the closing at the end of each loop pass, so a
// handler can go on using its Session after a failure.
struct Session {
    int fd = -1;
    // A running number for the log. It exists from the moment of accept, while `client_id` stays
    // -1 until START_API is accepted.
    int conn = 0;
    InboundReader reader;
    std::string out;
    bool started = false;
    int client_id = -1;
    bool closing = false;  // close once the output is written
    // Closed at the next reap() without waiting for `out` to be written, unlike `closing`.
    bool dead = false;
    bool frozen = false;  // reads on, sends nothing (a frozen gateway)
    // Frames taken since the greeting, START_API included. The fault switches that act after a
    // number of messages compare against it.
    std::int64_t received = 0;
    // Read when a market data request arrives: 3 and 4 give delayed ticks. Changing it later
    // leaves the subscriptions already open as they are.
    int market_data_type = 1;
    bool positions = false;
    std::map<std::int64_t, MarketSubscription> market;
    std::map<std::int64_t, std::string> pnl;  // request id -> account
    // Request ids counted against the limit on open account summaries; no updates are streamed
    // from this set.
    std::set<std::int64_t> summaries;
    std::map<std::int64_t, DepthSubscription> depth;
    std::map<std::int64_t, std::pair<std::size_t, int>> tape;  // instrument, tick type
};

// Uses gmtime_r, which fills the caller's own struct rather than a static one. A result that does
// not fit the 64 bytes makes strftime return 0, and the text comes back empty.
std::string utc_text(std::time_t t, const char* format) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// A frame around any payload: its length as four bytes, big-endian.
std::string raw_frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    // Writes the highest byte first. A payload of 14 bytes gets the prefix 00 00 00 0e.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    return out + payload;
}

// Two days of sessions, "YYYYMMDD:HHMM-YYYYMMDD:HHMM" or "YYYYMMDD:CLOSED", ";"-separated.
std::string session_hours(const char* open, const char* close) {
    std::string out;
    const std::time_t now = std::time(nullptr);
    for (int d = 0; d < 2; ++d) {
        // Days are stepped and named in UTC, so the first entry is the current UTC day, whatever
        // the local zone of the machine.
        const std::time_t t = now + d * 86400;
        std::tm tm{};
        gmtime_r(&t, &tm);
        const std::string day = utc_text(t, "%Y%m%d");
        if (!out.empty()) out += ';';
        // tm_wday counts from Sunday as 0, so 0 and 6 are the weekend. Asked on a Friday, the
        // result is an open session followed by a CLOSED Saturday.
        if (tm.tm_wday == 0 || tm.tm_wday == 6) {
            out += day + ":CLOSED";
        } else {
            out += fmt::format("{}:{}-{}:{}", day, open, day, close);
        }
    }
    return out;
}

// Compares with the nearest whole number of ticks under a small tolerance, because decimal prices
// have no exact binary form. With a tick of 0.01, a price of 10.005 is 1000.5 ticks, half a tick
// off, and fails.
bool on_price_grid(double price) {
    const double ticks = price / kMinTick;
    return std::fabs(ticks - std::round(ticks)) < 1e-6;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
    // std::search finds an empty needle at the very start, which would make an empty pattern match
    // every name.
    if (needle.empty()) return false;
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        // The cast matters: toupper is undefined for negative values, which a plain char above 127
        // can be.
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    // The part searched is exactly as long as the prefix, so finding it there means the two are
    // equal apart from case. An empty prefix gives false, as in contains_ci().
    return s.size() >= prefix.size() && contains_ci(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// The gateway's whole state, driven by the single loop in run(). Requests, timers and control
// bytes are handled one after another there, so nothing here takes a lock, and a handler that
// blocked would hold up every client.
struct Gateway::Impl {
    Options opt;
    std::vector<Account> accounts;
    // Finished orders stay in the list, which is how their ids stay used and how completed orders
    // are reported. A push_back can move the elements, so an Order pointer or reference must not
    // be used after one.
    std::vector<Order> orders;
    Market market;
    int listen_fd = -1;
    std::uint16_t port = 0;
    // Held by pointer so that a Session keeps its address while accept_all() makes the vector
    // grow.
    std::vector<std::unique_ptr<Session>> sessions;
    int next_conn = 1;
    // The next id to announce to clients. Orders placed with a higher id push it up, and it is
    // shared by all client ids.
    std::int64_t next_order_id = 1;
    // Perm ids come from one counter for starting and new orders alike, so they tell orders apart
    // even where order ids repeat, as with the id 0 of client 0.
    std::int64_t next_perm_id = 1000001;
    std::FILE* journal = nullptr;
    Clock::time_point next_tick;
    Clock::time_point next_pnl;
    // Set once and kept when that client leaves; fill_due_orders() measures its delays from it.
    std::optional<Clock::time_point> first_start;  // the first START_API of any client
    // While the link to IB is down: no ticks, no P&L, until link_back.
    bool link_down = false;
    // Only meaningful while `link_down` is set; run() compares it with the clock.
    Clock::time_point link_back;

    // `opt` is declared before `market`, so it is already initialised when the market takes its
    // seed from it. The seed has to come from `opt`, since `o` has been moved from by then.
    Impl(Options o, StartingBook book)
        : opt(std::move(o)), accounts(std::move(book.accounts)), market(opt.seed) {
        next_order_id = opt.first_order_id;
        for (auto& order : book.orders) {
            // The gateway reports orders entered by hand in the workstation with order id 0.
            if (order.client_id == 0) {
                order.order_id = 0;
            } else if (order.order_id <= 0) {
                // Orders that came without an id take the next free ones: with a first order id of
                // 5, two such orders get 5 and 6, and 7 is announced next.
                order.order_id = next_order_id++;
            }
            order.perm_id = next_perm_id++;
            orders.push_back(std::move(order));
        }
    }

    // Only descriptors still open are closed; reap() sets those it closed to -1.
    ~Impl() {
        for (auto& s : sessions) {
            if (s->fd >= 0) ::close(s->fd);
        }
        if (listen_fd >= 0) ::close(listen_fd);
        if (journal) std::fclose(journal);
    }

    // ---- output -------------------------------------------------------------------------------

    void send(Session& s, const Fields& f) {
        // A closing connection has had its last bytes (half a frame, an oversized length): the
        // streams must not add whole messages after them.
        if (s.dead || s.closing || s.frozen) return;
        // Only queues the frame. The socket is written once per loop pass by write_to(), so the
        // answers of one pass go out together and in the order they were queued.
        s.out += encode_frame(f);
        if (s.out.size() > kMaxOutput) {
            log("connection {}: the client stopped reading; dropped", s.conn);
            s.dead = true;
        }
    }

    // Called before each answer: with the fault switch on, an unknown message id goes first.
    void begin_answer(Session& s) {
        // Handlers call this once the request has been read without error, so a malformed request
        // gets its error without the extra message.
        if (opt.send_unknown) {
            send(s, {std::to_string(kUnknownMessageId), "1", "an unknown message"});
        }
    }

    // `id` is the request or order the error belongs to, or -1 for notices about the connection as
    // a whole.
    void error(Session& s, std::int64_t id, int code, std::string_view text) {
        send(s, msg::error(id, code, text));
    }

    template <class... Args>
    void log(fmt::format_string<Args...> f, Args&&... args) {
        std::fputs(("twssim: " + fmt::format(f, std::forward<Args>(args)...) + "\n").c_str(),
                   stderr);
    }

    // Skips dead sessions that reap() has yet to remove, so a client id is free again as soon as
    // its connection fails. Returns null when that client is not connected, which callers must
    // check.
    Session* session_of_client(int client_id) {
        for (auto& s : sessions) {
            if (s->started && !s->dead && s->client_id == client_id) return s.get();
        }
        return nullptr;
    }

    // ---- account arithmetic -------------------------------------------------------------------

    Account* account(std::string_view code) {
        // Returns a pointer into `accounts`. The vector is filled by the constructor and not
        // resized afterwards, so the pointer stays valid.
        for (auto& a : accounts) {
            if (a.code == code) return &a;
        }
        return nullptr;
    }

    std::vector<std::string> account_codes() const {
        std::vector<std::string> out;
        for (const auto& a : accounts) out.push_back(a.code);
        return out;
    }

    struct Figures {
        double cash = 0, market_value = 0, gross = 0, unrealized = 0, daily = 0, net_liq = 0,
               init = 0, maint = 0, available = 0, excess = 0, buying_power = 0;
    };

    // Works everything out from the current quotes on each call, with nothing cached. With 10000
    // USD cash and 100 shares at 50, cost 40 and day reference 48: market value 5000, net
    // liquidation 15000, unrealized 1000, daily 200, initial margin 1250, available 13750, buying
    // power 55000.
    Figures figures(const Account& a) const {
        Figures f;
        for (const auto& [ccy, amount] : a.cash) f.cash += to_base(ccy, amount);
        for (const auto& p : a.positions) {
            const double last = market.quote(p.instrument).last();
            f.market_value += p.quantity * last;
            // A short position lowers the market value but adds to the gross value, so it needs
            // margin just as a long one does.
            f.gross += std::fabs(p.quantity * last);
            f.unrealized += p.quantity * (last - p.avg_cost);
            f.daily += p.quantity * (last - p.day_ref);
        }
        // Adds the day's result of shares already closed; without it the daily figure would jump
        // each time a position is reduced.
        f.daily += a.day_closed;
        f.net_liq = f.cash + f.market_value;
        f.init = 0.25 * f.gross;
        f.maint = 0.25 * f.gross;
        f.available = f.net_liq - f.init;
        f.excess = f.net_liq - f.maint;
        // Kept at zero when the margin exceeds the net liquidation value, so the figure is not
        // negative.
        f.buying_power = std::max(0.0, 4.0 * f.available);
        return f;
    }

    // Books one fill on the account. `signed_qty` is positive for a buy and negative for a sale,
    // and three cases follow: a new position, one that grows, and one that is reduced, closed or
    // turned around.
    void apply_fill(Account& a, std::size_t instrument, double signed_qty, double price) {
        // Cash moves against the shares: buying 100 at 50 takes 5000 off, selling them adds 5000.
        // The entry is created at zero when the account had no USD.
        a.cash["USD"] -= signed_qty * price;
        Position* pos = nullptr;
        for (auto& p : a.positions) {
            if (p.instrument == instrument) pos = &p;
        }
        if (!pos) {
            // Bought or sold short today, so both the cost and the day's reference are the fill
            // price.
            a.positions.push_back({instrument, signed_qty, price, price});
            return;
        }
        // A flat position or a fill in the same direction averages by quantity: 100 at 40 plus 50
        // at 46 gives 150 at 42. A flat position weighs nothing, so what is left of its old prices
        // drops out.
        if (pos->quantity == 0 || (pos->quantity > 0) == (signed_qty > 0)) {
            const double total = pos->quantity + signed_qty;
            pos->avg_cost = (pos->avg_cost * pos->quantity + price * signed_qty) / total;
            pos->day_ref = (pos->day_ref * pos->quantity + price * signed_qty) / total;
            pos->quantity = total;
            return;
        }
        // Turns a rise in price into a gain for a long position and a loss for a short one.
        const double sign = pos->quantity > 0 ? 1.0 : -1.0;
        // No more can be closed than is held. Long 100 at 40 and selling 150 at 45 closes 100 and
        // realizes 500; the other 50 open a short position below.
        const double closing = std::min(std::fabs(pos->quantity), std::fabs(signed_qty));
        a.realized_today += closing * (price - pos->avg_cost) * sign;
        // The same shares measured from the day's reference price, for the daily figure; the line
        // above measures from their cost.
        a.day_closed += closing * (price - pos->day_ref) * sign;
        const double total = pos->quantity + signed_qty;
        // The tolerance takes up rounding left by fractional quantities. The entry stays in the
        // list with quantity 0, so clients that follow positions can be told it is gone.
        if (std::fabs(total) < 1e-9) {
            pos->quantity = 0;
            pos->avg_cost = 0;
        } else if ((total > 0) != (pos->quantity > 0)) {
            // Turned around: what is left was opened by this fill, so it starts at the fill price.
            // In the example above that is a short position of 50 at 45.
            pos->quantity = total;
            pos->avg_cost = price;
            pos->day_ref = price;
        } else {
            // Only reduced: the shares that remain keep their average cost and day reference.
            pos->quantity = total;
        }
    }

    // ---- orders -------------------------------------------------------------------------------

    void order_update(const Order& o, bool with_open_order) {
        // Only the client that placed the order is told, and only while it is connected; otherwise
        // the change shows when orders are next requested.
        Session* s = session_of_client(o.client_id);
        if (!s) return;
        if (with_open_order) send(*s, msg::open_order(o));
        send(*s, msg::order_status(o));
    }

    // Fills the order in full when it is marketable; true when it filled.
    bool try_fill(Order& o) {
        const Quote& q = market.quote(o.instrument);
        std::optional<double> price;
        if (o.buy()) {
            // A buy pays the ask, not its limit: with a limit of 10.05 and an ask of 10.02 it
            // fills at 10.02. Sales mirror this with the bid.
            if (o.order_type == "MKT" || (o.lmt_price && *o.lmt_price >= q.ask())) price = q.ask();
        } else {
            if (o.order_type == "MKT" || (o.lmt_price && *o.lmt_price <= q.bid())) price = q.bid();
        }
        if (!price) return false;
        // Has to be read before `filled` is set below, since remaining() would then be 0 and the
        // account would book nothing.
        const double qty = o.remaining();
        o.filled = o.quantity;
        o.avg_fill_price = *price;
        o.last_fill_price = *price;
        o.status = "Filled";
        log("order {} of client {} filled: {} {} {} at {}", o.order_id, o.client_id, o.action,
            fmt_double(qty), instrument_table()[o.instrument].symbol, fmt_double(*price));
        order_update(o, true);
        // An order whose account is not in the book still counts as filled, but no cash or
        // position changes.
        if (Account* a = account(o.account)) {
            apply_fill(*a, o.instrument, o.buy() ? qty : -qty, *price);
            for (const auto& p : a->positions) {
                if (p.instrument != o.instrument) continue;
                // Position changes go to every client that asked for positions, not just the
                // order's owner, and they follow the owner's order messages.
                for (auto& s : sessions) {
                    if (s->started && s->positions) send(*s, msg::position(a->code, p));
                }
            }
        }
        return true;
    }

    // Gives a new or modified order its one immediate chance to fill. An IOC order that misses it
    // is cancelled; DAY and GTC orders stay working and are tried again by on_tick().
    void match_after_entry(Order& o) {
        if (try_fill(o)) return;
        if (o.tif == "IOC") {
            o.status = "Cancelled";
            order_update(o, true);
        }
    }

    // Both ids are needed, as order ids are looked up per client. The pointer holds only until
    // `orders` grows.
    Order* find_order(int client_id, std::int64_t order_id) {
        for (auto& o : orders) {
            if (o.client_id == client_id && o.order_id == order_id) return &o;
        }
        return nullptr;
    }

    // Checks in a fixed order: the message, the order id, the contract, the order's own values,
    // then buying power. Only after the last check is the book changed for a working order, so a
    // refusal cannot leave a modification half applied.
    void handle_place_order(Session& s, const Fields& f) {
        auto parsed = read_place_order(f);
        // Read apart from the full parse so that an error about a broken message can still name
        // the order; -1 when even the id cannot be read.
        const std::int64_t raw_id = f.size() > 1 ? parse_int(f[1]).value_or(-1) : -1;
        if (auto* bad = std::get_if<Malformed>(&parsed)) {
            return malformed(s, f, raw_id, bad->text);
        }
        if (auto* refused = std::get_if<Refused>(&parsed)) {
            return error(s, raw_id, 201, "Order rejected - reason:" + refused->reason);
        }
        const PlaceOrder& p = std::get<PlaceOrder>(parsed);
        begin_answer(s);

        Order* existing = find_order(s.client_id, p.order_id);
        // A filled, cancelled or refused order keeps its id; only a working one may be placed
        // again, which modifies it.
        if (existing && !existing->working()) {
            return error(s, p.order_id, 103, "Duplicate order id");
        }
        // An id another client's order carries is taken too.
        const bool taken_elsewhere = std::any_of(orders.begin(), orders.end(), [&](const Order& o) {
            // Orders with id 0 are left out, since those entered by hand all share it.
            return o.client_id != s.client_id && o.order_id > 0 && o.order_id == p.order_id;
        });
        if (!existing && taken_elsewhere) return error(s, p.order_id, 103, "Duplicate order id");
        // Raised before the contract is checked, so an order refused below uses up its id too. If
        // 5 was next and the client places 12, 13 becomes the next id.
        next_order_id = std::max(next_order_id, p.order_id + 1);

        // The contract: a known conId, or the symbol of a US stock routed through SMART or its
        // primary exchange.
        std::optional<std::size_t> instrument =
            p.con_id != 0 ? find_con_id(p.con_id) : find_symbol(p.symbol);
        if (instrument) {
            const Instrument& i = instrument_table()[*instrument];
            // When both conId and symbol are given they must name the same instrument. A symbol
            // may be left out only if a conId was given.
            const bool symbol_ok =
                p.symbol.empty() ? p.con_id != 0 : find_symbol(p.symbol) == instrument;
            const bool type_ok = p.sec_type == "STK" || (p.sec_type.empty() && p.con_id != 0);
            const bool ccy_ok = p.currency.empty() || p.currency == "USD";
            // An order without an exchange passes only with a conId; it is then stored as SMART
            // below.
            const bool exch_ok = p.exchange == "SMART" || p.exchange == i.primary_exchange ||
                                 (p.exchange.empty() && p.con_id != 0);
            if (!symbol_ok || !type_ok || !ccy_ok || !exch_ok) instrument.reset();
        }
        // Returns before an Order exists, so unlike the refusals below this one leaves no Inactive
        // record in the book.
        if (!instrument) return error(s, p.order_id, 200, kNoSecurity);

        Order o;
        o.order_id = p.order_id;
        o.client_id = s.client_id;
        o.instrument = *instrument;
        o.exchange = p.exchange.empty() ? "SMART" : p.exchange;
        o.action = p.action;
        o.quantity = p.quantity;
        o.order_type = p.order_type;
        o.lmt_price = p.lmt_price;
        o.tif = p.tif.empty() ? "DAY" : p.tif;
        o.order_ref = p.order_ref;
        o.outside_rth = p.outside_rth;
        o.account = p.account;
        // The account may be left out only when there is exactly one; with several, the order is
        // refused with 435 below.
        if (o.account.empty() && accounts.size() == 1) o.account = accounts.front().code;

        // A refused new order is dead (its id stays used); a refused modification leaves the
        // working order as it was.
        auto refuse = [&](int code, const std::string& text) {
            error(s, o.order_id, code, text);
            if (!existing) {
                o.status = "Inactive";
                o.perm_id = next_perm_id++;
                orders.push_back(o);
                send(s, msg::order_status(o));
            }
            log("order {} of client {} refused: {} {}", o.order_id, o.client_id, code, text);
        };
        if (o.account.empty()) return refuse(435, "You must specify an account.");
        Account* acct = account(o.account);
        if (!acct)
            return refuse(201, fmt::format("Order rejected - reason:The account code {} is invalid",
                                           o.account));
        if (o.action != "BUY" && o.action != "SELL" && o.action != "SSHORT") {
            return refuse(201, fmt::format("Order rejected - reason:Invalid action: {}", o.action));
        }
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes.
        if (!(o.quantity > 0)) {
            return refuse(201, "Order rejected - reason:The order size must be greater than 0");
        }
        if (o.order_type != "MKT" && o.order_type != "LMT") {
            return refuse(201,
                          fmt::format("Order rejected - reason:The order type {} is not supported",
                                      o.order_type));
        }
        if (o.order_type == "LMT" && !(o.lmt_price && *o.lmt_price > 0)) {
            return refuse(201,
                          "Order rejected - reason:A limit order needs a positive limit price");
        }
        // Drops a limit sent along with a market order. The grid check, the buying power check and
        // resting() each take a present `lmt_price` to mean a limit order.
        if (o.order_type == "MKT") o.lmt_price.reset();
        if (o.tif != "DAY" && o.tif != "GTC" && o.tif != "IOC") {
            return refuse(
                201, fmt::format("Order rejected - reason:The time in force {} is not supported",
                                 o.tif));
        }
        if (p.what_if)
            return refuse(201, "Order rejected - reason:What-if orders are not supported");
        if (o.lmt_price && !on_price_grid(*o.lmt_price)) {
            return refuse(
                110,
                "The price does not conform to the minimum price variation for this contract.");
        }
        // Only buys are checked, at the worst price they could fill at now: the lower of limit and
        // ask. 100 shares with a limit of 10.50 and an ask of 10.20 need 1020; with a limit of 9
        // they need 900.
        if (o.buy()) {
            const Quote& q = market.quote(o.instrument);
            const double price = o.lmt_price ? std::min(*o.lmt_price, q.ask()) : q.ask();
            const Figures fig = figures(*acct);
            if (o.quantity * price > fig.buying_power) {
                return refuse(
                    201,
                    fmt::format(
                        "Order rejected - reason:Your order is not accepted because your buying "
                        "power of {} USD is less than the order's value of {} USD",
                        fmt_money(fig.buying_power), fmt_money(o.quantity * price)));
            }
        }

        if (existing) {
            // Placing a working order's id again modifies that order.
            o.perm_id = existing->perm_id;
            // The order was found to be working above, so it keeps that status through the
            // modification.
            o.status = existing->status;
            *existing = o;
        } else {
            o.perm_id = next_perm_id++;
            o.status = "Submitted";
            orders.push_back(o);
        }
        // Looked up again because push_back stored a copy and may have moved the others; matching
        // has to change the order in the book, not the local `o`.
        Order& placed = *find_order(o.client_id, o.order_id);
        log("order {} of client {} working: {} {} {} {}", placed.order_id, placed.client_id,
            placed.action, fmt_double(placed.quantity),
            instrument_table()[placed.instrument].symbol, placed.order_type);
        // Reported as working before matching, so a client sees the accepted order first and the
        // fill as a second update.
        order_update(placed, true);
        match_after_entry(placed);
    }

    // `notify` is the owner's session, or null when that client is not connected; the order is
    // cancelled either way. The status goes out before error 202, which confirms the cancel.
    void cancel(Order& o, Session* notify) {
        o.status = "Cancelled";
        if (notify) {
            send(*notify, msg::order_status(o));
            error(*notify, o.order_id, 202, "Order Canceled - reason:");
        }
    }

    void handle_cancel_order(Session& s, const Fields& f) {
        FieldCursor c(f);
        c.integer();  // version
        const std::int64_t id = c.integer();
        c.str();  // manualOrderCancelTime
        // The cursor is read to the end before its result is tested, so one check covers missing,
        // surplus and unreadable fields. The handlers below follow the same pattern.
        if (!c.finish()) return malformed(s, f, id, c.error());
        begin_answer(s);
        // Looks only among the sender's own orders, so the id of another client's order is
        // answered as not found.
        Order* o = find_order(s.client_id, id);
        if (!o) {
            return error(s, id, 10147,
                         fmt::format("OrderId {} that needs to be cancelled is not found.", id));
        }
        if (!o->working()) {
            return error(s, id, 10148,
                         fmt::format("OrderId {} that needs to be cancelled cannot be cancelled, "
                                     "state: {}.",
                                     id, o->status));
        }
        if (opt.cancel_pending) {
            // The exchange has yet to confirm: the cancel completes on the next quote move.
            o->cancel_pending = true;
            // Only the copy that is sent says PendingCancel. Storing that status would make
            // working() false, and on_tick() would then pass over the order and not complete the
            // cancel.
            Order pending = *o;
            pending.status = "PendingCancel";
            send(s, msg::order_status(pending));
            log("order {} of client {} pending cancel", o->order_id, o->client_id);
            return;
        }
        cancel(*o, &s);
        log("order {} of client {} cancelled", o->order_id, o->client_id);
    }

    // ---- requests -----------------------------------------------------------------------------

    void malformed(Session& s, const Fields& f, std::int64_t id, std::string_view why) {
        // Uses f[0] without a check: handle_frame() has already turned away empty field lists.
        error(s, id, 320, fmt::format("Error reading request. Message id {}: {}", f[0], why));
        log("connection {}: malformed message {}: {}", s.conn, f[0], why);
    }

    // Checks a fixed-shape message: after the id, one letter per field: 'v' the version and
    // 'i' any integer, 'r' the request id (named in the error), 's' text.
    bool expect(Session& s, const Fields& f, std::string_view shape) {
        // The id is picked out before anything is checked so that the error can name the request.
        // In the shape "vr" the 'r' is at index 1, which is field 2 because field 0 holds the
        // message id.
        std::int64_t id = -1;
        const auto r = shape.find('r');
        if (r != std::string_view::npos && f.size() > r + 1) {
            id = parse_int(f[r + 1]).value_or(-1);
        }
        // One more field than the shape has letters, for the message id. Later reads by index in
        // dispatch() rely on this count.
        if (auto bad = check_count(f, shape.size() + 1)) {
            malformed(s, f, id, bad->text);
            return false;
        }
        for (std::size_t k = 0; k < shape.size(); ++k) {
            if (shape[k] != 's' && !parse_int(f[k + 1])) {
                malformed(s, f, id, fmt::format("field {} is not an integer", k + 1));
                return false;
            }
        }
        return true;
    }

    // With `all` the orders of other clients are listed too. The end message goes out even when
    // nothing matched, so the client can tell that the list is complete.
    void send_open_orders(Session& s, bool all) {
        for (const auto& o : orders) {
            if (!o.working() || (!all && o.client_id != s.client_id)) continue;
            send(s, msg::open_order(o));
            send(s, msg::order_status(o));
        }
        send(s, msg::open_order_end());
    }

    // Produces tag, value and currency rows in the order the tags were asked for. A tag it does
    // not know adds no row and no error.
    std::vector<std::tuple<std::string, std::string, std::string>> summary_rows(
        const Account& a, const std::vector<std::string>& tags) const {
        const Figures f = figures(a);
        std::vector<std::tuple<std::string, std::string, std::string>> rows;
        auto money = [&](const std::string& tag, double v) {
            rows.emplace_back(tag, fmt_money(v), "USD");
        };
        auto plain = [&](const std::string& tag, std::string v) {
            rows.emplace_back(tag, std::move(v), "");
        };
        // The ledger of one currency, or of the account as a whole for BASE. Stock value and
        // profit appear under USD and BASE; other currencies show their cash only.
        auto ledger = [&](const std::string& ccy) {
            const bool base = ccy == "BASE";
            // BASE takes the cash of all currencies already converted by figures(). A currency the
            // account does not hold counts as 0, since at() would throw for it.
            const double cash = base ? f.cash : (a.cash.contains(ccy) ? a.cash.at(ccy) : 0.0);
            const bool usd = ccy == "USD" || base;
            const double mv = usd ? f.market_value : 0.0;
            auto row = [&](const char* tag, double v) {
                rows.emplace_back(tag, fmt_money(v), ccy);
            };
            row("CashBalance", cash);
            row("TotalCashBalance", cash);
            row("AccruedCash", 0);
            row("StockMarketValue", mv);
            row("NetLiquidationByCurrency", cash + mv);
            row("UnrealizedPnL", usd ? f.unrealized : 0.0);
            row("RealizedPnL", usd ? a.realized_today : 0.0);
            rows.emplace_back("ExchangeRate", fmt_double(base ? 1.0 : to_base(ccy, 1.0)), ccy);
            row("NetDividend", 0);
            row("FuturesPNL", 0);
        };
        for (const auto& tag : tags) {
            if (tag == "AccountType")
                plain(tag, "INDIVIDUAL");
            else if (tag == "NetLiquidation" || tag == "EquityWithLoanValue" || tag == "RegTEquity")
                money(tag, f.net_liq);
            else if (tag == "TotalCashValue" || tag == "SettledCash")
                money(tag, f.cash);
            else if (tag == "AccruedCash")
                money(tag, 0);
            else if (tag == "BuyingPower")
                money(tag, f.buying_power);
            else if (tag == "PreviousEquityWithLoanValue")
                money(tag, f.net_liq - f.daily);
            else if (tag == "GrossPositionValue")
                money(tag, f.gross);
            else if (tag == "RegTMargin")
                money(tag, 0.5 * f.gross);
            else if (tag == "SMA")
                money(tag, std::max(0.0, f.net_liq - 0.5 * f.gross));
            else if (tag == "InitMarginReq" || tag == "FullInitMarginReq" ||
                     tag == "LookAheadInitMarginReq")
                money(tag, f.init);
            else if (tag == "MaintMarginReq" || tag == "FullMaintMarginReq" ||
                     tag == "LookAheadMaintMarginReq")
                money(tag, f.maint);
            else if (tag == "AvailableFunds" || tag == "FullAvailableFunds" ||
                     tag == "LookAheadAvailableFunds")
                money(tag, f.available);
            else if (tag == "ExcessLiquidity" || tag == "FullExcessLiquidity" ||
                     tag == "LookAheadExcessLiquidity")
                money(tag, f.excess);
            else if (tag == "Cushion")
                plain(tag, fmt::format("{:.6f}", f.net_liq != 0 ? f.excess / f.net_liq : 0.0));
            else if (tag == "Leverage")
                plain(tag, fmt::format("{:.2f}", f.net_liq != 0 ? f.gross / f.net_liq : 0.0));
            else if (tag == "LookAheadNextChange" || tag == "HighestSeverity")
                plain(tag, "0");
            else if (tag == "DayTradesRemaining")
                plain(tag, "-1");
            else if (tag == "$LEDGER")
                ledger("BASE");
            else if (tag == "$LEDGER:ALL") {
                // One block per currency held, with USD added when there is no USD cash, as the
                // positions are reported there. BASE comes last.
                for (const auto& [ccy, _] : a.cash) ledger(ccy);
                if (!a.cash.contains("USD")) ledger("USD");
                ledger("BASE");
            } else if (tag.starts_with("$LEDGER:"))
                ledger(tag.substr(8));
        }
        // Done after the rows are built, so an override replaces the value of its tag wherever it
        // appears, in each ledger currency included. It cannot add a tag that was not asked for.
        for (auto& [tag, value, ccy] : rows) {
            if (auto it = a.summary_overrides.find(tag); it != a.summary_overrides.end()) {
                value = it->second;
            }
        }
        return rows;
    }

    void handle_account_summary(Session& s, const Fields& f) {
        FieldCursor c(f);
        c.integer();  // version
        const std::int64_t req = c.integer();
        c.str();  // group: every group holds all accounts here
        const std::string tags_text = c.str();
        if (!c.finish()) return malformed(s, f, req, c.error());
        begin_answer(s);
        // Asking again under an id that is already open does not count as another summary. A
        // maximum of 0 or less turns the limit off.
        if (opt.max_summary_subscriptions > 0 && !s.summaries.contains(req) &&
            s.summaries.size() >= static_cast<std::size_t>(opt.max_summary_subscriptions)) {
            return error(s, req, 322,
                         "Error processing request.-'bB' : cause - Maximum number of account "
                         "summary requests exceeded");
        }
        s.summaries.insert(req);
        std::vector<std::string> tags;
        std::size_t start = 0;
        // Splits at the commas and drops empty pieces, so "A,,B" gives A and B. After the last
        // piece `start` is one past the length, which ends the loop.
        while (start <= tags_text.size()) {
            const auto comma = tags_text.find(',', start);
            const auto end = comma == std::string::npos ? tags_text.size() : comma;
            if (end > start) tags.push_back(tags_text.substr(start, end - start));
            start = end + 1;
        }
        for (const auto& a : accounts) {
            for (const auto& [tag, value, ccy] : summary_rows(a, tags)) {
                send(s, msg::account_summary(req, a.code, tag, value, ccy));
            }
        }
        send(s, msg::account_summary_end(req));
    }

    void send_pnl(Session& s, std::int64_t req, const Account& a) {
        const Figures f = figures(a);
        send(s, msg::pnl(req, f.daily, f.unrealized, a.realized_today));
    }

    void handle_contract_data(Session& s, const Fields& f) {
        FieldCursor c(f);
        c.integer();  // version
        const std::int64_t req = c.integer();
        const ContractFields contract = read_contract(c);
        const std::int64_t con_id = contract.con_id;
        const std::string& symbol = contract.symbol;
        const std::string& sec_type = contract.sec_type;
        const std::string& exchange = contract.exchange;
        const std::string& primary = contract.primary_exchange;
        const std::string& currency = contract.currency;
        c.integer();  // includeExpired
        c.str();      // secIdType
        c.str();      // secId
        c.str();      // issuerId
        if (!c.finish()) return malformed(s, f, req, c.error());
        begin_answer(s);
        // A conId takes precedence over the symbol; the checks below then make sure the two agree.
        std::optional<std::size_t> i = con_id != 0 ? find_con_id(con_id) : find_symbol(symbol);
        if (i) {
            const Instrument& ins = instrument_table()[*i];
            // Fields left empty match anything here, which is looser than for orders: a symbol
            // alone is enough to find a contract.
            const bool ok =
                (symbol.empty() || find_symbol(symbol) == i) &&
                (sec_type.empty() || sec_type == "STK") &&
                (currency.empty() || currency == "USD") &&
                (exchange.empty() || exchange == "SMART" || exchange == ins.primary_exchange) &&
                (primary.empty() || primary == ins.primary_exchange);
            if (!ok) i.reset();
        }
        if (!i) return error(s, req, 200, kNoSecurity);
        // The first set of hours is the wide session from 0400 to 2000, the second the regular one
        // from 0930 to 1600.
        send(s, msg::contract_data(req, instrument_table()[*i], session_hours("0400", "2000"),
                                   session_hours("0930", "1600")));
        send(s, msg::contract_data_end(req));
    }

    void handle_matching_symbols(Session& s, const Fields& f) {
        FieldCursor c(f);
        const std::int64_t req = c.integer();
        const std::string pattern = c.str();
        if (!c.finish()) return malformed(s, f, req, c.error());
        begin_answer(s);
        std::vector<std::size_t> found;
        const auto& table = instrument_table();
        // Exact symbol first, then symbols that start with the text, then names that hold it.
        for (int pass = 0; pass < 3; ++pass) {
            for (std::size_t i = 0; i < table.size(); ++i) {
                // Skips what an earlier pass has found, so an instrument appears once, at its best
                // rank.
                if (std::find(found.begin(), found.end(), i) != found.end()) continue;
                const bool hit = pass == 0 ? find_symbol(pattern) == i
                                 : pass == 1
                                     ? starts_with_ci(table[i].symbol, pattern) && !pattern.empty()
                                     : contains_ci(table[i].long_name, pattern);
                if (hit) found.push_back(i);
            }
        }
        // The passes add the best matches first, so the cut drops the weakest. An empty result is
        // still answered, with no entries.
        if (found.size() > 16) found.resize(16);
        send(s, msg::symbol_samples(req, found));
    }

    // Sends only the sides that changed since the last call. A change of either price or size
    // sends both the price and the size message for that side.
    void send_ticks(Session& s, std::int64_t req, MarketSubscription& sub) {
        const Quote& q = market.quote(sub.instrument);
        const bool d = sub.delayed;
        // A reference to `sub.sent`, not a copy, so the stored quote may only be replaced once the
        // three comparisons are done.
        const auto& prev = sub.sent;
        if (!prev || prev->bid_cents != q.bid_cents || prev->bid_size != q.bid_size) {
            // A side without a quote goes out as the price -1 with size 0, as TWS sends it.
            const bool no_bid = opt.no_bid.contains(instrument_table()[sub.instrument].symbol);
            const std::int64_t bid_size = no_bid ? 0 : q.bid_size;
            send(s,
                 msg::tick_price(req, d ? kDelayedBid : kBid, no_bid ? -1.0 : q.bid(), bid_size));
            send(s, msg::tick_size(req, d ? kDelayedBidSize : kBidSize, bid_size));
        }
        if (!prev || prev->ask_cents != q.ask_cents || prev->ask_size != q.ask_size) {
            send(s, msg::tick_price(req, d ? kDelayedAsk : kAsk, q.ask(), q.ask_size));
            send(s, msg::tick_size(req, d ? kDelayedAskSize : kAskSize, q.ask_size));
        }
        if (!prev || prev->last_cents != q.last_cents || prev->last_size != q.last_size) {
            send(s, msg::tick_price(req, d ? kDelayedLast : kLast, q.last(), q.last_size));
            send(s, msg::tick_size(req, d ? kDelayedLastSize : kLastSize, q.last_size));
        }
        sub.sent = q;
    }

    // ---- market depth and tick-by-tick --------------------------------------------------------

    // The working limit orders of every client on one side of an instrument's book.
    std::vector<DepthLevel> resting(std::size_t instrument, bool buys) const {
        std::vector<DepthLevel> out;
        for (const auto& o : orders) {
            // Market orders have no limit price and so no level to rest at.
            if (!o.working() || o.instrument != instrument || o.buy() != buys || !o.lmt_price) {
                continue;
            }
            // Converts the price to whole ticks, which book_side() matches against its cents.
            // Rounding matters because 10.07 / 0.01 can land a hair off 1007, and a cut-off value
            // would put the order on the wrong level.
            out.push_back({std::llround(*o.lmt_price / kMinTick), std::llround(o.remaining()), ""});
        }
        return out;
    }

    // After an order request: every book shows the orders as they now rest.
    void refresh_books() {
        // Nothing is sent while the link is down, and the stored rows stay unchanged, so the next
        // send after it returns covers the difference.
        if (link_down) return;
        for (auto& s : sessions) {
            if (!s->started || s->dead) continue;
            for (auto& [req, sub] : s->depth) send_depth(*s, req, sub, false);
        }
    }

    // Rows that differ from what was sent go out as updates; a reset sends error 317 and the
    // whole book again as inserts, as the gateway rebuilds it.
    void send_depth(Session& s, std::int64_t req, DepthSubscription& sub, bool reset) {
        const Quote& q = market.quote(sub.instrument);
        if (reset) {
            error(s, req, 317,
                  "Market depth data has been RESET. Please empty deep book contents before "
                  "applying any new entries.");
            // Emptying the stored rows makes both sides count as fresh below, so the whole book
            // goes out again as inserts.
            sub.bids.clear();
            sub.asks.clear();
        }
        // Side 0 is asks and side 1 is bids, as in the depth messages.
        for (const int side : {0, 1}) {
            auto& sent = side == 1 ? sub.bids : sub.asks;
            const auto now = book_side(q, side == 1, sub.rows, resting(sub.instrument, side == 1));
            const bool fresh = sent.empty();
            for (std::size_t k = 0; k < now.size(); ++k) {
                // Rows are compared by position, including size and venue. A new level at the top
                // shifts the rest down, and each shifted row goes out as an update.
                if (!fresh && k < sent.size() && sent[k] == now[k]) continue;
                // Positions the client does not have yet are inserted (0); the others are updated
                // (1).
                const int op = fresh || k >= sent.size() ? 0 : 1;
                const int pos = static_cast<int>(k);
                send(s, sub.smart ? msg::market_depth_l2(req, pos, op, side, now[k], true)
                                  : msg::market_depth(req, pos, op, side, now[k]));
            }
            // Deletes from the bottom up, so that a delete does not shift the rows still to be
            // deleted. Going from 5 rows to 3 deletes position 4, then 3.
            for (std::size_t k = sent.size(); k > now.size(); --k) {
                const int pos = static_cast<int>(k - 1);
                send(s, sub.smart ? msg::market_depth_l2(req, pos, 2, side, sent[k - 1], true)
                                  : msg::market_depth(req, pos, 2, side, sent[k - 1]));
            }
            // Stored even when nothing changed; the next call compares against this.
            sent = now;
        }
    }

    void handle_market_depth(Session& s, const Fields& f) {
        FieldCursor c(f);
        c.integer();  // version
        const std::int64_t req = c.integer();
        const ContractFields contract = read_contract(c);
        const std::int64_t con_id = contract.con_id;
        const std::string& symbol = contract.symbol;
        const std::string& sec_type = contract.sec_type;
        const std::string& exchange = contract.exchange;
        const std::string& currency = contract.currency;
        const std::int64_t rows = c.integer();
        const bool smart = c.integer() != 0;
        c.str();  // mktDepthOptions
        if (!c.finish()) return malformed(s, f, req, c.error());
        begin_answer(s);
        std::optional<std::size_t> i = con_id != 0 ? find_con_id(con_id) : find_symbol(symbol);
        // The currency must be given as USD here; an empty one is refused, unlike in
        // handle_market_data().
        if (!i || !(sec_type.empty() || sec_type == "STK") || currency != "USD") {
            return error(s, req, 200, kNoSecurity);
        }
        if (opt.depth_error != 0) {
            return error(s, req, opt.depth_error, depth_refusal_text(opt.depth_error));
        }
        if (exchange == "SMART" && !smart) {
            return error(s, req, 10092,
                         "Deep market data is not supported for this combination of security "
                         "type/exchange");
        }
        if (s.depth.size() >= 3) return error(s, req, 309, depth_refusal_text(309));
        // Clamped as a 64-bit value before the cast, so a huge number cannot wrap: 0 rows become
        // 1, and 50 become 20.
        DepthSubscription sub{*i, smart, static_cast<int>(std::clamp<std::int64_t>(rows, 1, 20)),
                              {}, {},    0};
        // A notice and not a refusal: the subscription goes on and the book follows it.
        if (smart) {
            error(s, req, 2152,
                  "Exchanges - Depth: IEX; Top: BYX; Need additional market data permissions - "
                  "Depth: NASDAQ; ");
        }
        // Sent before the subscription is stored, so the rows just sent are kept with it. With the
        // link down it is stored empty, and the first send once the link is back with data kept
        // starts with inserts.
        if (!link_down) send_depth(s, req, sub, false);
        s.depth[req] = std::move(sub);
    }

    // Texts for depth and tick-by-tick refusals alike. The code can come from the options, so an
    // unlisted one gets a general text.
    static std::string depth_refusal_text(int code) {
        switch (code) {
            case 309:
                return "Max number (3) of market depth requests has been reached";
            case 10089:
                return "Requested market data requires additional subscription for API. See "
                       "link in 'Market Data Connections' dialog for more details.NASDAQ "
                       "TotalView/DEEP";
            case 354:
                return "Requested market data is not subscribed.";
            case 10189:
                return "Failed to request tick-by-tick data.No market data permissions.";
            case 10190:
                return "Max number of tick-by-tick requests has been reached.";
            default:
                return "Market data request refused";
        }
    }

    void handle_tick_by_tick(Session& s, const Fields& f) {
        FieldCursor c(f);
        const std::int64_t req = c.integer();
        const ContractFields contract = read_contract(c);
        const std::int64_t con_id = contract.con_id;
        const std::string& symbol = contract.symbol;
        const std::string& sec_type = contract.sec_type;
        const std::string& currency = contract.currency;
        const std::string type = c.str();
        const std::int64_t ticks = c.integer();
        c.integer();  // ignoreSize
        if (!c.finish()) return malformed(s, f, req, c.error());
        begin_answer(s);
        std::optional<std::size_t> i = con_id != 0 ? find_con_id(con_id) : find_symbol(symbol);
        if (!i || !(sec_type.empty() || sec_type == "STK") || currency != "USD") {
            return error(s, req, 200, kNoSecurity);
        }
        if (type != "Last" && type != "AllLast") {
            return error(s, req, 10189,
                         fmt::format("Failed to request tick-by-tick data.{} is not served", type));
        }
        // A number of past ticks was asked for; only prints from now on are served.
        if (ticks != 0) {
            return error(s, req, 10189, "Failed to request tick-by-tick data.no history here");
        }
        if (opt.tape_error != 0) {
            return error(s, req, opt.tape_error, depth_refusal_text(opt.tape_error));
        }
        if (s.tape.size() >= 5) return error(s, req, 10190, depth_refusal_text(10190));
        // Stores the tick type each print carries: 1 for Last, 2 for AllLast. There is no reply
        // yet; the first print comes with the next quote move.
        s.tape[req] = {*i, type == "Last" ? 1 : 2};
    }

    // Every move of the walk is a trade at the new last price.
    void send_print(Session& s, std::int64_t req, std::size_t instrument, int type) {
        // The quote's last price and size become the trade, stamped with the current time in whole
        // seconds. The venue follows from the price, so equal prices print at the same venue.
        const Quote& q = market.quote(instrument);
        send(s, msg::tick_by_tick_trade(req, type, static_cast<std::int64_t>(std::time(nullptr)),
                                        q.last_cents, q.last_size, print_venue(q.last_cents)));
    }

    void handle_market_data(Session& s, const Fields& f) {
        FieldCursor c(f);
        c.integer();  // version
        const std::int64_t req = c.integer();
        const ContractFields contract = read_contract(c);
        const std::int64_t con_id = contract.con_id;
        const std::string& symbol = contract.symbol;
        const std::string& sec_type = contract.sec_type;
        const std::string& exchange = contract.exchange;
        const std::string& currency = contract.currency;
        if (sec_type == "BAG") {
            const auto legs = c.integer();
            // A combination lists its legs here, four fields each, and they have to be read past
            // to reach the fields behind them. The c.ok() test ends the loop once the message runs
            // out, however large the leg count claims to be.
            for (std::int64_t k = 0; c.ok() && k < legs; ++k) {
                for (int n = 0; n < 4; ++n) c.str();
            }
        }
        // These three fields are present only when the flag is set; skipping them at other times
        // would shift the rest of the message.
        if (c.integer() != 0) {  // delta-neutral contract: conId, delta, price
            for (int n = 0; n < 3; ++n) c.str();
        }
        c.str();  // genericTickList
        const bool snapshot = c.integer() != 0;
        c.integer();  // regulatorySnapshot
        c.str();      // mktDataOptions
        if (!c.finish()) return malformed(s, f, req, c.error());
        begin_answer(s);
        std::optional<std::size_t> i = con_id != 0 ? find_con_id(con_id) : find_symbol(symbol);
        if (i &&
            (!(sec_type.empty() || sec_type == "STK") || !(currency.empty() || currency == "USD") ||
             (!symbol.empty() && find_symbol(symbol) != i))) {
            i.reset();
        }
        if (!i) return error(s, req, 200, kNoSecurity);
        (void)exchange;
        const bool delayed = s.market_data_type == 3 || s.market_data_type == 4;
        // Without the permission for live data: 354 and 10089 leave delayed data free, any
        // other refusal refuses that too.
        const int refusal = opt.delayed_only ? 354 : opt.market_data_error;
        const bool delayed_free = refusal == 354 || refusal == 10089;
        // With 354 a client on live data is refused, while one that asked for delayed data gets
        // 10167 and then ticks. With 10197 both are refused.
        if (refusal != 0 && (!delayed || !delayed_free)) {
            return error(s, req, refusal, market_data_refusal_text(refusal));
        }
        if (refusal != 0) {
            error(s, req, 10167,
                  "Requested market data is not subscribed. Displaying delayed market data.");
        }
        // Type 4 is reported as 3, since both are served with the same delayed ticks.
        send(s, msg::market_data_type(req, delayed ? 3 : 1));
        MarketSubscription sub{*i, delayed, std::nullopt};
        if (!link_down) send_ticks(s, req, sub);
        // A snapshot gets the current values and an end mark and is not stored, so no ticks follow
        // and there is nothing to cancel.
        if (snapshot) {
            send(s, msg::tick_snapshot_end(req));
            return;
        }
        // Stored with the quote just sent, so the next tick carries only changes. Using the same
        // request id again replaces the older subscription.
        s.market[req] = sub;
    }

    static std::string market_data_refusal_text(int code) {
        switch (code) {
            case 354:
                return "Requested market data is not subscribed. Delayed market data is "
                       "available.";
            case 10089:
                return "Requested market data requires additional subscription for API. See "
                       "link in 'Market Data Connections' dialog for more details. Delayed "
                       "market data is available.";
            case 10197:
                return "No market data during competing live session";
            case 200:
                return std::string(kNoSecurity);
            default:
                return fmt::format("Market data request refused (error {})", code);
        }
    }

    // A request left unanswered still holds what it asked for, as the gateway does: an
    // account summary counts against the ones a connection may keep open until it is
    // cancelled, and positions stream their changes.
    void hold(Session& s, int id, const Fields& f) {
        // Message shape is not checked here because nothing is answered; field 2 is the request id
        // and is used only if it is there and is a number.
        if (id == in::kReqAccountSummary && f.size() > 2) {
            if (const auto req = parse_int(f[2])) s.summaries.insert(*req);
        } else if (id == in::kReqPositions) {
            s.positions = true;
        }
    }

    // ---- the link to IB and competing sessions ------------------------------------------------

    void notify_all(int code, std::string_view text) {
        // Goes to clients that have completed START_API; -1 marks the message as belonging to no
        // request.
        for (auto& s : sessions) {
            if (s->started && !s->dead) error(*s, -1, code, text);
        }
    }

    static std::string link_text(int code) {
        switch (code) {
            case 1100:
                return "Connectivity between IB and Trader Workstation has been lost.";
            case 1101:
                return "Connectivity between IB and Trader Workstation has been restored - data "
                       "lost.";
            case 1102:
                return "Connectivity between IB and Trader Workstation has been restored - data "
                       "maintained.";
            case 2110:
                return "Connectivity between Trader Workstation and server is broken. It will be "
                       "restored automatically.";
            default:
                return fmt::format("Connectivity notice {}", code);
        }
    }

    // The link to IB drops: every client is told, with the farms that break along; no ticks and
    // no P&L until it is back.
    void link_outage() {
        // A second outage while the first lasts is ignored and does not extend it.
        if (link_down) return;
        link_down = true;
        // At least one millisecond, after which run() calls link_restored() on its own; no further
        // control byte is needed.
        link_back = Clock::now() + std::chrono::milliseconds(std::max(1, opt.link_down_ms));
        log("link to IB lost ({}) for {} ms", opt.link_lost_code, opt.link_down_ms);
        notify_all(opt.link_lost_code, link_text(opt.link_lost_code));
        notify_all(2103, "Market data farm connection is broken:usfarm");
        notify_all(2105, "HMDS data farm connection is broken:ushmds");
        notify_all(2103, "Market data farm connection is broken:usfarm");
    }

    // Back: with 1101 the data is lost, and every subscription with it (the client must ask
    // again); with 1102 they go on.
    void link_restored() {
        link_down = false;
        // Only 1101 drops the subscriptions. After any other code they stay with their last sent
        // values, so the next tick sends just what changed during the outage.
        const bool lost = opt.link_restored_code == 1101;
        log("link to IB restored ({})", opt.link_restored_code);
        notify_all(opt.link_restored_code, link_text(opt.link_restored_code));
        notify_all(2104, "Market data farm connection is OK:usfarm");
        notify_all(2106, "HMDS data farm connection is OK:ushmds");
        if (!lost) return;
        // Orders and accounts are untouched. Clearing the summaries also frees their places under
        // the limit.
        for (auto& s : sessions) {
            s->market.clear();
            s->depth.clear();
            s->tape.clear();
            s->pnl.clear();
            s->summaries.clear();
            s->positions = false;
        }
    }

    // A live session of the same user elsewhere: every market data stream ends with 10197.
    void competing_session() {
        log("competing live session: market data ended");
        for (auto& s : sessions) {
            if (!s->started || s->dead) continue;
            // Ends the subscriptions in `market` only, with one error for each request id; they
            // are cleared after the loop because it is iterating over them.
            for (const auto& [req, sub] : s->market) {
                error(*s, req, 10197, market_data_refusal_text(10197));
            }
            s->market.clear();
        }
    }

    void handle_start(Session& s, const Fields& f) {
        FieldCursor c(f);
        c.integer();  // version
        const std::int64_t client_id = c.integer();
        c.str();  // optionalCapabilities
        // The range is tested on the 64-bit value, before the casts to int below could change it.
        if (!c.finish() || client_id < 0 || client_id > 2147483647) {
            malformed(s, f, -1, c.ok() ? "invalid client id" : c.error());
            s.closing = true;
            return;
        }
        // Refused with `closing` rather than `dead`, so that the error text is still written
        // before the connection ends.
        if (session_of_client(static_cast<int>(client_id))) {
            error(s, -1, 326,
                  "Unable to connect as the client id is already in use. Retry with a unique "
                  "client id.");
            log("connection {}: client id {} already in use", s.conn, client_id);
            s.closing = true;
            return;
        }
        s.started = true;
        s.client_id = static_cast<int>(client_id);
        if (!first_start) first_start = Clock::now();
        log("connection {}: client id {} started", s.conn, client_id);
        begin_answer(s);
        // A new client gets its accounts and the next free order id without asking for them.
        send(s, msg::managed_accounts(account_codes()));
        send(s, msg::next_valid_id(next_order_id));
        error(s, -1, 2104, "Market data farm connection is OK:usfarm");
        error(s, -1, 2106, "HMDS data farm connection is OK:ushmds");
        error(s, -1, 2158, "Sec-def data farm connection is OK:secdefnj");
    }

    // Takes one frame through fixed stages: count it, apply the freeze, journal it, apply the
    // other fault switches, parse the id, then start or dispatch. The journal therefore also holds
    // messages that a fault switch leaves unanswered, but not those that arrive once frozen.
    void handle_frame(Session& s, const std::string& payload) {
        ++s.received;
        // With freeze_after at 3, three messages are served and the fourth freezes the session.
        // Further messages are read and discarded, so the client sees a connection that is open
        // but silent.
        if (s.frozen || (opt.freeze_after > 0 && s.received > opt.freeze_after)) {
            if (!s.frozen) log("connection {}: frozen after {} messages", s.conn, s.received - 1);
            s.frozen = true;
            return;
        }
        auto fields = split_fields(payload);
        if (journal) {
            nlohmann::json line = nlohmann::json::array();
            if (fields) {
                for (const auto& x : *fields) line.push_back(x);
            } else {
                line.push_back(payload);  // not a field list: the raw payload as one text
            }
            const std::string text =
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            std::fputs((text + "\n").c_str(), journal);
            // Flushed line by line, so another process can read the journal while the gateway
            // runs.
            std::fflush(journal);
        }
        // Happens once, at exactly this message, which is then served as usual. The frames go
        // straight into `out` because send() would encode them properly.
        if (opt.garbage_after > 0 && s.received == opt.garbage_after) {
            // A payload that is no list of NUL-terminated fields, and one whose id is no number.
            s.out += raw_frame("no fields here");
            // The length is given because the text contains NUL bytes, where a plain literal would
            // end.
            s.out += raw_frame(std::string("x1\0garbage\0", 11));
        }
        if (opt.truncate_after > 0 && s.received >= opt.truncate_after) {
            log("connection {}: half a message, then closed", s.conn);
            const std::string next_valid_id = std::string("9") + '\0' + "1" + '\0' + "123" + '\0';
            // The payload has 8 bytes, so the prefix announces 8 and only 4 of them follow.
            // Closing after that leaves the client waiting in the middle of a message.
            s.out += raw_frame(next_valid_id).substr(0, 4 + next_valid_id.size() / 2);
            s.closing = true;
            return;
        }
        if (opt.oversized_after > 0 && s.received >= opt.oversized_after) {
            // A length prefix of 2147483647 with no payload behind it, written before the
            // connection closes.
            s.out += std::string("\x7f\xff\xff\xff", 4);
            s.closing = true;
            return;
        }
        if (opt.drop_after > 0 && s.received >= opt.drop_after) {
            log("connection {}: dropped after {} messages", s.conn, s.received);
            // With `dead` set, output still queued for this session is discarded, so the client
            // sees the connection end without an answer to this message.
            s.dead = true;
            return;
        }
        if (!fields || fields->empty()) {
            error(s, -1, 320,
                  "Error reading request. The message is not a list of NUL-terminated fields");
            return;
        }
        const Fields& f = *fields;
        if (opt.verbose) {
            std::string shown;
            for (const auto& x : f) shown += (shown.empty() ? "" : "|") + x;
            log("connection {} <- {}", s.conn, shown);
        }
        const auto id = parse_int(f[0]);
        // An empty id is refused here explicitly, whatever parse_int() makes of an empty text.
        if (!id || f[0].empty()) {
            error(s, -1, 320, "Error reading request. The message id is not a number");
            return;
        }
        if (!s.started) {
            // The error is written before the connection closes; nothing but START_API is served
            // on a session that has not started.
            if (*id != in::kStartApi) {
                error(s, -1, 320,
                      fmt::format("Error reading request. Message id {} before START_API", f[0]));
                s.closing = true;
                return;
            }
            return handle_start(s, f);
        }
        // Tested after the start, so the START_API that opens a session is not caught by it.
        if (opt.freeze_on.contains(static_cast<int>(*id))) {
            log("connection {}: frozen at message {}", s.conn, f[0]);
            s.frozen = true;
            return;
        }
        if (opt.stall.contains(static_cast<int>(*id))) return hold(s, static_cast<int>(*id), f);
        dispatch(s, static_cast<int>(*id), f);
    }

    // Gives -1 when the field is missing or no number, so it may be called before expect() has
    // checked the message.
    std::int64_t field_id(const Fields& f, std::size_t index) const {
        return f.size() > index ? parse_int(f[index]).value_or(-1) : -1;
    }

    // Requests of a simple shape are checked with expect() and answered here; the longer ones have
    // their own handler. When expect() fails it has already sent the error, so the case just
    // returns.
    void dispatch(Session& s, int id, const Fields& f) {
        switch (id) {
            case in::kStartApi:
                return error(s, -1, 320, "Error reading request. START_API was already received");
            case in::kReqIds:
                if (!expect(s, f, "vi")) return;
                begin_answer(s);
                return send(s, msg::next_valid_id(next_order_id));
            case in::kReqManagedAccts:
                if (!expect(s, f, "v")) return;
                begin_answer(s);
                return send(s, msg::managed_accounts(account_codes()));
            case in::kReqCurrentTime:
                if (!expect(s, f, "v")) return;
                begin_answer(s);
                return send(s, msg::current_time(static_cast<std::int64_t>(std::time(nullptr))));
            case in::kReqPositions:
                if (!expect(s, f, "v")) return;
                begin_answer(s);
                for (const auto& a : accounts) {
                    for (const auto& p : a.positions) send(s, msg::position(a.code, p));
                }
                send(s, msg::position_end());
                // Turned on after the current positions were sent; from here try_fill() sends the
                // changes.
                s.positions = true;
                return;
            case in::kCancelPositions:
                if (!expect(s, f, "v")) return;
                s.positions = false;
                return;
            case in::kReqOpenOrders:
                if (!expect(s, f, "v")) return;
                begin_answer(s);
                return send_open_orders(s, false);
            case in::kReqAllOpenOrders:
                if (!expect(s, f, "v")) return;
                begin_answer(s);
                return send_open_orders(s, true);
            case in::kReqCompletedOrders: {
                if (!expect(s, f, "i")) return;
                begin_answer(s);
                // Orders with client id 0 were entered by hand and are left out when the client
                // wants API orders only.
                const bool api_only = f[1] != "0";
                for (const auto& o : orders) {
                    if (o.working() || (api_only && o.client_id == 0)) continue;
                    send(s, msg::completed_order(o));
                }
                return send(s, msg::completed_orders_end());
            }
            case in::kReqAutoOpenOrders:
                // Called only for its error reply to a malformed message.
                expect(s, f, "vi");  // binding manual orders changes nothing here
                return;
            case in::kReqAccountSummary:
                return handle_account_summary(s, f);
            case in::kCancelAccountSummary:
                if (!expect(s, f, "vr")) return;
                s.summaries.erase(field_id(f, 2));
                return;
            case in::kReqPnl: {
                const std::int64_t req = field_id(f, 1);
                if (!expect(s, f, "rss")) return;
                begin_answer(s);
                const Account* a = account(f[2]);
                if (!a) {
                    return error(s, req, 321,
                                 fmt::format("Error validating request.-'bN' : cause - The "
                                             "account code {} is invalid",
                                             f[2]));
                }
                // Stores the account code, not a pointer; on_pnl() looks the account up each time.
                // The first values go out at once, before the next timer.
                s.pnl[req] = a->code;
                return send_pnl(s, req, *a);
            }
            case in::kCancelPnl:
                if (!expect(s, f, "r")) return;
                s.pnl.erase(field_id(f, 1));
                return;
            case in::kReqMatchingSymbols:
                return handle_matching_symbols(s, f);
            case in::kReqContractData:
                return handle_contract_data(s, f);
            case in::kReqMarketDataType: {
                if (!expect(s, f, "vi")) return;
                const auto type = parse_int(f[2]);
                if (!type || *type < 1 || *type > 4) {
                    return malformed(s, f, -1, "the market data type must be 1, 2, 3 or 4");
                }
                s.market_data_type = static_cast<int>(*type);
                return;
            }
            case in::kReqMktData:
                return handle_market_data(s, f);
            case in::kCancelMktData:
                if (!expect(s, f, "vr")) return;
                s.market.erase(field_id(f, 2));
                return;
            case in::kReqMktDepth:
                return handle_market_depth(s, f);
            case in::kCancelMktDepth:
                if (!expect(s, f, "vri")) return;
                // Unlike the other cancel requests here, cancelling a depth request that is not
                // open is answered with an error.
                if (s.depth.erase(field_id(f, 2)) == 0) {
                    error(s, field_id(f, 2), 310,
                          "Can't find the subscribed market depth with tickerId");
                }
                return;
            case in::kReqTickByTickData:
                return handle_tick_by_tick(s, f);
            case in::kCancelTickByTickData:
                if (!expect(s, f, "r")) return;
                s.tape.erase(field_id(f, 1));
                return;
            case in::kPlaceOrder:
                handle_place_order(s, f);
                // Runs after refused orders as well; books that did not change send nothing,
                // because send_depth() skips equal rows.
                return refresh_books();
            case in::kCancelOrder:
                handle_cancel_order(s, f);
                return refresh_books();
            case in::kReqGlobalCancel:
                if (!expect(s, f, "v")) return;
                for (auto& o : orders) {
                    // Cancels the working orders of every client, whoever sent the request. Each
                    // owner that is connected is told; the sender hears only about its own.
                    if (o.working()) cancel(o, session_of_client(o.client_id));
                }
                return refresh_books();
            default:
                return error(s, -1, 320,
                             fmt::format("Error reading request. Unknown message id {}", f[0]));
        }
    }

    // ---- timers -------------------------------------------------------------------------------

    void on_tick() {
        // The quotes move first; cancels, fills and streams below then all see the same new
        // quotes.
        market.step();
        // Pending cancels complete before matching, so an order waiting for its cancel is not
        // filled by the same move that ends it.
        for (auto& o : orders) {
            if (o.working() && o.cancel_pending) {
                cancel(o, session_of_client(o.client_id));
                log("order {} of client {} cancelled", o.order_id, o.client_id);
            }
        }
        for (auto& o : orders) {
            if (o.working()) try_fill(o);
        }
        fill_due_orders();
        for (auto& s : sessions) {
            // The link check covers only the streams. Quotes still move and orders still fill
            // during an outage.
            if (!s->started || s->dead || link_down) continue;
            for (auto& [req, sub] : s->market) send_ticks(*s, req, sub);
            for (auto& [req, sub] : s->depth) {
                ++sub.ticks;
                // With a value of 10 the book is reset on the 10th, 20th and later moves after
                // subscribing; 0 turns resets off.
                const bool reset =
                    opt.depth_reset_every > 0 && sub.ticks % opt.depth_reset_every == 0;
                send_depth(*s, req, sub, reset);
            }
            for (const auto& [req, tape] : s->tape) send_print(*s, req, tape.first, tape.second);
        }
    }

    // Starting orders that fill on their own a while after the first client started: another
    // client's order filling while we watch, though we are never told.
    void fill_due_orders() {
        if (!first_start) return;
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *first_start);
        for (auto& o : orders) {
            // A negative delay marks an order that does not fill by time; it can still fill
            // through try_fill() when the quote reaches it.
            if (!o.working() || o.fill_after_ms < 0 || since.count() < o.fill_after_ms) continue;
            const Quote& q = market.quote(o.instrument);
            // Fills at the current ask or bid whatever the order's limit says, since it is time
            // and not price that triggers it.
            const double price = o.buy() ? q.ask() : q.bid();
            const double qty = o.remaining();
            o.filled = o.quantity;
            o.avg_fill_price = price;
            o.last_fill_price = price;
            o.status = "Filled";
            log("order {} (perm {}) of client {} filled on its own at {}", o.order_id, o.perm_id,
                o.client_id, fmt_double(price));
            order_update(o, true);
            if (Account* a = account(o.account)) {
                // Books the fill on the account without sending position messages; the change
                // shows in P&L and in the next positions request.
                apply_fill(*a, o.instrument, o.buy() ? qty : -qty, price);
            }
        }
    }

    // Sends the P&L values at every interval, changed or not.
    void on_pnl() {
        if (link_down) return;
        for (auto& s : sessions) {
            if (!s->started || s->dead) continue;
            for (const auto& [req, code] : s->pnl) {
                if (const Account* a = account(code)) send_pnl(*s, req, *a);
            }
        }
    }

    // ---- sockets ------------------------------------------------------------------------------

    void on_greeting(Session& s, const std::string& text) {
        const auto range = parse_version_range(text);
        // Nothing is sent and the session stays open, so the client waits on a connection that
        // looks alive.
        if (opt.stall_handshake) {
            log("connection {}: handshake left unanswered (fault switch)", s.conn);
            return;
        }
        if (opt.refuse_handshake) {
            log("connection {}: handshake refused (fault switch)", s.conn);
            s.dead = true;
            return;
        }
        // The server version must lie in the range the client offers, both ends included.
        // Otherwise the connection ends without a message.
        if (!range || opt.server_version < range->min || opt.server_version > range->max) {
            log("connection {}: no common version with \"{}\"", s.conn, text.substr(0, 40));
            s.dead = true;
            return;
        }
        // The greeting is answered with the server version and its time; START_API is expected
        // next.
        send(s, {std::to_string(opt.server_version),
                 utc_text(std::time(nullptr), "%Y%m%d %H:%M:%S UTC")});
    }

    // Empties the socket into the reader first, then handles each complete message. A message cut
    // off by the end of the data stays in the reader until more arrives.
    void read_from(Session& s) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                s.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                // Less than a full buffer means the socket is drained for now; anything that
                // arrives later wakes poll() again.
                if (static_cast<std::size_t>(n) < sizeof buf) break;
                continue;
            }
            if (n == 0) {
                // The peer has closed. With `dead` set, the loop below does not run.
                s.dead = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                s.dead = true;
            }
            break;
        }
        // Tested before each item, so messages behind one that ended the session are not handled.
        while (!s.dead && !s.closing) {
            auto item = s.reader.next();
            using K = InboundReader::Kind;
            if (item.kind == K::kNeedMore) break;
            if (item.kind == K::kBadPrefix || item.kind == K::kOversized) {
                log("connection {}: {}; closing", s.conn,
                    item.kind == K::kBadPrefix ? "not a TWS API client" : "oversized message");
                s.dead = true;
                break;
            }
            if (item.kind == K::kGreeting) {
                on_greeting(s, item.payload);
            } else {
                // Frames only queue their answers; run() writes them after the timers.
                handle_frame(s, item.payload);
            }
        }
    }

    void write_to(Session& s) {
        while (!s.out.empty() && !s.dead) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the whole process.
            const ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                // The socket may take only part of the data; what is left stays at the front for
                // the next attempt.
                s.out.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            // Not a failure: the socket is full or the call was interrupted. The remaining output
            // makes run() ask for POLLOUT.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            s.dead = true;
        }
    }

    void accept_all() {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            // The listening socket does not block, so this is how the loop ends when no connection
            // is waiting.
            if (fd < 0) return;
            // Turns off Nagle's algorithm, so small messages are not held back to be joined with
            // later ones.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto s = std::make_unique<Session>();
            s->fd = fd;
            s->conn = next_conn++;
            log("connection {} opened", s->conn);
            sessions.push_back(std::move(s));
        }
    }

    void reap() {
        for (auto& s : sessions) {
            // A closing session goes only after its last bytes are written. run() calls write_to()
            // first, so short output usually leaves in the same pass.
            if (s->closing && s->out.empty()) s->dead = true;
            if (s->dead && s->fd >= 0) {
                ::shutdown(s->fd, SHUT_RDWR);
                ::close(s->fd);
                // Marks the session for the removal below and keeps the descriptor from being
                // closed twice.
                s->fd = -1;
                log("connection {} closed", s->conn);
            }
        }
        std::erase_if(sessions, [](const auto& s) { return s->fd < 0; });
    }

    // Every fault switch off: connections from now on are served normally (a connection whose
    // handshake was left unanswered stays so).
    void lift_faults() {
        opt.drop_after = 0;
        opt.stall.clear();
        opt.refuse_handshake = false;
        opt.send_unknown = false;
        opt.stall_handshake = false;
        opt.garbage_after = 0;
        opt.truncate_after = 0;
        opt.oversized_after = 0;
        opt.freeze_after = 0;
        opt.freeze_on.clear();
        opt.cancel_pending = false;
        // Takes the default from a fresh Options, so a version set to make handshakes fail no
        // longer applies. Sessions already frozen carry their own flag and stay frozen.
        opt.server_version = Options{}.server_version;
        log("fault switches lifted");
    }

    // A gateway that goes away for its clients while it keeps listening.
    void cut_connections() {
        for (auto& s : sessions) {
            if (!s->dead) log("connection {}: cut (signal)", s->conn);
            // Only marks the sessions; reap() closes them at the end of the same pass, while the
            // listening socket stays open for new connections.
            s->dead = true;
        }
    }

    // Reads the control bytes; false when one of them (or the end) says stop.
    bool control(int fd) {
        char bytes[16];
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        // Nothing to read after all, so the gateway carries on; poll() reports the descriptor
        // again when a byte arrives.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) return false;
        // Several bytes can arrive in one read and are handled in order. Bytes behind one that
        // says stop are not looked at.
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == kLiftFaults) {
                lift_faults();
            } else if (bytes[i] == kCutConnections) {
                cut_connections();
            } else if (bytes[i] == kLinkOutage) {
                link_outage();
            } else if (bytes[i] == kCompetingSession) {
                competing_session();
            } else {
                return false;
            }
        }
        return true;
    }

    // Each pass waits for a socket or timer, then takes control bytes, client input, new
    // connections and due timers in turn, and last writes output and closes sessions. Returns on a
    // stop byte, the end of the control stream or a failed poll. Gateway::listen() must have
    // succeeded before.
    void run(int control_fd) {
        const auto tick = std::chrono::milliseconds(std::max(1, opt.tick_ms));
        const auto pnl_every = std::chrono::milliseconds(std::max(1, opt.pnl_ms));
        next_tick = Clock::now() + tick;
        next_pnl = Clock::now() + pnl_every;
        std::vector<pollfd> fds;
        for (;;) {
            // Rebuilt on each pass: entry 0 is the control descriptor, 1 the listening socket, and
            // session i is at i + 2. The read loop below depends on this layout.
            fds.clear();
            fds.push_back({control_fd, POLLIN, 0});
            fds.push_back({listen_fd, POLLIN, 0});
            for (auto& s : sessions) {
                // A closing session is not polled for input, as it only has output left to write.
                short events = s->closing ? 0 : POLLIN;
                if (!s->out.empty()) events |= POLLOUT;
                fds.push_back({s->fd, events, 0});
            }
            const auto now = Clock::now();
            auto wake_at = std::min(next_tick, next_pnl);
            // Without this the return of the link could wait for a later tick or P&L timer.
            if (link_down) wake_at = std::min(wake_at, link_back);
            const auto wait = wake_at - now;
            const int timeout = static_cast<int>(std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1, 0, 1000));
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            // An interrupted poll is no failure; the pass goes on to the timers with `ready`
            // negative, which skips the socket work.
            if (ready < 0 && errno != EINTR) {
                log("poll failed: {}", std::strerror(errno));
                return;
            }
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !control(control_fd)) {
                return;
            }
            // Sessions added by accept_all() come after the polled ones; index by position.
            const std::size_t polled = sessions.size();
            if (ready > 0) {
                for (std::size_t i = 0; i < polled; ++i) {
                    const short re = fds[i + 2].revents;
                    if (re & (POLLIN | POLLHUP | POLLERR)) read_from(*sessions[i]);
                }
                // Runs after the reads, because it adds sessions that have no entry in `fds` yet.
                if (fds[1].revents & POLLIN) accept_all();
            }
            // Read again because waiting and handling requests have taken time since `now`.
            const auto after = Clock::now();
            // Done before the tick, so a tick due in the same pass already streams again.
            if (link_down && after >= link_back) link_restored();
            if (after >= next_tick) {
                on_tick();
                // Keeps a steady rhythm when slightly late, and does not make up for missed ticks.
                // With 250 ms and a tick due at 1000, running at 1100 sets the next to 1250;
                // running at 2000 sets it to 2000, so one follows at once.
                next_tick = std::max(next_tick + tick, after);
            }
            if (after >= next_pnl) {
                on_pnl();
                next_pnl = std::max(next_pnl + pnl_every, after);
            }
            // Comes after the timers, so answers, ticks and P&L of this pass leave together;
            // reap() then removes sessions that failed while writing.
            for (auto& s : sessions) write_to(*s);
            reap();
        }
    }
};

Gateway::Gateway(Options options, StartingBook book)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(book))) {}

// Defined here, where Impl is a complete type, which the unique_ptr needs in order to delete it.
Gateway::~Gateway() = default;

// Returns nothing on success and a text for the user on failure. Descriptors opened before a
// failure stay in Impl and are closed by its destructor.
std::optional<std::string> Gateway::listen() {
    auto& d = *impl_;
    if (!d.opt.journal_file.empty()) {
        // Mode "w" empties a journal left by an earlier run.
        d.journal = std::fopen(d.opt.journal_file.c_str(), "w");
        if (!d.journal) {
            return fmt::format("cannot open the journal {}: {}", d.opt.journal_file,
                               std::strerror(errno));
        }
    }
    // Non-blocking because accept_all() accepts until the call fails; a blocking socket would stop
    // the loop there.
    d.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (d.listen_fd < 0) return fmt::format("socket: {}", std::strerror(errno));
    // SO_REUSEADDR lets a restarted gateway bind its port while old connections are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(d.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(d.opt.port);
    // Takes a numeric IPv4 address only; a host name is refused as invalid because no lookup is
    // made.
    if (::inet_pton(AF_INET, d.opt.host.c_str(), &addr.sin_addr) != 1) {
        return fmt::format("invalid address {}", d.opt.host);
    }
    if (::bind(d.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fmt::format("cannot listen on {}:{}: {}", d.opt.host, d.opt.port,
                           std::strerror(errno));
    }
    if (::listen(d.listen_fd, 64) != 0) return fmt::format("listen: {}", std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(d.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket: with port 0 the system picks a free one, and this is the way to
    // learn which.
    d.port = ntohs(addr.sin_port);
    return std::nullopt;
}

std::uint16_t Gateway::port() const {
    return impl_->port;
}

void Gateway::run(int control_fd) {
    // Blocks the calling thread until the loop ends.
    impl_->run(control_fd);
}

}  // namespace twssim
