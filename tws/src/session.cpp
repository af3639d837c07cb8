// The reader loop, the failure of a connection and the routing of every incoming message.
#include "session.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace brevalto::tws::detail {

// Frames first, so a message that cannot be framed costs only this call and not the connection.
// Only send_mutex_ is held during the write: it keeps messages of callers and the reader's
// heartbeat from interleaving, while mutex_ stays free for routing.
Result<void> Session::send(const Fields& fields) {
    auto bytes = frame(fields);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto dead = dead_error()) return std::unexpected(*dead);
    Result<void> sent;
    {
        std::lock_guard lock(send_mutex_);
        sent = send_all(fd_, *bytes, options_.timeout);
    }
    if (!sent) {
        // A partial message would shift everything after it: the connection is unusable.
        fail_connection(sent.error());
        // fail_connection keeps an earlier reason if there is one. When disconnect() shuts the
        // socket down in the middle of a write, the caller gets Disconnected here and not the bare
        // socket error.
        if (auto dead = dead_error()) return std::unexpected(*dead);
    }
    return sent;
}

void Session::reader_loop() {
    char buffer[65536];
    // The decoder arrives from the constructor and may already hold whole messages. Without this
    // pass they would sit there until the next bytes came in.
    if (!drain_decoder()) return;
    const auto beat = options_.heartbeat;
    auto next_beat = Clock::now() + beat;
    std::optional<Clock::time_point> unanswered_since;
    while (true) {
        // With a heartbeat of zero or less, poll waits without limit and silence alone never fails
        // the connection.
        int wait = -1;
        if (beat.count() > 0) {
            auto until = next_beat;
            // Wakes for whichever comes first. With a heartbeat of 10 s and a timeout of 4 s, the
            // beat sent at 10 s stays unanswered until 14 s, well before the next beat at 20 s.
            if (unanswered_since) until = std::min(until, *unanswered_since + options_.timeout);
            wait = remaining_ms(until);
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        // The wait is computed anew from fixed points in time, so signals do not lengthen it.
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                if (!drain_decoder()) return;
                // Any bytes count as a sign of life, even part of a message; the reply to the
                // heartbeat itself is not looked for.
                unanswered_since.reset();
                next_beat = Clock::now() + beat;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
        }
        // Reached when poll failed, the peer closed (recv gave 0) or recv failed. After a local
        // disconnect() this call changes nothing, because dead_ is already set. Only ready == 0, a
        // plain timeout, goes on to the checks below.
        if (ready != 0) {
            fail_connection(Error{ErrorKind::ConnectionLost, kConnectionReset, std::nullopt});
            return;
        }
        const auto now = Clock::now();
        if (unanswered_since && now - *unanswered_since >= options_.timeout) {
            fail_connection(Error{ErrorKind::ConnectionLost,
                                  fmt::format("TWS/Gateway did not answer for {}",
                                              describe_duration(options_.timeout)),
                                  std::nullopt});
            return;
        }
        if (now >= next_beat) {
            // Keeps the time of the first unanswered beat. Moving it with each beat would push the
            // deadline ahead forever whenever the heartbeat is shorter than the timeout.
            if (!unanswered_since) unanswered_since = now;
            next_beat = now + beat;
            if (!send(encode::req_current_time())) return;
        }
    }
}

// Setting dead_ and emptying the tables happen under one lock, and add_route, ask, watch_order and
// add_order_stream check dead_ under that same lock, so nobody can register afterwards and be left
// waiting. The socket is only shut down, which wakes a reader blocked in poll; the destructor
// closes the descriptor, so its number is not reused while the session lives.
void Session::fail_connection(Error reason) {
    std::map<long long, Route> routes;
    std::map<long long, std::shared_ptr<StreamState<OrderEvent>>> streams;
    std::map<long long, std::shared_ptr<StreamState<OrderEvent>>> watchers;
    std::shared_ptr<StreamState<Incoming>> waiters[4];
    {
        std::lock_guard lock(mutex_);
        if (dead_) return;
        dead_ = reason;
        routes.swap(routes_);
        streams.swap(order_streams_);
        watchers.swap(order_watchers_);
        waiters[0] = std::move(positions_waiter_);
        waiters[1] = std::move(orders_waiter_);
        waiters[2] = std::move(accounts_waiter_);
        waiters[3] = std::move(completed_waiter_);
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The entries were moved to locals, so they are ended without holding mutex_.
    for (auto& [id, route] : routes) route.end(reason);
    for (auto& [id, stream] : streams) stream->close(reason);
    for (auto& [id, watcher] : watchers) watcher->close(reason);
    for (auto& waiter : waiters) {
        if (waiter) waiter->close(reason);
    }
    startup_ready_.notify_all();
}

// Needs reader_loop running on another thread, since only routed messages set the flags. The
// predicate is checked again at each wakeup against one fixed deadline, so unrelated messages do
// not extend the wait.
Result<void> Session::wait_for_start() {
    const auto deadline = Clock::now() + options_.timeout;
    std::unique_lock lock(mutex_);
    startup_ready_.wait_until(lock, deadline, [&] {
        return (have_order_id_ && have_accounts_) || startup_error_ || dead_;
    });
    // Checked before dead_: if the gateway reports an error and then drops the connection, both
    // are set, and the gateway's own error says more.
    if (startup_error_) return std::unexpected(*startup_error_);
    if (dead_) return std::unexpected(*dead_);
    if (!(have_order_id_ && have_accounts_)) {
        return std::unexpected(
            timeout_error(options_.timeout, "the first order id and the account list"));
    }
    return {};
}

// Holds one watcher per order id. A newer one takes the slot, and the displaced one is closed
// after the lock is released so that its owner stops waiting.
Result<void> Session::watch_order(long long order_id,
                                  std::shared_ptr<StreamState<OrderEvent>> watcher) {
    std::shared_ptr<StreamState<OrderEvent>> previous;
    {
        std::lock_guard lock(mutex_);
        if (dead_) return std::unexpected(*dead_);
        auto& slot = order_watchers_[order_id];
        previous = std::exchange(slot, std::move(watcher));
    }
    if (previous) {
        previous->close(Error{ErrorKind::Ended, "a newer cancellation of the same order took over",
                              std::nullopt});
    }
    return {};
}

void Session::unwatch_order(long long order_id, const std::shared_ptr<StreamState<OrderEvent>>& w) {
    std::lock_guard lock(mutex_);
    auto it = order_watchers_.find(order_id);
    // The pointer is compared because the slot may have changed hands: if B replaced A, A's late
    // unwatch must leave B in place. A missing entry is normal too, as a final status or an error
    // erases it.
    if (it != order_watchers_.end() && it->second == w) order_watchers_.erase(it);
}

// next() has three outcomes: an error, no complete message yet, or a message. An error ends the
// connection only if the decoder is broken; otherwise the loop moves on to the following message.
bool Session::drain_decoder() {
    while (true) {
        auto next = decoder_.next();
        if (!next) {
            if (decoder_.broken()) {
                fail_connection(next.error());
                return false;
            }
            continue;  // an empty or unterminated message: nothing to route
        }
        if (!*next) return true;
        route(**next);
    }
}

// Decoding runs before the lock and the notice callback after it; only dispatch runs under mutex_.
void Session::route(const Fields& fields) {
    auto message = decode(fields);
    if (!message) {
        if (message.error().kind == ErrorKind::Protocol) route_failure(fields, message.error());
        return;  // unknown ids (ticks of other kinds, executions ...) are skipped
    }
    std::optional<ErrorMessage> notice;
    {
        std::lock_guard lock(mutex_);
        notice = dispatch(std::move(*message));
    }
    // Runs on the reader thread. Being unlocked, the callback may call methods that take mutex_,
    // but nothing is read until it returns, so a request that waits for its answer in here would
    // run into its timeout.
    if (notice && options_.on_notice) options_.on_notice(*notice);
    startup_ready_.notify_all();
}

void Session::route_failure(const Fields& fields, const Error& error) {
    const auto id = parse_int(fields[0], "id");
    const auto target = routing_id(fields);
    std::lock_guard lock(mutex_);
    if (!id) return;
    // The waiter is closed but left in its slot; the ask() that installed it clears it.
    auto fail_waiter = [&](std::shared_ptr<StreamState<Incoming>>& w) {
        if (w) w->close(error);
    };
    switch (*id) {
        case in::kPositionData:
        case in::kPositionEnd:
            fail_waiter(positions_waiter_);
            return;
        case in::kOpenOrder:
        case in::kOrderStatus:
        case in::kOpenOrderEnd:
            fail_waiter(orders_waiter_);
            // Leaves the switch instead of returning, because an order message can also concern a
            // watcher, found below by its id.
            break;
        case in::kManagedAccts:
            fail_waiter(accounts_waiter_);
            return;
        case in::kCompletedOrder:
        case in::kCompletedOrdersEnd:
            fail_waiter(completed_waiter_);
            return;
        default:
            break;
    }
    if (!target) return;
    // An ended route stays in the map until its owner calls remove_route, whereas a watcher is
    // erased at once.
    if (auto it = routes_.find(*target); it != routes_.end()) it->second.end(error);
    if (auto it = order_watchers_.find(*target); it != order_watchers_.end()) {
        it->second->close(error);
        order_watchers_.erase(it);
    }
}

// The caller holds mutex_. Order streams receive events of every order and stay open; the watcher
// sees only its own order. On a final status such as "Filled" the event is pushed before the
// close, so the watcher is handed the outcome ahead of the end.
void Session::deliver_order_event(long long order_id, const OrderEvent& event, bool final) {
    for (auto& [token, stream] : order_streams_) stream->push(event);
    if (auto it = order_watchers_.find(order_id); it != order_watchers_.end()) {
        it->second->push(event);
        if (final) {
            it->second->close(Error{ErrorKind::Ended,
                                    fmt::format("order {} reached a final state", order_id),
                                    std::nullopt});
            order_watchers_.erase(it);
        }
    }
}

// The caller holds mutex_, so the deliver, end and keep callbacks of routes must not lock it
// again. There is no catch-all handler: a new alternative in Incoming needs its own lambda here to
// compile.
std::optional<ErrorMessage> Session::dispatch(Incoming&& message) {
    return std::visit(
        Overloaded{
            [&](NextValidId& m) -> std::optional<ErrorMessage> {
                long long current = next_order_id_.load();
                // Only ever raises the counter: from 1, an id of 57 sets 57, and a later 40
                // changes nothing. The loop is needed because next_order_id() increments without
                // mutex_; a failed exchange reloads current.
                while (m.order_id > current &&
                       !next_order_id_.compare_exchange_weak(current, m.order_id)) {
                }
                have_order_id_ = true;
                return std::nullopt;
            },
            [&](ManagedAccounts& m) -> std::optional<ErrorMessage> {
                have_accounts_ = true;
                // The list counts for startup even when nobody asked for it; with no waiter the
                // message itself is dropped.
                deliver_to_waiter(accounts_waiter_, std::move(m));
                return std::nullopt;
            },
            [&](CurrentTime&) -> std::optional<ErrorMessage> { return std::nullopt; },
            [&](Position& m) -> std::optional<ErrorMessage> {
                deliver_to_waiter(positions_waiter_, std::move(m));
                return std::nullopt;
            },
            [&](PositionEnd& m) -> std::optional<ErrorMessage> {
                deliver_to_waiter(positions_waiter_, m);
                return std::nullopt;
            },
            [&](OpenOrder& m) -> std::optional<ErrorMessage> {
                pass_order_id(m.order_id);
                // The waiter is served before the move below hands the contents of m to the order
                // event.
                if (orders_waiter_) orders_waiter_->push(m);
                const long long id = m.order_id;
                deliver_order_event(id, OrderEvent(std::move(m)), false);
                return std::nullopt;
            },
            [&](OrderStatus& m) -> std::optional<ErrorMessage> {
                pass_order_id(m.order_id);
                if (orders_waiter_) orders_waiter_->push(m);
                const long long id = m.order_id;
                // Read before the move, which may leave the status text empty.
                const bool final = is_final_status(m.status);
                deliver_order_event(id, OrderEvent(std::move(m)), final);
                return std::nullopt;
            },
            [&](OpenOrderEnd& m) -> std::optional<ErrorMessage> {
                deliver_to_waiter(orders_waiter_, m);
                return std::nullopt;
            },
            [&](AccountSummary& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, std::move(m));
                return std::nullopt;
            },
            [&](AccountSummaryEnd& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, m);
                return std::nullopt;
            },
            [&](Pnl& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, m);
                return std::nullopt;
            },
            [&](ContractData& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, std::move(m));
                return std::nullopt;
            },
            [&](ContractDataEnd& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, m);
                return std::nullopt;
            },
            [&](SymbolSamples& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, std::move(m));
                return std::nullopt;
            },
            [&](TickPrice& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, m);
                return std::nullopt;
            },
            [&](TickSize& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, m);
                return std::nullopt;
            },
            [&](MarketDataType& m) -> std::optional<ErrorMessage> {
                deliver_to_route(m.req_id, m);
                return std::nullopt;
            },
            [&](CompletedOrder& m) -> std::optional<ErrorMessage> {
                deliver_to_waiter(completed_waiter_, std::move(m));
                return std::nullopt;
            },
            [&](CompletedOrdersEnd& m) -> std::optional<ErrorMessage> {
                deliver_to_waiter(completed_waiter_, m);
                return std::nullopt;
            },
            [&](MarketDepth& m) -> std::optional<ErrorMessage> {
                // The id is copied first because the order in which arguments are evaluated is not
                // fixed.
                const long long id = m.req_id;
                deliver_to_route(id, std::move(m));
                return std::nullopt;
            },
            [&](TickByTick& m) -> std::optional<ErrorMessage> {
                const long long id = m.req_id;
                deliver_to_route(id, std::move(m));
                return std::nullopt;
            },
            [&](ErrorMessage& m) -> std::optional<ErrorMessage> { return dispatch_error(m); },
        },
        message);
}

void Session::pass_order_id(long long seen) {
    long long current = next_order_id_.load();
    // Uses >= and seen + 1 because the seen id is already taken: with the counter at 5, seeing 5
    // gives 6, seeing 9 gives 10 and seeing 3 leaves 5. A NextValidId value, by contrast, is
    // adopted as it is.
    while (seen >= current && !next_order_id_.compare_exchange_weak(current, seen + 1)) {
    }
}

// Returns the message only when it should reach the notice callback; nullopt means a route, stream
// or watcher was given it. The caller holds mutex_.
std::optional<ErrorMessage> Session::dispatch_error(const ErrorMessage& m) {
    // Recorded only while startup is incomplete, and only the first time. The message is still
    // classified and delivered below.
    if (m.code == 326 && !(have_order_id_ && have_accounts_) && !startup_error_) {
        startup_error_ = Error{ErrorKind::Handshake, describe(m), m.code};
    }
    switch (classify(m)) {
        case ErrorClass::Information:
            return m;
        case ErrorClass::OrderNotice:
            deliver_order_event(m.id, OrderEvent(m), false);
            return std::nullopt;
        case ErrorClass::Failure:
            break;
    }
    // Request ids start at 1'000'000'000 and order ids at 1, so a match here is a request. Its
    // keep callback is asked first and may absorb the error, which leaves the route open.
    if (auto it = routes_.find(m.id); it != routes_.end()) {
        if (it->second.keep && it->second.keep(m)) return std::nullopt;
        it->second.end(Error{ErrorKind::Gateway, describe(m), m.code});
        return std::nullopt;
    }
    const bool watched = order_watchers_.contains(m.id);
    // With no order stream and no watcher for this id, the error would reach nobody, so it becomes
    // a notice.
    if (order_streams_.empty() && !watched) return m;
    deliver_order_event(m.id, OrderEvent(m), false);
    // The event went out with final set to false, so the watcher is still registered. It is closed
    // here with the gateway's error, not with the Ended of a final status.
    if (auto it = order_watchers_.find(m.id); it != order_watchers_.end()) {
        it->second->close(Error{ErrorKind::Gateway, describe(m), m.code});
        order_watchers_.erase(it);
    }
    return std::nullopt;
}

}  // namespace brevalto::tws::detail
