// The whole terminal in a pseudo-terminal through the main faults of the DXtrade platform: a
// login refused with 401, the push channel's connection cut while connected, a login that never
// answers. For each row: the message on screen, a key answered after it (the terminal stays
// responsive), a reconnect once the fault is lifted, and, where orders came before the fault,
// every revision received is in orders.db.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_terminal.hpp"
#include "sim_client.hpp"

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr unsigned short kCols = 220;
constexpr unsigned short kRows = 40;

// The program and what it shows.
class Terminal : public ScreenTerminal {
  public:
    Terminal(const fs::path& home, const std::string& debug_log)
        : ScreenTerminal(
              {"/bin/bash", std::string(BREVALTO_SOURCE_DIR) + "/scripts/with-keyring.sh",
               // The keyring runs in a HOME of its own; the program gets ours back, so
               // orders.db lands where the test looks.
               "env", "HOME=" + home.string(), BREVALTO_TUI_PATH, "--debug-log", debug_log},
              {{"APPDATA", (home / "appdata").string()},
               {"HOME", home.string()},
               {"TERM", "xterm-256color"},
               {"BREVALTO_DEBUG", ""}},
              kCols, kRows, 40s) {}
};

// A second browser session on the simulator, which places orders the terminal then receives.
class Browser {
  public:
    explicit Browser(int port) : client_(static_cast<unsigned short>(port), "") {}

    bool login() {
        auto page = client_.request("GET", "/", {{"Accept", "text/html"}});
        if (!page) return false;
        store(*page);
        const auto at = page->body.find("name=\"csrf\"");
        const auto content = page->body.find("content=\"", at);
        if (at == std::string::npos || content == std::string::npos) return false;
        csrf_ = page->body.substr(content + 9, page->body.find('"', content + 9) - content - 9);
        auto r = client_.request(
            "POST", "/api/auth/login",
            {{"Content-Type", "application/json; charset=UTF-8"}, {"Cookie", cookies()}},
            R"({"password":"demo","username":"demo"})");
        if (!r) return false;
        store(*r);
        return r->body.find("\"successful\":true") != std::string::npos;
    }

    // The order id of a new AAPL buy of one share (a limit that rests, or a market order that
    // fills at once); 0 when refused.
    long long buy(std::optional<double> limit) {
        json order{
            {"accountId", "DEMO1001"},
            {"legs",
             json::array(
                 {{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", "AAPL"}}})},
            {"orderSide", "BUY"},
            {"orderType", limit ? "LIMIT" : "MARKET"},
            {"quantity", 1},
            {"requestId", "gwt-uid-" + std::to_string(++requests_) + "-t"},
            {"timeInForce", "DAY"}};
        if (limit) order["limitPrice"] = *limit;
        auto r = client_.request("POST", "/api/orders/single",
                                 {{"Content-Type", "application/json; charset=UTF-8"},
                                  {"X-CSRF-Token", csrf_},
                                  {"Cookie", cookies()}},
                                 order.dump());
        if (!r || r->status != 200) return 0;
        const auto answer = json::parse(r->body, nullptr, false);
        return answer.is_object() ? answer.value("orderId", 0LL) : 0;
    }

  private:
    void store(const dxsim::testing::Response& r) {
        for (const auto& [name, value] : r.headers) {
            if (name != "Set-Cookie") continue;
            const auto pair = value.substr(0, value.find(';'));
            const auto eq = pair.find('=');
            if (eq != std::string::npos) jar_[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    [[nodiscard]] std::string cookies() const {
        std::string out;
        for (const auto& [name, value] : jar_)
            out += (out.empty() ? "" : "; ") + name + "=" + value;
        return out;
    }

    dxsim::testing::SimClient client_;
    std::map<std::string, std::string> jar_;
    std::string csrf_;
    int requests_ = 0;
};

enum class Fault {
    AtConnect,       // the fault is on from the start; c shows it
    WhileConnected,  // connected with orders first, then the push channel's connection is cut
};

struct Row {
    std::string name;
    std::vector<std::string> args;
    Fault fault;
    std::string shown;    // the status line after the fault; {base} is the simulator's URL
    std::string recover;  // the keys that reconnect once the fault is lifted
    bool slow = false;    // the attempt lasts: a key is answered while it runs
};

class TuiFaults : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(dir_ / "appdata" / "brevalto"); }

    void write_config(const std::string& base_url) {
        std::ofstream(dir_ / "appdata" / "brevalto" / "config.toml")
            << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << base_url
            << "\"\nusername = \"demo\"\npassword = \"demo\"\n[account]\nallow_live = false\n";
    }

    TempDir scratch_{"brevalto-fault-pty"};
    const fs::path& dir_ = scratch_.path();
};

TEST_F(TuiFaults, MainRows) {
    const Row rows[] = {
        {"login refused with 401",
         {"--fail-endpoint", "/api/auth/login=401"},
         Fault::AtConnect,
         "Connection failed: HTTP error: HTTP 401 from {base}/api/auth/login: "
         R"({"errorCode":"401","message":"Simulated failure"})",
         "c"},
        {"push channel cut while connected",
         {},
         Fault::WhileConnected,
         "Push channel broken: End of file — press d, then c to reconnect",
         "dc"},
        {"login never answered",
         {"--stall-endpoint", "/api/auth/login"},
         Fault::AtConnect,
         "Connection failed: HTTP error: {base}/api/auth/login: timed out after 20 s",
         "c",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DxSim sim(BREVALTO_DXSIM_PATH, row.args);
        ASSERT_GT(sim.port(), 0);
        write_config(sim.base_url());
        fs::remove_all(dir_ / ".local");
        Terminal terminal(dir_, (dir_ / "debug.log").string());
        ASSERT_TRUE(terminal.shows("DISCONNECTED")) << terminal.screen();
        std::string shown = row.shown;
        if (const auto at = shown.find("{base}"); at != std::string::npos) {
            shown.replace(at, 6, sim.base_url());
        }

        std::vector<std::pair<std::string, std::string>> before;
        terminal.press("c");
        if (row.slow) {
            ASSERT_TRUE(terminal.shows("Connecting to dxTrade…")) << terminal.screen();
            // Answered while the attempt runs.
            terminal.press("c");
            EXPECT_TRUE(terminal.shows("Already connected — press d to disconnect", 5s))
                << terminal.screen();
        } else if (row.fault == Fault::WhileConnected) {
            ASSERT_TRUE(terminal.shows("Connected to dxtrade")) << terminal.screen();
            Browser browser(sim.port());
            ASSERT_TRUE(browser.login());
            const long long resting = browser.buy(1.00);
            const long long filled = browser.buy(std::nullopt);
            ASSERT_NE(resting, 0);
            ASSERT_NE(filled, 0);
            ASSERT_TRUE(terminal.shows(" Orders (2) ")) << terminal.screen();
            ASSERT_TRUE(terminal.shows("FILLED")) << terminal.screen();
            before = {{std::to_string(resting), "WORKING"}, {std::to_string(filled), "FILLED"}};
            sim.signal(SIGUSR2);
        }
        EXPECT_TRUE(terminal.shows(shown)) << terminal.screen();
        if (row.fault == Fault::WhileConnected) {
            EXPECT_TRUE(terminal.shows(" PUSH CLOSED ")) << terminal.screen();
        }
        // Answered after the fault: Tab moves the focus to the orders panel.
        terminal.press("\t");
        EXPECT_TRUE(terminal.shows(fmt::format(" Orders ({}) — Tab:switch", before.size()), 5s))
            << terminal.screen();

        sim.signal(SIGUSR1);
        terminal.press(row.recover);
        EXPECT_TRUE(terminal.shows("Connected to dxtrade")) << terminal.screen();
        EXPECT_TRUE(terminal.shows("DEMO1001")) << terminal.screen();
        const int status = terminal.quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // Every revision the terminal showed before the fault was written.
        const auto logged = logged_orders(dir_ / ".local" / "share" / "brevalto" / "orders.db");
        for (const auto& revision : before) {
            EXPECT_NE(std::find(logged.begin(), logged.end(), revision), logged.end())
                << revision.first << " " << revision.second;
        }
    }
}

// Events that come while the loop sleeps (no quote streams, no key) wake it: orders a second
// session places, and then the push channel's end, are on screen without a key, within
// `refresh_ms` and a margin.
TEST_F(TuiFaults, EventsWakeTheSleepingLoop) {
    DxSim sim(BREVALTO_DXSIM_PATH, {});
    ASSERT_GT(sim.port(), 0);
    write_config(sim.base_url());
    std::ofstream(dir_ / "appdata" / "brevalto" / "config.toml", std::ios::app)
        << "[tui]\nrefresh_ms = 1000\n";
    Terminal terminal(dir_, (dir_ / "debug.log").string());
    ASSERT_TRUE(terminal.shows("DISCONNECTED")) << terminal.screen();
    terminal.press("c");
    ASSERT_TRUE(terminal.shows("Connected to dxtrade")) << terminal.screen();
    ASSERT_TRUE(terminal.shows(" Orders (0) ")) << terminal.screen();
    Browser browser(sim.port());
    ASSERT_TRUE(browser.login());
    for (int placed = 1; placed <= 2; ++placed) {
        ASSERT_NE(browser.buy(1.00), 0);
        EXPECT_TRUE(terminal.shows(fmt::format(" Orders ({}) ", placed), 11s))
            << terminal.screen();
    }
    sim.signal(SIGUSR2);
    EXPECT_TRUE(terminal.shows(" PUSH CLOSED ", 11s)) << terminal.screen();
    const int status = terminal.quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace brevalto::testing
