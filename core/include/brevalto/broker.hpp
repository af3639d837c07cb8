// The Broker interface every connector implements, the connection hand-over and the
// live-account guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/channel.hpp"
#include "brevalto/error.hpp"
#include "brevalto/events.hpp"
#include "brevalto/records.hpp"
#include "brevalto/trading_state.hpp"

namespace brevalto {

// What a connector can tell about one order request: when it went out and when the broker
// answered it, on the steady clock. Filled by the timed place and close calls only; nothing else
// in a connector pays for it.
struct OrderTiming {
    using Clock = std::chrono::steady_clock;
    // The request was handed to the socket (DXtrade: the order request's first byte about to be
    // written; IBKR: the PLACE_ORDER message written).
    std::optional<Clock::time_point> sent;
    // The broker's acknowledgement (DXtrade: the answer to the order request; IBKR: the first
    // open-order or order-status message for its id). Absent when none came.
    std::optional<Clock::time_point> acknowledged;
    // What the order is known by in the broker's order events: DXtrade's client request id
    // (an order's clientOrderId), IBKR's order id (its orderId). Empty when the broker cannot
    // tell.
    std::string order_id;
};

// One connected broker. Shared between the application thread, which calls the operations,
// and the connector's own threads; implementations guard their mutable parts themselves.
// The operations keep this fixed order.
class Broker {
  public:
    virtual ~Broker() = default;

    // Returns the text to show the user after a successful send.
    virtual Result<std::string> place_order(
        std::string_view symbol, std::string_view side, std::string_view order_type,
        double quantity, std::optional<double> limit_price, std::optional<double> stop_price,
        std::string_view time_in_force, std::optional<std::string_view> position_effect,
        std::optional<std::string_view> instrument_id) const = 0;
    virtual Result<std::string> cancel_order(std::string_view account_id,
                                             std::string_view order_id) const = 0;
    virtual Result<std::string> close_position(std::string_view position_code,
                                               std::string_view symbol) const = 0;
    virtual Result<std::vector<SymbolMatch>> search_symbols(std::string_view text) const = 0;
    virtual Result<Instrument> instrument_details(std::string_view symbol) const = 0;
    virtual Result<void> switch_account(std::string_view account_id) const = 0;
    virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const = 0;
    virtual Result<void> subscribe_depth(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) const = 0;
    virtual Result<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) const = 0;
    virtual Result<std::vector<Position>> refresh_positions() const = 0;
    virtual Result<std::vector<Order>> refresh_orders() const = 0;
    virtual std::string name() const = 0;
    virtual Result<void> request_order_history(std::int64_t start, std::int64_t end) const = 0;
    virtual Result<void> short_locate_issue(std::string_view symbol,
                                            std::int64_t quantity) const = 0;
    virtual Result<void> short_locate_accept(std::string_view locate_order_id) const = 0;
    virtual Result<void> short_locate_decline(std::string_view locate_id) const = 0;
    virtual void disconnect() const = 0;

    // place_order and close_position, also filling `timing`. A connector that does not say
    // more counts the whole call: sent as it starts, acknowledged when it returns with success.
    virtual Result<std::string> place_order_timed(
        OrderTiming& timing, std::string_view symbol, std::string_view side,
        std::string_view order_type, double quantity, std::optional<double> limit_price,
        std::optional<double> stop_price, std::string_view time_in_force,
        std::optional<std::string_view> position_effect,
        std::optional<std::string_view> instrument_id) const;
    virtual Result<std::string> close_position_timed(OrderTiming& timing,
                                                     std::string_view position_code,
                                                     std::string_view symbol) const;

    // True when the connector's own event stream keeps positions and orders current, so that
    // refresh_positions and refresh_orders have nothing to add: a manual refresh then applies
    // nothing rather than replace real lists with empty ones.
    virtual bool pushes_positions_and_orders() const { return false; }

    // Why the connector's event stream ended (for example "closed by the platform"), once the
    // receiver reports it closed; empty text when the connector cannot tell.
    virtual std::string event_stream_end() const { return {}; }

    // A message for the status line that the connector's threads want the user to read (such
    // as "delayed quotes"), handed out once; nothing when there is none.
    virtual std::optional<std::string> take_notice() const { return std::nullopt; }
};

// What a successful connect hands to the application.
struct Connection {
    TradingState initial_state;
    std::shared_ptr<const Broker> broker;
    // One-shot: starts the connector's threads and yields the receiving end of its events.
    std::move_only_function<Result<Receiver<BrokerEvent>>()> start_events;
};

// Refuses an account that is not known to be a paper account, unless live trading is allowed.
Result<void> check_live_account(const std::optional<AccountEntry>& account, bool allow_live);

}  // namespace brevalto
