// Finding a symbol: the worker that asks the broker for matches and instrument details off the
// loop's thread, and the popup's state, keys and drawing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/broker.hpp"
#include "brevalto/owned_thread.hpp"
#include "brevalto/term/buffer.hpp"
#include "brevalto/term/event.hpp"
#include "brevalto/wake_up.hpp"
#include "key_table.hpp"

namespace brevalto::tui {

struct App;

// One answer of the worker: a search (with the number it was asked under) or one symbol's
// details.
struct SymbolAnswer {
    enum class Kind { Search, Details };
    Kind kind = Kind::Search;
    std::uint64_t search_id = 0;
    std::string text;  // the search text, or the symbol
    Result<std::vector<SymbolMatch>> matches = std::vector<SymbolMatch>{};
    Result<Instrument> details = Instrument{};
};

// The "symbols" thread: searches and instrument details, one call at a time, so the loop never
// waits for the broker. Only the latest search waits to be sent (an earlier one not yet sent is
// dropped); details are asked in turn, each symbol once.
class SymbolWorker {
  public:
    // `wake_up`, when given, is signalled whenever an answer is in.
    static Result<std::unique_ptr<SymbolWorker>> start(std::shared_ptr<const Broker> broker,
                                                       std::shared_ptr<const WakeUp> wake_up);
    ~SymbolWorker();
    SymbolWorker(const SymbolWorker&) = delete;
    SymbolWorker& operator=(const SymbolWorker&) = delete;

    void search(std::uint64_t id, std::string text);
    void details(std::string symbol);
    // The answers that came since the last call.
    std::vector<SymbolAnswer> take();
    // A request waits or is under way.
    [[nodiscard]] bool busy() const;
    // Asks the thread to end after the call under way; later requests are ignored.
    void stop();
    [[nodiscard]] bool finished() const { return thread_.finished(); }
    bool join_for(std::chrono::milliseconds limit) { return thread_.join_for(limit); }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::optional<std::pair<std::uint64_t, std::string>> search;
        std::deque<std::string> details;
        std::vector<SymbolAnswer> answers;
        std::shared_ptr<const WakeUp> wake_up;
        bool working = false;
        bool stopped = false;
    };
    explicit SymbolWorker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    static void run(Shared& shared, const Broker& broker);

    std::shared_ptr<Shared> shared_;
    OwnedThread thread_;
};

// The search popup's state. Edits wait `kSearchPause` before a search is asked, so typing fast
// sends one search; an answer to anything but the last search sent is dropped.
inline constexpr std::chrono::milliseconds kSearchPause{150};
inline constexpr std::size_t kSearchTextLimit = 64;

struct SymbolSearch {
    std::string text;
    // When the text last changed and has not been searched for since.
    std::optional<std::chrono::steady_clock::time_point> edited;
    std::uint64_t last_id = 0;  // the number of the last search sent
    bool waiting = false;       // that search has not been answered yet
    std::string answered_text;  // the text the shown results are for
    std::vector<SymbolMatch> results;
    std::size_t selected = 0;
    std::string message;
};

// Whether a failed details request says the broker does not know the symbol (rather than that
// the request failed).
bool names_unknown_symbol(const Error& error);

// Opens the popup (the `/` key); refused with a status while not connected.
void open_symbol_search(App& app);
void handle_search_key(App& app, const term::KeyEvent& key);
// The search popup's bindings.
std::span<const KeyBinding> search_keys();
void paste_into_search(App& app, std::string_view text);
// Each loop turn: sends the search once the pause has passed and takes the worker's answers.
// True when something the screen shows changed.
bool update_symbol_search(App& app);
// The popup over the screen.
void draw_search_popup(term::Buffer& buf, term::Rect screen, const App& app);

// Starts the worker for a new connection; retires it on disconnect (joined once it ended).
void start_symbol_worker(App& app);
void retire_symbol_worker(App& app);

}  // namespace brevalto::tui
