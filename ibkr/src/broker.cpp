// Connecting to TWS / IB Gateway, the connector object and its operations.
#include "broker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "brevalto/diag.hpp"
#include "mapping.hpp"

namespace brevalto::ibkr {

namespace {

using Clock = std::chrono::steady_clock;

// Every connect attempt of the process counts, so a reconnect never reuses a client id the
// gateway may still hold for the previous session.
std::atomic<std::uint32_t> g_connect_attempts{0};

// What callers get from get_client once disconnect has taken the client out of the shared state,
// and from start once the shutdown flag is up.
constexpr std::string_view kDisconnected = "IBKR client disconnected";

// The hints open with their own dash because connect_hint's result is glued straight onto the
// error text, with no separator in between.
const char* kResetHint =
    " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
    "Check that TWS is running and API connections are enabled.";
const char* kRefusedHint = " — is TWS/Gateway running and accepting API connections?";
// The client id goes out only after the handshake: a handshake left unanswered is something else.
const char* kUnansweredHint =
    " — TWS/Gateway took the connection but did not answer: is this its API port, and is TWS "
    "waiting for you to accept the connection?";

}  // namespace

// Gives the text to append to a connect error; an empty string means the error already says
// enough. Two handshake cases are told apart by the wording of the error, so a change to the
// client's "API version" or "timed out" texts changes which hint appears here.
std::string connect_hint(const tws::Error& e) {
    switch (e.kind) {
        case tws::ErrorKind::Connect:
            return kRefusedHint;
        case tws::ErrorKind::ConnectionLost:
            return kResetHint;
        case tws::ErrorKind::Handshake:
            // A gateway of another API version is told plainly; anything else in the handshake
            // (a closed socket, a client id in use) is the gateway turning the client away,
            // unless it never answered at all.
            if (e.text.find("API version") != std::string::npos) return "";
            return e.text.starts_with("timed out") ? kUnansweredHint : kResetHint;
        default:
            return "";
    }
}

// Splits at the last colon, so an IPv6 host keeps its own colons: "[::1]:4002" gives host "::1"
// and port 4002, the brackets being dropped. A text with no colon, or with nothing before it such
// as ":4002", gives nothing.
std::optional<Address> parse_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string_view port_text = text.substr(colon + 1);
    int port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text must be a number. "4002x" stops before the end, an empty port is no
    // number at all, and 70000 parses but lies outside 1 to 65535; all three are refused.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
        return std::nullopt;
    }
    return Address{std::string(host), port};
}

// Opens one session with the gateway. The caller keeps its own reference to the link, so when
// connect opens a second client after a reset, the notices of both sessions land in the same
// MarketLink.
tws::Result<std::shared_ptr<tws::Client>> open_client(const Address& address, int client_id,
                                                      const Tuning& tuning,
                                                      std::shared_ptr<MarketLink> link) {
    tws::ConnectOptions options;
    options.host = address.host;
    options.port = address.port;
    options.client_id = client_id;
    options.timeout = tuning.request;
    options.heartbeat = tuning.heartbeat;
    // The callback owns a reference to the link, so the link lives at least as long as the client
    // can call it.
    options.on_notice = [link = std::move(link)](const tws::ErrorMessage& m) {
        diag::debug("[ibkr] TWS notice {} for id {}: {}", m.code, m.id, m.message);
        link->on_notice(m);
    };
    return tws::Client::connect(std::move(options));
}

namespace {

// Turns a security type code into a readable name. A code not in the table comes back unchanged,
// so a new kind still shows something.
std::string sec_type_name(std::string_view code) {
    static const std::map<std::string_view, std::string_view> names = {
        {"STK", "Stock"},   {"OPT", "Option"},   {"FUT", "Future"}, {"CASH", "Forex"},
        {"IND", "Index"},   {"BOND", "Bond"},    {"FUND", "Fund"},  {"CFD", "CFD"},
        {"WAR", "Warrant"}, {"CRYPTO", "Crypto"}};
    auto it = names.find(code);
    return std::string(it == names.end() ? code : it->second);
}

// Statuses after which an order no longer changes, as cancel_order judges them. It handles the two
// cancelled statuses before asking, so there a true answer means Filled or Inactive.
bool is_final(std::string_view status) {
    return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
           status == "Inactive";
}

}  // namespace

// True for both ways a session ends: the connection was lost, or the client was disconnected.
// Other errors, such as a timeout or a refusal by the gateway, leave the connection usable.
bool connection_gone(const tws::Error& error) {
    return error.kind == tws::ErrorKind::ConnectionLost ||
           error.kind == tws::ErrorKind::Disconnected;
}

// ---- shared state ----------------------------------------------------------------------------

Result<std::shared_ptr<tws::Client>> Shared::get_client() {
    // Hands out a shared copy of the pointer. A call in progress therefore keeps the client object
    // alive even when disconnect empties the field at the same moment; the socket is shut down
    // under it, but the object stays.
    std::lock_guard lock(client_mutex);
    if (!client) return fail(Error::config(std::string(kDisconnected)));
    return client;
}

// Returns a copy taken under a shared lock, so readers do not block one another and switch_account
// can replace the string right after.
std::string Shared::current_account() const {
    std::shared_lock lock(account_mutex);
    return account;
}

// True when disconnect was asked for or when stop was called for another reason. The atomic flag
// is looked at first, so the mutex is not needed once shutdown has begun.
bool Shared::stopping() {
    if (shutdown.load()) return true;
    std::lock_guard lock(wake_mutex);
    return lost;
}

// Marks the event threads' work as over and wakes those that wait. The first reason is kept: if a
// lost connection was recorded earlier, the later "disconnected" from disconnect does not replace
// it. The flag changes under wake_mutex so that a thread about to sleep on that mutex cannot miss
// the wake-up.
void Shared::stop(std::string reason) {
    {
        std::lock_guard lock(wake_mutex);
        if (!lost) {
            lost = true;
            end_reason = std::move(reason);
        }
    }
    wake.notify_all();
}

std::optional<double> Shared::cached_tick(std::string_view symbol) {
    std::lock_guard lock(ticks_mutex);
    auto it = min_ticks.find(symbol);
    if (it == min_ticks.end()) return std::nullopt;
    return it->second;
}

// Answers from the cache when it can, otherwise asks the gateway for the contract and takes its
// first entry. The request runs without ticks_mutex held, so a slow answer does not block others
// who need a tick; two callers may then both ask, and the later one overwrites the entry.
double Shared::min_tick(tws::Client& c, const std::string& symbol) {
    if (auto tick = cached_tick(symbol)) return *tick;
    auto details = c.contract_details(tws::Contract::stock(symbol));
    // Written as "not above zero" so that a NaN tick is refused as well. The assumed 0.01 is not
    // stored, so the next order in this symbol asks the gateway again.
    if (!details || details->empty() || !(details->front().min_tick > 0)) {
        diag::line("[ibkr] no minimum tick for {}: 0.01 assumed", symbol);
        return 0.01;
    }
    const double tick = details->front().min_tick;
    std::lock_guard lock(ticks_mutex);
    min_ticks[symbol] = tick;
    return tick;
}

// ---- fetches ---------------------------------------------------------------------------------

tws::Result<std::vector<Position>> fetch_positions(tws::Client& client,
                                                   const std::string& account) {
    auto rows = client.positions();
    if (!rows) return std::unexpected(rows.error());
    return to_positions(*rows, account);
}

tws::Result<std::vector<Order>> fetch_open_orders(tws::Client& client, const std::string& account,
                                                  const OwnClients* own) {
    auto messages = client.all_open_orders();
    if (!messages) return std::unexpected(messages.error());
    return translate_open_orders(*messages, account, own);
}

tws::Result<std::optional<AccountMetrics>> fetch_summary(tws::Client& client,
                                                         const std::string& account) {
    // Asks for the group "All" and leaves picking out the account to to_metrics. The inner
    // optional may be empty without an error; connect then leaves the metrics out of the first
    // state.
    auto rows = client.account_summary("All", kSummaryTags);
    if (!rows) return std::unexpected(rows.error());
    return to_metrics(*rows, account);
}

// ---- connect ---------------------------------------------------------------------------------

Result<Connection> connect(const BrokerConfig& broker, const AccountConfig& account_config,
                           const Tuning& tuning) {
    // Connecting runs in a fixed order: client id and address, session, account list, live-account
    // guard, order stream, snapshot, P&L stream, and last the shared state and broker. A failure
    // to open the session or a stream ends the attempt, while a failed snapshot fetch is logged
    // and leaves that part of the state empty.
    const std::string address_text = broker.gateway_address.value_or("127.0.0.1:4002");
    // fetch_add returns the count before this attempt, so the first one passes 0 to client_id_for,
    // the next 1, and so on. Attempts that fail further down use up a number too.
    const std::uint32_t attempt = g_connect_attempts.fetch_add(1);
    auto client_id = client_id_for(broker.client_id, attempt);
    if (!client_id) return fail(client_id.error());
    const auto address = parse_address(address_text);
    if (!address) {
        return fail(Error::config(
            fmt::format("gateway_address \"{}\" is not a host and a port (such as 127.0.0.1:4002)",
                        address_text)));
    }
    diag::line("[ibkr] connecting to {} with client_id={}", address_text, *client_id);
    auto connect_failed = [&](const tws::Error& e) {
        return fail(
            Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                      address_text, *client_id, e.text, connect_hint(e))));
    };
    // Made before the client, because notices may arrive as soon as the session is open, and used
    // again for each reconnect below.
    auto link = std::make_shared<MarketLink>();
    auto client = open_client(*address, *client_id, tuning, link);
    if (!client) return connect_failed(client.error());
    diag::line("[ibkr] connected successfully (server_version={})", (*client)->server_version());

    // A reset socket cannot answer: after a reset, connect again before asking again.
    auto names = (*client)->managed_accounts();
    // Up to three more tries, and just for a lost connection; another error, such as a timeout,
    // ends the loop at once. The retries keep the same client id, since the attempt counter is not
    // touched here.
    for (int retry = 0; retry < 3 && !names && names.error().kind == tws::ErrorKind::ConnectionLost;
         ++retry) {
        diag::line("[ibkr] managed accounts: {}; reconnecting (retry {})", names.error().text,
                   retry + 1);
        client = open_client(*address, *client_id, tuning, link);
        if (!client) {
            // The failed reopen takes the place of the old error, so the check below the loop
            // reports the latest cause and client is not used again while it holds an error.
            names = std::unexpected(client.error());
            break;
        }
        names = (*client)->managed_accounts();
    }
    if (!names) {
        return fail(
            Error::config(fmt::format("Failed to get managed accounts: {}", names.error().text)));
    }
    if (names->empty()) return fail(Error::config("No managed accounts returned by TWS"));

    // The gateway's first account is the default, and the configured one replaces it when the
    // gateway lists it. With accounts A and B, a configured B gives B, while a configured C gives
    // A.
    std::string chosen = names->front();
    if (account_config.id &&
        std::find(names->begin(), names->end(), *account_config.id) != names->end()) {
        chosen = *account_config.id;
    }
    std::vector<AccountEntry> entries;
    for (const auto& name : *names) entries.push_back(account_entry(name));
    // The accounts go into the state first because the guard reads current_account from it. The
    // guard runs before a stream is opened or a position is read, so a refused live account gets
    // no further than the account list.
    TradingState state;
    state.apply(events::Accounts{entries, account_entry(chosen)});
    if (auto guard = check_live_account(state.current_account, account_config.allow_live); !guard) {
        return fail(guard.error());
    }

    // Opened before the snapshot, so nothing that changes while it is taken is missed.
    auto order_stream = (*client)->order_stream();
    if (!order_stream) {
        return fail(Error::config(
            fmt::format("Failed to start order update stream: {}", order_stream.error().text)));
    }
    if (auto positions = fetch_positions(**client, chosen); !positions) {
        diag::line("[ibkr] failed to fetch positions: {}", positions.error().text);
    } else if (!positions->empty()) {
        state.apply(events::Positions{chosen, std::move(*positions)});
    }
    // Pairs the first client id of this configuration, 2001 when none is set, with the one this
    // session really uses. Both are needed to recognise orders placed before a reconnect, when the
    // id was another.
    const OwnClients own{broker.client_id.value_or(2001), *client_id};
    std::map<std::string, TrackedOrder> tracked;
    // One answer from the gateway feeds both the tracked orders and the list shown, so the two
    // start from the same moment.
    if (auto messages = (*client)->all_open_orders(); !messages) {
        diag::line("[ibkr] failed to fetch open orders: {}", messages.error().text);
    } else {
        tracked = track_open_orders(*messages, chosen, own);
        auto orders = translate_open_orders(*messages, chosen, &own);
        if (!orders.empty()) state.apply(events::Orders{chosen, std::move(orders)});
    }
    if (auto metrics = fetch_summary(**client, chosen); !metrics) {
        diag::line("[ibkr] failed to fetch account summary: {}", metrics.error().text);
    } else if (*metrics) {
        state.apply(events::AccountMetrics{chosen, std::move(**metrics)});
    }
    auto pnl = (*client)->pnl(chosen);
    if (!pnl) {
        return fail(Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().text)));
    }

    // Nothing below can refuse the connection. Both streams were opened while client was still
    // held here; now the client, accounts, tracked orders and link move into the state that the
    // broker and its threads share.
    auto shared = std::make_shared<Shared>();
    shared->tuning = tuning;
    shared->client_id = *client_id;
    shared->first_client_id = static_cast<int>(own.first);
    shared->tracked_open = std::move(tracked);
    shared->allow_live = account_config.allow_live;
    shared->accounts = std::move(entries);
    shared->client = std::move(*client);
    shared->account = chosen;
    shared->link = std::move(link);
    auto ibkr = std::make_shared<IbkrBroker>(shared);

    Connection connection;
    connection.initial_state = std::move(state);
    connection.broker = ibkr;
    // The streams are already open, but no worker thread runs until the caller invokes this. It
    // moves the streams out, so it is good for one call. It also holds a reference to the broker,
    // which keeps the broker alive as long as the function object exists.
    connection.start_events = [ibkr, orders = std::move(*order_stream),
                               pnl = std::move(*pnl)]() mutable -> Result<Receiver<BrokerEvent>> {
        return ibkr->start(std::move(orders), std::move(pnl));
    };
    return connection;
}

// ---- the broker object -----------------------------------------------------------------------

IbkrBroker::IbkrBroker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// disconnect waits a limited time and leaves the threads that did not finish in threads_; these
// are joined here without a limit. The threads hold the shared state and not the broker itself, so
// they do not keep it from being destroyed.
IbkrBroker::~IbkrBroker() {
    disconnect();
    std::lock_guard lock(threads_mutex_);
    for (auto& t : threads_) t.join();
}

Result<Receiver<BrokerEvent>> IbkrBroker::start(tws::Stream<tws::OrderEvent> orders,
                                                tws::Stream<tws::Pnl> pnl) {
    // Held for the whole start. disconnect raises the shutdown flag before it takes this mutex, so
    // either the check below sees the flag and no thread starts, or disconnect waits and then
    // finds the threads that were launched.
    std::lock_guard lock(threads_mutex_);
    if (!threads_.empty()) return fail(Error::config("the IBKR streams are already running"));
    if (shared_->shutdown.load()) return fail(Error::config(std::string(kDisconnected)));
    auto [sender, receiver] = channel<BrokerEvent>();
    // Starts one named thread and keeps it in threads_. A thread that could not be started is not
    // added, so the list holds just those that need joining.
    auto launch = [&](const char* name, std::move_only_function<void()> body) -> Result<void> {
        auto thread = OwnedThread::start(name, std::move(body));
        if (!thread) return fail(thread.error());
        threads_.push_back(std::move(*thread));
        return {};
    };
    // The launches form a chain: the first failure leaves started holding its error and the rest
    // are skipped. Each body gets its own copy of the sender and of the shared state.
    Result<void> started =
        launch("ibkr-positions", [s = shared_, tx = sender] { run_poller(s, tx); });
    if (started) {
        started =
            launch("ibkr-orders", [s = shared_, tx = sender, st = std::move(orders)]() mutable {
                run_order_stream(s, std::move(st), tx);
            });
    }
    if (started) {
        started = launch("ibkr-pnl", [s = shared_, tx = sender, st = std::move(pnl)]() mutable {
            run_pnl(s, std::move(st), tx);
        });
    }
    if (started) {
        started = launch("ibkr-quotes", [s = shared_, tx = sender] { run_quotes(s, tx); });
    }
    if (started) {
        started = launch("ibkr-depth", [s = shared_, tx = sender] { run_depth(s, tx); });
    }
    if (started) {
        started = launch("ibkr-tape", [s = shared_, tx = sender] { run_tape(s, tx); });
    }
    // Threads launched before the failure are told to end through stop. They stay in threads_, so
    // disconnect or the destructor still joins them.
    if (!started) {
        shared_->stop("could not start");
        return fail(started.error());
    }
    // The move is spelled out because receiver is a structured binding, which a return statement
    // does not move from by itself.
    return std::move(receiver);
}

Result<std::string> IbkrBroker::place_order(std::string_view symbol, std::string_view side,
                                            std::string_view order_type, double quantity,
                                            std::optional<double> limit_price,
                                            std::optional<double> stop_price,
                                            std::string_view time_in_force,
                                            std::optional<std::string_view> position_effect,
                                            std::optional<std::string_view> instrument_id) const {
    // The timed version does the work; the times it notes are dropped here.
    OrderTiming timing;
    return place_order_timed(timing, symbol, side, order_type, quantity, limit_price, stop_price,
                             time_in_force, position_effect, instrument_id);
}

Result<std::string> IbkrBroker::place_order_timed(
    OrderTiming& timing, std::string_view symbol, std::string_view side,
    std::string_view order_type, double quantity, std::optional<double> limit_price,
    std::optional<double>, std::string_view time_in_force, std::optional<std::string_view>,
    std::optional<std::string_view>) const {
    // Type, quantity and price are checked before the client is touched, so a refused order sends
    // nothing and uses up no order id.
    tws::Order order;
    if (order_type == "MARKET") {
        order.order_type = "MKT";
    } else if (order_type == "LIMIT") {
        order.order_type = "LMT";
        if (!limit_price) return fail(Error::config("Limit price required for LIMIT orders"));
    } else {
        return fail(Error::config(fmt::format("Unsupported order type: {}", order_type)));
    }
    if (!std::isfinite(quantity) || !(quantity > 0)) {
        return fail(Error::config(
            fmt::format("Invalid quantity: {} (it must be a number above zero)", quantity)));
    }
    // Reading the price is allowed here because a limit order without one was turned away above.
    // For a market order a price that was passed in is neither checked nor sent.
    if (order.order_type == "LMT" && (!std::isfinite(*limit_price) || !(*limit_price > 0))) {
        return fail(Error::config(
            fmt::format("Invalid limit price: {} (it must be a number above zero)", *limit_price)));
    }
    auto client = shared_->get_client();
    if (!client) return fail(client.error());
    const bool buy = side == "BUY";
    order.action = buy ? "BUY" : "SELL";
    order.total_quantity = quantity;
    // GTC and IOC go through as given; other values are sent as DAY.
    order.tif = time_in_force == "GTC" ? "GTC" : time_in_force == "IOC" ? "IOC" : "DAY";
    order.account = shared_->current_account();
    const auto contract = tws::Contract::stock(std::string(symbol));
    if (order.order_type == "LMT") {
        // The first limit order in a symbol may wait here for the contract details; later ones
        // find the tick in the cache. Market orders skip this step.
        const double tick = shared_->min_tick(**client, contract.symbol);
        order.limit_price = round_to_tick(*limit_price, tick, buy);
    }

    const long long id = (*client)->next_order_id();
    // A local picture of the order as it is about to be sent, carrying this session's client id.
    // It is stored in placed before the send, so the id is already known when the gateway's first
    // answer arrives on another thread.
    tws::OpenOrder record;
    record.order_id = id;
    record.contract = contract;
    record.order.action = order.action;
    record.order.total_quantity = order.total_quantity;
    record.order.order_type = order.order_type;
    record.order.limit_price = order.limit_price;
    record.order.tif = order.tif;
    record.order.account = order.account;
    record.order.client_id = shared_->client_id;
    record.status = "PendingSubmit";
    {
        std::lock_guard lock(shared_->placed_mutex);
        shared_->placed[id] = record;
    }
    auto answers = (*client)->place_order_watched(id, contract, order);
    if (!answers) {
        // The send failed, so the record is taken back; otherwise cancel_order would count this id
        // as an order of this session.
        std::lock_guard lock(shared_->placed_mutex);
        shared_->placed.erase(id);
        return fail(Error::config(fmt::format("Failed to place order: {}", answers.error().text)));
    }
    timing.sent = OrderTiming::Clock::now();
    timing.order_id = std::to_string(id);
    diag::line("[ibkr] order {} sent: {} {} {} {}", id, order.action, quantity, symbol,
               order.order_type);
    // The bytes are out, which says nothing of the gateway having them: the order counts as
    // submitted once the gateway says anything about it (a refusal comes as an event). A
    // connection that ends first, or a gateway that stays silent, leaves the outcome unknown.
    auto first = answers->next_for(shared_->tuning.request);
    // A gateway error is still an answer, so it stamps the time as well. An answer stream that
    // ends without a message counts as submitted below but gets no acknowledged time.
    if (first || first.error().kind == tws::ErrorKind::Gateway) {
        timing.acknowledged = OrderTiming::Clock::now();
    }
    if (first || first.error().kind == tws::ErrorKind::Gateway ||
        first.error().kind == tws::ErrorKind::Ended) {
        return fmt::format("Order {} submitted", id);
    }
    // What is left is mainly a timeout or a lost connection. The record stays in placed, because
    // the order may well exist and cancel_order must still know it as this session's own.
    diag::line("[ibkr] order {}: no answer from the gateway: {}", id, first.error().text);
    const std::string why =
        first.error().kind == tws::ErrorKind::Timeout
            ? fmt::format("TWS/Gateway did not answer within {}",
                          tws::describe_duration(shared_->tuning.request))
            : fmt::format("the connection to TWS/Gateway ended ({})", first.error().text);
    // A separate kind of error from the refusals above: those mean that no order went out, while
    // here sending it again could place it twice.
    return fail(Error::outcome_unknown(fmt::format(
        "Order {} was sent, but {}: it may or may not have been placed — check the order list "
        "once connected",
        id, why)));
}

Result<std::string> IbkrBroker::cancel_order(std::string_view, std::string_view order_id) const {
    // Tested before the id is parsed, since an id with this prefix is not an order id of this
    // session and would otherwise be reported as invalid.
    if (order_id.starts_with(kPermPrefix)) {
        return fail(Error::config("This order was placed outside this terminal"));
    }
    const auto id = parse_order_id(order_id);
    if (!id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_id)));
    if (*id <= 0) return fail(Error::config("This order was placed outside this terminal"));
    auto client = shared_->get_client();
    if (!client) return fail(client.error());
    // Copied out under the lock, which is then released, so the wait below does not hold up other
    // orders. It does not stop the cancel; it just decides whether the longer explanation is added
    // to a refusal.
    bool ours = false;
    {
        std::lock_guard lock(shared_->placed_mutex);
        ours = shared_->placed.contains(*id);
    }
    auto answers = (*client)->cancel_order(*id);
    if (!answers) {
        return fail(Error::config(fmt::format("Failed to cancel order: {}", answers.error().text)));
    }
    // The status that answers the cancel decides. A 202 notice alone confirms it too, but only
    // if no refusal follows soon: a late 202 of an earlier cancel of the same order may come
    // first.
    auto deadline = Clock::now() + shared_->tuning.cancel_wait;
    bool confirmed = false;
    // Reads answers until one decides. The deadline is a fixed moment, so messages that decide
    // nothing, such as a status of "Submitted", do not lengthen the wait.
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Once the deadline has passed the difference is negative; it is raised to zero so that
        // the call gets a zero wait and not a negative one.
        auto got = answers->next_for(std::max(left, std::chrono::milliseconds(0)));
        if (!got) {
            const auto& e = got.error();
            if (e.kind == tws::ErrorKind::Timeout) {
                // The quiet time after a 202 has run out with no refusal, so the notice is taken
                // as the confirmation.
                if (confirmed) return fmt::format("Order {} cancelled", *id);
                return fail(Error::config(
                    fmt::format("Failed to cancel order {}: no answer from TWS/Gateway within {}",
                                *id, tws::describe_duration(shared_->tuning.cancel_wait))));
            }
            std::string text = fmt::format("Failed to cancel order {}: {}", *id, e.text);
            if (e.code == 10147 && !ours) {
                text += fmt::format(
                    " — this session (client id {}) did not place order {}; TWS lets only the "
                    "session that placed an order cancel it, so orders placed before a reconnect "
                    "cannot be cancelled from this one",
                    shared_->client_id, *id);
            }
            return fail(Error::config(std::move(text)));
        }
        if (const auto* s = std::get_if<tws::OrderStatus>(&*got)) {
            if (s->status == "Cancelled" || s->status == "ApiCancelled") {
                return fmt::format("Order {} cancelled", *id);
            }
            if (s->status == "PendingCancel") {
                // The gateway took the cancel and works on it with the exchange; the final
                // status comes through the order stream.
                return fmt::format("Order {} cancel pending", *id);
            }
            // The order ended in some other way, for example it was filled before the cancel
            // arrived. Statuses that are not final fall through and the loop reads on.
            if (is_final(s->status)) {
                return fail(Error::config(fmt::format("Failed to cancel order {}: it is {} already",
                                                      *id, status_text(s->status))));
            }
        } else if (const auto* m = std::get_if<tws::ErrorMessage>(&*got);
                   m && m->code == 202 && !confirmed) {
            confirmed = true;
            // Shortens the wait and cannot lengthen it. With the default 5 s, a notice after 1 s
            // moves the deadline to 1.5 s; a notice after 4.8 s leaves it at 5 s.
            deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
        }
    }
}

// The gateway has no close of its own: the opposite side of the whole position goes out as a
// market order for the day, on the place path of every other order. The quantity is the
// gateway's own at this moment, not what the screen last showed, so a close never turns a
// position round.
Result<std::string> IbkrBroker::close_position(std::string_view, std::string_view symbol) const {
    auto client = shared_->get_client();
    if (!client) return fail(client.error());
    auto positions = fetch_positions(**client, shared_->current_account());
    if (!positions) {
        return fail(
            Error::config(fmt::format("Failed to fetch positions: {}", positions.error().text)));
    }
    // Rows of the same symbol are added with their signs, so 100 and -40 give 60 to close. Rows
    // without a symbol or with a missing or non-finite quantity are left out, as they would spoil
    // the sum.
    double held = 0;
    for (const Position& p : *positions) {
        if (p.symbol && *p.symbol == symbol && p.quantity && std::isfinite(*p.quantity)) {
            held += *p.quantity;
        }
    }
    if (held == 0) return fail(Error::config(fmt::format("No open position in {}", symbol)));
    diag::line("[ibkr] closing {} {}", symbol, held);
    // The sign picks the side and the order carries the size: 60 held becomes SELL 60, and -30
    // becomes BUY 30.
    return place_order(symbol, held > 0 ? "SELL" : "BUY", "MARKET", std::abs(held), std::nullopt,
                       std::nullopt, "DAY", std::nullopt, std::nullopt);
}

Result<std::vector<SymbolMatch>> IbkrBroker::search_symbols(std::string_view text) const {
    auto client = shared_->get_client();
    if (!client) return fail(client.error());
    auto found = (*client)->matching_symbols(text);
    if (!found) {
        return fail(Error::config(fmt::format("Symbol search failed: {}", found.error().text)));
    }
    // Keeps the gateway's order of matches. An empty description is left unset, so the reader can
    // tell "none" from a text.
    std::vector<SymbolMatch> out;
    for (const auto& c : *found) {
        SymbolMatch m;
        m.id = std::to_string(c.con_id);
        m.name = c.symbol;
        if (!c.description.empty()) m.description = c.description;
        m.type = sec_type_name(c.sec_type);
        m.exchange = c.primary_exchange;
        out.push_back(std::move(m));
    }
    return out;
}

Result<Instrument> IbkrBroker::instrument_details(std::string_view symbol) const {
    auto client = shared_->get_client();
    if (!client) return fail(client.error());
    auto details = (*client)->contract_details(tws::Contract::stock(std::string(symbol)));
    // Must come before the general check: for code 200 the caller gets the same "No contract
    // found" as for an empty list, and not a request failure.
    if (!details && details.error().code == 200) {
        return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    }
    if (!details) {
        return fail(
            Error::config(fmt::format("Contract details failed: {}", details.error().text)));
    }
    if (details->empty())
        return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    const auto& d = details->front();
    Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    i.description = d.long_name.empty() ? d.market_name : d.long_name;
    i.type = sec_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    // The tick is also put in the cache that min_tick reads, so looking at an instrument first
    // spares its first limit order a request. A tick of zero or below is neither shown nor stored.
    if (d.min_tick > 0) {
        i.priceIncrement = d.min_tick;
        std::lock_guard lock(shared_->ticks_mutex);
        shared_->min_ticks[std::string(symbol)] = d.min_tick;
    }
    // The multiplier arrives as text and is taken over when all of it is a finite number: "100"
    // sets 100, while "100x" leaves the field unset without failing the call.
    if (!d.contract.multiplier.empty()) {
        double m = 0;
        const auto& t = d.contract.multiplier;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), m);
        if (ec == std::errc{} && end == t.data() + t.size() && std::isfinite(m)) i.multiplier = m;
    }
    std::vector<std::string> sessions;
    // Cuts the hours at the semicolons and drops empty parts, so "a;;b" becomes "a; b". The views
    // point into details, which outlives the loop.
    std::string_view hours = d.trading_hours;
    while (!hours.empty()) {
        const auto semi = hours.find(';');
        const auto part = hours.substr(0, semi);
        if (!part.empty()) sessions.emplace_back(part);
        // Without this break the last part would repeat forever: npos + 1 wraps round to 0, so
        // remove_prefix would take nothing away.
        if (semi == std::string_view::npos) break;
        hours.remove_prefix(semi + 1);
    }
    if (!sessions.empty()) i.tradingHours = fmt::format("{}", fmt::join(sessions, "; "));
    return i;
}

Result<void> IbkrBroker::switch_account(std::string_view account_id) const {
    // Checks that the account belongs to this login, then the live-account guard, and changes the
    // shared state after both have passed. A refused switch leaves the current account as it was.
    const auto it = std::find_if(shared_->accounts.begin(), shared_->accounts.end(),
                                 [&](const AccountEntry& e) { return e.id == account_id; });
    if (it == shared_->accounts.end()) {
        return fail(Error::config(
            fmt::format("Account {} is not among the accounts of this login", account_id)));
    }
    if (auto guard = check_live_account(*it, shared_->allow_live); !guard) return guard;
    {
        // The account is replaced before the switch is announced, so a thread that sees
        // switched_to already reads the new one from current_account. The two blocks keep the
        // mutexes from being held together.
        std::unique_lock lock(shared_->account_mutex);
        shared_->account = std::string(account_id);
    }
    {
        std::lock_guard lock(shared_->wake_mutex);
        shared_->switched_to = std::string(account_id);
    }
    shared_->wake.notify_all();
    diag::line("[ibkr] switched to account {}", account_id);
    return {};
}

Result<void> IbkrBroker::subscribe_quotes(const std::vector<std::string>& symbols) const {
    {
        // Replaces the whole list, unlike the depth and tape calls, which add and remove. Empty
        // names and repeats are dropped and the first order is kept: "A", "", "B", "A" gives A, B.
        std::lock_guard lock(shared_->wake_mutex);
        shared_->quote_symbols.clear();
        for (const auto& symbol : symbols) {
            if (symbol.empty() ||
                std::find(shared_->quote_symbols.begin(), shared_->quote_symbols.end(), symbol) !=
                    shared_->quote_symbols.end()) {
                continue;
            }
            shared_->quote_symbols.push_back(symbol);
        }
        // Rises with each call, even when the list comes out the same, so a change can be seen
        // without comparing the names.
        ++shared_->quote_generation;
    }
    shared_->wake.notify_all();
    // Success means the wish was noted, not that the gateway accepted the symbols.
    return {};
}

// Called on the loop thread: only the wish is recorded; the depth and tape threads send the
// requests (and cancel the symbol left).
Result<void> IbkrBroker::subscribe_depth(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) const {
    {
        std::lock_guard lock(shared_->wake_mutex);
        shared_->depth_wish.apply(add, remove);
    }
    shared_->wake.notify_all();
    return {};
}

Result<void> IbkrBroker::subscribe_time_and_sales(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) const {
    {
        // Kept apart from the depth wish, so a symbol can have its tape without its depth, and the
        // other way round.
        std::lock_guard lock(shared_->wake_mutex);
        shared_->tape_wish.apply(add, remove);
    }
    shared_->wake.notify_all();
    return {};
}

Result<std::vector<Position>> IbkrBroker::refresh_positions() const {
    // Asks the gateway afresh on the caller's thread, so the call can last as long as the request
    // does.
    auto client = shared_->get_client();
    if (!client) return fail(client.error());
    auto positions = fetch_positions(**client, shared_->current_account());
    if (!positions) {
        return fail(
            Error::config(fmt::format("Failed to fetch positions: {}", positions.error().text)));
    }
    return std::move(*positions);
}

Result<std::vector<Order>> IbkrBroker::refresh_orders() const {
    auto client = shared_->get_client();
    if (!client) return fail(client.error());
    // fetch_open_orders takes these ids by pointer; the local copy lives until the call returns.
    const OwnClients own = shared_->own_clients();
    auto orders = fetch_open_orders(**client, shared_->current_account(), &own);
    if (!orders) {
        return fail(
            Error::config(fmt::format("Failed to fetch open orders: {}", orders.error().text)));
    }
    return std::move(*orders);
}

std::string IbkrBroker::name() const {
    return "ibkr";
}

// Reports success without asking the gateway for anything.
Result<void> IbkrBroker::request_order_history(std::int64_t, std::int64_t) const {
    return {};
}

Result<void> IbkrBroker::short_locate_issue(std::string_view, std::int64_t) const {
    return fail(Error::http("Short locate not supported"));
}

Result<void> IbkrBroker::short_locate_accept(std::string_view) const {
    return fail(Error::http("Short locate not supported"));
}

Result<void> IbkrBroker::short_locate_decline(std::string_view) const {
    return fail(Error::http("Short locate not supported"));
}

// The order matters: the flag goes up first so that start refuses new threads, then the client is
// taken out so that new operations fail, then the socket is shut, and last the threads are woken
// and joined. It may be called again, as the destructor does; a repeat finds no client and joins
// what is left.
void IbkrBroker::disconnect() const {
    const bool first = !shared_->shutdown.exchange(true);
    if (first) diag::line("[ibkr] disconnect: setting shutdown flag");
    std::shared_ptr<tws::Client> client;
    {
        std::lock_guard lock(shared_->client_mutex);
        // Taken out under the lock but shut down after it is released, so a get_client call does
        // not wait for the socket.
        client = std::exchange(shared_->client, nullptr);
    }
    if (client) {
        // Shutting the socket down returns every blocked read at once.
        client->disconnect();
        diag::line("[ibkr] disconnect: client dropped, subscriptions will unblock");
    } else if (first) {
        diag::line("[ibkr] disconnect: client already gone");
    }
    client.reset();
    // Wakes the threads that sleep on the condition and not on the socket. A reason recorded
    // earlier is kept.
    shared_->stop("disconnected");
    // One deadline for all threads together, not one each. With the default of 1 s, a first thread
    // that needs 700 ms leaves 300 ms for the rest; after that they are polled with a zero wait.
    const auto deadline = Clock::now() + shared_->tuning.join;
    std::lock_guard lock(threads_mutex_);
    // Threads that joined in time are removed; the others stay in the list for a later call or the
    // destructor.
    std::erase_if(threads_, [&](OwnedThread& t) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return t.join_for(std::max(left, std::chrono::milliseconds(0)));
    });
    if (!threads_.empty()) {
        diag::line("[ibkr] disconnect: {} thread(s) still running after {}", threads_.size(),
                   tws::describe_duration(shared_->tuning.join));
    }
}

// Empty while the streams run and also after a disconnect that was asked for, so a text here means
// that the events ended on their own.
std::string IbkrBroker::event_stream_end() const {
    std::lock_guard lock(shared_->wake_mutex);
    if (!shared_->lost || shared_->shutdown.load()) return {};
    return shared_->end_reason;
}

// Hands out a notice once and clears it. The broker's own notice goes first, and wake_mutex is
// released before the link is asked, so the two are not locked together.
std::optional<std::string> IbkrBroker::take_notice() const {
    {
        std::lock_guard lock(shared_->wake_mutex);
        if (shared_->notice) return std::exchange(shared_->notice, std::nullopt);
    }
    // The gateway's link and farm notices come next (one a turn).
    return shared_->link->take_notice();
}

}  // namespace brevalto::ibkr
