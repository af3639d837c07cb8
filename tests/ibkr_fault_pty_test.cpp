// The whole terminal in a pseudo-terminal through the main faults of the TWS gateway: the
// handshake refused, the handshake never answered, the gateway connection cut while connected.
// For each row: the message on screen, a key answered after it (the terminal stays
// responsive), a reconnect with c once the fault is lifted, and, where orders came before the
// fault, every revision received is in orders.db.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_terminal.hpp"

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wide enough for the longest connect error on one status line.
constexpr unsigned short kCols = 340;
constexpr unsigned short kRows = 40;

// The program and what it shows.
class Terminal : public ScreenTerminal {
  public:
    explicit Terminal(const fs::path& home)
        : ScreenTerminal({BREVALTO_TUI_PATH},
                         {{"APPDATA", (home / "appdata").string()},
                          {"HOME", home.string()},
                          {"TERM", "xterm-256color"},
                          {"BREVALTO_DEBUG", ""}},
                         kCols, kRows, 30s) {}
};

enum class Fault {
    AtConnect,       // the fault is on from the start; c shows it
    WhileConnected,  // connected with orders first, then the gateway cuts the connection
};

struct Row {
    std::string name;
    std::vector<std::string> args;
    Fault fault;
    std::string shown;    // the status line after the fault; {gw} is the gateway's address
    std::string recover;  // the keys that reconnect once the fault is lifted
    bool slow = false;    // the attempt lasts: a key is answered while it runs
};

const std::string kRejectedHint =
    " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
    "Check that TWS is running and API connections are enabled.";

TEST(IbkrFaultPty, MainRows) {
    // A fresh terminal for each row: its first attempt uses client id 2001.
    const Row rows[] = {
        {"handshake refused",
         {"--refuse-handshake"},
         Fault::AtConnect,
         "Connection failed: config error: Failed to connect to TWS/Gateway at {gw} "
         "(client_id=2001): connection reset by the gateway during the handshake" +
             kRejectedHint,
         "c"},
        {"gateway connection cut while connected",
         {},
         Fault::WhileConnected,
         "TWS/Gateway connection lost (connection reset by the gateway) — press d, then c to "
         "reconnect",
         "dc"},
        {"handshake never answered",
         {"--stall-handshake"},
         Fault::AtConnect,
         "Connection failed: config error: Failed to connect to TWS/Gateway at {gw} "
         "(client_id=2001): timed out after 10 s waiting for the gateway's handshake answer — "
         "TWS/Gateway took the connection but did not answer: is this its API port, and is TWS "
         "waiting for you to accept the connection?",
         "c",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir{"ibkr-fault-pty"};
        auto args = row.args;
        // Quotes that stand still: a hotkey's price stays where it was computed.
        args.insert(args.end(), {"--tick-ms", "600000", "--pnl-ms", "200"});
        GatewaySim sim(BREVALTO_TWSSIM_PATH, args, (dir.path() / "journal.jsonl").string());
        ASSERT_GT(sim.port(), 0);
        fs::create_directories(dir.path() / "appdata" / "brevalto");
        std::ofstream(dir.path() / "appdata" / "brevalto" / "config.toml")
            << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \""
            << sim.address() << "\"\n[account]\nallow_live = false\n";
        std::string shown = row.shown;
        if (const auto at = shown.find("{gw}"); at != std::string::npos) {
            shown.replace(at, 4, sim.address());
        }
        Terminal terminal(dir.path());
        ASSERT_TRUE(terminal.shows("DISCONNECTED")) << terminal.screen();

        std::vector<std::pair<std::string, std::string>> before;
        std::size_t orders_shown = 0;
        terminal.press("c");
        if (row.slow) {
            ASSERT_TRUE(terminal.shows("Connecting to IBKR…")) << terminal.screen();
            // Answered while the attempt runs.
            terminal.press("c");
            EXPECT_TRUE(terminal.shows("Already connected — press d to disconnect", 5s))
                << terminal.screen();
        } else if (row.fault == Fault::WhileConnected) {
            ASSERT_TRUE(terminal.shows("Connected to ibkr")) << terminal.screen();
            ASSERT_TRUE(terminal.shows(" Orders (1) ")) << terminal.screen();
            // The selected position's quote (MSFT), then a buy at the ask that fills and a sell
            // above the bid that rests.
            terminal.press("\x1b[B");
            ASSERT_TRUE(terminal.shows("Ask ")) << terminal.screen();
            terminal.press("!");
            ASSERT_TRUE(terminal.shows("FILLED")) << terminal.screen();
            terminal.press(
                "\x1b"
                "1");
            ASSERT_TRUE(terminal.shows(" Orders (3) ")) << terminal.screen();
            const auto placed = sim.received("3", 2);
            ASSERT_EQ(placed.size(), 2u);
            before = {{placed[0].at(1), "FILLED"}, {placed[1].at(1), "WORKING"}};
            orders_shown = 3;
            ASSERT_TRUE(terminal.shows("WORKING")) << terminal.screen();
            sim.signal(SIGUSR2);
        }
        EXPECT_TRUE(terminal.shows(shown)) << terminal.screen();
        if (row.fault == Fault::WhileConnected) {
            EXPECT_TRUE(terminal.shows(" GATEWAY LOST ")) << terminal.screen();
            // A hotkey no longer prices from the quote the connection left behind.
            terminal.press("!");
            EXPECT_TRUE(
                terminal.shows("No live quote for MSFT: the TWS/Gateway connection lost "
                               "(connection reset by the gateway) — press d, then c",
                               5s))
                << terminal.screen();
        }
        // Answered after the fault: Tab moves the focus to the orders panel.
        terminal.press("\t");
        EXPECT_TRUE(terminal.shows(fmt::format(" Orders ({}) — Tab:switch", orders_shown), 5s))
            << terminal.screen();

        sim.signal(SIGUSR1);
        terminal.press(row.recover);
        EXPECT_TRUE(terminal.shows("Connected to ibkr")) << terminal.screen();
        EXPECT_TRUE(terminal.shows("DU1234567  PAPER")) << terminal.screen();
        const int status = terminal.quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // Every revision the terminal showed before the fault was written.
        const auto logged =
            logged_orders(dir.path() / ".local" / "share" / "brevalto" / "orders.db");
        for (const auto& revision : before) {
            EXPECT_NE(std::find(logged.begin(), logged.end(), revision), logged.end())
                << revision.first << " " << revision.second;
        }
    }
}

}  // namespace
}  // namespace brevalto::testing
