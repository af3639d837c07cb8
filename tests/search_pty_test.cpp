// The whole terminal finding a symbol on each simulator in a real pseudo-terminal: / and a few
// letters list matches with their details, Enter makes the symbol active with a live quote and
// puts it on the watchlist, a hotkey buys it with no position in it before, and the watchlist is
// there again after a restart.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_screen.hpp"
#include "pty_session.hpp"

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;

// A row of the screen that holds every one of `parts`.
bool row_with(const PtyScreen& screen, std::initializer_list<std::string_view> parts,
              unsigned short rows) {
    for (std::size_t y = 0; y < rows; ++y) {
        const std::string row = screen.row(y);
        bool all = true;
        for (const auto part : parts) all = all && row.find(part) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// Follows the program's output until a row holds every one of `parts` (at most 30 s).
class Screen {
  public:
    Screen(PtySession& session, unsigned short cols, unsigned short rows)
        : session_(session), screen_(cols, rows), rows_(rows) {}

    bool wait_row(std::initializer_list<std::string_view> parts) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            screen_.follow(session_.output());
            if (row_with(screen_, parts, rows_)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            session_.wait_for("\x01never\x01", std::chrono::milliseconds(100));
        }
    }
    std::string text() {
        screen_.follow(session_.output());
        return screen_.text();
    }

  private:
    PtySession& session_;
    PtyScreen screen_;
    unsigned short rows_;
};

struct Market {
    std::string description;     // MSFT's in the result list
    std::string first_details;   // the details of the first result for "MS"
    std::string second_details;  // and of the second
    int msft_index = 0;          // where MSFT is in the list
};

// From a connected screen with no MSFT position: find MSFT, make it active, buy one with the
// default Shift+! hotkey.
void find_and_buy_msft(PtySession& session, Screen& screen, const Market& market) {
    session.send("/");
    ASSERT_TRUE(screen.wait_row({" Find symbol "})) << screen.text();
    session.send("MS");
    ASSERT_TRUE(screen.wait_row({"MSFT", market.description})) << screen.text();
    ASSERT_TRUE(screen.wait_row({market.first_details})) << screen.text();
    session.send("\x1b[B");
    ASSERT_TRUE(screen.wait_row({market.second_details})) << screen.text();
    session.send("\x1b[A");
    ASSERT_TRUE(screen.wait_row({market.first_details})) << screen.text();
    for (int i = 0; i < market.msft_index; ++i) session.send("\x1b[B");
    ASSERT_TRUE(screen.wait_row({"MSFT — "})) << screen.text();
    session.send("\r");
    // The quote line: the symbol, then its live bid and ask.
    ASSERT_TRUE(screen.wait_row({"  MSFT  Bid ", "Ask "})) << screen.text();
    EXPECT_TRUE(screen.wait_row({"Watchlist (1)"})) << screen.text();
    session.send("!");
    // At 80 columns the orders table cuts its cells to a few letters.
    EXPECT_TRUE(screen.wait_row({"│MSF", " BU", " FILL"})) << screen.text();
    EXPECT_TRUE(screen.wait_row({"MSFT", "1.0"})) << "a position now: " << screen.text();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The same configuration again, not connected: the watchlist panel lists MSFT.
void restart_shows_the_watchlist(const std::map<std::string, std::string>& env, unsigned short cols,
                                 unsigned short rows) {
    PtySession again({BREVALTO_TUI_PATH}, env, cols, rows);
    Screen screen(again, cols, rows);
    EXPECT_TRUE(screen.wait_row({"Watchlist (1)"})) << screen.text();
    EXPECT_TRUE(screen.wait_row({"MSFT", "--"})) << screen.text();
    again.send("q");
    const int status = again.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << again.output();
}

TEST(SearchPty, FindsWatchesAndTradesOnTheDxTradeSimulator) {
    TempDir dir{"search-pty-dx"};
    DxSim sim(BREVALTO_DXSIM_PATH, {"--quote-ms", "200"});
    ASSERT_GT(sim.port(), 0);
    const fs::path config = dir.path() / "appdata" / "brevalto" / "config.toml";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << sim.base_url()
                          << "\"\nusername = \"demo\"\npassword = \"demo\"\n"
                             "[account]\nallow_live = false\n";
    const std::map<std::string, std::string> env{{"APPDATA", (dir.path() / "appdata").string()},
                                                 {"HOME", dir.path().string()},
                                                 {"TERM", "xterm-256color"},
                                                 {"BREVALTO_DEBUG", ""}};
    {
        // The login moves into a keyring of the session's own.
        PtySession session(
            {"/bin/bash", std::string(BREVALTO_SOURCE_DIR) + "/scripts/with-keyring.sh", "bash",
             "-c", "HOME=\"$1\" \"$0\"", BREVALTO_TUI_PATH, dir.path().string()},
            env);
        Screen screen(session, 120, 32);
        ASSERT_TRUE(screen.wait_row({"DISCONNECTED"})) << session.output();
        session.send("c");
        ASSERT_TRUE(screen.wait_row({"DEMO1001", "PAPER"})) << screen.text();
        ASSERT_TRUE(screen.wait_row({"Positions (0)"})) << screen.text();
        find_and_buy_msft(
            session, screen,
            {"Microsoft Corporation", "MSFT — Microsoft Corporation", "MS — Morgan Stanley", 0});
        session.send("q");
        const int status = session.wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
    }
    const std::string saved = read_text(config);
    EXPECT_NE(saved.find("watchlist = [\"MSFT\"]"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("password"), std::string::npos) << saved;
    restart_shows_the_watchlist(env, 120, 32);
}

// At 80×24, on an account without positions.
TEST(SearchPty, FindsWatchesAndTradesOnTheGatewaySimulator) {
    TempDir dir{"search-pty-ibkr"};
    GatewaySim sim(BREVALTO_TWSSIM_PATH, {"--empty", "--tick-ms", "600000"},
                   (dir.path() / "journal.jsonl").string());
    ASSERT_GT(sim.port(), 0);
    const fs::path config = dir.path() / "appdata" / "brevalto" / "config.toml";
    fs::create_directories(config.parent_path());
    std::ofstream(config)
        << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \""
        << sim.address() << "\"\n[account]\nallow_live = false\n";
    const std::map<std::string, std::string> env{{"APPDATA", (dir.path() / "appdata").string()},
                                                 {"HOME", dir.path().string()},
                                                 {"TERM", "xterm-256color"},
                                                 {"BREVALTO_DEBUG", ""}};
    {
        PtySession session({BREVALTO_TUI_PATH}, env, 80, 24);
        Screen screen(session, 80, 24);
        ASSERT_TRUE(screen.wait_row({"DISCONNECTED"})) << session.output();
        session.send("c");
        ASSERT_TRUE(screen.wait_row({"DU1234567  PAPER"})) << screen.text();
        // The gateway ranks the exact symbol first.
        find_and_buy_msft(session, screen,
                          {"MICROSOFT CORP", "MS — MORGAN STANLEY", "MSFT — MICROSOFT CORP", 1});
        session.send("q");
        const int status = session.wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
    }
    EXPECT_NE(read_text(config).find("watchlist = [\"MSFT\"]"), std::string::npos);
    restart_shows_the_watchlist(env, 80, 24);
}

}  // namespace
}  // namespace brevalto::testing
