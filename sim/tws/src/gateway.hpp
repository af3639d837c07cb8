// The simulated TWS gateway: a listening socket on 127.0.0.1, every client connection served
// by one poll loop (so the shared records need no locks), and a timer that moves the quotes,
// fills resting orders and streams ticks and P&L.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "book.hpp"

namespace twssim {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 4002;
    std::vector<std::string> accounts = {"DU1234567", "DU7654321"};
    std::uint64_t seed = 1;
    std::string config_file;  // JSON: starting cash, positions, orders, summary overrides
    bool empty = false;       // start with no positions and no resting orders
    std::string journal_file;
    int tick_ms = 250;
    int pnl_ms = 1000;
    std::int64_t first_order_id = 1;
    int server_version = 176;  // the version answered in the handshake
    int max_summary_subscriptions = 2;
    bool delayed_only = false;  // live market data refused with error 354
    // Live market data refused with this error (354 and 10089 leave delayed data working).
    int market_data_error = 0;
    std::set<std::string> no_bid;  // symbols whose bid goes out as -1 (no bid)
    int depth_error = 0;           // market depth refused with this error (10089, 309, 354, ...)
    int tape_error = 0;            // tick-by-tick refused with this error (10189, 10190, ...)
    int depth_reset_every = 0;     // every N moves of the walk a depth book is reset (error 317)
    // The link to IB (kLinkOutage): lost with this code, back after link_down_ms with that one.
    int link_lost_code = 1100;
    int link_restored_code = 1101;
    int link_down_ms = 1000;
    // Fault switches.
    std::int64_t drop_after = 0;  // close a connection after this many received messages
    std::set<int> stall;          // message ids that are never answered
    bool refuse_handshake = false;
    bool send_unknown = false;         // an unknown message id before every answer
    bool stall_handshake = false;      // never answer the version range
    std::int64_t garbage_after = 0;    // after this received message: two frames of garbage
    std::int64_t truncate_after = 0;   // after this received message: half a frame, then close
    std::int64_t oversized_after = 0;  // after this received message: a length beyond 16 MiB
    std::int64_t freeze_after = 0;     // after this received message: read on, answer nothing
    std::set<int> freeze_on;           // message ids after which a connection goes silent
    bool cancel_pending = false;       // cancels answered PendingCancel, done a tick later
    bool verbose = false;
};

// Starting records: accounts with cash and positions, and resting orders of client 0.
struct StartingBook {
    std::vector<Account> accounts;
    std::vector<Order> orders;
};

// The built-in book, or the one a JSON configuration describes (error text on failure).
StartingBook default_book(const std::vector<std::string>& accounts, bool empty);
std::optional<std::string> load_book(const std::string& file, StartingBook& book);

// Bytes on the control descriptor given to Gateway::run; any other byte (or its end) stops it.
inline constexpr char kLiftFaults = 'L';        // every fault switch off from now on
inline constexpr char kCutConnections = 'C';    // close every client connection, unanswered
inline constexpr char kLinkOutage = 'D';        // the gateway loses its link to IB for a while
inline constexpr char kCompetingSession = 'S';  // a live session elsewhere ends market data

class Gateway {
  public:
    Gateway(Options options, StartingBook book);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds and listens; returns the port or an error text.
    std::optional<std::string> listen();
    std::uint16_t port() const;
    // Serves until `control_fd` gives a byte other than the control bytes above, or ends.
    void run(int control_fd);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace twssim
