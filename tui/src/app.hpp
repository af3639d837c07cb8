// The application record and the operations of its loop: connecting, draining broker events,
// folding orders, following the selection, the account-switch popup and disconnecting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brevalto/broker.hpp"
#include "brevalto/channel.hpp"
#include "brevalto/config.hpp"
#include "brevalto/order_log.hpp"
#include "brevalto/term/event.hpp"
#include "brevalto/term/table.hpp"
#include "brevalto/trading_state.hpp"

namespace brevalto::tui {

enum class Focus { Positions, Orders };
enum class Mode { Normal, OrderEntry, AccountSwitch, ConfigEditor };
enum class Side { Buy, Sell };
enum class OrderType { Limit, Market };
enum class TimeInForce { Day, Gtc };

struct OrderForm {
    std::string symbol_text;
    std::string quantity_text;
    std::string price_text;
    std::string message;
    Side side = Side::Buy;
    OrderType order_type = OrderType::Limit;
    TimeInForce time_in_force = TimeInForce::Day;
    // 0 symbol, 1 quantity, 2 price, 3 side, 4 order type, 5 time in force.
    int focused_field = 0;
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
    // 0 broker, 1 URL, 2 user name, 3 password, 4 gateway, 5 client id, 6 account,
    // 7 allow live, 8 debug log.
    int focused_field = 0;
};

// Connects to the broker the configuration names; runs on the connection thread.
using ConnectFn = std::function<Result<Connection>(const Config&)>;

struct App {
    term::TableState positions_table;
    term::TableState orders_table;
    TradingState state;
    std::optional<Receiver<BrokerEvent>> events;
    std::optional<Receiver<Result<Connection>>> pending_connection;
    std::optional<OrderLogger> order_log;
    Config config;
    std::string broker_name;
    OrderForm order_form;
    std::string status;
    ConfigForm config_form;
    std::optional<std::string> active_symbol;
    std::map<std::string, Order> orders_seen;
    std::uint64_t refresh_ms = 100;
    std::shared_ptr<const Broker> broker;
    std::size_t account_choice = 0;
    bool connecting = false;
    // Set when the broker's event stream ended while connected: quotes are stale from then on.
    std::optional<std::string> stream_ended;
    Focus focus = Focus::Positions;
    Mode mode = Mode::Normal;

    // How connections are made; tests put a scripted broker here.
    ConnectFn connect;
    // The program's version text, shown in the status line.
    std::string version;

    explicit App(Config cfg, ConnectFn connect_fn);

    [[nodiscard]] bool connected() const { return broker != nullptr; }
};

// The orders seen since connecting, newest first by their time text.
std::vector<Order> sorted_orders(const App& app);
// The text an order is sorted and shown by: transactionTime, else issueTime, else empty.
std::string_view order_time_text(const Order& order);

// [start, end] of today's order history in Unix milliseconds; the day starts at midnight
// in New York.
std::pair<std::int64_t, std::int64_t> today_range();

// One turn of the loop before drawing: pending connection, broker events, order folding,
// selection upkeep and following the selection.
void update(App& app);
void poll_connection(App& app);
void drain_events(App& app);
void fold_orders(App& app);
void keep_selections_valid(App& app);
void follow_selection(App& app);

// Sends an order list to the order logger when one runs (nothing for an empty list).
void log_orders(App& app, const std::string& account_id, const std::vector<Order>& orders);

void start_connection(App& app);
void disconnect(App& app);

// Keys of the account-switch popup.
void handle_account_key(App& app, const term::KeyEvent& key);

}  // namespace brevalto::tui
