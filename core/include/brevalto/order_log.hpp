// The order log: a thread that writes every received order list into a local SQLite database.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brevalto/channel.hpp"
#include "brevalto/error.hpp"
#include "brevalto/records.hpp"

namespace brevalto {

// An order list as it came from the broker, with the account id it came with.
struct OrderLogOrders {
    std::string account_id;
    std::vector<Order> orders;
};

struct OrderLogStop {};

using OrderLogMessage = std::variant<OrderLogOrders, OrderLogStop>;

// $HOME/.local/share/brevalto/orders.db, with "." for HOME when it is unset or not UTF-8.
std::filesystem::path order_log_path();

// The logger itself: sets up the database at `path`, then writes each order of every orders
// message until a stop message arrives or every sender is gone. Set-up failures end it with
// their text; a failed insert drops the rest of its message. Never throws.
Result<void> run_order_logger(const std::filesystem::path& path,
                              Receiver<OrderLogMessage> messages);

// A running order-logger thread and the sending end of its channel.
//
// Destroying (or assigning over) the handle sends stop and joins the thread, so the orders
// already sent are written before it returns and no thread outlives the handle. Copies of the
// sender may be handed out; they stop being read once the handle is gone.
class OrderLogger {
  public:
    OrderLogger() = default;
    OrderLogger(Sender<OrderLogMessage> sender, std::thread thread);
    OrderLogger(OrderLogger&& other) noexcept = default;
    OrderLogger& operator=(OrderLogger&& other) noexcept;
    OrderLogger(const OrderLogger&) = delete;
    OrderLogger& operator=(const OrderLogger&) = delete;
    ~OrderLogger();

    [[nodiscard]] const Sender<OrderLogMessage>& sender() const { return sender_; }

    // Queues a message; false when there is no logger or it has ended.
    bool send(OrderLogMessage message) const { return sender_.send(std::move(message)); }

    // Sends stop, waits until everything queued before it is written, and ends the thread.
    void shutdown();

    // True while the handle owns a thread (started and not yet shut down).
    [[nodiscard]] bool started() const { return thread_.joinable(); }

  private:
    Sender<OrderLogMessage> sender_;
    std::thread thread_;
};

// Starts the "order-logger" thread on order_log_path() (or on `path`).
Result<OrderLogger> start_order_logger();
Result<OrderLogger> start_order_logger(std::filesystem::path path);

}  // namespace brevalto
