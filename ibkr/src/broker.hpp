// The IBKR connector object behind `Broker`, the state it shares with its threads, and the
// threads themselves (streams.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brevalto/broker.hpp"
#include "brevalto/ibkr/connect.hpp"
#include "brevalto/owned_thread.hpp"
#include "brevalto/tws/client.hpp"
#include "mapping.hpp"
#include "market_depth.hpp"
#include "market_link.hpp"

namespace brevalto::ibkr {

// The gateway's address, from `gateway_address` ("host:port", "[v6]:port").
struct Address {
    std::string host;
    int port = 0;
};
std::optional<Address> parse_address(std::string_view text);

// Connects the TWS API client (TCP, the version handshake, the start of the API).
tws::Result<std::shared_ptr<tws::Client>> open_client(const Address& address, int client_id,
                                                      const Tuning& tuning,
                                                      std::shared_ptr<MarketLink> link);

// What to do about a failed connect, appended to the client's own text (empty when nothing
// useful can be said).
std::string connect_hint(const tws::Error& e);

// What the connector object and its threads share. Locks are held only to copy or replace a
// value; no code holds two of them at once.
struct Shared {
    Tuning tuning;
    int client_id = 0;
    int first_client_id = 0;  // the configured one: earlier connects used it and those after it
    bool allow_live = false;
    std::vector<AccountEntry> accounts;  // set once at connect

    std::atomic<bool> shutdown{false};

    std::mutex client_mutex;
    std::shared_ptr<tws::Client> client;

    mutable std::shared_mutex account_mutex;
    std::string account;

    // Wakes the threads: on shutdown, a lost connection, an account switch, a new quote symbol.
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool lost = false;                       // the gateway connection is gone
    std::string end_reason;                  // why the event stream ended
    std::optional<std::string> switched_to;  // the poller announces a switch and fetches at once
    std::vector<std::string> quote_symbols;  // wanted by the quote thread, first first
    std::uint64_t quote_generation = 0;
    std::optional<std::string> notice;  // for the status line, taken once
    StreamWish depth_wish;              // wanted by the depth thread
    StreamWish tape_wish;               // wanted by the time-and-sales thread

    // Orders this session placed, as an open-order message would describe them: a gateway that
    // refuses an order sends only its status, and the row still needs its symbol and side.
    std::mutex placed_mutex;
    std::map<long long, tws::OpenOrder> placed;

    // The open orders of the account as the last complete snapshot showed them (set at connect,
    // then the poller's alone): one that leaves the snapshot gets its final state from the
    // completed orders.
    std::map<std::string, TrackedOrder> tracked_open;

    // The gateway's link to IB and its data farms, as its notices tell (set before connecting,
    // so the notices of the connect itself count).
    std::shared_ptr<MarketLink> link = std::make_shared<MarketLink>();

    // Minimum ticks by symbol, from contract details.
    std::mutex ticks_mutex;
    std::map<std::string, double, std::less<>> min_ticks;

    [[nodiscard]] OwnClients own_clients() const { return {first_client_id, client_id}; }
    Result<std::shared_ptr<tws::Client>> get_client();
    std::string current_account() const;
    bool stopping();
    // Ends every thread: the connection is gone (`reason` says why) or the owner disconnected.
    void stop(std::string reason);
    std::optional<double> cached_tick(std::string_view symbol);
    // The minimum tick of a stock, asked from the gateway once per symbol.
    double min_tick(tws::Client& client, const std::string& symbol);
};

class IbkrBroker final : public Broker {
  public:
    explicit IbkrBroker(std::shared_ptr<Shared> shared);
    ~IbkrBroker() override;

    // Starts the threads; called once by the connection's start_events.
    Result<Receiver<BrokerEvent>> start(tws::Stream<tws::OrderEvent> orders,
                                        tws::Stream<tws::Pnl> pnl);

    Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                    std::string_view order_type, double quantity,
                                    std::optional<double> limit_price,
                                    std::optional<double> stop_price,
                                    std::string_view time_in_force,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override;
    Result<std::string> place_order_timed(
        OrderTiming& timing, std::string_view symbol, std::string_view side,
        std::string_view order_type, double quantity, std::optional<double> limit_price,
        std::optional<double> stop_price, std::string_view time_in_force,
        std::optional<std::string_view> position_effect,
        std::optional<std::string_view> instrument_id) const override;
    Result<std::string> cancel_order(std::string_view account_id,
                                     std::string_view order_id) const override;
    Result<std::string> close_position(std::string_view position_code,
                                       std::string_view symbol) const override;
    Result<std::vector<SymbolMatch>> search_symbols(std::string_view text) const override;
    Result<Instrument> instrument_details(std::string_view symbol) const override;
    Result<void> switch_account(std::string_view account_id) const override;
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override;
    Result<void> subscribe_depth(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override;
    Result<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                          const std::vector<std::string>& remove) const override;
    Result<std::vector<Position>> refresh_positions() const override;
    Result<std::vector<Order>> refresh_orders() const override;
    std::string name() const override;
    Result<void> request_order_history(std::int64_t start, std::int64_t end) const override;
    Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) const override;
    Result<void> short_locate_accept(std::string_view locate_order_id) const override;
    Result<void> short_locate_decline(std::string_view locate_id) const override;
    void disconnect() const override;
    std::string event_stream_end() const override;
    std::optional<std::string> take_notice() const override;

  private:
    std::shared_ptr<Shared> shared_;
    mutable std::mutex threads_mutex_;
    mutable std::vector<OwnedThread> threads_;
};

// The fetches shared by connect, the threads and the refresh operations. They fail with the
// client's error, so the caller can tell a lost connection from a refused request.
tws::Result<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account);
tws::Result<std::vector<Order>> fetch_open_orders(tws::Client& client, const std::string& account,
                                                  const OwnClients* own = nullptr);
tws::Result<std::optional<AccountMetrics>> fetch_summary(tws::Client& client,
                                                         const std::string& account);
// True for the errors after which the connection cannot be used any more.
bool connection_gone(const tws::Error& error);
// For a thread's request that failed: true when the connection is gone (every thread ends, and
// the application learns why) or the owner disconnected.
bool end_on_failure(Shared& shared, const tws::Error& error);

// The threads' bodies (streams.cpp).
void run_poller(std::shared_ptr<Shared> shared, Sender<BrokerEvent> events);
void run_order_stream(std::shared_ptr<Shared> shared, tws::Stream<tws::OrderEvent> stream,
                      Sender<BrokerEvent> events);
void run_pnl(std::shared_ptr<Shared> shared, tws::Stream<tws::Pnl> stream,
             Sender<BrokerEvent> events);
void run_quotes(std::shared_ptr<Shared> shared, Sender<BrokerEvent> events);
// The most market-data lines the quote thread holds at once.
inline constexpr std::size_t kMaxQuoteLines = 50;

}  // namespace brevalto::ibkr
