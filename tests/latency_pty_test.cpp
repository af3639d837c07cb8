// Per-order latency and the day report with the whole terminal: three hotkey orders on the
// DXtrade simulator leave three timed rows in orders.db and the figure in the header; the
// report of that database counts them and realises the P&L their fills give, as text and as a
// page a strict parser accepts.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_session.hpp"

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program inside a private keyring, with HOME (where orders.db goes) given back to it.
PtySession in_private_keyring(const fs::path& dir, const std::map<std::string, std::string>& env) {
    // The words after the `-c` script become its $0 and $1, so the program's path and the
    // directory travel as plain arguments and need no quoting inside the script. `exec` replaces
    // that shell with the program.
    return PtySession({"/bin/bash", std::string(BREVALTO_SOURCE_DIR) + "/scripts/with-keyring.sh",
                       "bash", "-c", "HOME=\"$1\" exec \"$0\"", BREVALTO_TUI_PATH, dir.string()},
                      env);
}

// The output from byte `mark` on with its control sequences cut out. This is a stream, not a
// screen: cursor moves vanish, so texts drawn apart can end up side by side, and older frames
// after the mark stay in. A mark past the end gives an empty string, where substr alone would
// throw.
std::string drawn_text(const PtySession& session, std::size_t mark) {
    static const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]|\x1b[=>]");
    return std::regex_replace(session.output().substr(std::min(mark, session.output().size())),
                              control, "");
}

// Makes the program draw its whole screen again (a new size) until `pattern` shows.
bool redraw_shows(PtySession& session, const std::string& pattern, unsigned short& cols,
                  std::chrono::seconds limit = 30s) {
    const std::regex wanted(pattern);
    // Repeated redraws are needed because the awaited state may arrive only after an earlier one
    // was drawn.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Taken before the resize, so a match cannot come from output already read in an earlier
        // round.
        const std::size_t mark = session.output().size();
        // The width has to differ from the current one to count as a new size. `cols` is the
        // caller's variable, so the alternation carries over from call to call: 120, 121, 120 and
        // so on.
        cols = cols == 120 ? 121 : 120;
        session.resize(cols, 32);
        // The needle is not expected to appear; the call serves to collect output for 400 ms.
        session.wait_for("\x01never\x01", 400ms);
        if (std::regex_search(drawn_text(session, mark), wanted)) return true;
    }
    return false;
}

using Row = std::vector<std::optional<std::string>>;

// Rows of one statement as text, with SQL NULL as nullopt. A database that cannot be opened or a
// statement that does not prepare gives no rows, the same as an empty result, so callers check the
// size before indexing. Read-only mode never creates a missing file, which lets a test poll before
// the program has made its log.
std::vector<Row> query(const fs::path& path, const std::string& sql) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                Row row;
                for (int i = 0; i < sqlite3_column_count(s); ++i) {
                    const auto* text = sqlite3_column_text(s, i);
                    row.push_back(
                        text ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                             : std::nullopt);
                }
                rows.push_back(std::move(row));
            }
        }
        // Finalizing a null statement does nothing, so a failed prepare needs no branch of its
        // own.
        sqlite3_finalize(s);
    }
    // SQLite usually hands back a handle even when opening fails, and it must be closed too;
    // closing null is harmless.
    sqlite3_close(db);
    return rows;
}

// Waits until `count` orders have a FILLED revision in the log the running terminal writes.
bool wait_filled(const fs::path& db, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto rows =
            query(db, "SELECT COUNT(DISTINCT order_id) FROM orders WHERE status = 'FILLED'");
        // The rows are empty while the log or its table does not exist yet; that counts as "not
        // filled yet" and the loop polls on. DISTINCT keeps an order with several FILLED revisions
        // from counting twice.
        if (!rows.empty() && rows[0][0] && std::stoul(*rows[0][0]) >= count) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// `status` is the exit code, or -1 when the command could not be started or did not exit normally;
// `out` holds stdout and stderr together.
struct Command {
    int status;
    std::string out;
};

// Runs the program without a terminal through the shell. `args` is pasted in as shell text, so a
// caller passing a path must quote it itself; `home` selects which orders.db is read.
Command run_program(const fs::path& home, const std::string& args) {
    const std::string command =
        "HOME='" + home.string() + "' '" + BREVALTO_TUI_PATH + "' " + args + " 2>&1";
    Command result{-1, {}};
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.out.append(buffer, n);
    }
    // The pipe has been read to its end by now, so the program is not left blocked on a full pipe
    // while pclose waits for it.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(LatencyPty, ThreeHotkeyOrdersAreTimedAndReported) {
    TempDir scratch("brevalto-latency-pty");
    const fs::path& dir = scratch.path();
    DxSim sim(BREVALTO_DXSIM_PATH, {"--start-position", "AAPL=100", "--quote-ms", "200"});
    ASSERT_GT(sim.port(), 0);
    fs::create_directories(dir / "appdata" / "brevalto");
    // Two buys of 2 at the ask, then a sale of 3 priced through the bid: all three fill.
    std::ofstream(dir / "appdata" / "brevalto" / "config.toml")
        << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << sim.base_url()
        << "\"\nusername = \"demo\"\npassword = \"demo\"\n"
           "[account]\nid = \"DEMO1001\"\nallow_live = false\n"
           "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 2.0\n"
           "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 3.0\n"
           "price_offset = -0.5\n";
    PtySession session = in_private_keyring(dir, {{"APPDATA", (dir / "appdata").string()},
                                                  {"TERM", "xterm-256color"},
                                                  {"BREVALTO_DEBUG", ""}});
    // Follows from the HOME given to the program above; run_program gets the same directory later
    // and so reports on this log.
    const fs::path db = dir / ".local" / "share" / "brevalto" / "orders.db";
    // Matches the session's default width, so the first redraw really changes the size, to 121.
    unsigned short cols = 120;
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    std::size_t mark = session.output().size();
    session.send("c");
    ASSERT_TRUE(redraw_shows(session, "Connected to dxtrade", cols)) << drawn_text(session, mark);
    ASSERT_TRUE(redraw_shows(session, "AAPL *100\\.0", cols)) << drawn_text(session, mark);
    // Searches everything drawn since the connect key, not just the latest frame.
    EXPECT_FALSE(std::regex_search(drawn_text(session, mark), std::regex("ack [0-9.]+ ms")))
        << "no figure before the first order";
    // Selecting the position makes AAPL the active symbol; its quote must be there before the
    // hotkeys, which price from it.
    session.send("j");
    ASSERT_TRUE(redraw_shows(session, "Ask ", cols)) << drawn_text(session, mark);

    // The escape byte and the "1" are separate literals because a hex escape takes every hex digit
    // that follows: "\x1b1" would be read as one character. Together they are Alt+1.
    const std::pair<const char*, const char*> keys[] = {{"!", "Buy AAPL ×2 @ "},
                                                        {"!", "Buy AAPL ×2 @ "},
                                                        {"\x1b"
                                                         "1",
                                                         "Sell AAPL ×3 @ "}};
    std::size_t filled = 0;
    for (const auto& [bytes, status] : keys) {
        mark = session.output().size();
        session.send(bytes);
        ASSERT_TRUE(redraw_shows(session, status, cols)) << drawn_text(session, mark);
        // The count is cumulative, and the next key waits for the fill, so the orders fill in the
        // sequence the P&L below relies on.
        ASSERT_TRUE(wait_filled(db, ++filled)) << drawn_text(session, mark);
    }
    EXPECT_TRUE(redraw_shows(session, "CONNECTED   ack [0-9]+\\.[0-9] ms", cols))
        << drawn_text(session, mark);
    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();

    // Three rows, each with its four moments in order (the key press is moment zero).
    const auto rows = query(db,
                            "SELECT order_id, account, symbol, key_us, sent_us, ack_us, shown_us, "
                            "key_time_ms FROM order_latency ORDER BY id");
    ASSERT_EQ(rows.size(), 3U);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (const auto& row : rows) {
        // Only the columns dereferenced below need this check; comparing an empty optional with a
        // string is simply unequal.
        ASSERT_TRUE(row[0] && row[4] && row[5] && row[6] && row[7]);
        EXPECT_TRUE(row[0]->starts_with("gwt-uid-")) << *row[0];
        EXPECT_EQ(row[1], "DEMO1001");
        EXPECT_EQ(row[2], "AAPL");
        EXPECT_EQ(row[3], "0");
        const long long sent = std::stoll(*row[4]);
        const long long ack = std::stoll(*row[5]);
        const long long shown = std::stoll(*row[6]);
        EXPECT_LE(0, sent);
        EXPECT_LE(sent, ack);
        EXPECT_LE(ack, shown);
        EXPECT_LE(std::stoll(*row[7]), now_ms);
        // The key press is wall-clock time in milliseconds, here at most ten minutes (600000 ms)
        // old.
        EXPECT_GT(std::stoll(*row[7]), now_ms - 10 * 60 * 1000);
    }
    // Each row names the order the platform made for it.
    const auto clients = query(db,
                               "SELECT COUNT(DISTINCT l.order_id) FROM order_latency l JOIN orders "
                               "o ON o.raw_json LIKE '%\"clientOrderId\":\"' || l.order_id || "
                               "'\"%'");
    // The join yields a row for each logged revision carrying the id, so DISTINCT reduces them to
    // one per timed order.
    ASSERT_EQ(clients.size(), 1U);
    EXPECT_EQ(clients[0][0], "3");

    // What the report should say: the sale of 3 closes both buys of 2 first in, first out.
    std::vector<std::pair<double, double>> fills;  // signed quantity, price, in fill order
    for (const auto& row :
         query(db,
               "SELECT side, filled_quantity, average_price FROM orders WHERE status = 'FILLED' "
               "GROUP BY order_id ORDER BY MIN(id)")) {
        // Grouping gave one row per order, sorted by its first FILLED revision.
        ASSERT_TRUE(row[0] && row[1] && row[2]);
        // The sign comes from the side alone, whichever sign the log stores.
        const double quantity = std::abs(std::stod(*row[1]));
        fills.emplace_back(*row[0] == "BUY" ? quantity : -quantity, std::stod(*row[2]));
    }
    ASSERT_EQ(fills.size(), 3U);
    ASSERT_EQ(fills[0].first, 2);
    ASSERT_EQ(fills[1].first, 2);
    ASSERT_EQ(fills[2].first, -3);
    const double sale = fills[2].second;
    // With buys at 100.10 and 100.20 and a sale at 100.00, this is -0.10 × 2 + -0.20 × 1 = -0.40.
    // One share of the second buy stays open, and the 100 shares held at the start play no part.
    const double expected = (sale - fills[0].second) * 2 + (sale - fills[1].second) * 1;

    const Command report = run_program(dir, "--report");
    EXPECT_EQ(report.status, 0) << report.out;
    EXPECT_NE(report.out.find("Account DEMO1001"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("placed 3  filled 3  cancelled 0  rejected 0"), std::string::npos)
        << report.out;
    // Both directions count: 2 + 2 + 3.
    EXPECT_NE(report.out.find("Traded    7 shares"), std::string::npos) << report.out;
    std::smatch pnl;
    ASSERT_TRUE(
        std::regex_search(report.out, pnl, std::regex("\n    AAPL +([-+][0-9]+\\.[0-9]{2})")))
        << report.out;
    // The report prints two decimals, so rounding alone can put it 0.005 away; the rest allows for
    // floating-point error.
    EXPECT_NEAR(std::stod(pnl[1].str()), expected, 0.006) << report.out;
    EXPECT_NE(report.out.find("(3 orders)"), std::string::npos) << report.out;

    const fs::path page = dir / "day.html";
    const Command html = run_program(dir, "--report --html '" + page.string() + "'");
    EXPECT_EQ(html.status, 0) << html.out;
    const fs::path lint_out = dir / "lint.txt";
    const int lint = std::system(
        ("xmllint --noout --nonet '" + page.string() + "' 2>'" + lint_out.string() + "'").c_str());
    std::stringstream lint_text;
    lint_text << std::ifstream(lint_out).rdbuf();
    // A missing xmllint also gives a nonzero status, so the test fails rather than skips.
    EXPECT_EQ(lint, 0) << lint_text.str();
    std::stringstream text;
    text << std::ifstream(page).rdbuf();
    EXPECT_NE(text.str().find("<svg"), std::string::npos) << text.str();

    // The database of another day, or none at all: one line, status 1.
    const Command other_day = run_program(dir, "--report 2001-01-01");
    EXPECT_EQ(other_day.status, 1) << other_day.out;
    // Position 0 means the message opens the output, with nothing printed before it.
    EXPECT_EQ(other_day.out.find("No orders logged on 2001-01-01"), 0U) << other_day.out;
    // This directory is never created, so there is no log beneath it.
    const Command no_log = run_program(dir / "nowhere", "--report");
    EXPECT_EQ(no_log.status, 1) << no_log.out;
    EXPECT_EQ(no_log.out.find("No order log at "), 0U) << no_log.out;
}

}  // namespace
}  // namespace brevalto::testing
