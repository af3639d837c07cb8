// The push channel: initial read, bounded reads and the push reader thread.
#include "push.hpp"

#include <algorithm>
#include <exception>
#include <variant>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>

#include "brevalto/diag.hpp"
#include "brevalto/price_tick.hpp"
#include "dispatch.hpp"

namespace brevalto::dxtrade {

namespace {

// Time the reader allows for closing the socket when the channel ended for a reason other than a
// stop.
constexpr std::chrono::milliseconds kCloseWait{1'000};
// The shorter wait after a stop, since ~ReaderSlot blocks in join() until the thread is through.
constexpr std::chrono::milliseconds kStopCloseWait{200};

// What connect needs to know about the entries just applied: whether an accounts message was among
// them, and the tracking id if one came.
struct Applied {
    bool accounts = false;
    std::optional<std::string> tracking_id;
};

// Whole entries (what the assembler passed on), split and applied to `state`.
Applied apply_whole(const std::string& whole, TradingState& state) {
    Applied applied;
    // Empty text means the assembler has nothing complete to pass on yet.
    if (whole.empty()) return applied;
    FrameResult frame = parse_frame(whole);
    applied.tracking_id = std::move(frame.tracking_id);
    for (auto& message : frame.messages) {
        // Has to come before the next line, which moves the message away.
        if (std::holds_alternative<msg::Accounts>(message)) applied.accounts = true;
        for (auto& event : to_events(std::move(message))) state.apply(std::move(event));
    }
    return applied;
}

// What the assembler passed on, split and applied to `state`: an entry it gave up first.
Applied apply_assembled(PushChannel& channel, const std::string& whole, TradingState& state) {
    // The given-up entry is applied before the newer text, so newer values overwrite older ones in
    // `state`. For the same reason a tracking id from the later part wins.
    Applied applied = apply_whole(channel.assembler.take_given_up(), state);
    Applied later = apply_whole(whole, state);
    applied.accounts = applied.accounts || later.accounts;
    if (later.tracking_id) applied.tracking_id = std::move(later.tracking_id);
    return applied;
}

// One received text: joined with an earlier unfinished message, split and applied to `state`.
Applied apply_text(PushChannel& channel, std::string_view text, TradingState& state) {
    // feed() runs first, so an entry it gives up is collected by apply_assembled in the same call.
    const std::string whole = channel.assembler.feed(text);
    return apply_assembled(channel, whole, state);
}

// The earliest of `deadline` and the moment the assembler gives up a kept message.
Clock::time_point with_give_up(const PushChannel& channel, Clock::time_point deadline) {
    // Empty when no message is being kept; the deadline then stands as it is.
    const auto give_up = channel.assembler.give_up_at();
    return give_up ? std::min(deadline, *give_up) : deadline;
}

// Whole seconds are shown as seconds: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{} ms", ms.count());
}

// Go means the deadline passed, Accounts that the accounts message came and the caller wanted to
// stop there, End that the channel is finished.
enum class Phase { Go, Accounts, End };

// Reads until `deadline` (no read past it); returns End when the channel closed or broke (now
// or earlier), with the reason in `channel.ended`.
Phase read_until(PushChannel& channel, TradingState& state, Clock::time_point deadline,
                 std::chrono::milliseconds read_timeout, std::string* tracking_id,
                 bool stop_at_accounts) {
    // An ended channel stays ended: later calls return here and do not touch the socket again.
    if (!channel.ended.empty()) return Phase::End;
    while (Clock::now() < deadline) {
        // The nearest of three moments ends the read. With 5 s to the deadline, a read timeout of
        // 2 s and a kept message due in 1 s, the read returns after 1 s.
        const auto read_deadline =
            with_give_up(channel, std::min(deadline, Clock::now() + read_timeout));
        WsRead got = channel.socket->read(read_deadline);
        switch (got.kind) {
            case WsRead::Kind::TimedOut: {
                // The timeout may be the moment a kept message is due, so the assembler is asked
                // for what it now lets go. A timeout by itself does not end the loop; the deadline
                // does.
                const std::string whole = channel.assembler.expire(Clock::now());
                Applied applied = apply_assembled(channel, whole, state);
                if (stop_at_accounts && applied.accounts) return Phase::Accounts;
                continue;
            }
            case WsRead::Kind::Closed:
                diag::debug("[ws] Push channel closed during the initial read: {}", got.text);
                channel.ended = got.text.empty() ? "closed by the platform"
                                                 : "closed by the platform: " + got.text;
                return Phase::End;
            case WsRead::Kind::Failed:
                diag::debug("[ws] Push channel read failed: {}", got.text);
                channel.ended = "broken: " + got.text;
                return Phase::End;
            case WsRead::Kind::Text:
                break;
        }
        Applied applied = apply_text(channel, got.text, state);
        // A later id replaces an earlier one. read_for passes a null pointer, and the id is
        // dropped.
        if (tracking_id && applied.tracking_id) *tracking_id = std::move(*applied.tracking_id);
        if (stop_at_accounts && applied.accounts) return Phase::Accounts;
    }
    return Phase::Go;
}

}  // namespace

Result<OpenChannel> open_push_channel(std::string_view base_url, std::string_view cookie_header,
                                      const Tuning& tuning) {
    auto socket = PushSocket::open(base_url, cookie_header, tuning.ws_handshake);
    if (!socket) return fail(std::move(socket.error()));
    OpenChannel open{TradingState{}, {}, PushChannel{std::move(*socket), {}, {}}};
    // Up to `initial_read` is spent waiting for the accounts message. If the time runs out on an
    // open channel, the open still succeeds, without the second stretch of reading below.
    const Phase first = read_until(open.channel, open.state, Clock::now() + tuning.initial_read,
                                   tuning.ws_read, &open.tracking_id, true);
    // A channel that ends before the platform named the accounts has nothing to trade on, and
    // the account checks after it would blame the account instead of the channel.
    if (first == Phase::End && !open.state.current_account) {
        return fail(Error::websocket(fmt::format(
            "the push channel ended before the accounts message ({})", open.channel.ended)));
    }
    if (first == Phase::Accounts) {
        // The result is not needed: if the channel ends in this stretch the reason stays in
        // `channel.ended`, where run_reader picks it up.
        read_until(open.channel, open.state, Clock::now() + tuning.after_accounts, tuning.ws_read,
                   &open.tracking_id, false);
    }
    open.state.status = "Connected";
    open.state.connected = true;
    return open;
}

void read_for(PushChannel& channel, TradingState& state, std::chrono::milliseconds duration) {
    // The duration also serves as the read timeout, so one read may last the whole time.
    read_until(channel, state, Clock::now() + duration, duration, nullptr, false);
}

namespace {

// Sends the events of whole entries; false when the receiver is gone.
bool send_whole(const std::string& whole, Sender<BrokerEvent>& events, ReaderShared& shared) {
    // Nothing to send is no failure; false would make the reader stop.
    if (whole.empty()) return true;
    FrameResult frame = parse_frame(whole);
    std::vector<BrokerEvent> out;
    for (auto& message : frame.messages) to_events(std::move(message), out);
    for (auto& event : out) {
        // The increments and the watch are updated before the event is sent. The application may
        // place an order as soon as it sees the event, and that order must find the new increment
        // and account. The send also moves the event away.
        if (const auto* i = std::get_if<events::Instrument>(&event)) {
            shared.increments.note(i->instruments);
        }
        shared.watch.observe(event);
        if (!events.send(std::move(event))) return false;
    }
    return true;
}

// Body of the reader thread. It owns the channel and the sender, and its shared_ptr keeps the
// shared state alive. It loops until a stop, the end of the channel, too long a silence or a
// dropped receiver; the last of these leaves `end` empty.
void run_reader(PushChannel channel, Sender<BrokerEvent> events,
                std::shared_ptr<ReaderShared> shared, std::chrono::milliseconds tick,
                std::chrono::milliseconds silence_limit) {
    pthread_setname_np(pthread_self(), "dx-push");
    std::string end;
    // An exception that leaves a thread's function terminates the process, so it becomes the end
    // reason here.
    try {
        auto next_tick = Clock::now() + tick;
        // Any text counts, the platform's heartbeat included.
        auto last_message = Clock::now();
        // A channel that ended while connect read it has nothing more to give.
        bool running = channel.ended.empty();
        end = channel.ended;
        while (running) {
            // Tested before each read, so a stop that came while events were being sent is noticed
            // before the thread waits again.
            if (shared->stop) {
                end = "disconnected";
                break;
            }
            // A stop wakes the read (ReaderSlot::stop), so it may wait until the next tick.
            WsRead got = channel.socket->read(
                with_give_up(channel, std::min(next_tick, last_message + silence_limit)));
            switch (got.kind) {
                case WsRead::Kind::TimedOut: {
                    const auto now = Clock::now();
                    // The read may have timed out for a kept message, for silence or for a tick,
                    // and one wake-up can serve several of them, so the three are handled in turn.
                    const std::string whole = channel.assembler.expire(now);
                    if (!send_whole(channel.assembler.take_given_up(), events, *shared) ||
                        !send_whole(whole, events, *shared)) {
                        // A break would leave just the switch. Clearing `running` and continuing
                        // ends the loop through its condition.
                        running = false;
                        continue;
                    }
                    // Counted from the last text and not from the last tick: with a limit of 30 s
                    // and ticks every 5 s, quiet ticks go out until the 30 s are full, then the
                    // channel ends.
                    if (now - last_message >= silence_limit) {
                        end = "broken: no message from the platform for " +
                              duration_text(silence_limit);
                        running = false;
                        continue;
                    }
                    if (now >= next_tick) {
                        if (!events.send(events::Tick{})) running = false;
                        // Counted from now and not from the missed moment, so a late wake-up is
                        // not followed by a burst of ticks.
                        next_tick = now + tick;
                    }
                    continue;
                }
                case WsRead::Kind::Closed:
                    end = got.text.empty() ? "closed by the platform"
                                           : "closed by the platform: " + got.text;
                    running = false;
                    continue;
                case WsRead::Kind::Failed:
                    end = "broken: " + got.text;
                    running = false;
                    continue;
                case WsRead::Kind::Text:
                    break;
            }
            last_message = Clock::now();
            // A text puts off the tick, so ticks fill the quiet stretches and a busy channel sends
            // none.
            next_tick = last_message + tick;
            // As in apply_assembled, the entry given up goes out before the newer text.
            const std::string whole = channel.assembler.feed(got.text);
            if (!send_whole(channel.assembler.take_given_up(), events, *shared) ||
                !send_whole(whole, events, *shared)) {
                running = false;
            }
        }
    } catch (const std::exception& e) {
        end = std::string("broken: ") + e.what();
    } catch (...) {
        end = "broken";
    }
    diag::debug("[ws] Push reader ended: {}", end.empty() ? "receiver dropped" : end);
    // A disconnect waits for this thread: it gets a short close.
    {
        // stop() uses this pointer under the same mutex, so once it is cleared no stop can reach a
        // socket that is being closed or destroyed.
        std::lock_guard lock(shared->mutex);
        shared->socket = nullptr;
    }
    // Closed without holding the lock; otherwise stop() and end_reason() could be held up for the
    // length of the close.
    channel.socket->close(end == "disconnected" ? kStopCloseWait : kCloseWait);
    {
        std::lock_guard lock(shared->mutex);
        shared->end = end;
    }
    // Dropping the sender last lets the application see the end reason with the closed channel.
}

}  // namespace

// Moves the channel and the sending end into a new thread and returns the receiving end. Call it
// once per slot: assigning to a std::thread that is still joinable terminates the process.
Receiver<BrokerEvent> ReaderSlot::start(PushChannel push, std::chrono::milliseconds tick,
                                        std::chrono::milliseconds silence_limit) {
    auto [tx, rx] = channel<BrokerEvent>();
    {
        std::lock_guard lock(shared_->mutex);
        // Taken before `push` is moved. Moving the unique_ptr leaves the socket at its address, so
        // the pointer stays good, and setting it before the thread starts lets an early stop()
        // find it.
        shared_->socket = push.socket.get();
    }
    thread_ = std::thread(run_reader, std::move(push), std::move(tx), shared_, tick, silence_limit);
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
}

void ReaderSlot::stop() {
    // The flag is set before the read is interrupted, so that when the reader comes round to its
    // check it finds the flag set.
    shared_->stop = true;
    std::lock_guard lock(shared_->mutex);
    // Null before start() and after the reader has left its loop; there is then no read to wake.
    if (shared_->socket != nullptr) shared_->socket->interrupt();
}

ReaderSlot::~ReaderSlot() {
    // Without the stop, join() would wait until the channel ended by itself. A slot that was not
    // started has no thread to join.
    stop();
    if (thread_.joinable()) thread_.join();
}

namespace {

// What the order operations need of an instrument: its symbol and its increment.
Instrument increment_of(const Instrument& instrument) {
    Instrument kept;
    kept.symbol = instrument.symbol;
    kept.priceIncrement = instrument.priceIncrement;
    return kept;
}

}  // namespace

void PriceIncrements::note(const std::vector<Instrument>& instruments) {
    // The batch is built before the lock is taken, so price lookups wait for the merge alone. An
    // instrument without a symbol is skipped, as no lookup could find it.
    std::vector<Instrument> batch;
    for (const auto& instrument : instruments) {
        if (instrument.symbol) batch.push_back(increment_of(instrument));
    }
    std::lock_guard lock(mutex_);
    instruments_.merge(std::move(batch));
}

void PriceIncrements::note(const InstrumentList& instruments) {
    // Same steps as the overload above, for the list type that connect and the events may hold
    // instruments in.
    std::vector<Instrument> batch;
    for (const Instrument& instrument : instruments) {
        if (instrument.symbol) batch.push_back(increment_of(instrument));
    }
    std::lock_guard lock(mutex_);
    instruments_.merge(std::move(batch));
}

double PriceIncrements::of(std::string_view symbol) const {
    // The reader thread may be merging while an order asks for its increment.
    std::lock_guard lock(mutex_);
    return price_increment(instruments_, symbol);
}

std::string ReaderSlot::end_reason() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->end.value_or("");
}

namespace {

// The platform's order id if the push has one, else the request id, so that a notice can still
// name the order.
std::string order_name(const Order& order, const std::string& request_id) {
    return order.orderId ? *order.orderId : request_id;
}

}  // namespace

void SessionWatch::start(const std::vector<AccountEntry>& accounts,
                         const std::optional<AccountEntry>& current) {
    // Entries are added or overwritten, not cleared: an account missing from a later list keeps
    // its earlier flag, and a missing `current` leaves the known account in place.
    std::lock_guard lock(mutex_);
    for (const auto& a : accounts) paper_[a.id] = a.paperMoney;
    if (current) {
        // Entered separately because the current account need not be in the list.
        paper_[current->id] = current->paperMoney;
        current_ = current->id;
    }
}

void SessionWatch::observe(const BrokerEvent& event) {
    // No lock is held here: start() and note_orders() take the mutex themselves, and it is not
    // recursive.
    if (const auto* accounts = std::get_if<events::Accounts>(&event)) {
        start(accounts->available, accounts->current);
    } else if (const auto* switched = std::get_if<events::AccountSwitched>(&event)) {
        // A switch without an id says nothing, so the last known account stays.
        if (switched->account_id.empty()) return;
        std::lock_guard lock(mutex_);
        if (current_ != switched->account_id) {
            diag::debug("[ws] The platform's account is now {}", switched->account_id);
        }
        current_ = switched->account_id;
    } else if (const auto* orders = std::get_if<events::Orders>(&event)) {
        note_orders(*orders);
    }
}

void SessionWatch::switched(std::string_view account_id) {
    std::lock_guard lock(mutex_);
    current_ = std::string(account_id);
}

std::optional<SessionWatch::Account> SessionWatch::platform_account() const {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    const auto it = paper_.find(*current_);
    // `paper` is empty both for an unlisted account and for one listed without the flag;
    // order_refusal treats either as not paper.
    return Account{*current_, it == paper_.end() ? std::nullopt : it->second};
}

void SessionWatch::note_orders(const events::Orders& orders) {
    std::lock_guard lock(mutex_);
    // With no request awaited the pushed orders need no look.
    if (in_flight_.empty() && unknown_.empty()) return;
    for (const auto& order : orders.orders) {
        if (!order.clientOrderId) continue;
        const std::string& id = *order.clientOrderId;
        const std::string status = order.status.value_or("status not given");
        for (auto& [request, seen] : in_flight_) {
            // Keeps the first push and ignores later ones, as `seen` is then set. sent() reports
            // this status if the outcome turns out unknown.
            if (request == id && !seen) seen = Seen{order_name(order, id), status};
        }
        const auto it = std::find(unknown_.begin(), unknown_.end(), id);
        if (it == unknown_.end()) continue;
        // Removed before the notice is queued, so further pushes of the same order add no second
        // notice.
        unknown_.erase(it);
        diag::debug("[order] Request {} whose outcome was unknown arrived: order {} {}", id,
                    order_name(order, id), status);
        notices_.push_back(
            fmt::format("Order {} whose outcome was unknown reached the platform: {}",
                        order_name(order, id), status));
    }
}

void SessionWatch::sending(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    in_flight_.emplace_back(request_id, std::nullopt);
    // Drops the oldest when a 65th request joins. sent() copes with an id that is no longer here.
    if (in_flight_.size() > kKeptRequests) in_flight_.pop_front();
}

// Takes the request out of flight. A known outcome ends there; an unknown one gives a notice at
// once if the order was already pushed, or else waits in `unknown_`. The move between the lists
// happens under one lock, so a push cannot fall in the gap.
void SessionWatch::sent(const std::string& request_id, bool unknown) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                                 [&](const auto& entry) { return entry.first == request_id; });
    std::optional<Seen> seen;
    if (it != in_flight_.end()) {
        seen = std::move(it->second);
        in_flight_.erase(it);
    }
    if (!unknown) return;
    if (seen) {
        // The push came while the request was out: the order is already known to have arrived.
        diag::debug("[order] Request {} whose outcome was unknown arrived: order {} {}", request_id,
                    seen->order, seen->status);
        notices_.push_back(
            fmt::format("Order {} whose outcome was unknown reached the platform: {}", seen->order,
                        seen->status));
        return;
    }
    // From here on note_orders() looks for the id and turns its first push into a notice.
    unknown_.push_back(request_id);
    if (unknown_.size() > kKeptRequests) unknown_.pop_front();
}

// Hands out one notice per call, oldest first, and removes it; empty when none is waiting.
std::optional<std::string> SessionWatch::take_notice() {
    std::lock_guard lock(mutex_);
    if (notices_.empty()) return std::nullopt;
    std::string notice = std::move(notices_.front());
    notices_.pop_front();
    return notice;
}

}  // namespace brevalto::dxtrade
