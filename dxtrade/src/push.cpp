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

constexpr std::chrono::milliseconds kCloseWait{1'000};
constexpr std::chrono::milliseconds kStopCloseWait{200};

struct Applied {
    bool accounts = false;
    std::optional<std::string> tracking_id;
};

// One received text: joined with an earlier unfinished message, split and applied to `state`.
Applied apply_text(PushChannel& channel, std::string_view text, TradingState& state) {
    Applied applied;
    const std::string whole = channel.assembler.feed(text);
    if (whole.empty()) return applied;
    FrameResult frame = parse_frame(whole);
    applied.tracking_id = std::move(frame.tracking_id);
    for (auto& message : frame.messages) {
        if (std::holds_alternative<msg::Accounts>(message)) applied.accounts = true;
        for (auto& event : to_events(std::move(message))) state.apply(std::move(event));
    }
    return applied;
}

enum class Phase { Go, Accounts, End };

// Reads until `deadline` (no read past it); returns End when the channel closed or broke (now
// or earlier), with the reason in `channel.ended`.
Phase read_until(PushChannel& channel, TradingState& state, Clock::time_point deadline,
                 std::chrono::milliseconds read_timeout, std::string* tracking_id,
                 bool stop_at_accounts) {
    if (!channel.ended.empty()) return Phase::End;
    while (Clock::now() < deadline) {
        const auto read_deadline = std::min(deadline, Clock::now() + read_timeout);
        WsRead got = channel.socket->read(read_deadline);
        switch (got.kind) {
            case WsRead::Kind::TimedOut:
                continue;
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
    const Phase first = read_until(open.channel, open.state, Clock::now() + tuning.initial_read,
                                   tuning.ws_read, &open.tracking_id, true);
    // A channel that ends before the platform named the accounts has nothing to trade on, and
    // the account checks after it would blame the account instead of the channel.
    if (first == Phase::End && !open.state.current_account) {
        return fail(Error::websocket(fmt::format(
            "the push channel ended before the accounts message ({})", open.channel.ended)));
    }
    if (first == Phase::Accounts) {
        read_until(open.channel, open.state, Clock::now() + tuning.after_accounts, tuning.ws_read,
                   &open.tracking_id, false);
    }
    open.state.status = "Connected";
    open.state.connected = true;
    return open;
}

void read_for(PushChannel& channel, TradingState& state, std::chrono::milliseconds duration) {
    read_until(channel, state, Clock::now() + duration, duration, nullptr, false);
}

namespace {

void run_reader(PushChannel channel, Sender<BrokerEvent> events,
                std::shared_ptr<ReaderShared> shared, std::chrono::milliseconds tick) {
    pthread_setname_np(pthread_self(), "dx-push");
    std::string end;
    try {
        auto next_tick = Clock::now() + tick;
        // A channel that ended while connect read it has nothing more to give.
        bool running = channel.ended.empty();
        end = channel.ended;
        while (running) {
            if (shared->stop) {
                end = "disconnected";
                break;
            }
            // A stop wakes the read (ReaderSlot::stop), so it may wait until the next tick.
            WsRead got = channel.socket->read(next_tick);
            switch (got.kind) {
                case WsRead::Kind::TimedOut:
                    if (Clock::now() >= next_tick) {
                        if (!events.send(events::Tick{})) running = false;
                        next_tick = Clock::now() + tick;
                    }
                    continue;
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
            next_tick = Clock::now() + tick;
            const std::string whole = channel.assembler.feed(got.text);
            if (whole.empty()) continue;
            FrameResult frame = parse_frame(whole);
            std::vector<BrokerEvent> out;
            for (auto& message : frame.messages) to_events(std::move(message), out);
            for (auto& event : out) {
                if (const auto* i = std::get_if<events::Instrument>(&event)) {
                    shared->increments.note(i->instruments);
                }
                if (!events.send(std::move(event))) {
                    running = false;
                    break;
                }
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
        std::lock_guard lock(shared->mutex);
        shared->socket = nullptr;
    }
    channel.socket->close(end == "disconnected" ? kStopCloseWait : kCloseWait);
    {
        std::lock_guard lock(shared->mutex);
        shared->end = end;
    }
    // Dropping the sender last lets the application see the end reason with the closed channel.
}

}  // namespace

Receiver<BrokerEvent> ReaderSlot::start(PushChannel push, std::chrono::milliseconds tick) {
    auto [tx, rx] = channel<BrokerEvent>();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->socket = push.socket.get();
    }
    thread_ = std::thread(run_reader, std::move(push), std::move(tx), shared_, tick);
    return std::move(rx);
}

void ReaderSlot::stop() {
    shared_->stop = true;
    std::lock_guard lock(shared_->mutex);
    if (shared_->socket != nullptr) shared_->socket->interrupt();
}

ReaderSlot::~ReaderSlot() {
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
    std::vector<Instrument> batch;
    for (const auto& instrument : instruments) {
        if (instrument.symbol) batch.push_back(increment_of(instrument));
    }
    std::lock_guard lock(mutex_);
    instruments_.merge(std::move(batch));
}

void PriceIncrements::note(const InstrumentList& instruments) {
    std::vector<Instrument> batch;
    for (const Instrument& instrument : instruments) {
        if (instrument.symbol) batch.push_back(increment_of(instrument));
    }
    std::lock_guard lock(mutex_);
    instruments_.merge(std::move(batch));
}

double PriceIncrements::of(std::string_view symbol) const {
    std::lock_guard lock(mutex_);
    return price_increment(instruments_, symbol);
}

std::string ReaderSlot::end_reason() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->end.value_or("");
}

}  // namespace brevalto::dxtrade
