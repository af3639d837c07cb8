// A connection to TWS / IB Gateway over the TWS API socket protocol (server version 176).
//
// One reader thread per connection, owned and joined by the Client, routes every message to
// whoever waits for it: a request with an id to its waiter, the id-less requests (positions,
// open orders, managed accounts) one at a time per kind, and open-order / order-status messages
// to a fetch in flight as well as to every live order stream. Every request gives up after the
// request timeout with a clear error; a dropped connection ends every waiter at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brevalto/tws/error.hpp"
#include "brevalto/tws/messages.hpp"
#include "brevalto/tws/stream.hpp"

namespace brevalto::tws {

namespace detail {
class Session;
}

struct ConnectOptions {
    std::string host = "127.0.0.1";
    int port = 4002;
    int client_id = 0;
    // For connecting, the handshake and every request.
    std::chrono::milliseconds timeout{10000};
    // While the gateway sends nothing, a REQ_CURRENT_TIME goes out this often; when nothing at
    // all comes back within `timeout` the connection is failed as lost. Zero: no heartbeat.
    std::chrono::milliseconds heartbeat{5000};
    // Error messages that fail nothing (farm status, connectivity 1100/1101/1102, warnings) and
    // failures nobody waits for. Called on the reader thread: it must not block on the client.
    std::function<void(const ErrorMessage&)> on_notice;
};

// What a fetch of the open orders yields, in arrival order.
using OrderMessage = std::variant<OpenOrder, OrderStatus>;
// What the live order stream yields: order messages and the gateway's errors about an order.
using OrderEvent = std::variant<OpenOrder, OrderStatus, ErrorMessage>;
// What a market data subscription yields.
using MarketDataEvent = std::variant<TickPrice, TickSize, MarketDataType>;
// The gateway's error 317: the book was reset; empty it, fresh rows follow.
struct DepthReset {
    friend bool operator==(const DepthReset&, const DepthReset&) = default;
};
// What a market depth subscription yields.
using DepthEvent = std::variant<MarketDepth, DepthReset>;

class Client {
  public:
    // Connects, does the version handshake (the gateway must speak version 176), starts the API
    // session with the client id and waits for the first order id and the account list.
    static Result<std::shared_ptr<Client>> connect(ConnectOptions options);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Disconnects and joins the reader thread.
    ~Client();

    [[nodiscard]] int server_version() const;
    [[nodiscard]] const std::string& connection_time() const;

    // Shuts the socket down: every blocked call and every stream returns with
    // ErrorKind::Disconnected. Later calls fail the same way.
    void disconnect();
    // Why the connection ended (ConnectionLost, Disconnected, or the error that broke it: a
    // stream that could not be read on, a send that timed out), or nothing while it lives. A
    // request's own failure leaves it alive.
    [[nodiscard]] std::optional<Error> failure() const;

    // REQ_MANAGED_ACCTS: the account names in the gateway's order.
    Result<std::vector<std::string>> managed_accounts();
    // REQ_POSITIONS until POSITION_END, then CANCEL_POSITIONS (also when the answer did not
    // come in time): every account's positions.
    Result<std::vector<Position>> positions();
    // REQ_ALL_OPEN_ORDERS until OPEN_ORDER_END.
    Result<std::vector<OrderMessage>> all_open_orders();
    // REQ_COMPLETED_ORDERS until COMPLETED_ORDERS_END: the day's orders that no longer work, of
    // every client (`api_only`: without those entered in TWS).
    Result<std::vector<CompletedOrder>> completed_orders(bool api_only = false);
    // REQ_ACCOUNT_SUMMARY until its end, then CANCEL_ACCOUNT_SUMMARY (also when the answer did
    // not come in time: the gateway keeps only two summaries open).
    Result<std::vector<AccountSummary>> account_summary(std::string_view group,
                                                        std::string_view tags);
    // REQ_CONTRACT_DATA until its end.
    Result<std::vector<ContractDetails>> contract_details(const Contract& contract);
    // REQ_MATCHING_SYMBOLS.
    Result<std::vector<ContractDescription>> matching_symbols(std::string_view pattern);

    // REQ_PNL; dropping the stream sends CANCEL_PNL.
    Result<Stream<Pnl>> pnl(std::string_view account, std::string_view model_code = {});
    // REQ_MKT_DATA; dropping the stream sends CANCEL_MKT_DATA.
    Result<Stream<MarketDataEvent>> market_data(const Contract& contract,
                                                std::string_view generic_ticks = {},
                                                bool snapshot = false);
    // REQ_MKT_DEPTH; dropping the stream sends CANCEL_MKT_DEPTH (with the same flag) unless the
    // gateway ended the subscription: a cancel for an id it no longer holds only earns error 310.
    // Error 317 resets the book (DepthReset) and the stream goes on; every other error for its
    // id ends it (ErrorKind::Gateway with the code).
    Result<Stream<DepthEvent>> market_depth(const Contract& contract, int num_rows,
                                            bool smart_depth);
    // REQ_TICK_BY_TICK_DATA of `tick_type` ("Last", "AllLast", "BidAsk", "MidPoint"), live ticks
    // only; dropping the stream sends CANCEL_TICK_BY_TICK_DATA unless the gateway ended it.
    Result<Stream<TickByTick>> tick_by_tick(const Contract& contract, std::string_view tick_type);
    // REQ_MARKET_DATA_TYPE: 1 real time, 2 frozen, 3 delayed, 4 delayed frozen.
    Result<void> set_market_data_type(int type);

    // Every open-order and order-status message from now on, and the errors about orders.
    Result<Stream<OrderEvent>> order_stream();

    // Order ids: the gateway's next valid id, counted up locally.
    long long next_order_id();
    // PLACE_ORDER; returns once it is sent.
    Result<void> place_order(long long order_id, const Contract& contract, const Order& order);
    // PLACE_ORDER, with a stream of what the gateway answers about that order (as
    // cancel_order's), so the caller can tell an order the gateway took from one it never saw.
    Result<Stream<OrderEvent>> place_order_watched(long long order_id, const Contract& contract,
                                                   const Order& order);
    // CANCEL_ORDER. The stream yields what the gateway answers about that order and ends after a
    // final status (ErrorKind::Ended) or a failure for that order (ErrorKind::Gateway).
    Result<Stream<OrderEvent>> cancel_order(long long order_id);

  private:
    explicit Client(std::shared_ptr<detail::Session> session);

    std::shared_ptr<detail::Session> session_;
    std::thread reader_;
};

}  // namespace brevalto::tws
