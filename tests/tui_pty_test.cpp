// The built program in a real pseudo-terminal: first screen, quitting, configuration errors and
// the terminal restored after a fatal error.
#include <regex>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_screen.hpp"
#include "pty_session.hpp"

#ifdef BREVALTO_DXSIM_PATH
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>
#endif

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLeaveAltScreen = "\x1b[?1049l";
constexpr const char* kEnterAltScreen = "\x1b[?1049h";

class TuiPty : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "appdata" / "brevalto");
        fs::copy_file(fs::path(BREVALTO_SOURCE_DIR) / "config.example.toml",
                      dir_ / "appdata" / "brevalto" / "config.toml",
                      fs::copy_options::overwrite_existing);
    }

    std::map<std::string, std::string> env() const {
        return {{"APPDATA", (dir_ / "appdata").string()},
                {"HOME", dir_.string()},
                {"TERM", "xterm-256color"},
                {"BREVALTO_DEBUG", ""}};
    }

    TempDir scratch_{"brevalto-pty"};
    const fs::path& dir_ = scratch_.path();
};

TEST_F(TuiPty, FirstScreenThenQuitRestoresTheTerminal) {
    PtySession session({BREVALTO_TUI_PATH}, env());
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    ASSERT_TRUE(session.wait_for("c:connect")) << session.output();
    EXPECT_NE(session.output().find(kEnterAltScreen), std::string::npos);
    EXPECT_NE(session.output().find("dxTrade"), std::string::npos);
    session.send("q");
    const int status = session.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << session.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(session.output().rfind(kLeaveAltScreen), std::string::npos);
    EXPECT_TRUE(session.terminal_is_cooked());
}

// `?` shows the keys; the popup takes the keys (q does not quit, Down scrolls) until `?` closes
// it.
TEST_F(TuiPty, QuestionMarkShowsTheKeys) {
    PtySession session({BREVALTO_TUI_PATH}, env());
    PtyScreen screen(120, 32);
    const auto shows = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            screen.follow(session.output());
            if (screen.contains(text)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            session.wait_for("\x01never\x01", std::chrono::milliseconds(50));
        }
    };
    ASSERT_TRUE(shows("DISCONNECTED")) << screen.text();
    session.send("?");
    ASSERT_TRUE(shows(" Keys ")) << screen.text();
    ASSERT_TRUE(shows("Main screen")) << screen.text();
    ASSERT_TRUE(shows("1–")) << screen.text();
    session.send("q\x1b[B");
    ASSERT_TRUE(shows("2–")) << screen.text();
    session.send("?q");
    const int status = session.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << session.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TuiPty, FatalSignalRestoresTheTerminalBeforeTheReport) {
    for (int sig : {SIGABRT, SIGSEGV}) {
        PtySession session({BREVALTO_TUI_PATH}, env());
        ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
        session.kill(sig);
        const int status = session.wait_exit();
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sig;
        const auto restored = session.output().rfind(kLeaveAltScreen);
        ASSERT_NE(restored, std::string::npos) << "signal " << sig;
        // Whatever reports the crash writes after the terminal was put back.
        const auto report = session.output().find("DEADLYSIGNAL");
        if (report != std::string::npos) {
            EXPECT_LT(restored, report);
        }
        EXPECT_TRUE(session.terminal_is_cooked()) << "signal " << sig;
    }
}

TEST_F(TuiPty, ConfigurationErrorsEndWithStatusOne) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string line;
    };
    const fs::path missing = dir_ / "nowhere.toml";
    const fs::path broken = dir_ / "broken.toml";
    std::ofstream(broken) << "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"x\"\n";
    const Case cases[] = {
        {{{"APPDATA", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}},
         {},
         "Config error: config error: Cannot determine APPDATA directory"},
        {{},
         {"--config", missing.string()},
         "Config error: config error: Config file not found: " + missing.string() +
             ". Copy config.example.toml to " + missing.string()},
        {{},
         {"-c", broken.string()},
         "Config error: config error: Failed to parse " + broken.string()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{BREVALTO_TUI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto e = env();
        for (const auto& [k, v] : c.env) e[k] = v;
        PtySession session(argv, e);
        const int status = session.wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << session.output();
        EXPECT_NE(session.output().find(c.line), std::string::npos) << session.output();
        EXPECT_EQ(session.output().find(kEnterAltScreen), std::string::npos);
    }
}

// The whole text of a file, or empty when it cannot be read.
std::string saved_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program inside a private keyring of its own, then copies both stored credentials
// into files of `dir` with secret-tool once it has ended.
PtySession in_private_keyring(const fs::path& dir, const std::map<std::string, std::string>& env) {
    const std::string script =
        // The keyring runs in a HOME of its own; the program gets ours back, so what it stores
        // (orders.db) lands where the test looks.
        "HOME=\"$1\" \"$0\"; status=$?; "
        "secret-tool lookup service brevalto account username > \"$1/username\"; "
        "secret-tool lookup service brevalto account password > \"$1/password\"; "
        "exit $status";
    return PtySession({"/bin/bash", std::string(BREVALTO_SOURCE_DIR) + "/scripts/with-keyring.sh",
                       "bash", "-c", script, BREVALTO_TUI_PATH, dir.string()},
                      env);
}

TEST_F(TuiPty, PlainTextCredentialsMoveIntoTheKeyring) {
    const fs::path config = dir_ / "appdata" / "brevalto" / "config.toml";
    std::ofstream(config) << "theme = \"dark\"\n[broker]\nbase_url = \"https://x.invalid\"\n"
                             "username = \"trader@example.com\"\npassword = \"p\u00e4ss word\"\n";
    PtySession session = in_private_keyring(dir_, env());
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    session.send("q");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(saved_text(dir_ / "username"), "trader@example.com");
    EXPECT_EQ(saved_text(dir_ / "password"), "p\u00e4ss word");
    const std::string saved = saved_text(config);
    EXPECT_EQ(saved.find("username"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("password"), std::string::npos) << saved;
    EXPECT_NE(saved.find("https://x.invalid"), std::string::npos) << saved;
    EXPECT_NE(saved.find("dark"), std::string::npos) << saved;
}

TEST_F(TuiPty, DebugLogOptionWinsOverTheConfiguration) {
    const fs::path config = dir_ / "appdata" / "brevalto" / "config.toml";
    std::ofstream(config) << "[broker]\nbase_url = \"https://x.invalid\"\n"
                             "[tui]\ndebug_log = \"~/from-config.log\"\n";
    auto environment = env();
    environment["BREVALTO_DEBUG"] = "1";
    PtySession session({BREVALTO_TUI_PATH, "--debug-log", "~/logs/deep/cli.log"}, environment);
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    session.send("c");
    ASSERT_TRUE(session.wait_for("failed: ")) << session.output();
    session.send("q");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "from-config.log"));
    const std::string log = saved_text(dir_ / "logs" / "deep" / "cli.log");
    EXPECT_NE(log.find("connection failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("disconnecting\n"), std::string::npos) << log;
    // Diagnostic lines of the core never go to this file.
    EXPECT_EQ(log.find("[state]"), std::string::npos) << log;
}

TEST_F(TuiPty, VersionAndHelp) {
    PtySession version({BREVALTO_TUI_PATH, "--version"}, env());
    EXPECT_EQ(version.wait_exit(), 0);
    EXPECT_TRUE(version.wait_for(" (")) << version.output();
    EXPECT_TRUE(std::regex_search(
        version.output(), std::regex(R"(^brevalto-tui \d+\.\d+\.\d+ \([0-9a-f]{8}\)\r?\n)")))
        << version.output();
    PtySession help({BREVALTO_TUI_PATH, "--help"}, env());
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_NE(help.output().find("Quorvanta Trader TUI"), std::string::npos);
    EXPECT_NE(help.output().find("DEBUG_LOG"), std::string::npos);
}

// Esc, URL, user name and password, Enter: the credentials go to the keyring and the rest to the
// file. The program runs in a private keyring of its own (the editor writes the real service's
// entries), which is read with secret-tool once the program has ended.
TEST_F(TuiPty, ConfigurationEditorSavesToTheKeyringAndTheFile) {
    PtySession session = in_private_keyring(dir_, env());
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    // A paste is never taken as keys: these q's do not quit.
    session.send("\x1b[200~qqq\x1b[201~");
    session.send("\x1b");
    ASSERT_TRUE(session.wait_for(" Configuration ")) << session.output();
    // Nothing stored yet is the first run: the key hint, not an error.
    EXPECT_TRUE(session.wait_for("Enter:save")) << session.output();
    EXPECT_EQ(session.output().find("Stored login not read"), std::string::npos);
    // Tab to the URL, replace the example's, then user name and a pasted password (its line
    // break dropped).
    session.send("\t" + std::string(40, '\x7f') + "https://paper.example.test\ttrader\t");
    session.send("\x1b[200~s3cret pw\r\n\x1b[201~");
    session.send("\r");
    ASSERT_TRUE(session.wait_for("Config saved")) << session.output();
    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();

    EXPECT_EQ(saved_text(dir_ / "username"), "trader");
    EXPECT_EQ(saved_text(dir_ / "password"), "s3cret pw");
    const std::string config = saved_text(dir_ / "appdata" / "brevalto" / "config.toml");
    EXPECT_NE(config.find("base_url = \"https://paper.example.test\""), std::string::npos)
        << config;
    EXPECT_NE(config.find("Shift+!"), std::string::npos) << config;  // the rest is kept
    for (const char* secret : {"username", "password", "trader", "s3cret"}) {
        EXPECT_EQ(config.find(secret), std::string::npos) << secret << " in\n" << config;
    }
}

#ifdef BREVALTO_DXSIM_PATH
// Reads output until `needle` appears after the first `mark` bytes.
bool wait_after(PtySession& session, std::size_t mark, const std::string& needle,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (session.output().find(needle, mark) != std::string::npos) return true;
        session.wait_for("\x01never\x01", std::chrono::milliseconds(200));
    }
    return session.output().find(needle, mark) != std::string::npos;
}

// The whole terminal against the platform simulator: c connects and shows the paper account
// with its metrics; d disconnects.
TEST_F(TuiPty, ConnectsToTheSimulatorAndDisconnects) {
    DxSim sim(BREVALTO_DXSIM_PATH, {});
    ASSERT_GT(sim.port(), 0);
    const fs::path config = dir_ / "appdata" / "brevalto" / "config.toml";
    std::ofstream(config) << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << sim.base_url()
                          << "\"\nusername = \"demo\"\npassword = \"demo\"\n"
                             "[account]\nallow_live = false\n";
    PtySession session = in_private_keyring(dir_, env());
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    std::size_t mark = session.output().size();
    session.send("c");
    ASSERT_TRUE(wait_after(session, mark, "DEMO1001")) << session.output();
    EXPECT_TRUE(wait_after(session, mark, "PAPER")) << session.output();
    EXPECT_TRUE(wait_after(session, mark, "100000.00")) << session.output();  // equity
    mark = session.output().size();
    session.send("d");
    EXPECT_TRUE(wait_after(session, mark, "press c to connect")) << session.output();
    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
    EXPECT_TRUE(session.terminal_is_cooked());
    const auto journal = sim.journal();
    const auto logins = std::count_if(journal.begin(), journal.end(), [](const auto& r) {
        return r.value("path", "") == "/api/auth/login";
    });
    EXPECT_EQ(logins, 1);
}

// The output after `mark` without its control sequences: the text the screen was drawn with.
std::string drawn_text(const PtySession& session, std::size_t mark) {
    static const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]|\x1b[=>]");
    return std::regex_replace(session.output().substr(std::min(mark, session.output().size())),
                              control, "");
}

// Makes the program draw its whole screen again (a new size), then waits until `pattern`
// shows in what it drew.
bool redraw_shows(PtySession& session, const std::string& pattern, unsigned short& cols,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
    const std::regex wanted(pattern);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t mark = session.output().size();
        cols = cols == 120 ? 121 : 120;
        session.resize(cols, 32);
        session.wait_for("\x01never\x01", std::chrono::milliseconds(400));
        if (std::regex_search(drawn_text(session, mark), wanted)) return true;
    }
    return false;
}

// A trader's session on the demo platform with the default hotkeys: select the position, buy
// one at the ask with !, see it fill and the position grow; refresh keeps everything; a resting
// order from the form is cancelled with x; Shift+X closes the position and realises the P&L; an
// order the platform refuses shows why.
TEST_F(TuiPty, TradesOnTheDemoWithTheDefaultHotkeys) {
    DxSim sim(BREVALTO_DXSIM_PATH, {"--start-position", "AAPL=100", "--quote-ms", "200"});
    ASSERT_GT(sim.port(), 0);
    // The terminal's own size checks are off: the platform's refusal is what is shown here.
    std::ofstream(dir_ / "appdata" / "brevalto" / "config.toml")
        << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << sim.base_url()
        << "\"\nusername = \"demo\"\npassword = \"demo\"\n"
           "[account]\nid = \"DEMO1001\"\nallow_live = false\n"
           "[risk]\nmax_order_quantity = 0\nmax_order_notional = 0\n";
    PtySession session = in_private_keyring(dir_, env());
    unsigned short cols = 120;
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    std::size_t mark = session.output().size();
    session.send("c");
    ASSERT_TRUE(redraw_shows(session, "Connected to dxtrade", cols)) << drawn_text(session, mark);
    ASSERT_TRUE(redraw_shows(session, "AAPL *100\\.0", cols))
        << drawn_text(session, mark);  // the AAPL position
    EXPECT_TRUE(redraw_shows(session, "Day RPL *0\\.00 ", cols)) << drawn_text(session, mark);

    // Selecting the position makes AAPL active; its quote arrives.
    mark = session.output().size();
    session.send("j");
    ASSERT_TRUE(redraw_shows(session, "Ask ", cols)) << drawn_text(session, mark);

    mark = session.output().size();
    session.send("!");
    ASSERT_TRUE(redraw_shows(session, "Buy AAPL ×1 @ ", cols)) << drawn_text(session, mark);
    ASSERT_TRUE(redraw_shows(session, "FILLED", cols)) << drawn_text(session, mark);
    ASSERT_TRUE(redraw_shows(session, "AAPL *101\\.0", cols)) << drawn_text(session, mark);

    // Refreshing applies no empty lists: the position is still there to close afterwards.
    mark = session.output().size();
    session.send("r");
    ASSERT_TRUE(redraw_shows(session, "Refreshed", cols)) << drawn_text(session, mark);

    // A resting buy far below the market from the form, then cancelled from the orders panel.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later time stamp: newest
    mark = session.output().size();
    session.send("b");
    ASSERT_TRUE(redraw_shows(session, "Order Entry", cols)) << drawn_text(session, mark);
    // The form refills an emptied price from the quote ("189.85"): keep its "1", then "00.00".
    session.send("1\t" + std::string(5, '\x7f') + "00.00\r");
    ASSERT_TRUE(redraw_shows(session, "Sent: ", cols)) << drawn_text(session, mark);
    session.send("\x1b");
    ASSERT_TRUE(redraw_shows(session, "WORKING", cols)) << drawn_text(session, mark);
    mark = session.output().size();
    session.send("\t");
    session.send("x");
    ASSERT_TRUE(redraw_shows(session, "Cancelling ", cols)) << drawn_text(session, mark);
    ASSERT_TRUE(redraw_shows(session, "CANCELE", cols)) << drawn_text(session, mark);

    // Shift+X closes the whole position at the market: flat, and the P&L is realised.
    mark = session.output().size();
    session.send("\t");
    session.send("X");
    ASSERT_TRUE(redraw_shows(session, "Closing AAPL", cols)) << drawn_text(session, mark);
    ASSERT_TRUE(redraw_shows(session, "Positions \\(0\\)", cols)) << drawn_text(session, mark);
    EXPECT_TRUE(
        redraw_shows(session, "Day RPL *-?([1-9][0-9]*\\.[0-9]{2}|0\\.(0[1-9]|[1-9][0-9]))", cols))
        << drawn_text(session, mark);

    // An order above the platform's largest size is refused, and the orders panel says why.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    mark = session.output().size();
    session.send("b");
    ASSERT_TRUE(redraw_shows(session, "Order Entry", cols)) << drawn_text(session, mark);
    session.send("20000\r");
    ASSERT_TRUE(redraw_shows(session, "Sent: ", cols)) << drawn_text(session, mark);
    session.send("\x1b");
    ASSERT_TRUE(redraw_shows(session, "REJECTE", cols)) << drawn_text(session, mark);
    ASSERT_TRUE(redraw_shows(session, "REJECTE[^│]*order\\.quantity", cols))
        << drawn_text(session, mark);

    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();

    // orders.db holds every revision once, in the order received, each order ending final.
    struct Revision {
        long long version;
        std::string status;
        int final_status;
    };
    std::map<std::string, std::vector<Revision>> logged;
    sqlite3* db = nullptr;
    const fs::path db_path = dir_ / ".local" / "share" / "brevalto" / "orders.db";
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT order_id, version, status, final_status FROM orders "
                                 "ORDER BY id",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* id = sqlite3_column_text(stmt, 0);
        const auto* text = sqlite3_column_text(stmt, 2);
        logged[id ? reinterpret_cast<const char*>(id) : ""].push_back(
            {sqlite3_column_int64(stmt, 1), text ? reinterpret_cast<const char*>(text) : "",
             sqlite3_column_int(stmt, 3)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    std::map<std::string, int> finals;
    for (const auto& [id, revisions] : logged) {
        for (std::size_t i = 1; i < revisions.size(); ++i) {
            EXPECT_LT(revisions[i - 1].version, revisions[i].version) << id;
        }
        EXPECT_EQ(revisions.back().final_status, 1) << id << " " << revisions.back().status;
        ++finals[revisions.back().status];
    }
    // The hotkey buy and the close filled, the resting buy was cancelled, the big one refused.
    EXPECT_EQ(logged.size(), 4U);
    EXPECT_EQ(finals["FILLED"], 2);
    EXPECT_EQ(finals["REJECTED"], 1);
    EXPECT_EQ(finals.size(), 3U) << "one order cancelled";
}

// The loop draws only when something changed: with no key pressed, the quotes the platform
// pushes still reach the screen one after another, and a key is still answered.
TEST_F(TuiPty, PushedQuotesShowWithoutAKey) {
    DxSim sim(BREVALTO_DXSIM_PATH, {"--start-position", "AAPL=100", "--quote-ms", "100"});
    ASSERT_GT(sim.port(), 0);
    std::ofstream(dir_ / "appdata" / "brevalto" / "config.toml")
        << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << sim.base_url()
        << "\"\nusername = \"demo\"\npassword = \"demo\"\n";
    PtySession session = in_private_keyring(dir_, env());
    PtyScreen screen(120, 32);
    const auto shows = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            screen.follow(session.output());
            if (screen.contains(text)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            session.wait_for("\x01never\x01", std::chrono::milliseconds(50));
        }
    };
    ASSERT_TRUE(shows("DISCONNECTED")) << screen.text();
    session.send("c");
    ASSERT_TRUE(shows("Positions (1)")) << screen.text();
    session.send("j");
    ASSERT_TRUE(shows("Bid ")) << screen.text();

    // The quote line as drawn, looked at for up to ten seconds without a key.
    const auto quote_line = [&] {
        for (std::size_t y = 0; y < 32; ++y) {
            if (screen.row(y).find("Bid ") != std::string::npos) return screen.row(y);
        }
        return std::string();
    };
    std::set<std::string> quotes;
    for (int i = 0; i < 100 && quotes.size() < 3; ++i) {
        session.wait_for("\x01never\x01", std::chrono::milliseconds(100));
        screen.follow(session.output());
        quotes.insert(quote_line());
    }
    EXPECT_GE(quotes.size(), 3U) << screen.text();

    session.send("\t");
    EXPECT_TRUE(shows("Orders (0) — Tab:switch")) << screen.text();
    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
}

// The journalled bodies of the requests to `path`, in the order sent.
std::vector<std::string> journal_bodies(const DxSim& sim, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : sim.journal()) {
        if (r.value("path", "") == path) out.push_back(r.value("body", ""));
    }
    return out;
}

// Waits until the journal holds `body` among the requests to `path`.
bool journal_shows(const DxSim& sim, const std::string& path, const std::string& body) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto bodies = journal_bodies(sim, path);
        if (std::find(bodies.begin(), bodies.end(), body) != bodies.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string depth_entries(const std::string& symbol) {
    return R"({"modelFilter":"ORDER","symbol":")" + symbol +
           R"("},{"modelFilter":"COMPOSITE_REGIONAL","symbol":")" + symbol + R"("})";
}

// The market pane on the platform: m shows the active symbol's ladder (a resting order's level
// marked) and its tape; the subscriptions move with the symbol and end with the pane. Then the
// short-locate popup: a locate for 100 is offered and accepted, a second one declined.
TEST_F(TuiPty, MarketPaneAndShortLocateOnThePlatform) {
    DxSim sim(BREVALTO_DXSIM_PATH, {"--start-position", "AAPL=100", "--start-position", "MSFT=10",
                                    "--quote-ms", "200", "--locate-ms", "200"});
    ASSERT_GT(sim.port(), 0);
    std::ofstream(dir_ / "appdata" / "brevalto" / "config.toml")
        << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << sim.base_url()
        << "\"\nusername = \"demo\"\npassword = \"demo\"\n"
           "[account]\nid = \"DEMO1001\"\nallow_live = false\n";
    constexpr unsigned short kCols = 120;
    constexpr unsigned short kRows = 40;
    PtySession session = in_private_keyring(dir_, env());
    session.resize(kCols, kRows);
    PtyScreen screen(kCols, kRows);
    const auto shows = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            screen.follow(session.output());
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            session.wait_for("\x01never\x01", std::chrono::milliseconds(50));
        }
    };
    const auto shows_text = [&](const std::string& text) {
        return shows([&] { return screen.contains(text); });
    };
    const auto shows_row = [&](const std::regex& pattern) {
        return shows([&] {
            for (std::size_t y = 0; y < kRows; ++y) {
                if (std::regex_search(screen.row(y), pattern)) return true;
            }
            return false;
        });
    };
    ASSERT_TRUE(shows_text("DISCONNECTED")) << screen.text();
    session.send("c");
    ASSERT_TRUE(shows_text("Positions (2)")) << screen.text();
    // The first key selects the second row (MSFT); up again is AAPL.
    session.send("j");
    ASSERT_TRUE(shows_row(std::regex("MSFT +Bid "))) << screen.text();
    session.send("k");
    ASSERT_TRUE(shows_row(std::regex("AAPL +Bid "))) << screen.text();

    // A resting buy of 2 at 100.00, far below the market.
    session.send("b");
    ASSERT_TRUE(shows_text("Order Entry")) << screen.text();
    // The form refills an emptied price from the quote: keep its "1", then "00.00".
    session.send("2\t" + std::string(5, '\x7f') + "00.00\r");
    ASSERT_TRUE(shows_text("Sent: ")) << screen.text();
    session.send("\x1b");
    ASSERT_TRUE(shows_text("WORKING")) << screen.text();
    // Closed before the next key: Esc and a key within the decoder's wait read as Alt+key.
    ASSERT_TRUE(shows([&] { return !screen.contains("Order Entry"); })) << screen.text();

    // The pane: asks, the spread, bids with the order's level marked, and the tape filling.
    session.send("m");
    ASSERT_TRUE(shows_text("Market AAPL")) << screen.text();
    ASSERT_TRUE(shows_text("spread ")) << screen.text();
    ASSERT_TRUE(shows_row(std::regex(R"(│ *100\.00 +\d+ █+ +◀2│)"))) << screen.text();
    ASSERT_TRUE(shows_row(std::regex(R"(│\d\d:\d\d:\d\d\.\d{3} +1\d\d\.\d\d +\d+ \w+ *│)")))
        << screen.text();
    ASSERT_TRUE(shows([&] {
        // Levels above and below the spread line.
        std::size_t spread = 0;
        for (std::size_t y = 0; y < kRows; ++y) {
            if (screen.row(y).find("spread ") != std::string::npos) spread = y;
        }
        const std::regex level(R"(│ *1\d\d\.\d\d +\d+ █)");
        return spread > 0 && std::regex_search(screen.row(spread - 1), level) &&
               std::regex_search(screen.row(spread + 1), level);
    })) << screen.text();
    EXPECT_TRUE(journal_shows(
        sim, "/api/marketdepth",
        R"({"symbolsToAdd":[)" + depth_entries("AAPL") + R"(],"symbolsToRemove":[]})"));
    EXPECT_TRUE(journal_shows(sim, "/api/timeandsale",
                              R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})"));

    // Another symbol: subscribed, the last one dropped.
    session.send("j");
    ASSERT_TRUE(shows_text("Market MSFT")) << screen.text();
    EXPECT_TRUE(journal_shows(sim, "/api/marketdepth",
                              R"({"symbolsToAdd":[)" + depth_entries("MSFT") +
                                  R"(],"symbolsToRemove":[)" + depth_entries("AAPL") + "]}"));
    EXPECT_TRUE(journal_shows(sim, "/api/timeandsale",
                              R"({"symbolsToAdd":["MSFT"],"symbolsToRemove":["AAPL"]})"));
    ASSERT_TRUE(shows_row(std::regex(R"(│ *4\d\d\.\d\d +\d+ █)"))) << screen.text();

    // Hidden: unsubscribed, and the tables have the whole width again.
    session.send("m");
    EXPECT_TRUE(
        journal_shows(sim, "/api/marketdepth",
                      R"({"symbolsToAdd":[],"symbolsToRemove":[)" + depth_entries("MSFT") + "]}"));
    EXPECT_TRUE(journal_shows(sim, "/api/timeandsale",
                              R"({"symbolsToAdd":[],"symbolsToRemove":["MSFT"]})"));
    ASSERT_TRUE(shows([&] { return !screen.contains("Market MSFT"); })) << screen.text();

    // Short locate for AAPL: the platform's destinations, a locate for 100 offered, accepted.
    session.send("k");
    ASSERT_TRUE(shows_row(std::regex("AAPL +Bid "))) << screen.text();
    session.send("l");
    ASSERT_TRUE(shows_text(" Short locate ")) << screen.text();
    ASSERT_TRUE(shows_text("destinations LOCA, LOCB, LOCC")) << screen.text();
    session.send("\r");
    ASSERT_TRUE(shows_text("Quantity ")) << screen.text();
    session.send("1x\r");
    ASSERT_TRUE(shows_text("Quantity must be a whole number of shares above zero"))
        << screen.text();
    session.send(
        "\x7f"
        "00\r");
    ASSERT_TRUE(shows_text("Short locate requested: 100 AAPL")) << screen.text();
    ASSERT_TRUE(shows_row(std::regex(R"(Quoted +100 +\d+\.\d{4} +\d\d:\d\d:\d\d +30001)")))
        << screen.text();
    session.send("a");
    ASSERT_TRUE(shows_text("Accept sent for offer 30001")) << screen.text();
    ASSERT_TRUE(shows_row(std::regex(R"(Accepted +100 .*30001)"))) << screen.text();
    // Answering it again is refused in the popup.
    session.send("a");
    ASSERT_TRUE(shows_text("Locate 30001 is Accepted: only an open offer can be accepted"))
        << screen.text();

    // A second locate, the newest and so the one selected, declined.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later creation time
    session.send("\r50\r");
    ASSERT_TRUE(shows_row(std::regex(R"(Quoted +50 .*30002)"))) << screen.text();
    session.send("n");
    ASSERT_TRUE(shows_text("Decline sent for offer 30002")) << screen.text();
    ASSERT_TRUE(shows_row(std::regex(R"(Declined +50 .*30002)"))) << screen.text();
    const auto accepts = journal_bodies(sim, "/api/shortlocate/accept");
    EXPECT_EQ(accepts.size(), 1U);

    session.send("\x1b");
    ASSERT_TRUE(shows([&] { return !screen.contains(" Short locate "); })) << screen.text();
    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
}

// A platform that never answers the login: q still quits at once.
TEST_F(TuiPty, QuitsWhileTheLoginStalls) {
    DxSim sim(BREVALTO_DXSIM_PATH, {"--stall-endpoint", "/api/auth/login"});
    ASSERT_GT(sim.port(), 0);
    std::ofstream(dir_ / "appdata" / "brevalto" / "config.toml")
        << "[broker]\nbase_url = \"" << sim.base_url()
        << "\"\nusername = \"demo\"\npassword = \"demo\"\n";
    PtySession session = in_private_keyring(dir_, env());
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    session.send("c");
    ASSERT_TRUE(session.wait_for("CONNECTING")) << session.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the login request is under way
    session.send("q");
    const int status = session.wait_exit(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
}
#endif

}  // namespace
}  // namespace brevalto::testing
