// The application loop's operations on the application record.
#include "app.hpp"

#include <algorithm>
#include <chrono>

#include <malloc.h>

#include <date/tz.h>

#include "brevalto/diag.hpp"
#include "debug_log.hpp"
#include "panic.hpp"
#include "session_journal.hpp"
#include "version.hpp"
#include "watchlist.hpp"

namespace brevalto::tui {

App::App(Config cfg, ConnectFn connect_fn)
    : config(std::move(cfg)), connect(std::move(connect_fn)), version(kVersionText) {
    refresh_ms = config.tui.refresh_ms;
    if (auto made = WakeUp::create()) {
        wake = std::move(*made);
    } else {
        debug_log("no wake-up descriptor ({}): the loop looks every refresh_ms",
                  made.error().display());
    }
}

// The span owns nothing: its pointers lead into orders_seen, so use it before the next fold or
// clear.
std::span<const Order* const> sorted_orders(const App& app) {
    return app.orders_seen.newest_first();
}

// Gives the New York day so far as epoch milliseconds. At 10:30 there, start is 10.5 hours, or
// 37,800,000 ms, before end.
std::pair<std::int64_t, std::int64_t> today_range() {
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const std::int64_t end = now.time_since_epoch().count();
    try {
        const auto* zone = date::locate_zone("America/New_York");
        const auto local = zone->to_local(now);
        // Rounded down in local time, not UTC. At 21:00 in New York in summer it is already 01:00
        // UTC of the next day, and a UTC midnight would leave a range of one hour.
        const auto midnight = date::floor<date::days>(local);
        // Throws when midnight is skipped or repeated by a clock change there.
        const auto start = zone->to_sys(midnight);
        return {time_point_cast<milliseconds>(start).time_since_epoch().count(), end};
    } catch (const std::exception& e) {
        // No time-zone database, or a midnight that is not one single instant there.
        debug_log("today_range: {}; the day starts 18 hours ago", e.what());
        return {end - 64'800'000, end};
    }
}

// Does nothing without a logger or without orders. The result of the send is dropped, so a logger
// that no longer takes messages does not disturb the screen.
void log_orders(App& app, const std::string& account_id, const std::vector<Order>& orders) {
    if (!app.order_log || orders.empty()) return;
    (void)app.order_log->send(OrderLogOrders{account_id, orders});
}

void apply_orders(App& app, std::string account_id, std::vector<Order> orders) {
    app.bulk_since_trim += orders.size();
    log_orders(app, account_id, orders);
    note_orders_shown(app, orders);
    app.state.apply(events::Orders{std::move(account_id), std::move(orders)});
}

std::optional<std::string> selected_row_symbol(const App& app) {
    if (app.focus == Focus::Orders && app.orders_table.selected) {
        const auto& orders = app.orders_seen.newest_first();
        if (*app.orders_table.selected < orders.size()) {
            return orders[*app.orders_table.selected]->instrument;
        }
    } else if (app.focus == Focus::Positions && app.positions_table.selected &&
               *app.positions_table.selected < app.state.positions.size()) {
        return app.state.positions[*app.positions_table.selected].symbol;
    } else if (app.focus == Focus::Watchlist && app.watchlist_table.selected &&
               *app.watchlist_table.selected < app.config.tui.watchlist.size()) {
        return app.config.tui.watchlist[*app.watchlist_table.selected];
    }
    return std::nullopt;
}

std::optional<std::string> shown_symbol(const Position& position) {
    if (position.symbol) return position.symbol;
    if (position.positionKey) return position.positionKey->positionCode;
    return std::nullopt;
}

// Prefers the uid and falls back to the position code. An empty string means the position has
// neither, so callers must check for it.
std::string close_id(const Position& position) {
    if (position.uid) return *position.uid;
    if (position.positionKey && position.positionKey->positionCode) {
        return *position.positionKey->positionCode;
    }
    return {};
}

bool poll_connection(App& app) {
    if (!app.pending_connection) return false;
    auto outcome = app.pending_connection->try_recv();
    if (!outcome && outcome.error() == RecvError::Empty) return false;
    if (!outcome) {
        journal_connection(app, {journal::Outcome::Died, {}, {}, false, {}});
        app.status = "Connection thread died";
        app.connecting = false;
        app.pending_connection.reset();
        return true;
    }
    Result<Connection> result = std::move(*outcome);
    if (!result) {
        journal_connection(app, {journal::Outcome::Failed, result.error(), {}, false, {}});
        const std::string text = result.error().display();
        app.status = fmt::format("Connection failed: {}", text);
        debug_log("connection failed: {}", text);
        app.connecting = false;
        app.pending_connection.reset();
        return true;
    }
    Connection connection = std::move(*result);
    app.broker_name = connection.broker->name();
    app.state = std::move(connection.initial_state);
    // No symbol's quotes have been asked for on this connection yet: none is taken as live.
    app.state.quotes.clear();
    app.quotes_symbols.clear();
    app.instrument_cache.clear();
    app.bulk_since_trim += app.state.instruments.size() + app.state.orders.size();
    auto events =
        connection.start_events ? connection.start_events() : fail(Error::io("no event stream"));
    if (app.journal) {
        journal_connection(app, {journal::Outcome::Connected,
                                 events ? std::nullopt : std::optional<Error>(events.error()),
                                 app.broker_name, connection.broker->pushes_positions_and_orders(),
                                 std::make_shared<TradingState>(app.state)});
        connection.broker =
            journaled_broker(std::move(connection.broker), app.journal->recorder(), app.key_moment);
    }
    if (!events) {
        const std::string text = events.error().display();
        app.status = fmt::format("Stream failed: {}", text);
        debug_log("stream failed: {}", text);
        connection.broker.reset();
    } else {
        app.broker = std::move(connection.broker);
        app.events = std::move(*events);
        watch(app, *app.events);
        app.stream_ended.reset();
        app.status = fmt::format("Connected to {}", app.broker_name);
        debug_log("connected to {}", app.broker_name);
        start_symbol_worker(app);
        // The watchlist streams from the start, before any symbol is active.
        if (!app.config.tui.watchlist.empty()) subscribe_wanted_quotes(app);
    }
    app.connecting = false;
    app.pending_connection.reset();

    // A replay draws what was logged then; it writes nothing.
    if (app.replay) return true;
    auto logger = start_order_logger();
    if (!logger) {
        debug_log("order logger failed: {}", logger.error().text);
    } else {
        retire_order_logger(app);
        app.order_log = std::move(*logger);
        // Orders that came while connecting (the initial read, the drain after an account
        // switch) are on screen: they are logged like every later update.
        log_orders(app, app.state.current_account ? app.state.current_account->id : std::string(),
                   app.state.orders);
    }
    return true;
}

Changed drain_events(App& app) {
    if (!app.events) return {};
    std::vector<BrokerEvent> batch;
    bool closed = false;
    while (true) {
        auto event = app.events->try_recv();
        if (!event) {
            closed = event.error() == RecvError::Closed;
            break;
        }
        batch.push_back(std::move(*event));
    }
    // The journal keeps the batch as taken: a replay filters and applies it as here.
    std::vector<BrokerEvent> journaled;
    if (app.journal) journaled = batch;
    std::optional<std::string> notice_taken;
    Changed changed;
    // Events other than quotes and metrics may change the state's orders or its account.
    bool fold_after = false;
    for (auto& event : batch) {
        if (const auto* quote = std::get_if<events::Quote>(&event)) {
            // A quote of a symbol no longer subscribed, come late: taken, it would show (and
            // price) as live.
            if (!quotes_wanted(app, quote->update.symbol)) continue;
            changed.quotes = true;
        } else if (const auto* feed = std::get_if<events::QuoteStatus>(&event)) {
            if (!quotes_wanted(app, feed->symbol)) continue;
            changed.quotes = true;
        } else if (std::holds_alternative<events::AccountMetrics>(event)) {
            changed.metrics = true;
        } else {
            changed.anything = true;
            fold_after = true;
        }
        if (auto* link = std::get_if<events::LinkStatus>(&event); link && !link->text.empty()) {
            app.status = link->text;
        }
        if (auto* orders = std::get_if<events::Orders>(&event)) {
            apply_orders(app, std::move(orders->account_id), std::move(orders->orders));
            fold_orders(app);
            fold_after = false;
        } else {
            if (auto* instruments = std::get_if<events::Instrument>(&event)) {
                app.bulk_since_trim += instruments->instruments.size();
            }
            app.state.apply(std::move(event));
        }
    }
    if (fold_after) fold_orders(app);
    // The watchlist panel shows quotes too: a turn with quotes draws the whole screen then.
    if (changed.quotes && !app.config.tui.watchlist.empty()) {
        note_first_prices(app);
        changed.anything = true;
    }
    if (app.broker) {
        if (auto notice = app.broker->take_notice()) {
            if (app.journal) notice_taken = *notice;
            app.status = std::move(*notice);
            changed.anything = true;
        }
    }
    if (closed) {
        // Nothing will update the screen any more: say so rather than show frozen quotes.
        std::string reason = app.broker ? app.broker->event_stream_end() : std::string();
        if (reason.empty()) reason = "ended";
        // IBKR's events come over the TWS API connection to the gateway, not a push channel.
        app.status = fmt::format(
            "{} {} — press d, then c to reconnect",
            app.broker_name == "ibkr" ? "TWS/Gateway connection" : "Push channel", reason);
        debug_log("event stream ended: {}", reason);
        app.stream_ended = std::move(reason);
        app.state.connected = false;
        app.events.reset();
        changed.anything = true;
    }
    if (app.journal && (!journaled.empty() || notice_taken || closed)) {
        journal_events(app, std::move(journaled), std::move(notice_taken),
                       closed ? app.stream_ended : std::nullopt);
    }
    return changed;
}

// Adds new orders to orders_seen and overwrites known ones with their latest version. An order
// that has left the state stays listed until the account changes. Orders without a key, or with an
// empty one, are skipped.
void fold_orders(App& app) {
    std::optional<std::string> current;
    if (app.state.current_account) current = app.state.current_account->id;
    // After a switch the state still holds the previous account's orders until the platform
    // moves it to another account: nothing is folded until then.
    if (app.switching_to) {
        // Switching from A to B, this returns while the state is still on A and goes on once it
        // shows B or another account. Choosing A while on A passes at once through the second
        // test, which would otherwise block folding for good.
        if (current == app.orders_account && current != app.switching_to) return;
        app.switching_to.reset();
    }
    // The table is reset along with the list, because its selected index belongs to the old rows.
    if (current != app.orders_account) {
        app.orders_seen.clear();
        app.orders_table = {};
        app.orders_account = std::move(current);
    }
    for (const Order& order : app.state.orders) {
        const auto& key = order_handle(order);
        if (!key || key->empty()) continue;
        app.orders_seen.insert_or_assign(*key, order);
    }
}

namespace {

// With 3 rows, a selection of 7 becomes 2. With no rows, the selection and the scroll offset are
// cleared.
void clamp_selection(term::TableState& table, std::size_t rows) {
    if (!table.selected || *table.selected < rows) return;
    if (rows == 0) {
        table.selected.reset();
        table.offset = 0;
    } else {
        table.selected = rows - 1;
    }
}

}  // namespace

void keep_selections_valid(App& app) {
    clamp_selection(app.positions_table, app.state.positions.size());
    clamp_selection(app.orders_table, app.orders_seen.size());
    clamp_selection(app.watchlist_table, app.config.tui.watchlist.size());
    if (app.focus == Focus::Watchlist && app.config.tui.watchlist.empty()) {
        app.focus = Focus::Positions;
    }
    const std::size_t accounts = app.state.accounts.size();
    if (accounts >= 1 && app.account_choice > accounts - 1) app.account_choice = accounts - 1;
}

bool quotes_wanted(const App& app, std::string_view symbol) {
    return std::find(app.quotes_symbols.begin(), app.quotes_symbols.end(), symbol) !=
           app.quotes_symbols.end();
}

namespace {

void subscribe_list(App& app, std::vector<std::string> wanted) {
    if (!app.broker) return;
    if (wanted != app.quotes_symbols) {
        std::erase_if(app.state.quotes, [&](const auto& entry) {
            return std::find(wanted.begin(), wanted.end(), entry.first) == wanted.end();
        });
        app.quotes_symbols = wanted;
    }
    (void)app.broker->subscribe_quotes(wanted);
}

}  // namespace

void subscribe_quotes(App& app, const std::string& symbol) {
    subscribe_list(app, watched_quote_symbols(app, symbol));
}

void subscribe_wanted_quotes(App& app) {
    subscribe_list(app, watched_quote_symbols(app, app.active_symbol));
}

void follow_selection(App& app) {
    std::optional<std::string> candidate = selected_row_symbol(app);
    if (!candidate) return;
    // A symbol chosen in the search stays active until the selection moves to another symbol.
    if (candidate == app.followed_row_symbol) return;
    app.followed_row_symbol = candidate;
    if (candidate == app.active_symbol) return;
    debug_log("active symbol → {}", *candidate);
    subscribe_quotes(app, *candidate);
    app.active_symbol = std::move(candidate);
}

namespace {

// Messages longer than this are cut: an error body of megabytes must not ride every frame.
constexpr std::size_t max_message_bytes = 400;

void tidy(std::string& message) {
    // Printable ASCII, 0x20 to 0x7E, has nothing to escape and skips building a new string.
    const bool plain = std::all_of(message.begin(), message.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f;
    });
    if (!plain) message = diag::escape_controls(message);
    if (message.size() <= max_message_bytes) return;
    // Escaping comes before the cut because it can lengthen the text. The cut steps back over
    // UTF-8 continuation bytes: if a two-byte character fills bytes 399 and 400, it moves to 399
    // and drops the character whole.
    std::size_t cut = max_message_bytes;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
    // The ending can bring the text to 403 bytes, above the limit. Cutting that again lands just
    // before the ending and puts it back, so repeated calls do not eat further into the message.
    message += "…";
}

}  // namespace

void tidy_messages(App& app) {
    tidy(app.status);
    tidy(app.order_form.message);
    tidy(app.config_form.message);
    tidy(app.locate.message);
    tidy(app.search.message);
}

void give_back_memory(App& app) {
    if (app.bulk_since_trim < kBulkBeforeTrim) return;
    // The logger frees its copies of the lists once written: wait until it has.
    if (app.order_log && app.order_log->unwritten() > 0) return;
    malloc_trim(0);
    app.bulk_since_trim = 0;
}

Changed update(App& app) {
    const bool journal_full = journal_turn(app);
    reap_threads(app);
    const bool connection = poll_connection(app);
    Changed changed = drain_events(app);
    const bool panic = poll_panic(app);
    changed.anything =
        changed.anything || connection || panic || update_symbol_search(app) || journal_full;
    // Folding compares every order the state holds; the state's orders change only through a
    // connection or its events other than quotes and metrics (folded as they are drained) and a
    // refresh, which folds for itself.
    if (connection) fold_orders(app);
    keep_selections_valid(app);
    follow_selection(app);
    flush_latency(app, false);
    if (sync_market_pane(app, std::chrono::steady_clock::now())) changed.anything = true;
    if (poll_locate(app)) changed.anything = true;
    give_back_memory(app);
    return changed;
}

void start_connection(App& app) {
    if (app.broker || app.connecting) {
        app.status = "Already connected — press d to disconnect";
        return;
    }
    app.connecting = true;
    app.status =
        fmt::format("Connecting to {}…",
                    app.config.broker.broker_type == BrokerType::Ibkr ? "IBKR" : "dxTrade");
    auto [sender, receiver] = oneshot<Result<Connection>>();
    app.pending_connection = std::move(receiver);
    watch(app, *app.pending_connection);
    auto thread = OwnedThread::start("connect", [config = app.config, connect = app.connect,
                                                 sender = std::move(sender)]() mutable {
        Result<Connection> outcome = fail(Error::io("connection thread failed"));
        try {
            outcome = connect(config);
        } catch (const std::exception& e) {
            outcome = fail(Error::io(e.what()));
        } catch (...) {
        }
        std::move(sender).send(std::move(outcome));
    });
    if (!thread) {
        app.status = fmt::format("Connection failed: {}", thread.error().display());
        app.connecting = false;
        app.pending_connection.reset();
        return;
    }
    app.connection_threads.push_back(std::move(*thread));
}

// Parks the logger instead of joining it, so the loop does not wait for the disk.
void retire_order_logger(App& app) {
    if (!app.order_log) return;
    // Stop is queued behind what was sent, so every order already received gets written.
    app.order_log->stop();
    app.retired_order_logs.push_back(std::move(*app.order_log));
    app.order_log.reset();
}

void reap_threads(App& app) {
    std::erase_if(app.retired_order_logs, [](OrderLogger& l) { return l.finished(); });
    std::erase_if(app.connection_threads, [](OwnedThread& t) { return t.finished(); });
    std::erase_if(app.retired_symbol_workers, [](const auto& w) { return w->finished(); });
}

ExitWait wait_for_threads(App& app, std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + budget;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero()));
    };
    retire_order_logger(app);
    ExitWait wait;
    std::erase_if(app.retired_order_logs, [&](OrderLogger& logger) {
        if (logger.join_for(left())) return true;
        wait.all_ended = false;
        wait.unwritten_orders += logger.unwritten();
        return false;
    });
    std::erase_if(app.connection_threads, [&](OwnedThread& thread) {
        if (thread.join_for(left())) return true;
        wait.all_ended = false;
        return false;
    });
    if (app.panic.running()) {
        if (app.panic.thread.join_for(left())) {
            app.panic.thread = OwnedThread();
        } else {
            wait.all_ended = false;
        }
    }
    if (!join_locate(app, left())) wait.all_ended = false;
    retire_symbol_worker(app);
    std::erase_if(app.retired_symbol_workers, [&](const auto& worker) {
        if (worker->join_for(left())) return true;
        wait.all_ended = false;
        return false;
    });
    if (!close_session_journal(app, left())) wait.all_ended = false;
    return wait;
}

std::optional<std::chrono::steady_clock::time_point> next_deadline(
    const App& app, std::chrono::steady_clock::time_point now) {
    std::optional<std::chrono::steady_clock::time_point> next;
    const auto at = [&](std::chrono::steady_clock::time_point when) {
        if (!next || when < *next) next = when;
    };
    const auto refresh =
        std::chrono::milliseconds(std::clamp<std::uint64_t>(app.refresh_ms, 1, 60'000));
    if (app.broker) at(now + kNoticeCheck);
    // Nothing signals when a retired logger or a connection attempt ends, or when the logger has
    // written a burst (only then is its memory given back).
    if (!app.retired_order_logs.empty() || !app.connection_threads.empty()) {
        at(now + std::max(refresh, std::chrono::milliseconds(100)));
    }
    if (app.bulk_since_trim >= kBulkBeforeTrim) at(now + refresh);
    // A search is sent once its pause has passed.
    if (app.search.edited) at(*app.search.edited + kSearchPause);
    // The workers signal what they bring; the end of their threads, which the loop joins, is
    // looked for while they run.
    if (app.panic.progress || app.locate.worker) at(now + std::max(refresh, kWorkerLook));
    // The market pane's title turns stale when its book has not moved for a while.
    if (app.market.shown && app.active_symbol && !market_pane_stale(app, now)) {
        at(app.state.depth_at.value_or(app.market.subscribed_at) + kBookStaleAfter +
           std::chrono::milliseconds(1));
    }
    // An order never shown is logged without that moment once waited for long enough.
    for (const PendingLatency& waiting : app.latency.waiting) at(waiting.key + kShownWait);
    return next;
}

std::chrono::milliseconds key_wait(const App& app) {
    const auto wait =
        std::chrono::milliseconds(std::clamp<std::uint64_t>(app.refresh_ms, 1, 60'000));
    // While connecting, the outcome is looked for often: CONNECTED shows within a few
    // milliseconds of the connection thread's answer, not up to a whole refresh later.
    if (app.pending_connection) return std::min(wait, kConnectingWait);
    // A search waits for its pause or its answer: looked for often, as a connection is.
    if (app.search.edited || (app.symbol_worker && app.symbol_worker->busy())) {
        return std::min(wait, kSearchWait);
    }
    return wait;
}

void disconnect(App& app) {
    debug_log("disconnecting");
    if (auto broker = std::exchange(app.broker, nullptr)) broker->disconnect();
    flush_latency(app, true);
    retire_symbol_worker(app);
    app.search = SymbolSearch{};
    app.instrument_cache.clear();
    app.watchlist_table = {};
    retire_order_logger(app);
    app.events.reset();
    app.pending_connection.reset();
    app.connecting = false;
    app.stream_ended.reset();
    app.broker_name.clear();
    app.state = TradingState{};
    app.orders_seen.clear();
    app.orders_account.reset();
    app.switching_to.reset();
    app.positions_table = {};
    app.orders_table = {};
    app.order_form = OrderForm{};
    app.active_symbol.reset();
    app.followed_row_symbol.reset();
    app.quotes_symbols.clear();
    if (app.focus == Focus::Watchlist) app.focus = Focus::Positions;
    app.mode = Mode::Normal;
    app.status = "Disconnected";
}

namespace {

void leave_account_switch(App& app) {
    app.mode = Mode::Normal;
}
void account_up(App& app) {
    const std::size_t count = app.state.accounts.size();
    if (count > 0) app.account_choice = (app.account_choice == 0 ? count : app.account_choice) - 1;
}
void account_down(App& app) {
    const std::size_t count = app.state.accounts.size();
    if (count > 0) app.account_choice = (app.account_choice + 1) % count;
}
void switch_to_chosen_account(App& app) {
    if (!app.broker || app.account_choice >= app.state.accounts.size()) return;
    const AccountEntry account = app.state.accounts[app.account_choice];
    if (!app.config.account.allow_live && account.paperMoney != true) {
        app.status = fmt::format("Blocked: {} is a live account (enable allow_live to trade live)",
                                 account.id);
        return;
    }
    if (auto switched = app.broker->switch_account(account.id); switched) {
        app.orders_seen.clear();
        app.orders_table = {};
        app.switching_to = account.id;
        app.status = fmt::format("Switching to {}", account.id);
        const auto [start, end] = today_range();
        if (auto history = app.broker->request_order_history(start, end); !history) {
            debug_log("request_order_history after switch failed: {}", history.error().display());
        }
    } else {
        app.status = fmt::format("Switch error: {}", switched.error().display());
    }
    app.mode = Mode::Normal;
}

using term::KeyCode;
const KeyBinding kAccountKeys[] = {
    {"↑ k",
     "previous account",
     {KeyCode::Up},
     KeyMatch{KeyCode::Char, U'k'},
     false,
     key_action<account_up>},
    {"↓ j",
     "next account",
     {KeyCode::Down},
     KeyMatch{KeyCode::Char, U'j'},
     false,
     key_action<account_down>},
    {"Enter",
     "switch to the chosen account (a live one needs allow_live)",
     {KeyCode::Enter},
     {},
     false,
     key_action<switch_to_chosen_account>},
    {"Esc q",
     "close without switching",
     {KeyCode::Esc},
     KeyMatch{KeyCode::Char, U'q'},
     false,
     key_action<leave_account_switch>},
};

}  // namespace

std::span<const KeyBinding> account_switch_keys() {
    return kAccountKeys;
}

void handle_account_key(App& app, const term::KeyEvent& key) {
    dispatch_key(kAccountKeys, app, key);
}

}  // namespace brevalto::tui
