// The session journal: what a session of the terminal took in (its configuration, the screen
// size, keys and pastes, connection outcomes, the broker events it applied and the answers of the
// broker operations its keys called), each with its time, so the session can be drawn again.
//
// File: the 8 bytes "BRVJRNL\n", a little-endian u32 format version, then records. A record is
// a 25-byte head (u32 payload length, u8 type, i64 microseconds since the session started on a
// monotonic clock, u64 loop turn, u32 FNV-1a checksum of the payload) and its payload, every
// value little-endian (see journal.cpp). The reader is fed bytes and does no I/O; a file cut
// inside a record reads up to the last whole record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brevalto/channel.hpp"
#include "brevalto/error.hpp"
#include "brevalto/events.hpp"
#include "brevalto/owned_thread.hpp"
#include "brevalto/records.hpp"
#include "brevalto/trading_state.hpp"

namespace brevalto::journal {

inline constexpr std::string_view kMagic = "BRVJRNL\n";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kRecordHeadSize = 25;
// A payload larger than this is garbage, not a record (the biggest real one is a connection's
// initial state).
inline constexpr std::uint32_t kMaxPayload = 256u << 20;

// The session's start: its wall-clock time, the program's version and the configuration as TOML
// (without user name and password; nothing secret is ever journaled).
struct SessionStart {
    std::int64_t wall_ms = 0;
    std::string version;
    std::string config_toml;
    friend bool operator==(const SessionStart&, const SessionStart&) = default;
};

// The screen size at start and after every resize.
struct Screen {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const Screen&, const Screen&) = default;
};

// A key as the terminal toolkit decoded it (its code, character, modifier bits shift 1, ctrl 2,
// alt 4, and press, repeat or release), in numbers the core knows nothing about.
struct Key {
    std::uint8_t code = 0;
    std::uint32_t ch = 0;
    std::uint8_t modifiers = 0;
    std::uint8_t kind = 0;
    friend bool operator==(const Key&, const Key&) = default;
};

struct Paste {
    std::string text;
    friend bool operator==(const Paste&, const Paste&) = default;
};

// A connection outcome the loop took.
enum class Outcome : std::uint8_t { Died, Failed, Connected };
struct ConnectionTaken {
    Outcome outcome = Outcome::Died;
    // Failed: the connect error. Connected: the event stream's start error, if it failed.
    std::optional<Error> error;
    std::string broker_name;
    bool pushes_positions_and_orders = false;
    // Behind a pointer, as the instrument of a `Call`: the queue's messages stay small.
    std::shared_ptr<TradingState> initial_state;
};

// One turn's drain of the event channel: the events as taken, the broker's notice, and, when
// the channel was found closed, why the stream ended.
struct Events {
    std::vector<BrokerEvent> batch;
    std::optional<std::string> notice;
    std::optional<std::string> stream_end;
};

// The answer of one broker operation the loop or a key called.
enum class Op : std::uint8_t {
    PlaceOrder,
    CancelOrder,
    ClosePosition,
    SearchSymbols,
    InstrumentDetails,
    SwitchAccount,
    SubscribeDepth,
    SubscribeTimeAndSales,
    RefreshPositions,
    RefreshOrders,
    RequestOrderHistory,
    ShortLocateIssue,
    ShortLocateAccept,
    ShortLocateDecline,
    Count,
};
struct Call {
    Op op = Op::PlaceOrder;
    std::optional<Error> error;
    std::string text;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<SymbolMatch> matches;
    std::shared_ptr<Instrument> instrument;
    // A timed order call: its moments in microseconds after the key press that caused it, and
    // the id its order events carry, so a replay measures what the session measured.
    std::optional<std::int64_t> sent_us;
    std::optional<std::int64_t> acknowledged_us;
    std::string order_id;
};

using Payload = std::variant<SessionStart, Screen, Key, Paste, ConnectionTaken, Events, Call>;

struct Record {
    std::int64_t time_us = 0;
    std::uint64_t turn = 0;
    Payload payload;
};

// The file header, and one record as bytes.
std::string encode_header();
void encode_record(const Record& record, std::string& out);

// Reads records from the bytes of a journal. Garbage is an error naming its offset; bytes that
// end inside a record end the reading as if the record were not there (`truncated` says so).
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // The next record; nothing at the end (or at a record cut short); an error for garbage.
    Result<std::optional<Record>> next();
    [[nodiscard]] bool truncated() const { return truncated_; }
    // Where the next record starts.
    [[nodiscard]] std::size_t offset() const { return pos_; }

  private:
    Result<void> read_header();
    std::string_view bytes_;
    std::size_t pos_ = 0;
    bool header_read_ = false;
    bool truncated_ = false;
};

// Every record of `bytes`, or the first garbage's error.
Result<std::vector<Record>> read_all(std::string_view bytes, bool* truncated = nullptr);

// $HOME/.local/share/brevalto/sessions, beside the order log.
std::filesystem::path sessions_folder();
// The file name of a session started at `wall`: "20270104T022719Z.journal" (UTC).
std::string session_file_name(std::chrono::system_clock::time_point wall);
// Removes the journals in `folder` not written to for `max_age`; returns how many went.
std::size_t prune_sessions(const std::filesystem::path& folder, std::chrono::hours max_age);

inline constexpr std::uint64_t kDefaultLimit = 1ull << 30;
inline constexpr std::chrono::hours kKeepFor{24 * 30};

// The recording side: the loop queues records through a `Recorder` (never waiting); the
// "journal" thread encodes and writes them every 100 ms (at least once a second). It creates the
// folder (0700) and the file (0600), removes sessions older than 30 days first, and stops
// writing when the file would pass `limit` bytes (`full` then turns true, once).
struct Message {
    Record record;
    bool stop = false;
};

// What a recorder and its writer thread share besides the queue. The thread wakes on its own
// every `kWriteEvery` (so queueing a record never has to wake it) or when asked to stop.
struct WriterState {
    std::atomic<bool> full{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};
inline constexpr std::chrono::milliseconds kWriteEvery{100};

class Recorder {
  public:
    Recorder(Sender<Message> sender, std::chrono::steady_clock::time_point start,
             std::shared_ptr<WriterState> shared);
    // Queues one record stamped with the time now and the current turn.
    void record(Payload payload) const;
    // The loop starts a new turn.
    void next_turn() { turn_.fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t turn() const { return turn_.load(std::memory_order_relaxed); }
    // True once, after the writer stopped at its limit.
    bool take_full();
    // Queues the stop message: the writer writes what came before and ends.
    void stop() const;

  private:
    Sender<Message> sender_;
    std::chrono::steady_clock::time_point start_;
    // Workers that call the broker record too: the turn is read off the loop's thread.
    std::atomic<std::uint64_t> turn_{0};
    std::shared_ptr<WriterState> shared_;
    bool full_told_ = false;
};

class Writer {
  public:
    // Starts the "journal" thread writing to `folder` / session_file_name(now), after pruning.
    static Result<Writer> start(std::filesystem::path folder, std::uint64_t limit = kDefaultLimit);
    Writer() = default;
    Writer(Writer&&) noexcept = default;
    // Both stop the thread they let go of (it writes what it was given and ends), then join it.
    Writer& operator=(Writer&& other) noexcept;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    [[nodiscard]] const std::shared_ptr<Recorder>& recorder() const { return recorder_; }
    // The file being written.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool finished() const { return thread_.finished(); }
    bool join_for(std::chrono::milliseconds timeout) { return thread_.join_for(timeout); }

  private:
    std::shared_ptr<Recorder> recorder_;
    std::filesystem::path path_;
    OwnedThread thread_;
};

}  // namespace brevalto::journal
