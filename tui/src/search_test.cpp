// The symbol search popup and the watchlist against a scripted broker: the pause before a
// search, stale answers, choosing a symbol, the watchlist's keys and its file.
#include "search.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "brevalto/testing/scratch.hpp"
#include "keys.hpp"
#include "run.hpp"
#include "scripted_broker.hpp"

namespace brevalto::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
using testing::ScriptedBroker;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Type and exchange are the same for every match, so tests tell them apart by name.
SymbolMatch match(std::string name, std::string description) {
    SymbolMatch m;
    m.name = std::move(name);
    m.description = std::move(description);
    m.type = "STOCK";
    m.exchange = "NASDAQ";
    return m;
}

class SearchTest : public ::testing::Test {
  protected:
    // The broker and the clock are set before the worker starts, because start_symbol_worker
    // returns without one when there is no broker.
    SearchTest() : app(Config{}, nullptr) {
        app.config.broker.base_url = "https://paper.invalid";
        // Choosing a symbol saves the configuration, so the path points into the scratch
        // directory.
        app.config_path = dir.path() / "config.toml";
        broker->matches = {match("MSFT", "Microsoft Corporation"), match("MS", "Morgan Stanley"),
                           match("MU", "Micron Technology")};
        app.broker = broker;
        app.clock = [this] { return now; };
        start_symbol_worker(app);
    }
    // Runs before the members are destroyed, so the broker and the clock still exist while threads
    // are ending.
    ~SearchTest() override { wait_for_threads(app, 3s); }

    void type(std::string_view text) {
        // Goes through handle_event like a real key press, so the mode's key dispatch is tested
        // too.
        for (const char c : text) handle_event(app, KeyEvent::character(static_cast<char32_t>(c)));
    }
    void press(KeyCode code) { handle_event(app, KeyEvent::key(code)); }
    // Loop turns until `done`, or a generous deadline.
    template <class Done>
    bool turn_until(Done done) {
        // Real time, unlike the app's clock, which stands still unless a test moves `now`: the
        // worker is a real thread and needs real time to answer.
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            // The turn comes before the check, so `done` sees the answers taken in that same turn.
            update(app);
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::vector<std::string> searches() const {
        std::vector<std::string> out;
        for (const auto& call : broker->calls()) {
            // The broker records detail requests and subscriptions as well, so searches are picked
            // out by prefix.
            if (call.starts_with("search_symbols")) out.push_back(call);
        }
        return out;
    }

    brevalto::testing::TempDir dir{"brevalto-search"};
    std::shared_ptr<ScriptedBroker> broker = std::make_shared<ScriptedBroker>();
    Clock::time_point now = Clock::now();
    // Declared last and so destroyed first, while `now`, which its clock reads through `this`, is
    // still there.
    App app;
};

TEST_F(SearchTest, FastTypingSendsOneSearchAfterThePause) {
    handle_event(app, KeyEvent::character('/'));
    ASSERT_EQ(app.mode, Mode::SymbolSearch);
    type("M");
    now += 100ms;
    update(app);
    type("S");
    now += 100ms;  // 100 ms after the last key: still typing
    update(app);
    // 200 ms have passed since "M" but 100 ms since "S". A pause counted from the first key would
    // already have sent a search here.
    EXPECT_TRUE(searches().empty());
    // Brings the time since "S" to 160 ms, past the 150 ms pause.
    now += 60ms;
    ASSERT_TRUE(turn_until([&] { return !app.search.results.empty(); }));
    EXPECT_EQ(searches(), std::vector<std::string>{"search_symbols MS"});
    EXPECT_EQ(app.search.results.size(), 2u);  // MSFT and MS
    // The highlighted result's details are asked once, then kept; Down asks for the next one.
    ASSERT_TRUE(turn_until([&] { return app.instrument_cache.contains("MSFT"); }));
    press(KeyCode::Down);
    ASSERT_TRUE(turn_until([&] { return app.instrument_cache.contains("MS"); }));
    // Returns to MSFT, whose details are cached, so the count below has to stay at 1.
    press(KeyCode::Up);
    update(app);
    const auto calls = broker->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "instrument_details MSFT"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "instrument_details MS"), 1);
}

// The worker answers in the order asked: the older text's answer comes first and is dropped.
TEST_F(SearchTest, AStaleAnswerNeverReplacesANewerOne) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool holding = false;
    broker->before_search = [&](std::string_view text) {
        // Only "M" is held up; "MU" passes straight through once the worker reaches it.
        if (text != "M") return;
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test see `holding` and later set `release`.
        changed.wait(lock, [&] { return release; });
    };
    handle_event(app, KeyEvent::character('/'));
    type("M");
    now += 200ms;
    update(app);
    {
        std::unique_lock lock(mutex);
        // The worker has to be inside the call for "M" before "MU" is typed. Otherwise "MU" would
        // replace "M" in the queue and there would be no stale answer to test.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return holding; }));
    }
    type("U");
    now += 200ms;
    update(app);  // "MU" waits behind "M"
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    bool stale_shown = false;
    ASSERT_TRUE(turn_until([&] {
        // Sampled on every turn, because a stale result shown briefly and then replaced would not
        // be seen in the final state.
        stale_shown = stale_shown || app.search.answered_text == "M";
        return app.search.answered_text == "MU";
    }));
    EXPECT_FALSE(stale_shown);
    ASSERT_EQ(app.search.results.size(), 1u);
    EXPECT_EQ(app.search.results[0].name, "MU");
    // Nothing later moves it back.
    turn_until([&] { return !app.symbol_worker->busy(); });
    // The worker is idle and its answers are taken by now, so no answer is left that could change
    // this.
    EXPECT_EQ(app.search.answered_text, "MU");
    // Both searches reached the broker, which shows that the older answer was dropped on arrival
    // and not before it was sent.
    EXPECT_EQ(searches(), (std::vector<std::string>{"search_symbols M", "search_symbols MU"}));
}

TEST_F(SearchTest, EnterMakesTheSymbolActiveAndWatchedAndSavesTheFile) {
    Position aapl;
    aapl.symbol = "AAPL";
    app.state.positions = {aapl};
    app.positions_table.selected = 0;
    // Makes the selected position's symbol active, which sets up the later check that a chosen
    // symbol is not overridden by it.
    update(app);
    ASSERT_EQ(app.active_symbol, "AAPL");
    handle_event(app, KeyEvent::character('/'));
    // Pasted text loses its control characters; the field holds 64 bytes at most.
    handle_event(app, term::PasteEvent{"MS\x1b[31m\n"});
    // The escape byte and the newline are gone, while "[31m" is ordinary printable text and stays.
    EXPECT_EQ(app.search.text, "MS[31m");
    handle_event(app, term::PasteEvent{std::string(100, 'A')});
    // The field already held 6 bytes, so 58 of the 100 letters fit.
    EXPECT_EQ(app.search.text.size(), kSearchTextLimit);
    // More presses than there are characters; the extra ones meet an empty field and do nothing.
    for (int i = 0; i < 100; ++i) press(KeyCode::Backspace);
    EXPECT_EQ(app.search.text, "");
    type("MSF");
    now += 200ms;
    ASSERT_TRUE(turn_until([&] {
        // Waits for the details as well, so their request is not recorded after the calls are
        // cleared.
        return app.search.answered_text == "MSF" && app.instrument_cache.contains("MSFT");
    }));
    broker->clear_calls();
    press(KeyCode::Enter);
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.active_symbol, "MSFT");
    EXPECT_EQ(app.config.tui.watchlist, std::vector<std::string>{"MSFT"});
    // The exact list shows that Enter subscribes once and does not ask for the cached details
    // again.
    EXPECT_EQ(broker->calls(), std::vector<std::string>{"subscribe_quotes MSFT"});
    // The selected position does not take the active symbol back.
    update(app);
    EXPECT_EQ(app.active_symbol, "MSFT");
    // Read back from disk, since the list in memory would look the same without a save.
    auto saved = load_config(app.config_path);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(saved->tui.watchlist, std::vector<std::string>{"MSFT"});

    // Quotes of every watched symbol are kept; a symbol that leaves is forgotten.
    app.config.tui.watchlist.push_back("MU");
    subscribe_quotes(app, "MS");
    // The requested symbol joins the watched ones.
    EXPECT_EQ(app.quotes_symbols, (std::vector<std::string>{"MS", "MSFT", "MU"}));
    app.state.quotes["MU"] = Quote{};
    app.state.quotes["AAPL"] = Quote{};
    subscribe_wanted_quotes(app);
    // MS is neither active nor watched, so it drops out; MSFT is both and is listed once.
    EXPECT_EQ(app.quotes_symbols, (std::vector<std::string>{"MSFT", "MU"}));
    EXPECT_TRUE(app.state.quotes.contains("MU"));
    EXPECT_FALSE(app.state.quotes.contains("AAPL"));

    // Tab reaches the watchlist; Delete removes the selected row and saves.
    EXPECT_EQ(app.focus, Focus::Positions);
    press(KeyCode::Tab);
    press(KeyCode::Tab);
    ASSERT_EQ(app.focus, Focus::Watchlist);
    press(KeyCode::Down);
    EXPECT_EQ(app.watchlist_table.selected, 1u);
    EXPECT_EQ(selected_row_symbol(app), "MU");
    press(KeyCode::Delete);
    EXPECT_EQ(app.config.tui.watchlist, std::vector<std::string>{"MSFT"});
    EXPECT_EQ(app.status, "MU removed from the watchlist");
    // Works on MSFT without another move, so the selection has to land on a remaining row after MU
    // is gone. Removing the last row also takes the focus off the watchlist.
    press(KeyCode::Delete);
    EXPECT_TRUE(app.config.tui.watchlist.empty());
    EXPECT_EQ(app.focus, Focus::Positions);
    saved = load_config(app.config_path);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_TRUE(saved->tui.watchlist.empty());
    press(KeyCode::Tab);
    press(KeyCode::Tab);
    // The same two presses reached the watchlist earlier; now they lead back to the start.
    EXPECT_EQ(app.focus, Focus::Positions);  // no watchlist panel to go to
}

TEST_F(SearchTest, RefusalsErrorsAndHotkeysOnTheSameKeys) {
    // A search error shows in the popup.
    handle_event(app, KeyEvent::character('/'));
    // Fails one call only, so the search for "QX" further down gets its results.
    broker->fail_next("search_symbols", Error::http("HTTP 500 from x: down"));
    type("Q");
    now += 200ms;
    ASSERT_TRUE(turn_until([&] { return !app.search.message.empty(); }));
    // The popup adds "Search error: " and the error's own display text supplies "HTTP error: ".
    EXPECT_EQ(app.search.message, "Search error: HTTP error: HTTP 500 from x: down");
    // A broker's symbol with control characters never reaches the file or the screen.
    broker->matches.push_back(match("QX\x1b[2J", "Clears screens"));
    // Removes the "Q" of the failed search, so the field reads "QX" and not "QQX".
    press(KeyCode::Backspace);
    type("QX");
    now += 200ms;
    ASSERT_TRUE(turn_until([&] { return app.search.answered_text == "QX"; }));
    press(KeyCode::Enter);
    // The refusal leaves the popup open, so another match can be chosen.
    EXPECT_EQ(app.mode, Mode::SymbolSearch);
    // The doubled backslash is C++ quoting: the message holds the visible characters \x1b and no
    // escape byte.
    EXPECT_EQ(app.search.message, "Not a symbol: QX\\x1b[2J");
    EXPECT_TRUE(app.config.tui.watchlist.empty());
    press(KeyCode::Esc);
    EXPECT_EQ(app.mode, Mode::Normal);

    // A hotkey bound to / goes to the hotkey.
    app.config.hotkeys = {{"/", "limit_buy", {}, {}}};
    handle_event(app, KeyEvent::character('/'));
    EXPECT_EQ(app.mode, Mode::Normal);
    // This status comes from the hotkey, which has no symbol to act on as none was chosen. It
    // shows that the key reached the hotkey and did not merely fail to open the popup.
    EXPECT_EQ(app.status, "No active symbol — navigate to a position or order first");

    // Not connected: no popup.
    disconnect(app);
    // Without this the hotkey would take the key again and the refusal would not be reached.
    app.config.hotkeys.clear();
    handle_event(app, KeyEvent::character('/'));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.status, "Not connected — press c to connect");
}

TEST(SearchErrors, UnknownSymbolIsToldApartFromAFailure) {
    EXPECT_TRUE(names_unknown_symbol(Error::http("HTTP 404 from https://x/api: not found")));
    EXPECT_TRUE(names_unknown_symbol(Error::config("No contract found for ZZZZ")));
    // The same kind of error as the 404 but without a status at the start, so it says nothing
    // about the symbol.
    EXPECT_FALSE(names_unknown_symbol(Error::http("https://x/api: timed out")));
    EXPECT_FALSE(names_unknown_symbol(Error::http("HTTP 500 from https://x/api: down")));
    // The matching kind alone is not enough: the text has to begin with "No contract found".
    EXPECT_FALSE(names_unknown_symbol(Error::config("Contract details failed: lost")));
}

}  // namespace
}  // namespace brevalto::tui
