// The application loop's operations on the application record.
#include "app.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <date/tz.h>
#include <pthread.h>

#include "debug_log.hpp"
#include "version.hpp"

namespace brevalto::tui {

App::App(Config cfg, ConnectFn connect_fn)
    : config(std::move(cfg)), connect(std::move(connect_fn)), version(kVersionText) {
    refresh_ms = config.tui.refresh_ms;
}

std::string_view order_time_text(const Order& order) {
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return {};
}

std::vector<Order> sorted_orders(const App& app) {
    std::vector<Order> list;
    list.reserve(app.orders_seen.size());
    for (const auto& [key, order] : app.orders_seen) list.push_back(order);
    std::stable_sort(list.begin(), list.end(), [](const Order& a, const Order& b) {
        return order_time_text(a) > order_time_text(b);
    });
    return list;
}

std::pair<std::int64_t, std::int64_t> today_range() {
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const std::int64_t end = now.time_since_epoch().count();
    try {
        const auto* zone = date::locate_zone("America/New_York");
        const auto local = zone->to_local(now);
        const auto midnight = date::floor<date::days>(local);
        // Throws when midnight is skipped or repeated by a clock change there.
        const auto start = zone->to_sys(midnight);
        return {time_point_cast<milliseconds>(start).time_since_epoch().count(), end};
    } catch (const std::exception&) {
        // No time-zone database, or a midnight that is not one single instant there.
        return {end - 64'800'000, end};
    }
}

void log_orders(App& app, const std::string& account_id, const std::vector<Order>& orders) {
    if (!app.order_log || orders.empty()) return;
    (void)app.order_log->send(OrderLogOrders{account_id, orders});
}

void poll_connection(App& app) {
    if (!app.pending_connection) return;
    auto outcome = app.pending_connection->try_recv();
    if (!outcome && outcome.error() == RecvError::Empty) return;
    if (!outcome) {
        app.status = "Connection thread died";
        app.connecting = false;
        app.pending_connection.reset();
        return;
    }
    Result<Connection> result = std::move(*outcome);
    if (!result) {
        const std::string text = result.error().display();
        app.status = fmt::format("Connection failed: {}", text);
        debug_log("connection failed: {}", text);
        app.connecting = false;
        app.pending_connection.reset();
        return;
    }
    Connection connection = std::move(*result);
    app.broker_name = connection.broker->name();
    app.state = std::move(connection.initial_state);
    auto events =
        connection.start_events ? connection.start_events() : fail(Error::io("no event stream"));
    if (!events) {
        const std::string text = events.error().display();
        app.status = fmt::format("Stream failed: {}", text);
        debug_log("stream failed: {}", text);
        connection.broker.reset();
    } else {
        app.broker = std::move(connection.broker);
        app.events = std::move(*events);
        app.stream_ended.reset();
        app.status = fmt::format("Connected to {}", app.broker_name);
        debug_log("connected to {}", app.broker_name);
    }
    app.connecting = false;
    app.pending_connection.reset();

    auto logger = start_order_logger();
    if (!logger) {
        debug_log("order logger failed: {}", logger.error().text);
    } else {
        app.order_log = std::move(*logger);
    }
}

void drain_events(App& app) {
    if (!app.events) return;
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
    for (auto& event : batch) {
        if (auto* orders = std::get_if<events::Orders>(&event)) {
            log_orders(app, orders->account_id, orders->orders);
        }
        app.state.apply(std::move(event));
    }
    if (closed) {
        // Nothing will update the screen any more: say so rather than show frozen quotes.
        std::string reason = app.broker ? app.broker->event_stream_end() : std::string();
        if (reason.empty()) reason = "ended";
        app.status = fmt::format("Push channel {} — press d, then c to reconnect", reason);
        debug_log("event stream ended: {}", reason);
        app.stream_ended = std::move(reason);
        app.state.connected = false;
        app.events.reset();
    }
}

void fold_orders(App& app) {
    for (const Order& order : app.state.orders) {
        const auto& key = order_handle(order);
        if (!key || key->empty()) continue;
        app.orders_seen.insert_or_assign(*key, order);
    }
}

namespace {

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
    const std::size_t accounts = app.state.accounts.size();
    if (accounts >= 1 && app.account_choice > accounts - 1) app.account_choice = accounts - 1;
}

void follow_selection(App& app) {
    std::optional<std::string> candidate;
    if (app.focus == Focus::Orders && app.orders_table.selected) {
        const auto orders = sorted_orders(app);
        if (*app.orders_table.selected < orders.size()) {
            candidate = orders[*app.orders_table.selected].instrument;
        }
    } else if (app.focus == Focus::Positions && app.positions_table.selected &&
               *app.positions_table.selected < app.state.positions.size()) {
        candidate = app.state.positions[*app.positions_table.selected].symbol;
    }
    if (!candidate || candidate == app.active_symbol) return;
    debug_log("active symbol → {}", *candidate);
    if (app.broker) (void)app.broker->subscribe_quotes({*candidate});
    app.active_symbol = std::move(candidate);
}

void update(App& app) {
    poll_connection(app);
    drain_events(app);
    fold_orders(app);
    keep_selections_valid(app);
    follow_selection(app);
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
    std::thread([config = app.config, connect = app.connect, sender = std::move(sender)]() mutable {
        pthread_setname_np(pthread_self(), "connect");
        Result<Connection> outcome = fail(Error::io("connection thread failed"));
        try {
            outcome = connect(config);
        } catch (const std::exception& e) {
            outcome = fail(Error::io(e.what()));
        } catch (...) {
        }
        std::move(sender).send(std::move(outcome));
    }).detach();
}

void disconnect(App& app) {
    debug_log("disconnecting");
    if (auto broker = std::exchange(app.broker, nullptr)) broker->disconnect();
    if (app.order_log) {
        // Stop is queued behind what was sent, so every order already received gets written.
        (void)app.order_log->send(OrderLogStop{});
        app.order_log.reset();
    }
    app.events.reset();
    app.pending_connection.reset();
    app.connecting = false;
    app.stream_ended.reset();
    app.broker_name.clear();
    app.state = TradingState{};
    app.orders_seen.clear();
    app.positions_table = {};
    app.orders_table = {};
    app.order_form = OrderForm{};
    app.active_symbol.reset();
    app.mode = Mode::Normal;
    app.status = "Disconnected";
}

void handle_account_key(App& app, const term::KeyEvent& key) {
    using term::KeyCode;
    const std::size_t count = app.state.accounts.size();
    const bool is_char = key.code == KeyCode::Char;
    if (key.code == KeyCode::Esc || (is_char && key.ch == U'q')) {
        app.mode = Mode::Normal;
    } else if (key.code == KeyCode::Up || (is_char && key.ch == U'k')) {
        if (count > 0)
            app.account_choice = (app.account_choice == 0 ? count : app.account_choice) - 1;
    } else if (key.code == KeyCode::Down || (is_char && key.ch == U'j')) {
        if (count > 0) app.account_choice = (app.account_choice + 1) % count;
    } else if (key.code == KeyCode::Enter) {
        if (!app.broker || app.account_choice >= count) return;
        const AccountEntry account = app.state.accounts[app.account_choice];
        if (!app.config.account.allow_live && account.paperMoney != true) {
            app.status = fmt::format(
                "Blocked: {} is a live account (enable allow_live to trade live)", account.id);
            return;
        }
        if (auto switched = app.broker->switch_account(account.id); switched) {
            app.orders_seen.clear();
            app.status = fmt::format("Switching to {}", account.id);
            const auto [start, end] = today_range();
            if (auto history = app.broker->request_order_history(start, end); !history) {
                debug_log("request_order_history after switch failed: {}",
                          history.error().display());
            }
        } else {
            app.status = fmt::format("Switch error: {}", switched.error().display());
        }
        app.mode = Mode::Normal;
    }
}

}  // namespace brevalto::tui
