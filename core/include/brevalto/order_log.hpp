// The order log: a thread that writes every received order list into a local SQLite database.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brevalto/channel.hpp"
#include "brevalto/error.hpp"
#include "brevalto/order_latency.hpp"
#include "brevalto/owned_thread.hpp"
#include "brevalto/records.hpp"

namespace brevalto {

// An order list as it came from the broker, with the account id it came with.
struct OrderLogOrders {
    std::string account_id;
    std::vector<Order> orders;
};

struct OrderLogStop {};

// An order the risk gate refused: a row of the `risk_blocks` table.
struct OrderLogRiskBlock {
    std::int64_t time_ms = 0;  // UTC milliseconds
    std::string account;
    std::string symbol;
    std::string side;
    std::string order_type;
    double quantity = 0;
    std::optional<double> price;
    std::string rule;     // the configuration member of the check
    std::string message;  // the text shown

    friend bool operator==(const OrderLogRiskBlock&, const OrderLogRiskBlock&) = default;
};

// One row of the order_latency table.
struct OrderLogLatency {
    OrderLatency latency;
};

using OrderLogMessage =
    std::variant<OrderLogOrders, OrderLogStop, OrderLogRiskBlock, OrderLogLatency>;

// $HOME/.local/share/brevalto/orders.db, with "." for HOME when it is unset or not UTF-8.
std::filesystem::path order_log_path();

// How far a logger has got: order revisions queued and those it is done with (written, or
// dropped after a failed insert). Shared between the handle and the thread.
struct OrderLogProgress {
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> done{0};
};

// The logger itself: sets up the database at `path`, then writes each order of every orders
// message until a stop message arrives or every sender is gone. Set-up failures end it with
// their text; a failed insert drops the rest of its message. Never throws. `progress`, when
// given, counts the revisions it is done with.
Result<void> run_order_logger(const std::filesystem::path& path, Receiver<OrderLogMessage> messages,
                              OrderLogProgress* progress = nullptr);

// A running order-logger thread and the sending end of its channel.
//
// `stop` only queues the stop message: the thread writes what was sent before it and ends on
// its own, so the caller never waits for the database. Its owner then checks `finished`, or waits
// a bounded time with `join_for`. Destroying the handle stops and joins the thread (which may
// take as long as the queued rows do). Copies of the sender may be handed out; they stop being
// read once the thread ends.
class OrderLogger {
  public:
    OrderLogger() = default;
    explicit OrderLogger(Sender<OrderLogMessage> sender, OwnedThread thread = {},
                         std::shared_ptr<OrderLogProgress> progress = {});
    OrderLogger(OrderLogger&& other) noexcept = default;
    OrderLogger& operator=(OrderLogger&& other) noexcept;
    OrderLogger(const OrderLogger&) = delete;
    OrderLogger& operator=(const OrderLogger&) = delete;
    ~OrderLogger();

    [[nodiscard]] const Sender<OrderLogMessage>& sender() const { return sender_; }

    // Queues a message; false when there is no logger or it has ended.
    bool send(OrderLogMessage message) const;

    // Queues the stop message and lets go of the sending end; never waits.
    void stop();
    // Stops, then waits until everything queued before is written and the thread has ended.
    void shutdown();
    // True once the thread has ended (or there never was one).
    [[nodiscard]] bool finished() const { return thread_.finished(); }
    // Waits up to `timeout` for the thread to end; true when it did.
    bool join_for(std::chrono::milliseconds timeout) { return thread_.join_for(timeout); }
    // Order revisions sent through this handle that the thread has not yet dealt with.
    [[nodiscard]] std::uint64_t unwritten() const;

    // True while the handle owns a thread (started and not yet shut down).
    [[nodiscard]] bool started() const { return thread_.joinable(); }

  private:
    Sender<OrderLogMessage> sender_;
    OwnedThread thread_;
    std::shared_ptr<OrderLogProgress> progress_;
};

// Starts the "order-logger" thread on order_log_path() (or on `path`).
Result<OrderLogger> start_order_logger();
Result<OrderLogger> start_order_logger(std::filesystem::path path);

}  // namespace brevalto
