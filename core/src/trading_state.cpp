// Applying broker events to the trading state.
#include "brevalto/trading_state.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "brevalto/diag.hpp"
#include "brevalto/repr.hpp"

namespace brevalto {

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when one is added. The views refer to string literals and stay valid.
std::string_view to_string(ShortLocateStatus status) {
    switch (status) {
        case ShortLocateStatus::Pending:
            return "Pending";
        case ShortLocateStatus::Quoted:
            return "Quoted";
        case ShortLocateStatus::Accepted:
            return "Accepted";
        case ShortLocateStatus::Declined:
            return "Declined";
        case ShortLocateStatus::Expired:
            return "Expired";
        case ShortLocateStatus::Failed:
            return "Failed";
    }
    // Reached only by a value that no case names.
    return "Pending";
}

std::string_view to_string(QuoteFeed feed) {
    switch (feed) {
        case QuoteFeed::Live:
            return "live";
        case QuoteFeed::Delayed:
            return "delayed";
        case QuoteFeed::Ended:
            return "ended";
    }
    return "live";
}

namespace {

// Gives "no account" a value of its own, so going from none to some account, or back, compares as
// a change.
std::optional<std::string> id_of(const std::optional<AccountEntry>& account) {
    if (!account) return std::nullopt;
    return account->id;
}

// Returns a copy. A miss gives nothing, which callers assign to metrics so that the previous
// account's figures don't stay on show.
std::optional<AccountMetrics> cached(const std::map<std::string, AccountMetrics>& cache,
                                     const std::string& id) {
    auto it = cache.find(id);
    if (it == cache.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// An event without an account id is taken as the current account's, and with no current account
// every id matches. Handlers that must hold lists back until an account is known therefore test
// for that first.
bool TradingState::matches_current(std::string_view account_id) const {
    return account_id.empty() || !current_account || current_account->id == account_id;
}

// Picks the apply_event overload by the type the variant holds and passes it as an rvalue, so
// handlers can move lists out of the event instead of copying them.
void TradingState::apply(BrokerEvent event) {
    std::visit([this](auto&& e) { apply_event(std::move(e)); }, std::move(event));
}

// Looks up names by instrument id. Positions that already have a symbol, or have no id to look up,
// are left alone, so running it again over the same list is harmless.
void TradingState::fill_position_symbols(std::vector<Position>& list) {
    for (auto& position : list) {
        if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) {
            continue;
        }
        position.symbol = instruments.symbol_of_id(*position.positionKey->instrumentId);
    }
}

// Takes over the account list and the current account. If the current id is unchanged, positions,
// orders and metrics stay; otherwise they belong to another account and are dropped, with metrics
// refilled from the cache where possible.
void TradingState::apply_event(events::Accounts&& e) {
    const auto old_id = id_of(current_account);
    const auto new_id = id_of(e.current);
    if (diag::debug_enabled()) {
        diag::debug("[state] ACCOUNTS: old_current={} new_current={} available={}", repr(old_id),
                    repr(new_id), e.available.size());
    }
    if (old_id != new_id) {
        metrics = new_id ? cached(metrics_cache, *new_id) : std::nullopt;
        positions.clear();
        orders.clear();
        if (diag::debug_enabled()) {
            diag::debug("[state] Account changed — metrics_cached={}", repr(metrics.has_value()));
        }
    }
    // Must come before take_buffered_lists, which uses the current account's id to find its lists.
    current_account = std::move(e.current);
    accounts = std::move(e.available);
    take_buffered_lists();
}

// Moves the lists held for the current account into place and drops those of other accounts. Where
// nothing was buffered for it, the present positions or orders stay as they are.
void TradingState::take_buffered_lists() {
    if (current_account) {
        const std::string& id = current_account->id;
        if (auto node = buffered_positions.extract(id)) {
            auto list = std::move(node.mapped());
            // Lists are buffered as they arrive, so instruments that were already known then are
            // looked up only here.
            fill_position_symbols(list);
            diag::debug("[state] Applying {} buffered positions for account {}", list.size(), id);
            positions = std::move(list);
        }
        if (auto node = buffered_orders.extract(id)) {
            diag::debug("[state] Applying {} buffered orders for account {}", node.mapped().size(),
                        id);
            orders = std::move(node.mapped());
        }
    }
    buffered_positions.clear();
    buffered_orders.clear();
}

// Switches to an account from the known list. An id that isn't in it changes nothing, not even the
// buffers.
void TradingState::apply_event(events::AccountSwitched&& e) {
    if (diag::debug_enabled()) {
        diag::debug("[state] ACCOUNT_SWITCHED: old={} new={}", repr(id_of(current_account)),
                    e.account_id);
    }
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const AccountEntry& a) { return a.id == e.account_id; });
    if (it == accounts.end()) {
        diag::debug("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                    e.account_id);
        return;
    }
    // Has to be worked out before current_account is overwritten below. Switching to the account
    // already shown keeps its positions and orders.
    const bool same = current_account && current_account->id == e.account_id;
    current_account = *it;
    metrics = cached(metrics_cache, e.account_id);
    if (!same) {
        positions.clear();
        orders.clear();
    }
    // Lists that came while no account was current are the switched-to account's, if its.
    take_buffered_lists();
    if (diag::debug_enabled()) {
        diag::debug("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id,
                    repr(same), repr(metrics.has_value()));
    }
}

// Metrics of every named account go into the cache, so a later switch can show them at once; only
// those that match the current account are shown now.
void TradingState::apply_event(events::AccountMetrics&& e) {
    const bool matches = matches_current(e.account_id);
    if (diag::debug_enabled()) {
        diag::debug("[state] ACCOUNT_METRICS accountId={} current={} matches={}", e.account_id,
                    repr(id_of(current_account)), repr(matches));
    }
    // Copies the metrics, and so must run before they are moved from further down. Without an id
    // there is no key to store them under.
    if (!e.account_id.empty()) metrics_cache.insert_or_assign(e.account_id, e.metrics);
    if (matches) {
        if (diag::debug_enabled()) {
            diag::debug("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                        repr(e.metrics.equity), repr(e.metrics.stockBuyingPower),
                        repr(e.metrics.openPl), repr(e.metrics.dayClosedPl));
        }
        metrics = std::move(e.metrics);
    }
}

// Replaces the whole list. Orders for a named account are buffered while none is current, and
// dropped when a different account is current.
void TradingState::apply_event(events::Orders&& e) {
    // Tested first because matches_current accepts any id while no account is current, which would
    // show the list before it is known whose it is.
    if (!current_account && !e.account_id.empty()) {
        buffered_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
    } else if (matches_current(e.account_id)) {
        orders = std::move(e.orders);
    }
}

// Follows the same path as orders, except that a list applied at once also gets its missing
// symbols filled in.
void TradingState::apply_event(events::Positions&& e) {
    if (!current_account && !e.account_id.empty()) {
        buffered_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
    } else if (matches_current(e.account_id)) {
        fill_position_symbols(e.positions);
        positions = std::move(e.positions);
    }
}

void TradingState::apply_event(events::Instrument&& e) {
    if (diag::debug_enabled()) {
        for (const auto& instrument : e.instruments) {
            diag::debug("[state] INSTRUMENT sym={} additionalFields={}", repr(instrument.symbol),
                        repr(instrument.additionalFields));
        }
    }
    // The merge has to come first, since the lookups below read the merged instruments.
    instruments.merge(std::move(e.instruments));
    // Positions that came before their instruments are named now.
    fill_position_symbols(positions);
    for (auto& [account, list] : buffered_positions) fill_position_symbols(list);
}

// An update may carry only some fields, and those it lacks keep their values. With bid 10.0 and
// ask 10.5, an update holding just a bid of -1 clears the bid and leaves the ask at 10.5.
void TradingState::apply_event(events::Quote&& e) {
    const PriceUpdate& u = e.update;
    // Quotes are the busiest path: build the optional texts only when the line is written.
    if (diag::debug_enabled()) {
        diag::debug("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", u.symbol, repr(u.bid),
                    repr(u.ask), repr(u.last));
    }
    // Creates an empty quote on the first update for a symbol.
    Quote& quote = quotes[u.symbol];
    // A price at or below zero is no price (TWS sends -1 for a side without a quote): the field
    // is cleared rather than shown or priced from.
    auto take = [](std::optional<double>& field, std::optional<double> value) {
        // An absent value means no news for this side, unlike a value at or below zero, which
        // clears it.
        if (!value) return;
        if (*value > 0) {
            field = value;
        } else {
            field.reset();
        }
    };
    take(quote.bid, u.bid);
    take(quote.ask, u.ask);
    take(quote.last, u.last);
    if (u.time) quote.time = u.time;
    if (u.volume) quote.volume = u.volume;
}

void TradingState::apply_event(events::QuoteStatus&& e) {
    diag::debug("[state] QUOTE_STATUS symbol={} feed={}", e.symbol, to_string(e.feed));
    // Creates the entry if the status comes before any price, so the feed is already set when
    // prices follow.
    quotes[e.symbol].feed = e.feed;
}

// link_down holds a text only while the link is down, so its presence is the state itself.
void TradingState::apply_event(events::LinkStatus&& e) {
    diag::debug("[state] LINK_STATUS up={} text={}", e.up, e.text);
    if (e.up) {
        link_down.reset();
    } else {
        link_down = std::move(e.text);
    }
}

// Depth and prints belong to one symbol, so a change empties them. Asking again for the same
// symbol keeps what has been collected.
void TradingState::watch_market(std::optional<std::string> symbol) {
    if (symbol == market_symbol) return;
    market_symbol = std::move(symbol);
    depth.reset();
    depth_at.reset();
    prints.clear();
}

void TradingState::apply_event(events::Depth&& e) {
    if (e.book.symbol != market_symbol) return;
    depth = std::move(e.book);
    // The time of arrival here, on a clock that never runs backwards, so an age computed from it
    // isn't upset by changes to the system time.
    depth_at = std::chrono::steady_clock::now();
}

namespace {

// The best bid and ask of a book: the highest bid and the lowest ask, whatever order they came in.
std::pair<std::optional<double>, std::optional<double>> best_prices(const DepthBook& book) {
    // A side without levels stays empty rather than becoming zero, which would look like a price.
    std::optional<double> bid;
    std::optional<double> ask;
    for (const auto& level : book.bids) {
        if (!bid || level.price > *bid) bid = level.price;
    }
    for (const auto& level : book.asks) {
        if (!ask || level.price < *ask) ask = level.price;
    }
    return {bid, ask};
}

}  // namespace

// Labels each trade by where it fell against the best prices known now. At bid 10.0 and ask 10.5,
// a trade at 10.5 or higher is AtAsk, 10.0 or lower is AtBid, and 10.2 is Between.
void TradingState::apply_event(events::TimeAndSales&& e) {
    // With no symbol being watched nothing compares equal, so every sale is dropped.
    if (e.sale.symbol != market_symbol) return;
    std::optional<double> bid;
    std::optional<double> ask;
    // The book wins over the quote whenever there is one. A side missing from the book is not
    // filled in from the quote.
    if (depth) {
        std::tie(bid, ask) = best_prices(*depth);
    } else if (auto q = quotes.find(e.sale.symbol); q != quotes.end()) {
        bid = q->second.bid;
        ask = q->second.ask;
    }
    const double price = e.sale.price;
    PrintSide side = PrintSide::Unknown;
    // The ask is tested first, so when bid and ask are equal a trade at that price counts as
    // AtAsk.
    if (ask && price >= *ask) {
        side = PrintSide::AtAsk;
    } else if (bid && price <= *bid) {
        side = PrintSide::AtBid;
    } else if (bid || ask) {
        // One known side is enough: with only an ask of 10.5, a trade at 10.2 ends up here.
        // Unknown is left for when neither side is known.
        side = PrintSide::Between;
    }
    // Newest first, so the trimming below removes the oldest prints.
    prints.push_front(MarketPrint{std::move(e.sale), side});
    while (prints.size() > kMaxPrints) prints.pop_back();
}

void TradingState::apply_event(events::ShortLocateDestinations&& e) {
    if (diag::debug_enabled()) {
        diag::debug("[state] SHORT_LOCATE_DESTINATIONS: {}", repr(e.destinations));
    }
    short_locate_destinations = std::move(e.destinations);
}

// Replaces the request with the same id in its place, or appends a new one, so the list keeps the
// order in which requests were first seen.
void TradingState::apply_event(events::ShortLocateUpdate&& e) {
    const ShortLocateRequest& r = e.request;
    diag::debug("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                to_string(r.status));
    auto it = std::find_if(short_locate_requests.begin(), short_locate_requests.end(),
                           [&](const ShortLocateRequest& x) { return x.id == r.id; });
    if (it != short_locate_requests.end()) {
        *it = std::move(e.request);
    } else {
        short_locate_requests.push_back(std::move(e.request));
    }
}

// Writes the reason onto every order that matches, not just the first.
void TradingState::apply_event(events::OrderRejection&& e) {
    const auto& r = e.rejection;
    diag::debug("[state] ORDER_REJECTION: code={} symbol={} reason={}", r.code, r.symbol, r.reason);
    for (auto& order : orders) {
        // The code may be either of the order's two ids. An empty code is ruled out first, or it
        // would match orders whose own id is empty.
        bool matches = !r.code.empty() && (order.orderCode == r.code || order.orderId == r.code);
        // Falls back to the symbol even when a code was given, but only for orders already marked
        // REJECTED, so live orders in the same symbol don't get the reason.
        if (!matches && !r.symbol.empty()) {
            matches = order.instrument == r.symbol && order.status == "REJECTED";
        }
        if (matches) order.rejectReason = r.reason;
    }
}

void TradingState::apply_event(events::DefaultRoutes&& e) {
    if (diag::debug_enabled()) {
        diag::debug("[state] DEFAULT_ROUTES: {}", repr(e.routes));
    }
    default_routes = std::move(e.routes);
}

void TradingState::apply_event(events::UserSettings&& e) {
    // Logs only how many settings came, not their contents.
    diag::debug("[state] USER_SETTINGS: {} keys", e.settings.size());
    user_settings = std::move(e.settings);
}

}  // namespace brevalto
