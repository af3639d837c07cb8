// The risk gate, the panic key and closing, in the whole terminal against both simulators in a
// real pseudo-terminal: what the platform received, what the screen shows and what orders.db
// holds afterwards.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_screen.hpp"
#include "pty_session.hpp"

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` on the order log, values as text (NULL as empty).
Rows query(const fs::path& db_path, const char* sql) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db_path;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// The last logged status of every order, by order id.
std::map<std::string, std::string> final_statuses(const fs::path& db) {
    std::map<std::string, std::string> out;
    for (const auto& row : query(db, "SELECT order_id, status FROM orders ORDER BY id")) {
        out[row[0]] = row[1];
    }
    return out;
}

// The program in a pseudo-terminal, its screen followed as it draws.
class Terminal {
  public:
    Terminal(const fs::path& dir, std::vector<std::string> argv)
        : session_(argv, {{"APPDATA", (dir / "appdata").string()},
                          {"HOME", dir.string()},
                          {"TERM", "xterm-256color"},
                          {"BREVALTO_DEBUG", ""}}) {}

    void send(const std::string& keys) { session_.send(keys); }

    // Waits (at most 30 s) until `ready` holds for the screen.
    bool until(const std::function<bool(const PtyScreen&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            screen_.follow(session_.output());
            if (ready(screen_)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            session_.wait_for("\x01never\x01", std::chrono::milliseconds(50));
        }
    }
    bool shows(const std::string& text) {
        return until([&](const PtyScreen& s) { return s.contains(text); });
    }
    // The number of screen rows that hold `text`.
    [[nodiscard]] std::size_t rows_with(const std::string& text) const {
        std::size_t count = 0;
        for (std::size_t y = 0; y < 32; ++y)
            count += screen_.row(y).find(text) != std::string::npos;
        return count;
    }
    bool rows_become(const std::string& text, std::size_t count) {
        return until([&](const PtyScreen&) { return rows_with(text) == count; });
    }
    [[nodiscard]] std::string text() const { return screen_.text(); }

    int quit() {
        session_.send("q");
        return session_.wait_exit();
    }

  private:
    PtySession session_;
    PtyScreen screen_{120, 32};
};

// Esc, and the popup gone before the next key: an Esc followed at once by a key reads as Alt.
void close_popup(Terminal& t) {
    t.send("\x1b");
    ASSERT_TRUE(t.until([](const PtyScreen& s) {
        return !s.contains("Order Entry") && !s.contains(" Panic ");
    })) << t.text();
}

// Two resting buys far below the market from the order form (the price the form takes from the
// quote keeps its first digit: "190.00" becomes "1.00"), quantities 1 and 2.
void place_two_resting_buys(Terminal& t) {
    for (const char* quantity : {"1", "2"}) {
        t.send("b");
        ASSERT_TRUE(t.shows("Order Entry")) << t.text();
        t.send(std::string(quantity) + "\t" + std::string(5, '\x7f') + ".00\r");
        ASSERT_TRUE(t.shows("Sent: ")) << t.text();
        close_popup(t);
    }
}

class RiskPty : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(dir_ / "appdata" / "brevalto"); }
    void write_config(const std::string& text) const {
        std::ofstream(dir_ / "appdata" / "brevalto" / "config.toml") << text;
    }
    [[nodiscard]] fs::path db() const {
        return dir_ / ".local" / "share" / "brevalto" / "orders.db";
    }

    TempDir scratch_{"brevalto-risk-pty"};
    const fs::path& dir_ = scratch_.path();
};

std::size_t requests_to(const DxSim& sim, const std::string& path) {
    const auto journal = sim.journal();
    return static_cast<std::size_t>(
        std::count_if(journal.begin(), journal.end(),
                      [&](const auto& r) { return r.value("path", "") == path; }));
}

// DXtrade: an order over max_order_quantity never reaches the platform and becomes a
// risk_blocks row; a repeated hotkey inside duplicate_window_ms is refused while the first
// fills; p y cancels both resting orders, p f leaves the account flat.
TEST_F(RiskPty, DxtradeGatePanicAndFlatten) {
    DxSim sim(BREVALTO_DXSIM_PATH, {"--start-position", "AAPL=100", "--start-position", "MSFT=50",
                                    "--quote-ms", "600000"});
    ASSERT_GT(sim.port(), 0);
    write_config("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + sim.base_url() +
                 "\"\nusername = \"demo\"\npassword = \"demo\"\n"
                 "[account]\nid = \"DEMO1001\"\nallow_live = false\n"
                 "[risk]\nduplicate_window_ms = 60000\n");
    const std::string script =
        "HOME=\"$1\" \"$0\"; status=$?; exit $status";  // the keyring in a HOME of its own
    Terminal t(dir_, {"/bin/bash", std::string(BREVALTO_SOURCE_DIR) + "/scripts/with-keyring.sh",
                      "bash", "-c", script, BREVALTO_TUI_PATH, dir_.string()});
    ASSERT_TRUE(t.shows("DISCONNECTED")) << t.text();
    t.send("c");
    ASSERT_TRUE(t.shows("Positions (2)")) << t.text();
    t.send("j");
    ASSERT_TRUE(t.shows("Bid ")) << t.text();

    t.send("b");
    ASSERT_TRUE(t.shows("Order Entry")) << t.text();
    t.send("50000\r");
    ASSERT_TRUE(t.shows("Blocked: quantity 50000 is above max_order_quantity 10000")) << t.text();
    close_popup(t);
    EXPECT_EQ(requests_to(sim, "/api/orders/single"), 0U);

    t.send("!");
    ASSERT_TRUE(t.shows("FILLED")) << t.text();
    t.send("!");
    ASSERT_TRUE(t.shows("Blocked: the same order as ")) << t.text();
    EXPECT_EQ(requests_to(sim, "/api/orders/single"), 1U);

    place_two_resting_buys(t);
    ASSERT_TRUE(t.rows_become("WORKING", 2)) << t.text();
    t.send("p");
    ASSERT_TRUE(t.shows(" Panic ")) << t.text();
    EXPECT_TRUE(t.shows("2 working orders, 2 open positions")) << t.text();
    t.send("y");
    ASSERT_TRUE(t.shows("Panic: cancelled 2 of 2 orders")) << t.text();
    ASSERT_TRUE(t.rows_become("WORKING", 0)) << t.text();
    EXPECT_EQ(requests_to(sim, "/api/orders/cancel"), 2U);

    t.send("p");
    ASSERT_TRUE(t.shows(" Panic ")) << t.text();
    t.send("f");
    ASSERT_TRUE(t.shows("Panic: cancelled 0 of 0 orders, closed 2 of 2 positions")) << t.text();
    ASSERT_TRUE(t.shows("Positions (0)")) << t.text();
    EXPECT_EQ(requests_to(sim, "/api/positions/close"), 2U);
    const int status = t.quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const Rows blocks = query(db(),
                              "SELECT account, side, order_type, quantity, rule, message "
                              "FROM risk_blocks ORDER BY time_ms");
    ASSERT_EQ(blocks.size(), 2U);
    EXPECT_EQ(blocks[0], (std::vector<std::string>{
                             "DEMO1001", "BUY", "LIMIT", "50000.0", "max_order_quantity",
                             "Blocked: quantity 50000 is above max_order_quantity 10000"}));
    EXPECT_EQ(blocks[1][4], "duplicate_window_ms");
    std::map<std::string, int> finals;
    for (const auto& [id, last] : final_statuses(db())) ++finals[last];
    EXPECT_EQ(finals["CANCELED"] + finals["CANCELLED"], 2) << "both resting buys";
    EXPECT_EQ(finals["FILLED"], 3) << "the hotkey buy and the two closes";
}

// The gateway: p y cancels both resting orders, x on the long position sells its quantity at
// market and the position goes to 0, p f closes the others.
TEST_F(RiskPty, IbkrPanicAndCloseAtMarket) {
    const fs::path book = dir_ / "book.json";
    std::ofstream(book) << R"({"accounts": {"DU1234567": {"positions": [
        {"symbol": "AAPL", "quantity": 10, "avgCost": 180},
        {"symbol": "MSFT", "quantity": -5, "avgCost": 400},
        {"symbol": "TSLA", "quantity": 3, "avgCost": 200}]}}, "orders": []})";
    GatewaySim sim(BREVALTO_TWSSIM_PATH, {"--tick-ms", "600000", "--config", book.string()},
                   (dir_ / "journal.jsonl").string());
    ASSERT_GT(sim.port(), 0);
    write_config("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" +
                 sim.address() + "\"\n[account]\nallow_live = false\n");
    Terminal t(dir_, {BREVALTO_TUI_PATH});
    ASSERT_TRUE(t.shows("DISCONNECTED")) << t.text();
    t.send("c");
    ASSERT_TRUE(t.shows("Positions (3)")) << t.text();
    t.send("j");
    ASSERT_TRUE(t.shows("Bid ")) << t.text();

    place_two_resting_buys(t);
    ASSERT_TRUE(t.rows_become("WORKING", 2)) << t.text();
    t.send("p");
    ASSERT_TRUE(t.shows("2 working orders, 3 open positions")) << t.text();
    t.send("y");
    ASSERT_TRUE(t.shows("Panic: cancelled 2 of 2 orders")) << t.text();
    ASSERT_TRUE(t.rows_become("WORKING", 0)) << t.text();
    EXPECT_EQ(sim.received("4").size(), 2U) << "two cancels";

    // The first position, AAPL 10: x sells 10 at market for the day.
    t.send("k");
    t.send("x");
    ASSERT_TRUE(t.shows("Closing AAPL")) << t.text();
    const auto placed = sim.received("3", 3);
    ASSERT_EQ(placed.size(), 3U);
    EXPECT_EQ(placed[2][16], "SELL");
    EXPECT_EQ(placed[2][17], "10");
    EXPECT_EQ(placed[2][18], "MKT");
    EXPECT_EQ(placed[2][21], "DAY");
    // Flat: the gateway reports the position with size 0, the row leaves the positions panel.
    ASSERT_TRUE(t.until([](const PtyScreen& s) {
        if (!s.contains("Positions (2)")) return false;
        for (std::size_t y = 0; y < 32; ++y) {
            if (s.row(y).starts_with("│AAPL ")) return false;
        }
        return true;
    })) << t.text();

    t.send("p");
    ASSERT_TRUE(t.shows("0 working orders, 2 open positions")) << t.text();
    t.send("f");
    ASSERT_TRUE(t.shows("Panic: cancelled 0 of 0 orders, closed 2 of 2 positions")) << t.text();
    const auto closes = sim.received("3", 5);
    ASSERT_EQ(closes.size(), 5U);
    EXPECT_EQ(closes[3][16] + " " + closes[3][17] + " " + closes[3][18], "BUY 5 MKT");
    EXPECT_EQ(closes[4][16] + " " + closes[4][17] + " " + closes[4][18], "SELL 3 MKT");
    t.send("p");
    EXPECT_TRUE(t.shows("0 working orders, 0 open positions")) << t.text();
    close_popup(t);
    const int status = t.quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::map<std::string, int> finals;
    for (const auto& [id, last] : final_statuses(db())) ++finals[last];
    EXPECT_EQ(finals["CANCELLED"] + finals["CANCELED"], 2) << "both resting buys";
}

}  // namespace
}  // namespace brevalto::testing
