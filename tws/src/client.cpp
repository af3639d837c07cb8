// The client: the socket, the handshake, the reader thread and the routing of every message to
// the request, subscription or order stream waiting for it.
#include "brevalto/tws/client.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace brevalto::tws {

namespace {

using Clock = std::chrono::steady_clock;

// Request ids live far above order ids, so an error message's id tells the two apart.
constexpr long long kFirstRequestId = 1'000'000'000;

// Stands for each end of the connection seen on the socket itself: a failed send, a failed poll or
// recv, and the peer's orderly close, where recv returns 0. The handshake appends its own words to
// it.
const std::string kConnectionReset = "connection reset by the gateway";

// Uses the return value and not the buffer, because the GNU strerror_r may return a pointer to a
// static text and leave the buffer untouched. The conversion to std::string copies the text before
// the buffer goes away.
std::string errno_text(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Turns a deadline into a poll timeout. A past deadline gives 0, never a negative number, which
// poll would take as "wait without limit". The cap of 1 << 30 ms, about 12 days, keeps the value
// inside an int. Fractions are cut off, so 0.4 ms left also gives 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Tries the resolved addresses one after another until one connects, all against a single
// deadline. On success the caller owns the returned descriptor and has to close it; on failure no
// descriptor stays open.
Result<int> open_socket(const std::string& host, int port, std::chrono::milliseconds timeout) {
    if (port < 1 || port > 65535) {
        return fail(ErrorKind::Usage, fmt::format("the port {} is not between 1 and 65535", port));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return fail(ErrorKind::Connect,
                    fmt::format("cannot resolve the host {}: {}", host, ::gai_strerror(rc)));
    }
    // The clock starts after the name lookup, so the time getaddrinfo takes is not counted against
    // the timeout.
    const auto deadline = Clock::now() + timeout;
    std::string last_error = "no address to connect to";
    int connected = -1;
    bool timed_out = false;
    for (addrinfo* ai = found; ai != nullptr && connected < 0; ai = ai->ai_next) {
        // Non-blocking from birth, so that connect returns at once and the wait happens in poll,
        // where the deadline can be applied. SOCK_CLOEXEC keeps the descriptor out of programs the
        // process may exec.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                ai->ai_protocol);
        if (fd < 0) {
            last_error = errno_text(errno);
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int error = rc == 0 ? 0 : errno;
        // The connection is still being set up. The socket turns writable when the attempt ends,
        // whether it succeeded or failed, so POLLOUT alone proves nothing and SO_ERROR has to be
        // read afterwards.
        if (rc != 0 && error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = 0;
            do {
                ready = ::poll(&p, 1, remaining_ms(deadline));
            } while (ready < 0 && errno == EINTR);
            // The deadline is shared, so once it has passed there is no time for the remaining
            // addresses either: the whole loop ends, not just this attempt.
            if (ready == 0) {
                timed_out = true;
                ::close(fd);
                break;
            }
            socklen_t length = sizeof error;
            // getsockopt overwrites the EINPROGRESS still held in error with the outcome of the
            // attempt, 0 meaning connected. Only when poll or getsockopt itself failed does errno
            // say what went wrong.
            if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            last_error = errno_text(error);
            ::close(fd);
            continue;
        }
        connected = fd;
    }
    ::freeaddrinfo(found);
    if (connected < 0) {
        // A timeout takes precedence over the text left by an earlier address. Without one, the
        // error of the last address tried is reported.
        if (timed_out) {
            return fail(ErrorKind::Connect, fmt::format("timed out after {} connecting to {}:{}",
                                                        describe_duration(timeout), host, port));
        }
        return fail(ErrorKind::Connect, last_error);
    }
    // Blocking from here on: the reader blocks in recv until data, EOF or shutdown; a send that
    // the gateway does not take within the timeout fails.
    const int flags = ::fcntl(connected, F_GETFL);
    ::fcntl(connected, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that vanished without a word (a machine asleep, a VPN gone) is found by the kernel:
    // probes after 10 s of silence, every 5 s, three unanswered ones end the connection.
    const int idle = 10, interval = 5, probes = 3;
    ::setsockopt(connected, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(connected, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(connected, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(connected, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    // SO_SNDTIMEO wants seconds and microseconds apart: a timeout of 2500 ms becomes 2 s and
    // 500000 us.
    timeval send_timeout{};
    send_timeout.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    send_timeout.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(connected, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    return connected;
}

// Sends the whole buffer, going on after partial writes. The timeout applies to each send call
// through SO_SNDTIMEO and not to the buffer as a whole; the parameter here only words the error.
// After a failure some of the bytes may already be on their way, so the caller cannot simply send
// them again.
Result<void> send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; without it SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket is blocking by now, so EAGAIN does not mean "try again" here: it is how the
        // kernel reports that SO_SNDTIMEO ran out.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return fail(ErrorKind::Timeout, fmt::format("timed out after {} sending to the gateway",
                                                        describe_duration(timeout)));
        }
        return fail(ErrorKind::ConnectionLost, kConnectionReset);
    }
    return {};
}

// Reads until one whole message is there; used for the handshake answer, before the reader
// thread exists.
Result<Fields> read_message(int fd, FrameDecoder& decoder, Clock::time_point deadline,
                            std::chrono::milliseconds timeout) {
    char buffer[4096];
    while (true) {
        // The decoder is asked before the socket, since one recv may bring more than one message.
        // Bytes behind the first message stay in the decoder, which connect passes on to the
        // session, so they are not lost.
        auto next = decoder.next();
        // Any decoder error ends the handshake, even one that concerns a single message only and
        // that the reader thread would later skip.
        if (!next) return fail(ErrorKind::Handshake, next.error().text);
        if (*next) return std::move(**next);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            return fail(ErrorKind::Handshake,
                        fmt::format("timed out after {} waiting for the gateway's handshake answer",
                                    describe_duration(timeout)));
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return fail(ErrorKind::Handshake, kConnectionReset + " during the handshake");
        }
        decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

// Decides when the watcher of an order is closed. The comparison is exact, including case, and any
// status not listed here leaves the watcher open for further events.
bool is_final_status(std::string_view status) {
    return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
           status == "Inactive";
}

// One holder at a time, waited for with a deadline. (A mutex with a timed lock would do, but
// ThreadSanitizer of g++ 12 does not see its clock-based lock and reports false unlocks.)
class Turn {
  public:
    // Returns false when the deadline passes first; the caller then holds nothing and must not
    // call give_back. The condition is checked before waiting, so a free turn is taken even if the
    // deadline is already over.
    bool take_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_until(lock, deadline, [&] { return !taken_; })) return false;
        taken_ = true;
        return true;
    }
    // May be called from any thread, but only by the present holder, since taken_ does not record
    // who that is. The lock is released before the notification so that the woken thread does not
    // run straight into it.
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

// Joins several lambdas into one callable for std::visit, with overload resolution picking the
// lambda for each alternative. An alternative that no lambda accepts does not compile, so a new
// message type cannot be forgotten in dispatch.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which deduces no aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

namespace detail {

// The state shared by the calling threads and the reader thread. Callers register where an answer
// should go, then send; the reader decodes and delivers while holding mutex_, and fail_connection
// ends everything registered. A session dies once and cannot be revived. The client and the reader
// thread own it, while streams hold only weak references.
class Session {
  public:
    // Takes over the descriptor and the decoder of the handshake, which may already hold bytes of
    // the next messages.
    Session(int fd, ConnectOptions options, int server_version, std::string connection_time,
            FrameDecoder decoder)
        : fd_(fd),
          options_(std::move(options)),
          server_version_(server_version),
          connection_time_(std::move(connection_time)),
          decoder_(std::move(decoder)) {}
    // The descriptor is closed only when the last owner is gone. Ending the connection merely
    // shuts the socket down: closing it then would let the kernel give the same number to another
    // file while a thread is still using it here.
    ~Session() { ::close(fd_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] int server_version() const { return server_version_; }
    [[nodiscard]] const std::string& connection_time() const { return connection_time_; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return options_.timeout; }

    // Framing comes first, so a field that cannot be sent returns its error and leaves the
    // connection alone. Only a failure on the socket ends the connection.
    Result<void> send(const Fields& fields) {
        auto bytes = frame(fields);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto dead = dead_error()) return std::unexpected(*dead);
        Result<void> sent;
        {
            // Long messages may take several send calls, so the lock is held for a whole frame;
            // otherwise the frames of two threads could mix.
            std::lock_guard lock(send_mutex_);
            sent = send_all(fd_, *bytes, options_.timeout);
        }
        if (!sent) {
            // A partial message would shift everything after it: the connection is unusable.
            fail_connection(sent.error());
            // Another thread may have ended the connection while this one was sending. The
            // recorded reason, for example a disconnect, is then returned instead of the reset it
            // caused here.
            if (auto dead = dead_error()) return std::unexpected(*dead);
        }
        return sent;
    }

    // Reads until the connection ends. While the gateway is silent it sends a heartbeat
    // (REQ_CURRENT_TIME) every `heartbeat`; a gateway that then sends nothing at all within the
    // request timeout is frozen or gone, and the connection is failed as lost.
    void reader_loop() {
        char buffer[65536];
        // Messages that arrived together with the handshake answer are already in the decoder, and
        // poll would not report them. They have to be routed before the first wait.
        if (!drain_decoder()) return;
        const auto beat = options_.heartbeat;
        auto next_beat = Clock::now() + beat;
        std::optional<Clock::time_point> unanswered_since;
        while (true) {
            // With a heartbeat of zero or less, poll waits without limit and silence alone never
            // ends the connection from here.
            int wait = -1;
            if (beat.count() > 0) {
                auto until = next_beat;
                // Wakes for whichever comes first. With a 30 s heartbeat and a 10 s timeout,
                // silence from second 0 brings a heartbeat at 30, then a wait until min(60, 40) =
                // 40, where the connection is given up. With 5 s and 10 s, heartbeats go out at 5
                // and 10 and the end comes at 15.
                if (unanswered_since) until = std::min(until, *unanswered_since + options_.timeout);
                wait = remaining_ms(until);
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, wait);
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n > 0) {
                    decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                    if (!drain_decoder()) return;
                    // Any bytes count as a sign of life, not just the answer to the heartbeat, and
                    // even if they do not complete a message.
                    unanswered_since.reset();
                    next_beat = Clock::now() + beat;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
            }
            // Reached with ready != 0 when poll failed, or when recv failed or returned 0 for a
            // closed stream. After a local disconnect the shutdown leads here too, and
            // fail_connection then keeps the earlier reason.
            if (ready != 0) {
                fail_connection(Error{ErrorKind::ConnectionLost, kConnectionReset, std::nullopt});
                return;
            }
            // remaining_ms cuts off fractions, so poll can wake slightly before the time it was
            // given. Neither condition below holds then, and the loop simply waits again.
            const auto now = Clock::now();
            if (unanswered_since && now - *unanswered_since >= options_.timeout) {
                fail_connection(Error{ErrorKind::ConnectionLost,
                                      fmt::format("TWS/Gateway did not answer for {}",
                                                  describe_duration(options_.timeout)),
                                      std::nullopt});
                return;
            }
            if (now >= next_beat) {
                // Keeps the time of the first unanswered heartbeat. Moving it with each new one
                // would push the limit ahead for as long as heartbeats come more often than the
                // timeout.
                if (!unanswered_since) unanswered_since = now;
                next_beat = now + beat;
                if (!send(encode::req_current_time())) return;
            }
        }
    }

    // Can be called repeatedly and from any thread. The shutdown inside fail_connection wakes the
    // reader out of poll, which lets its loop end.
    void disconnect() {
        fail_connection(
            Error{ErrorKind::Disconnected, "disconnected from the gateway", std::nullopt});
    }

    // Ends every waiter and stream with `reason`; the first reason wins.
    void fail_connection(Error reason) {
        // Everything registered is moved out under the lock and ended after it is released, so the
        // closing callbacks run without mutex_. Since dead_ is set in the same locked step and
        // each registration checks it under that lock, a newcomer is either moved out here or
        // refused.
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
        for (auto& [id, route] : routes) route.end(reason);
        for (auto& [id, stream] : streams) stream->close(reason);
        for (auto& [id, watcher] : watchers) watcher->close(reason);
        for (auto& waiter : waiters) {
            if (waiter) waiter->close(reason);
        }
        // wait_for_start also watches dead_, so a connection lost during the start is reported at
        // once and not after the full timeout.
        startup_ready_.notify_all();
    }

    // Returns a copy, as the state may change as soon as the lock is released. An empty result
    // means only that the connection had not failed at that moment.
    std::optional<Error> dead_error() {
        std::lock_guard lock(mutex_);
        return dead_;
    }

    // Waits for the first order id and the account list after START_API.
    Result<void> wait_for_start() {
        const auto deadline = Clock::now() + options_.timeout;
        std::unique_lock lock(mutex_);
        startup_ready_.wait_until(lock, deadline, [&] {
            return (have_order_id_ && have_accounts_) || startup_error_ || dead_;
        });
        // The refusal is checked before the lost connection: if the gateway refuses the client and
        // then hangs up, the refusal is the reason worth reporting.
        if (startup_error_) return std::unexpected(*startup_error_);
        if (dead_) return std::unexpected(*dead_);
        if (!(have_order_id_ && have_accounts_)) {
            return std::unexpected(
                timeout_error(options_.timeout, "the first order id and the account list"));
        }
        return {};
    }

    long long next_request_id() { return next_request_id_.fetch_add(1); }
    // Each call uses up an id, whether or not an order is sent with it. The counter starts at 1,
    // and the messages handled in dispatch only ever move it up.
    long long next_order_id() { return next_order_id_.fetch_add(1); }

    // Names the requests whose answers carry no id. The kind selects both the turn that serializes
    // the request and the slot its answer is delivered to.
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
        // Waiting for the turn and waiting for the answer each get a full timeout. With 10 s, a
        // call behind another one can take 10 s to get its turn and up to 10 s more for its
        // answer, besides the time to send.
        if (!turn.take_until(Clock::now() + options_.timeout)) {
            return std::unexpected(timeout_error(options_.timeout, what));
        }
        // Gives the turn back on every return path. It is declared before the lock at the end of
        // the function and so destroyed after it: the cancel is sent and the slot cleared before
        // the next request may start.
        struct Release {
            Turn& turn;
            ~Release() { turn.give_back(); }
        } release{turn};
        auto queue = std::make_shared<StreamState<Incoming>>();
        {
            std::lock_guard lock(mutex_);
            // The slot is filled before the request is sent, because the reader could otherwise
            // receive the answer while nobody is registered and drop it.
            if (dead_) return std::unexpected(*dead_);
            waiter(kind) = queue;
        }
        auto result = send(fields);
        auto answer = result ? collect(*queue, what, done)
                             : Result<std::vector<Incoming>>(std::unexpected(result.error()));
        if (result && cancel) send_cancel(*cancel);
        std::lock_guard lock(mutex_);
        // fail_connection may already have emptied the slot, so it is cleared only if it still
        // holds this queue.
        if (waiter(kind) == queue) waiter(kind).reset();
        return answer;
    }

    // Sends a request with an id and collects its answer until `done` sees the last message.
    // `cancel` (when given) ends the subscription the request opened, unless the gateway refused
    // the request: a timed-out request still holds its subscription (and TWS allows only a few).
    template <class Done>
    Result<std::vector<Incoming>> ask(long long req_id, std::string_view what, const Fields& fields,
                                      Done done, const Fields* cancel = nullptr) {
        // Needs no turn: the id in each answer leads to its own queue, so requests of this form
        // can run side by side. As above, the route must exist before the request goes out.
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
        // Messages for this id that are still on their way find no route from here on and are
        // dropped.
        remove_route(req_id);
        return answer;
    }

    // A cancel goes out only while the connection lives; its failure is the connection's.
    void send_cancel(const Fields& cancel) {
        if (!dead_error()) (void)send(cancel);
    }

    // Where messages with a given id go, and how that receiver learns of an error. Both callbacks
    // can run with mutex_ held, which is not recursive, so neither may call a session method that
    // takes it. Calling end does not remove the route; whoever added it does that.
    struct Route {
        std::function<void(Incoming&&)> deliver;
        std::function<void(const Error&)> end;
    };

    // Checking dead_ and inserting are one locked step, so no route can slip in after
    // fail_connection has ended the others. An id that is already present gets its route replaced.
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

    // Both callbacks share ownership of the queue, so it lives for as long as a route can still
    // deliver to it.
    static Route route_to(const std::shared_ptr<StreamState<Incoming>>& queue) {
        return Route{[queue](Incoming&& m) { queue->push(std::move(m)); },
                     [queue](const Error& e) { queue->close(e); }};
    }

    Result<long long> add_order_stream(std::shared_ptr<StreamState<OrderEvent>> stream) {
        std::lock_guard lock(mutex_);
        if (dead_) return std::unexpected(*dead_);
        // The token is a local key with no meaning to the gateway. Order streams are not tied to
        // an order id, so something else has to identify the one to remove.
        const long long token = next_stream_token_++;
        order_streams_[token] = std::move(stream);
        return token;
    }

    void remove_order_stream(long long token) {
        std::lock_guard lock(mutex_);
        order_streams_.erase(token);
    }

    // An order id has one watcher, and the newest takes the place. The one before is closed only
    // after the lock is released, so its reader is told and does not wait for events that now go
    // elsewhere.
    Result<void> watch_order(long long order_id, std::shared_ptr<StreamState<OrderEvent>> watcher) {
        std::shared_ptr<StreamState<OrderEvent>> previous;
        {
            std::lock_guard lock(mutex_);
            if (dead_) return std::unexpected(*dead_);
            auto& slot = order_watchers_[order_id];
            previous = std::exchange(slot, std::move(watcher));
        }
        if (previous) {
            previous->close(Error{ErrorKind::Ended,
                                  "a newer cancellation of the same order took over",
                                  std::nullopt});
        }
        return {};
    }

    void unwatch_order(long long order_id, const std::shared_ptr<StreamState<OrderEvent>>& w) {
        std::lock_guard lock(mutex_);
        auto it = order_watchers_.find(order_id);
        // The comparison protects a successor. If order 7 is watched by A and then by B, dropping
        // A's stream finds B in the slot and must leave it there.
        if (it != order_watchers_.end() && it->second == w) order_watchers_.erase(it);
    }

  private:
    template <class Done>
    Result<std::vector<Incoming>> collect(StreamState<Incoming>& queue, std::string_view what,
                                          Done done) {
        // One deadline covers the complete answer, not each message. If it passes, the messages
        // collected so far are discarded with the error.
        const auto deadline = Clock::now() + options_.timeout;
        std::vector<Incoming> got;
        while (true) {
            auto item = queue.take_until(deadline);
            if (!item) return std::unexpected(item.error());
            if (!*item) return std::unexpected(timeout_error(options_.timeout, what));
            // The message is examined before it is moved from. The one that finishes the answer is
            // kept too, as the last element, and callers whose answer is a single message read it
            // with back(); a successful result is therefore never empty.
            const bool finished = done(**item);
            got.push_back(std::move(**item));
            if (finished) return got;
        }
    }

    // There is no default case, so a compiler that warns about unhandled enum values points at a
    // newly added kind. The waiter function below has to be extended along with it.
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
    // Returns a reference to the slot itself, so mutex_ must be held for as long as the result is
    // used.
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
    bool drain_decoder() {
        while (true) {
            auto next = decoder_.next();
            if (!next) {
                // A broken decoder returns its error on every call, so going on as for a single
                // bad message would loop here forever.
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

    void route(const Fields& fields) {
        auto message = decode(fields);
        if (!message) {
            // Only a message of a known type that is malformed is passed on to those waiting for
            // it.
            if (message.error().kind == ErrorKind::Protocol) route_failure(fields, message.error());
            return;  // unknown ids (ticks of other kinds, executions ...) are skipped
        }
        std::optional<ErrorMessage> notice;
        {
            std::lock_guard lock(mutex_);
            notice = dispatch(std::move(*message));
        }
        // Called after the lock is released, so the callback may use session methods that lock. It
        // runs on the reader thread, however: a callback that waits for an answer would hold up
        // the very thread that has to read it.
        if (notice && options_.on_notice) options_.on_notice(*notice);
        startup_ready_.notify_all();
    }

    // A message that did not decode still fails whoever waits for it, instead of letting the
    // waiter run into its timeout.
    void route_failure(const Fields& fields, const Error& error) {
        // The first field is the message type and is there without a check, since the decoder
        // reports an empty message as an error and does not return it.
        const auto id = parse_int(fields[0], "id");
        const auto target = routing_id(fields);
        std::lock_guard lock(mutex_);
        if (!id) return;
        auto fail_waiter = [&](std::shared_ptr<StreamState<Incoming>>& w) {
            if (w) w->close(error);
        };
        // The cases that return belong to id-less requests and have no other receiver. The order
        // messages go on after the switch, as a watcher may also be waiting for the order they
        // name.
        switch (*id) {
            case in::kPositionData:
            case in::kPositionEnd:
                fail_waiter(positions_waiter_);
                return;
            case in::kOpenOrder:
            case in::kOrderStatus:
            case in::kOpenOrderEnd:
                fail_waiter(orders_waiter_);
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
        // The target may be a request id or an order id, so both maps are searched. The watcher is
        // removed here, while the route stays until its owner removes it.
        if (auto it = routes_.find(*target); it != routes_.end()) it->second.end(error);
        if (auto it = order_watchers_.find(*target); it != order_watchers_.end()) {
            it->second->close(error);
            order_watchers_.erase(it);
        }
    }

    // Each order stream gets a copy of the event, whatever the order; the watcher gets only events
    // of its own order. On a final status the event is pushed before the watcher is closed, so it
    // comes ahead of the end.
    void deliver_order_event(long long order_id, const OrderEvent& event, bool final) {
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

    void deliver_to_route(long long id, Incoming&& message) {
        // A missing route is normal: the request may have finished or its stream may have been
        // dropped while messages were still arriving.
        if (auto it = routes_.find(id); it != routes_.end()) it->second.deliver(std::move(message));
    }

    void deliver_to_waiter(std::shared_ptr<StreamState<Incoming>>& waiter, Incoming&& message) {
        // Without a waiter the message is dropped. An account list that arrives during the start,
        // for example, has no waiter and only sets have_accounts_.
        if (waiter) waiter->push(std::move(message));
    }

    // Under mutex_. Returns an error message for the notice callback, which runs unlocked.
    std::optional<ErrorMessage> dispatch(Incoming&& message) {
        return std::visit(
            Overloaded{
                [&](NextValidId& m) -> std::optional<ErrorMessage> {
                    // Only ever raises the counter, so ids already handed out are not repeated: at
                    // 12, a message with 10 changes nothing and one with 20 sets it to 20. A
                    // failed exchange reloads current, and the loop compares again.
                    long long current = next_order_id_.load();
                    while (m.order_id > current &&
                           !next_order_id_.compare_exchange_weak(current, m.order_id)) {
                    }
                    have_order_id_ = true;
                    return std::nullopt;
                },
                [&](ManagedAccounts& m) -> std::optional<ErrorMessage> {
                    have_accounts_ = true;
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
                    // The waiter gets a copy because the same message goes on to the streams and
                    // the watcher below, where it is finally moved.
                    if (orders_waiter_) orders_waiter_->push(m);
                    // Read before the move, because the order in which function arguments are
                    // evaluated is not fixed.
                    const long long id = m.order_id;
                    deliver_order_event(id, OrderEvent(std::move(m)), false);
                    return std::nullopt;
                },
                [&](OrderStatus& m) -> std::optional<ErrorMessage> {
                    pass_order_id(m.order_id);
                    if (orders_waiter_) orders_waiter_->push(m);
                    const long long id = m.order_id;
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
                [&](ErrorMessage& m) -> std::optional<ErrorMessage> { return dispatch_error(m); },
            },
            message);
    }

    // Order ids are one sequence for every client of the gateway: an id another client used
    // (seen in the open orders of all clients) is refused as a duplicate, so the local counter
    // moves past every id seen.
    void pass_order_id(long long seen) {
        // Unlike the id in NextValidId, this one is already used, so the counter goes one past it:
        // at 15, seeing 20 sets it to 21, and seeing 14 changes nothing. Equality counts as well,
        // as the next id handed out would be the one just seen.
        long long current = next_order_id_.load();
        while (seen >= current && !next_order_id_.compare_exchange_weak(current, seen + 1)) {
        }
    }

    std::optional<ErrorMessage> dispatch_error(const ErrorMessage& m) {
        // Code 326 counts as a refused start only until both the order id and the account list are
        // there, and only the first such message is kept. The message is still classified and
        // delivered as usual below.
        if (m.code == 326 && !(have_order_id_ && have_accounts_) && !startup_error_) {
            startup_error_ = Error{ErrorKind::Handshake, describe(m), m.code};
        }
        switch (classify(m)) {
            case ErrorClass::Information:
                // A returned message ends up in the notice callback; nullopt means that a receiver
                // has already got it.
                return m;
            case ErrorClass::OrderNotice:
                deliver_order_event(m.id, OrderEvent(m), false);
                return std::nullopt;
            case ErrorClass::Failure:
                break;
        }
        // Requests are looked up first. Their ids start at 1'000'000'000, so the failure of an
        // order with a small id passes by and is handled as an order event below.
        if (auto it = routes_.find(m.id); it != routes_.end()) {
            it->second.end(Error{ErrorKind::Gateway, describe(m), m.code});
            return std::nullopt;
        }
        const bool watched = order_watchers_.contains(m.id);
        // With no order stream and no watcher the failure would vanish, so it goes to the notice
        // callback instead.
        if (order_streams_.empty() && !watched) return m;
        deliver_order_event(m.id, OrderEvent(m), false);
        // The event was delivered as not final, so the watcher is still registered. It is closed
        // with the gateway's error and not as Ended, which lets its reader tell a refusal from a
        // finished order.
        if (auto it = order_watchers_.find(m.id); it != order_watchers_.end()) {
            it->second->close(Error{ErrorKind::Gateway, describe(m), m.code});
            order_watchers_.erase(it);
        }
        return std::nullopt;
    }

    const int fd_;
    const ConnectOptions options_;
    const int server_version_;
    const std::string connection_time_;
    FrameDecoder decoder_;  // the reader thread's alone

    // Separate from mutex_, so a slow send does not stop the reader from delivering messages. The
    // two are never held together, which rules out a deadlock between them; a send from inside a
    // block that holds mutex_ would change that.
    std::mutex send_mutex_;
    Turn positions_turn_;
    Turn orders_turn_;
    Turn accounts_turn_;
    Turn completed_turn_;
    // The id counters are atomic so that callers can take ids without mutex_.
    std::atomic<long long> next_request_id_{kFirstRequestId};
    std::atomic<long long> next_order_id_{1};

    std::mutex mutex_;  // everything below
    std::condition_variable startup_ready_;
    bool have_order_id_ = false;
    bool have_accounts_ = false;
    std::optional<Error> startup_error_;
    // Set once by fail_connection and never cleared. Everything that registers a receiver refuses
    // once it is set.
    std::optional<Error> dead_;
    std::map<long long, Route> routes_;
    // Each slot is empty unless a request of its kind is running.
    std::shared_ptr<StreamState<Incoming>> positions_waiter_;
    std::shared_ptr<StreamState<Incoming>> orders_waiter_;
    std::shared_ptr<StreamState<Incoming>> accounts_waiter_;
    std::shared_ptr<StreamState<Incoming>> completed_waiter_;
    std::map<long long, std::shared_ptr<StreamState<OrderEvent>>> order_streams_;
    // Keyed by order id, while order_streams_ is keyed by token.
    std::map<long long, std::shared_ptr<StreamState<OrderEvent>>> order_watchers_;
    long long next_stream_token_ = 0;
};

}  // namespace detail

using detail::Session;

// Opens the socket and does the handshake on the calling thread, then starts the reader and waits
// until the session is ready for orders. Each of these stages has its own timeout, so the whole
// call can take longer than options.timeout.
Result<std::shared_ptr<Client>> Client::connect(ConnectOptions options) {
    auto fd = open_socket(options.host, options.port, options.timeout);
    if (!fd) return std::unexpected(fd.error());
    const auto deadline = Clock::now() + options.timeout;
    FrameDecoder decoder;
    auto hello = send_all(*fd, handshake_bytes(), options.timeout);
    auto answer = hello ? read_message(*fd, decoder, deadline, options.timeout)
                        : Result<Fields>(std::unexpected(hello.error()));
    auto version = answer ? parse_int((*answer)[0], "the gateway's server version")
                          : Result<long long>(std::unexpected(answer.error()));
    Error handshake_error;
    if (!answer) {
        handshake_error = answer.error();
    } else if (!version || answer->size() < 2 || (*answer)[0].empty()) {
        handshake_error = Error{ErrorKind::Handshake,
                                "the gateway's handshake answer is not a server version and a "
                                "connection time",
                                std::nullopt};
    } else if (*version < kServerVersion) {
        // The offered range begins at 100, so an older gateway, say at version 150, still answers
        // and gets this precise message.
        handshake_error = Error{ErrorKind::Handshake,
                                fmt::format("TWS / IB Gateway too old: it speaks API version {}, "
                                            "this client needs {}",
                                            *version, kServerVersion),
                                std::nullopt};
    } else if (*version > kServerVersion) {
        handshake_error = Error{ErrorKind::Handshake,
                                fmt::format("the gateway chose API version {}, outside the "
                                            "offered range {}",
                                            *version, kVersionRange),
                                std::nullopt};
    }
    // An empty text stands for success, so each failure above has to set one. No session owns the
    // descriptor yet, hence the close by hand.
    if (!handshake_error.text.empty()) {
        ::close(*fd);
        return std::unexpected(handshake_error);
    }
    // Copied out first, because options is moved into the session in the next statement.
    const int client_id = options.client_id;
    auto session = std::make_shared<Session>(*fd, std::move(options), kServerVersion, (*answer)[1],
                                             std::move(decoder));
    std::shared_ptr<Client> client(new Client(session));
    // The thread captures the session and not the client. Holding the client would keep it alive
    // from its own thread, and the destructor that stops the thread would not run.
    client->reader_ = std::thread([session] {
        ::pthread_setname_np(::pthread_self(), "tws-reader");
        // An exception leaving a thread function ends the process. Here it becomes a connection
        // failure instead, so whoever is waiting gets an error; this includes exceptions thrown by
        // the notice callback.
        try {
            session->reader_loop();
        } catch (const std::exception& e) {
            session->fail_connection(Error{ErrorKind::Protocol,
                                           fmt::format("the reader stopped: {}", e.what()),
                                           std::nullopt});
        } catch (...) {
            session->fail_connection(
                Error{ErrorKind::Protocol, "the reader stopped", std::nullopt});
        }
    });
    // The reader has to be running by now, as it receives the messages wait_for_start looks for.
    // On an early return the client's destructor disconnects and joins the thread.
    if (auto sent = session->send(encode::start_api(client_id)); !sent) {
        return std::unexpected(sent.error());
    }
    if (auto started = session->wait_for_start(); !started) {
        return std::unexpected(started.error());
    }
    return client;
}

Client::Client(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}

// The disconnect has to come first: join would otherwise wait for a reader that is itself waiting
// in poll. The last reference must not be dropped on the reader thread, for instance in the notice
// callback, because a thread cannot join itself.
Client::~Client() {
    session_->disconnect();
    if (reader_.joinable()) reader_.join();
}

int Client::server_version() const {
    return session_->server_version();
}
const std::string& Client::connection_time() const {
    return session_->connection_time();
}
void Client::disconnect() {
    session_->disconnect();
}
std::optional<Error> Client::failure() const {
    return session_->dead_error();
}

Result<std::vector<std::string>> Client::managed_accounts() {
    auto answer =
        session_->ask(Session::Kind::Accounts, "managed accounts", encode::req_managed_accounts(),
                      [](const Incoming& m) { return std::holds_alternative<ManagedAccounts>(m); });
    if (!answer) return std::unexpected(answer.error());
    return std::get<ManagedAccounts>(answer->back()).accounts;
}

Result<std::vector<Position>> Client::positions() {
    // The subscription would keep sending changes; the snapshot is all that is wanted.
    const Fields cancel = encode::cancel_positions();
    // The end message is part of the collected answer, so the loop below picks out the positions
    // by type. An account without positions gives an empty vector, not an error.
    auto answer = session_->ask(
        Session::Kind::Positions, "positions", encode::req_positions(),
        [](const Incoming& m) { return std::holds_alternative<PositionEnd>(m); }, &cancel);
    if (!answer) return std::unexpected(answer.error());
    std::vector<Position> out;
    for (auto& m : *answer) {
        if (auto* p = std::get_if<Position>(&m)) out.push_back(std::move(*p));
    }
    return out;
}

Result<std::vector<OrderMessage>> Client::all_open_orders() {
    auto answer =
        session_->ask(Session::Kind::Orders, "open orders", encode::req_all_open_orders(),
                      [](const Incoming& m) { return std::holds_alternative<OpenOrderEnd>(m); });
    if (!answer) return std::unexpected(answer.error());
    std::vector<OrderMessage> out;
    // Orders and statuses stay in the order they arrived. The waiter receives each order message
    // that comes in while the request runs, so changes during that time appear in the result too,
    // and an order can occur more than once.
    for (auto& m : *answer) {
        if (auto* o = std::get_if<OpenOrder>(&m)) out.emplace_back(std::move(*o));
        if (auto* s = std::get_if<OrderStatus>(&m)) out.emplace_back(std::move(*s));
    }
    return out;
}

Result<std::vector<CompletedOrder>> Client::completed_orders(bool api_only) {
    auto answer = session_->ask(
        Session::Kind::Completed, "completed orders", encode::req_completed_orders(api_only),
        [](const Incoming& m) { return std::holds_alternative<CompletedOrdersEnd>(m); });
    if (!answer) return std::unexpected(answer.error());
    std::vector<CompletedOrder> out;
    for (auto& m : *answer) {
        if (auto* o = std::get_if<CompletedOrder>(&m)) out.push_back(std::move(*o));
    }
    return out;
}

Result<std::vector<AccountSummary>> Client::account_summary(std::string_view group,
                                                            std::string_view tags) {
    const long long id = session_->next_request_id();
    // The cancel carries the same id as the request, which is how the gateway knows which
    // subscription to end.
    const Fields cancel = encode::cancel_account_summary(id);
    auto answer = session_->ask(
        id, "the account summary", encode::req_account_summary(id, group, tags),
        [](const Incoming& m) { return std::holds_alternative<AccountSummaryEnd>(m); }, &cancel);
    if (!answer) return std::unexpected(answer.error());
    std::vector<AccountSummary> out;
    for (auto& m : *answer) {
        if (auto* row = std::get_if<AccountSummary>(&m)) out.push_back(std::move(*row));
    }
    return out;
}

Result<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
    const long long id = session_->next_request_id();
    auto answer =
        session_->ask(id, "contract details", encode::req_contract_data(id, contract),
                      [](const Incoming& m) { return std::holds_alternative<ContractDataEnd>(m); });
    if (!answer) return std::unexpected(answer.error());
    std::vector<ContractDetails> out;
    for (auto& m : *answer) {
        if (auto* d = std::get_if<ContractData>(&m)) out.push_back(std::move(d->details));
    }
    return out;
}

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
    const long long id = session_->next_request_id();
    auto answer =
        session_->ask(id, "matching symbols", encode::req_matching_symbols(id, pattern),
                      [](const Incoming& m) { return std::holds_alternative<SymbolSamples>(m); });
    if (!answer) return std::unexpected(answer.error());
    // The answer is a single message, so the last element is all of it.
    return std::move(std::get<SymbolSamples>(answer->back()).contracts);
}

namespace {

// Opens a subscription with an id: the stream gets the messages of type T; dropping it removes
// the route and sends `cancel` while the connection lives.
template <class T, class Convert>
Result<Stream<T>> subscribe(const std::shared_ptr<Session>& session, long long id, std::string what,
                            const Fields& request, Fields cancel, Convert convert) {
    auto state = std::make_shared<detail::StreamState<T>>();
    // The callbacks share ownership of the state, so it stays valid until the route is removed. A
    // message for which convert returns nullopt is dropped without ending the stream.
    Session::Route route{[state, convert](Incoming&& m) {
                             if (auto value = convert(std::move(m))) state->push(std::move(*value));
                         },
                         [state](const Error& e) { state->close(e); }};
    if (auto added = session->add_route(id, std::move(route)); !added) {
        return std::unexpected(added.error());
    }
    if (auto sent = session->send(request); !sent) {
        session->remove_route(id);
        return std::unexpected(sent.error());
    }
    // A weak reference, so a stream that outlives its client does not keep the socket open;
    // dropping it then does nothing.
    std::weak_ptr<Session> weak = session;
    return Stream<T>(state, std::move(what), [weak, id, cancel = std::move(cancel)] {
        if (auto s = weak.lock()) {
            // The route goes first, so data still arriving before the gateway has handled the
            // cancel is dropped.
            s->remove_route(id);
            if (!s->dead_error()) (void)s->send(cancel);
        }
    });
}

}  // namespace

Result<Stream<Pnl>> Client::pnl(std::string_view account, std::string_view model_code) {
    const long long id = session_->next_request_id();
    return subscribe<Pnl>(session_, id, "P&L", encode::req_pnl(id, account, model_code),
                          encode::cancel_pnl(id), [](Incoming&& m) -> std::optional<Pnl> {
                              if (auto* p = std::get_if<Pnl>(&m)) return *p;
                              return std::nullopt;
                          });
}

Result<Stream<MarketDataEvent>> Client::market_data(const Contract& contract,
                                                    std::string_view generic_ticks, bool snapshot) {
    const long long id = session_->next_request_id();
    return subscribe<MarketDataEvent>(
        session_, id, "market data", encode::req_mkt_data(id, contract, generic_ticks, snapshot),
        encode::cancel_mkt_data(id), [](Incoming&& m) -> std::optional<MarketDataEvent> {
            // Prices, sizes and data type changes share one stream and so keep the order in which
            // they arrived.
            if (auto* p = std::get_if<TickPrice>(&m)) return MarketDataEvent(*p);
            if (auto* s = std::get_if<TickSize>(&m)) return MarketDataEvent(*s);
            if (auto* t = std::get_if<MarketDataType>(&m)) return MarketDataEvent(*t);
            return std::nullopt;
        });
}

Result<void> Client::set_market_data_type(int type) {
    // Success means only that the request was sent; no answer is awaited.
    return session_->send(encode::req_market_data_type(type));
}

// Purely local: nothing is sent to the gateway. The stream sees events of all orders from the
// moment it is registered, with no replay of earlier ones.
Result<Stream<OrderEvent>> Client::order_stream() {
    auto state = std::make_shared<detail::StreamState<OrderEvent>>();
    auto token = session_->add_order_stream(state);
    if (!token) return std::unexpected(token.error());
    std::weak_ptr<Session> weak = session_;
    return Stream<OrderEvent>(state, "order updates", [weak, token = *token] {
        if (auto s = weak.lock()) s->remove_order_stream(token);
    });
}

long long Client::next_order_id() {
    return session_->next_order_id();
}

// Success means that the order was written to the socket, not that it was accepted. A refusal
// arrives later, through an order stream or watcher if there is one and otherwise through the
// notice callback.
Result<void> Client::place_order(long long order_id, const Contract& contract, const Order& order) {
    return session_->send(encode::place_order(order_id, contract, order));
}

Result<Stream<OrderEvent>> Client::place_order_watched(long long order_id, const Contract& contract,
                                                       const Order& order) {
    auto state = std::make_shared<detail::StreamState<OrderEvent>>();
    // The watcher is registered before the order is sent, so that even an immediate answer reaches
    // it. If the send fails, it is taken back.
    if (auto watched = session_->watch_order(order_id, state); !watched) {
        return std::unexpected(watched.error());
    }
    if (auto sent = session_->send(encode::place_order(order_id, contract, order)); !sent) {
        session_->unwatch_order(order_id, state);
        return std::unexpected(sent.error());
    }
    std::weak_ptr<Session> weak = session_;
    // The callback keeps its own reference to state. unwatch_order compares pointers, and while
    // this reference exists no newer watcher can be allocated at the same address.
    return Stream<OrderEvent>(state, fmt::format("the gateway's answer to order {}", order_id),
                              [weak, order_id, state] {
                                  if (auto s = weak.lock()) s->unwatch_order(order_id, state);
                              });
}

// Takes over the watcher slot of the order, so a stream from place_order_watched for the same id
// ends here. The new stream closes on any final status, which can be Filled if the order was
// executed before the cancel took effect, or with the gateway's error if the cancel is refused.
Result<Stream<OrderEvent>> Client::cancel_order(long long order_id) {
    auto state = std::make_shared<detail::StreamState<OrderEvent>>();
    if (auto watched = session_->watch_order(order_id, state); !watched) {
        return std::unexpected(watched.error());
    }
    if (auto sent = session_->send(encode::cancel_order(order_id)); !sent) {
        session_->unwatch_order(order_id, state);
        return std::unexpected(sent.error());
    }
    std::weak_ptr<Session> weak = session_;
    return Stream<OrderEvent>(state, fmt::format("the cancellation of order {}", order_id),
                              [weak, order_id, state] {
                                  if (auto s = weak.lock()) s->unwatch_order(order_id, state);
                              });
}

}  // namespace brevalto::tws
