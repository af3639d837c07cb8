// The push channel: opening it with its initial read, bounded reads during connect, and the
// push reader thread that turns messages into broker events for the application.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brevalto/broker.hpp"
#include "brevalto/dxtrade/connect.hpp"
#include "brevalto/instrument_list.hpp"
#include "frame.hpp"
#include "ws.hpp"

namespace brevalto::dxtrade {

// The open WebSocket and what is left of a message split across text messages.
struct PushChannel {
    std::unique_ptr<PushSocket> socket;
    FrameAssembler assembler;
    // Why the channel ended while connect read it ("closed by the platform", "broken: …");
    // empty while it is open. The push reader then ends at once with this reason.
    std::string ended;
};

struct OpenChannel {
    TradingState state;
    std::string tracking_id;  // empty when the channel gave none
    PushChannel channel;
};

// Opens the channel and reads until the accounts message and `after_accounts` more (or
// `initial_read` without one). A channel that closes or breaks before the accounts message fails
// the open; one that closes after it yields what was received.
Result<OpenChannel> open_push_channel(std::string_view base_url, std::string_view cookie_header,
                                      const Tuning& tuning);

// Reads for `duration` (each read at most `read_timeout`), applying every event to `state`;
// tracking ids are dropped. Ends early on a Close or a read error.
void read_for(PushChannel& channel, TradingState& state, std::chrono::milliseconds duration);

// The price increments of the instruments the platform pushed, by symbol: kept by the push
// reader, read by the order operations.
class PriceIncrements {
  public:
    void note(const std::vector<Instrument>& instruments);
    void note(const InstrumentList& instruments);
    // The symbol's increment, else 0.01.
    double of(std::string_view symbol) const;

  private:
    mutable std::mutex mutex_;
    InstrumentList instruments_;
};

// What the push reader learns that the order operations need, under one lock: the account the
// platform is on (from ACCOUNTS and ACCOUNT_SWITCHED), and the orders whose outcome the terminal
// could not know, recognised by their request id when the platform pushes them.
class SessionWatch {
  public:
    struct Account {
        std::string id;
        std::optional<bool> paper;  // as the accounts list says; unknown for an unlisted one
    };

    // What the platform showed when connect handed over.
    void start(const std::vector<AccountEntry>& accounts,
               const std::optional<AccountEntry>& current);
    // An event the push reader is about to send.
    void observe(const BrokerEvent& event);
    // A switch the platform answered with success.
    void switched(std::string_view account_id);
    // The platform's account, once known.
    std::optional<Account> platform_account() const;

    // An order request about to go out, and how it ended: with `unknown`, a later push of the
    // order is announced through take_notice() (at once if it came while the request was out).
    void sending(const std::string& request_id);
    void sent(const std::string& request_id, bool unknown);
    std::optional<std::string> take_notice();

    // Request ids kept: the latest ones are all a trader can still be waiting for.
    static constexpr std::size_t kKeptRequests = 64;

  private:
    void note_orders(const events::Orders& orders);

    mutable std::mutex mutex_;
    std::map<std::string, std::optional<bool>, std::less<>> paper_;
    std::optional<std::string> current_;
    // What the platform first pushed of an order: its name (order id) and status.
    struct Seen {
        std::string order;
        std::string status;
    };
    // Request id -> the order's first push while the request was out (none while none came).
    std::deque<std::pair<std::string, std::optional<Seen>>> in_flight_;
    std::deque<std::string> unknown_;
    std::deque<std::string> notices_;
};

// How the push reader ended, shared between it and the broker.
struct ReaderShared {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<std::string> end;  // why the channel ended, once it has
    // The reader's socket while it reads, so that a stop wakes its read at once.
    PushSocket* socket = nullptr;
    PriceIncrements increments;
    SessionWatch watch;
};

// Owns the push reader thread: stopping and joining it when the last owner goes.
class ReaderSlot {
  public:
    ReaderSlot() : shared_(std::make_shared<ReaderShared>()) {}
    ~ReaderSlot();
    ReaderSlot(const ReaderSlot&) = delete;
    ReaderSlot& operator=(const ReaderSlot&) = delete;

    // Starts the reader with the channel; it sends events until the channel ends, the receiver
    // is dropped or stop() is called.
    // A channel without any message for `silence_limit` ends as broken.
    Receiver<BrokerEvent> start(PushChannel push, std::chrono::milliseconds tick,
                                std::chrono::milliseconds silence_limit);
    void stop();
    // Why the channel ended; empty text while it runs (or when it never started).
    std::string end_reason() const;
    PriceIncrements& increments() { return shared_->increments; }
    SessionWatch& watch() { return shared_->watch; }

  private:
    std::shared_ptr<ReaderShared> shared_;
    std::thread thread_;
};

}  // namespace brevalto::dxtrade
