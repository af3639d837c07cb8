// The application record and the operations of its loop: connecting, draining broker events,
// folding orders, following the selection, the account-switch popup and disconnecting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brevalto/broker.hpp"
#include "brevalto/channel.hpp"
#include "brevalto/config.hpp"
#include "brevalto/journal.hpp"
#include "brevalto/order_log.hpp"
#include "brevalto/owned_thread.hpp"
#include "brevalto/risk_gate.hpp"
#include "brevalto/term/event.hpp"
#include "brevalto/term/table.hpp"
#include "brevalto/trading_state.hpp"
#include "brevalto/wake_up.hpp"
#include "help.hpp"
#include "key_table.hpp"
#include "latency.hpp"
#include "locate_popup.hpp"
#include "market_pane.hpp"
#include "panic_task.hpp"
#include "search.hpp"
#include "seen_orders.hpp"

namespace brevalto::tui {

enum class Focus { Positions, Orders, Watchlist };
enum class Mode {
    Normal,
    OrderEntry,
    AccountSwitch,
    ConfigEditor,
    Panic,
    ShortLocate,
    SymbolSearch,
    Help
};
enum class Side { Buy, Sell };
enum class OrderType { Limit, Market };
enum class TimeInForce { Day, Gtc };

// The order entry form's fields, in focus order.
enum OrderField : int {
    kOrderSymbol = 0,
    kOrderQuantity = 1,
    kOrderPrice = 2,
    kOrderSide = 3,
    kOrderType = 4,
    kOrderTimeInForce = 5,
    kOrderFieldCount = 6,
};

// The configuration editor's fields; their numbers are also the focus order.
enum ConfigField : int {
    kConfigBroker = 0,
    kConfigUrl = 1,
    kConfigUsername = 2,
    kConfigPassword = 3,
    kConfigGateway = 4,
    kConfigClientId = 5,
    kConfigAccount = 6,
    kConfigAllowLive = 7,
    kConfigDebugLog = 8,
};

struct OrderForm {
    std::string symbol_text;
    std::string quantity_text;
    std::string price_text;
    std::string message;
    Side side = Side::Buy;
    OrderType order_type = OrderType::Limit;
    TimeInForce time_in_force = TimeInForce::Day;
    int focused_field = kOrderSymbol;  // an OrderField
};

struct ConfigForm {
    BrokerType broker = BrokerType::DxTrade;
    std::string url;
    std::string username;
    std::string password;
    std::string gateway;
    std::string client_id;
    std::string account;
    bool allow_live = false;
    std::string debug_log;
    std::string message;
    // The stored login is saved back only when it was read as the editor opened or the user
    // typed in its fields: a login that could not be read is never overwritten with nothing.
    bool login_loaded = false;
    bool login_edited = false;
    int focused_field = kConfigBroker;  // a ConfigField
};

// Connects to the broker the configuration names; runs on the connection thread.
using ConnectFn = std::function<Result<Connection>(const Config&)>;

// The hotkey legend on the quote line, built again only when the bindings change rather than on
// every frame.
struct HotkeyLegend {
    std::vector<HotkeyBinding> bindings;
    term::Line line;
};

struct App {
    term::TableState positions_table;
    term::TableState orders_table;
    term::TableState watchlist_table;
    TradingState state;
    std::optional<Receiver<BrokerEvent>> events;
    std::optional<Receiver<Result<Connection>>> pending_connection;
    std::optional<OrderLogger> order_log;
    Config config;
    // The file the configuration was loaded from; the editor saves there.
    std::filesystem::path config_path;
    std::string broker_name;
    OrderForm order_form;
    std::string status;
    ConfigForm config_form;
    std::optional<std::string> active_symbol;
    // The symbol of the selected row when the active symbol last followed it.
    std::optional<std::string> followed_row_symbol;
    // The symbols whose quotes were last asked for (the active or the order form's symbol first,
    // then the watchlist): quotes of any other symbol are forgotten and, arriving late, not taken.
    std::vector<std::string> quotes_symbols;
    // The symbol search popup, and the worker that asks the broker for matches and details.
    SymbolSearch search;
    std::unique_ptr<SymbolWorker> symbol_worker;
    std::vector<std::unique_ptr<SymbolWorker>> retired_symbol_workers;
    // Instrument details asked for on this connection, per symbol (an error is kept too).
    std::map<std::string, Result<Instrument>, std::less<>> instrument_cache;
    // The first price seen this session of each watched symbol: its change is measured from it.
    std::map<std::string, double, std::less<>> first_prices;
    // The clock the search pause is measured with; tests step it by hand.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    SeenOrders orders_seen;
    HotkeyLegend hotkey_legend;
    std::uint64_t refresh_ms = 100;
    std::shared_ptr<const Broker> broker;
    std::size_t account_choice = 0;
    bool connecting = false;
    // Set when the broker's event stream ended while connected: quotes are stale from then on.
    std::optional<std::string> stream_ended;
    Focus focus = Focus::Positions;
    Mode mode = Mode::Normal;

    // The account whose orders `orders_seen` holds, and the account a switch was asked for until
    // the trading state follows it: orders of any other account never enter `orders_seen`.
    std::optional<std::string> orders_account;
    std::optional<std::string> switching_to;

    // Orders that passed the risk gate lately, for its duplicate check.
    std::vector<PassedOrder> passed_orders;

    // Threads the loop started and no longer talks to: loggers of earlier connections finishing
    // their rows, connection attempts whose outcome nobody waits for. Reaped once they end;
    // waited for, with a bound, at exit.
    std::vector<OrderLogger> retired_order_logs;
    std::vector<OwnedThread> connection_threads;
    // The panic key's worker, while it runs (joined by the loop once it ends, and at exit).
    PanicTask panic;

    // The key press being handled, and the orders placed with their latencies.
    KeyMoment key_moment;
    LatencyTracker latency;

    // The market pane (`m`) and the short-locate popup (`l`) with its call under way.
    MarketPane market;
    LocatePopup locate;
    // The help popup (`?`).
    HelpPopup help;

    // Instruments and order revisions taken in since freed memory was last given back.
    std::size_t bulk_since_trim = 0;

    // The session journal's writer, when this session is journaled (see session_journal.hpp).
    std::optional<journal::Writer> journal;
    // Set when the session is a replay of a journal: no broker, no order log, nothing saved.
    bool replay = false;
    // The loop's wake-up: every channel the loop drains signals it when it goes from empty to
    // non-empty (`watch`), and the loop waits on it together with the console's input. Nothing
    // when it could not be made: the loop then looks every `refresh_ms` (`timed_loop`).
    std::shared_ptr<WakeUp> wake;
    // The earlier design, kept for measuring against: wait `refresh_ms` for a key, then look at
    // the channels. BREVALTO_TIMED_LOOP=1 in the environment chooses it (the benchmarks do).
    bool timed_loop = false;

    // How connections are made; tests put a scripted broker here.
    ConnectFn connect;
    // The program's version text, shown in the status line.
    std::string version;

    explicit App(Config cfg, ConnectFn connect_fn);

    [[nodiscard]] bool connected() const { return broker != nullptr; }
};

// The orders seen since connecting, newest first by their time text: a view of
// `orders_seen.newest_first()`, valid until the seen orders change.
std::span<const Order* const> sorted_orders(const App& app);

// The symbol of the selected row of the focused panel (an order's instrument, a position's
// symbol), which may be empty; nothing when no row is selected or it has none.
std::optional<std::string> selected_row_symbol(const App& app);

// What a position is shown and closed by: its symbol, else its position code; and the id a
// close names: its uid, else its position code (empty when it has neither).
std::optional<std::string> shown_symbol(const Position& position);
std::string close_id(const Position& position);

// [start, end] of today's order history in Unix milliseconds; the day starts at midnight
// in New York.
std::pair<std::int64_t, std::int64_t> today_range();

// What a turn changed of what the screen shows. In normal mode only the quote line reads the
// quotes and only the account box the account's metrics: when nothing else changed, only those
// are drawn again.
struct Changed {
    bool quotes = false;
    bool metrics = false;
    bool anything = false;

    [[nodiscard]] bool none() const { return !quotes && !metrics && !anything; }
    Changed& operator|=(const Changed& other) {
        quotes = quotes || other.quotes;
        metrics = metrics || other.metrics;
        anything = anything || other.anything;
        return *this;
    }
    friend bool operator==(const Changed&, const Changed&) = default;
};

// One turn of the loop before drawing: pending connection, broker events, order folding,
// selection upkeep and following the selection. Anything changed when a connection attempt
// ended, events other than quotes (and quote feed changes) and metrics were applied, the broker
// gave a notice or its event stream ended; otherwise quotes or metrics when such events were
// applied. Only keys change what the screen shows besides.
Changed update(App& app);
// Status and popup messages may carry a broker's text: control characters are escaped and an
// overlong message is cut, before it is drawn.
void tidy_messages(App& app);
// Each says what it changed: an outcome taken; events applied, a notice or the stream's end.
// Draining folds the orders of each `Orders` event as it is applied (a broker may send one order
// per event, each replacing the state's list), and once more after other events that may change
// the state's orders or account.
bool poll_connection(App& app);
Changed drain_events(App& app);
// Copies the state's orders of the current account into `orders_seen`.
void fold_orders(App& app);
void keep_selections_valid(App& app);
void follow_selection(App& app);
// Asks the broker for the quotes of `symbol` and of the watchlist in place of the last ones
// (nothing without a broker; a failure is ignored) and forgets every other symbol's quote: none
// of them is streamed now.
void subscribe_quotes(App& app, const std::string& symbol);
// The same for the active symbol (if any) and the watchlist: after the watchlist changed.
void subscribe_wanted_quotes(App& app);
// Whether quotes of `symbol` are being asked for.
bool quotes_wanted(const App& app, std::string_view symbol);
// After a burst of instruments or order lists (once the order logger has written them), gives
// the pages the burst freed back to the system. A burst is about the size of one order history or
// one instruments message.
inline constexpr std::size_t kBulkBeforeTrim = 1000;
void give_back_memory(App& app);

// Sends an order list to the order logger when one runs (nothing for an empty list).
void log_orders(App& app, const std::string& account_id, const std::vector<Order>& orders);
// An orders list from the broker: logged first, then applied to the trading state.
void apply_orders(App& app, std::string account_id, std::vector<Order> orders);

void start_connection(App& app);
void disconnect(App& app);

// Hands the running order logger (if any) to the retired ones after queueing its stop message,
// so the loop never waits for the database.
void retire_order_logger(App& app);
// Joins the retired threads that have ended.
void reap_threads(App& app);

struct ExitWait {
    bool all_ended = true;               // every thread the loop started has been joined
    std::uint64_t unwritten_orders = 0;  // order revisions the loggers did not get to
};
// At exit: waits up to `budget` in all for the loggers to write what is queued and for
// connection attempts to end, joining each that does.
ExitWait wait_for_threads(App& app, std::chrono::milliseconds budget);

// Has `receiver` signal the loop's wake-up when it goes from empty to non-empty or closes. Every
// channel the loop takes from is watched: a worker's answers, like broker events, then wake the
// loop at once, and the loop drains them on its next turn (`update`).
template <class T>
void watch(App& app, Receiver<T>& receiver) {
    if (app.wake) receiver.wake_on(app.wake);
}

// The next time the loop must look at the application record although no key came and no
// watched channel signalled, or nothing: a check for broker notices (which come without an
// event) once a second while connected, a retry while threads wait to be reaped or freed memory
// waits to be given back, the end of a search's pause, a look every `kWorkerLook` while the
// panic or short-locate worker runs, the moment the market pane's book turns stale, and an
// awaited order's latency row falling due. A timed text or marker on screen adds its own time
// here.
inline constexpr std::chrono::milliseconds kNoticeCheck{1000};
// How often the loop looks whether a worker thread it joins (panic, short locate) has ended.
inline constexpr std::chrono::milliseconds kWorkerLook{100};
std::optional<std::chrono::steady_clock::time_point> next_deadline(
    const App& app, std::chrono::steady_clock::time_point now);

// The wait for one key, whatever `refresh_ms` says: at least 1 ms, at most a minute; no more
// than `kConnectingWait` while a connection attempt is pending, nor `kSearchWait` while a search
// waits for its pause or an answer.
inline constexpr std::chrono::milliseconds kConnectingWait{5};
inline constexpr std::chrono::milliseconds kSearchWait{20};
std::chrono::milliseconds key_wait(const App& app);

// Keys of the account-switch popup.
void handle_account_key(App& app, const term::KeyEvent& key);
// The account-switch popup's bindings.
std::span<const KeyBinding> account_switch_keys();

}  // namespace brevalto::tui
