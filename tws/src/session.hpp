// One connection's state behind the Client: the reader thread's loop, the decoding of what it
// reads and the routing of every message to the request, subscription or order stream waiting
// for it, and the waiters of the id-less requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brevalto/tws/client.hpp"
#include "socket.hpp"

namespace brevalto::tws::detail {

// Request ids live far above order ids, so an error message's id tells the two apart.
inline constexpr long long kFirstRequestId = 1'000'000'000;

inline bool is_final_status(std::string_view status) {
    return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
           status == "Inactive";
}

// One holder at a time, waited for with a deadline. (A mutex with a timed lock would do, but
// ThreadSanitizer of g++ 12 does not see its clock-based lock and reports false unlocks.)
class Turn {
  public:
    bool take_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_until(lock, deadline, [&] { return !taken_; })) return false;
        taken_ = true;
        return true;
    }
    void give_back() {
        {
            std::lock_guard lock(mutex_);
            taken_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool taken_ = false;
};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which deduces no aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

class Session {
  public:
    Session(int fd, ConnectOptions options, int server_version, std::string connection_time,
            FrameDecoder decoder)
        : fd_(fd),
          options_(std::move(options)),
          server_version_(server_version),
          connection_time_(std::move(connection_time)),
          decoder_(std::move(decoder)) {}
    ~Session() { ::close(fd_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] int server_version() const { return server_version_; }
    [[nodiscard]] const std::string& connection_time() const { return connection_time_; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return options_.timeout; }

    Result<void> send(const Fields& fields);

    // Reads until the connection ends. While the gateway is silent it sends a heartbeat
    // (REQ_CURRENT_TIME) every `heartbeat`; a gateway that then sends nothing at all within the
    // request timeout is frozen or gone, and the connection is failed as lost.
    void reader_loop();

    void disconnect() {
        fail_connection(
            Error{ErrorKind::Disconnected, "disconnected from the gateway", std::nullopt});
    }

    // Ends every waiter and stream with `reason`; the first reason wins.
    void fail_connection(Error reason);

    std::optional<Error> dead_error() {
        std::lock_guard lock(mutex_);
        return dead_;
    }

    // Waits for the first order id and the account list after START_API.
    Result<void> wait_for_start();

    long long next_request_id() { return next_request_id_.fetch_add(1); }
    long long next_order_id() { return next_order_id_.fetch_add(1); }

    enum class Kind { Positions, Orders, Accounts, Completed };

    // Sends an id-less request and collects its answer until `done` sees the last message. One
    // request of each kind is in flight at a time: the answers carry nothing to tell two apart.
    // `cancel` (when given) ends the subscription the request opened, whatever became of the
    // answer, and goes out before the next request of the kind may: a cancel sent later would end
    // that request's subscription instead.
    template <class Done>
    Result<std::vector<Incoming>> ask(Kind kind, std::string_view what, const Fields& fields,
                                      Done done, const Fields* cancel = nullptr) {
        Turn& turn = serial_turn(kind);
        if (!turn.take_until(Clock::now() + options_.timeout)) {
            return std::unexpected(timeout_error(options_.timeout, what));
        }
        struct Release {
            Turn& turn;
            ~Release() { turn.give_back(); }
        } release{turn};
        auto queue = std::make_shared<StreamState<Incoming>>();
        {
            std::lock_guard lock(mutex_);
            if (dead_) return std::unexpected(*dead_);
            waiter(kind) = queue;
        }
        auto result = send(fields);
        auto answer = result ? collect(*queue, what, done)
                             : Result<std::vector<Incoming>>(std::unexpected(result.error()));
        if (result && cancel) send_cancel(*cancel);
        std::lock_guard lock(mutex_);
        if (waiter(kind) == queue) waiter(kind).reset();
        return answer;
    }

    // Sends a request with an id and collects its answer until `done` sees the last message.
    // `cancel` (when given) ends the subscription the request opened, unless the gateway refused
    // the request: a timed-out request still holds its subscription (and TWS allows only a few).
    template <class Done>
    Result<std::vector<Incoming>> ask(long long req_id, std::string_view what, const Fields& fields,
                                      Done done, const Fields* cancel = nullptr) {
        auto queue = std::make_shared<StreamState<Incoming>>();
        if (auto added = add_route(req_id, route_to(queue)); !added) {
            return std::unexpected(added.error());
        }
        auto result = send(fields);
        auto answer = result ? collect(*queue, what, done)
                             : Result<std::vector<Incoming>>(std::unexpected(result.error()));
        if (result && cancel && (answer || answer.error().kind != ErrorKind::Gateway)) {
            send_cancel(*cancel);
        }
        remove_route(req_id);
        return answer;
    }

    // A cancel goes out only while the connection lives; its failure is the connection's.
    void send_cancel(const Fields& cancel) {
        if (!dead_error()) (void)send(cancel);
    }

    struct Route {
        std::function<void(Incoming&&)> deliver;
        std::function<void(const Error&)> end;
        // An error for the route's id that does not end it (a depth book's reset): true when
        // taken. Called on the reader thread under the session's lock.
        std::function<bool(const ErrorMessage&)> keep = nullptr;
    };

    Result<void> add_route(long long id, Route route) {
        std::lock_guard lock(mutex_);
        if (dead_) return std::unexpected(*dead_);
        routes_[id] = std::move(route);
        return {};
    }

    void remove_route(long long id) {
        std::lock_guard lock(mutex_);
        routes_.erase(id);
    }

    static Route route_to(const std::shared_ptr<StreamState<Incoming>>& queue) {
        return Route{[queue](Incoming&& m) { queue->push(std::move(m)); },
                     [queue](const Error& e) { queue->close(e); }};
    }

    Result<long long> add_order_stream(std::shared_ptr<StreamState<OrderEvent>> stream) {
        std::lock_guard lock(mutex_);
        if (dead_) return std::unexpected(*dead_);
        const long long token = next_stream_token_++;
        order_streams_[token] = std::move(stream);
        return token;
    }

    void remove_order_stream(long long token) {
        std::lock_guard lock(mutex_);
        order_streams_.erase(token);
    }

    Result<void> watch_order(long long order_id, std::shared_ptr<StreamState<OrderEvent>> watcher);

    void unwatch_order(long long order_id, const std::shared_ptr<StreamState<OrderEvent>>& w);

  private:
    template <class Done>
    Result<std::vector<Incoming>> collect(StreamState<Incoming>& queue, std::string_view what,
                                          Done done) {
        const auto deadline = Clock::now() + options_.timeout;
        std::vector<Incoming> got;
        while (true) {
            auto item = queue.take_until(deadline);
            if (!item) return std::unexpected(item.error());
            if (!*item) return std::unexpected(timeout_error(options_.timeout, what));
            const bool finished = done(**item);
            got.push_back(std::move(**item));
            if (finished) return got;
        }
    }

    Turn& serial_turn(Kind kind) {
        switch (kind) {
            case Kind::Positions:
                return positions_turn_;
            case Kind::Orders:
                return orders_turn_;
            case Kind::Completed:
                return completed_turn_;
            case Kind::Accounts:
                break;
        }
        return accounts_turn_;
    }
    std::shared_ptr<StreamState<Incoming>>& waiter(Kind kind) {
        switch (kind) {
            case Kind::Positions:
                return positions_waiter_;
            case Kind::Orders:
                return orders_waiter_;
            case Kind::Completed:
                return completed_waiter_;
            case Kind::Accounts:
                break;
        }
        return accounts_waiter_;
    }

    // Takes every whole message out of the decoder; false once the stream is broken.
    bool drain_decoder();

    void route(const Fields& fields);

    // A message that did not decode still fails whoever waits for it, instead of letting the
    // waiter run into its timeout.
    void route_failure(const Fields& fields, const Error& error);

    void deliver_order_event(long long order_id, const OrderEvent& event, bool final);

    void deliver_to_route(long long id, Incoming&& message) {
        if (auto it = routes_.find(id); it != routes_.end()) it->second.deliver(std::move(message));
    }

    void deliver_to_waiter(std::shared_ptr<StreamState<Incoming>>& waiter, Incoming&& message) {
        if (waiter) waiter->push(std::move(message));
    }

    // Under mutex_. Returns an error message for the notice callback, which runs unlocked.
    std::optional<ErrorMessage> dispatch(Incoming&& message);

    // Order ids are one sequence for every client of the gateway: an id another client used
    // (seen in the open orders of all clients) is refused as a duplicate, so the local counter
    // moves past every id seen.
    void pass_order_id(long long seen);

    std::optional<ErrorMessage> dispatch_error(const ErrorMessage& m);

    const int fd_;
    const ConnectOptions options_;
    const int server_version_;
    const std::string connection_time_;
    FrameDecoder decoder_;  // the reader thread's alone

    std::mutex send_mutex_;
    Turn positions_turn_;
    Turn orders_turn_;
    Turn accounts_turn_;
    Turn completed_turn_;
    std::atomic<long long> next_request_id_{kFirstRequestId};
    std::atomic<long long> next_order_id_{1};

    std::mutex mutex_;  // everything below
    std::condition_variable startup_ready_;
    bool have_order_id_ = false;
    bool have_accounts_ = false;
    std::optional<Error> startup_error_;
    std::optional<Error> dead_;
    std::map<long long, Route> routes_;
    std::shared_ptr<StreamState<Incoming>> positions_waiter_;
    std::shared_ptr<StreamState<Incoming>> orders_waiter_;
    std::shared_ptr<StreamState<Incoming>> accounts_waiter_;
    std::shared_ptr<StreamState<Incoming>> completed_waiter_;
    std::map<long long, std::shared_ptr<StreamState<OrderEvent>>> order_streams_;
    std::map<long long, std::shared_ptr<StreamState<OrderEvent>>> order_watchers_;
    long long next_stream_token_ = 0;
};

}  // namespace brevalto::tws::detail
