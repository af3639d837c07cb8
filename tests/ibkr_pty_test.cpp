// The whole terminal against the gateway simulator in a real pseudo-terminal: connect to the
// paper account, a position's quote, a hotkey order that fills, a switch to the second account,
// and no connector thread left after d; the market pane's ladder, tape and subscriptions.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_screen.hpp"
#include "pty_session.hpp"

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;

// Threads named "ibkr-..." in this process's children (the terminal).
std::size_t connector_threads_of_children() {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        std::ifstream stat(proc.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (!(rest >> state >> parent) || parent != ::getpid()) continue;
        for (const auto& task : fs::directory_iterator(proc.path() / "task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name.starts_with("ibkr-")) ++count;
        }
    }
    return count;
}

// The screen the program's output leaves: the terminal writes only changed cells, so a text
// is looked for on the screen, not in the byte stream. Knows what the program writes: cursor
// positioning and movement, clearing, styles (ignored) and UTF-8 text one column per character.
std::vector<std::u32string> screen_of(const std::string& out, int cols = 120, int rows = 32) {
    std::vector<std::u32string> screen(static_cast<std::size_t>(rows),
                                       std::u32string(static_cast<std::size_t>(cols), U' '));
    int row = 0;
    int col = 0;
    auto put = [&](char32_t c) {
        if (row >= 0 && row < rows && col >= 0 && col < cols) {
            screen[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = c;
        }
        ++col;
    };
    for (std::size_t i = 0; i < out.size();) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte == 0x1b && i + 1 < out.size() && out[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7e)) ++j;
            if (j >= out.size()) break;
            const std::string params = out.substr(i + 2, j - i - 2);
            const char final = out[j];
            i = j + 1;
            if (!params.empty() && (params[0] == '?' || params[0] == '>')) continue;
            std::vector<int> n;
            std::istringstream in(params);
            for (std::string part; std::getline(in, part, ';');) {
                n.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
            }
            auto arg = [&](std::size_t k, int fallback) {
                return k < n.size() && n[k] > 0 ? n[k] : fallback;
            };
            if (final == 'H') {
                row = arg(0, 1) - 1;
                col = arg(1, 1) - 1;
            } else if (final == 'C') {
                col += arg(0, 1);
            } else if (final == 'J' && arg(0, 0) == 2) {
                for (auto& line : screen) line.assign(static_cast<std::size_t>(cols), U' ');
            } else if (final == 'K' && row >= 0 && row < rows) {
                for (int c = std::max(col, 0); c < cols; ++c) {
                    screen[static_cast<std::size_t>(row)][static_cast<std::size_t>(c)] = U' ';
                }
            }
            continue;
        }
        if (byte == 0x1b) {
            i += 2;
            continue;
        }
        if (byte == '\r') {
            col = 0;
            ++i;
            continue;
        }
        if (byte == '\n') {
            ++row;
            ++i;
            continue;
        }
        if (byte < 0x20) {
            ++i;
            continue;
        }
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? char32_t{byte} : char32_t{byte} & (0x3Fu >> (length - 1));
        for (std::size_t k = 1; k < length && i + k < out.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(out[i + k]) & 0x3Fu);
        }
        put(c);
        i += length;
    }
    return screen;
}

bool on_screen(const std::string& out, std::string_view ascii) {
    const std::u32string needle(ascii.begin(), ascii.end());
    for (const auto& line : screen_of(out)) {
        if (line.find(needle) != std::u32string::npos) return true;
    }
    return false;
}

std::string screen_dump(const std::string& out) {
    std::string text;
    for (const auto& line : screen_of(out)) {
        for (char32_t c : line) text += c < 0x80 ? static_cast<char>(c) : '#';
        text += '\n';
    }
    return text;
}

// Reads output until `needle` shows on the screen (at most 30 s).
bool wait_screen(PtySession& session, std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (on_screen(session.output(), needle)) return true;
        session.wait_for("\x01never\x01", std::chrono::milliseconds(200));
    }
    return on_screen(session.output(), needle);
}

TEST(IbkrPty, TradesOnThePaperAccountSwitchesAndDisconnects) {
    TempDir dir{"ibkr-pty"};
    GatewaySim sim(BREVALTO_TWSSIM_PATH, {"--tick-ms", "600000", "--pnl-ms", "200"},
                   (dir.path() / "journal.jsonl").string());
    ASSERT_GT(sim.port(), 0);
    fs::create_directories(dir.path() / "appdata" / "brevalto");
    std::ofstream(dir.path() / "appdata" / "brevalto" / "config.toml")
        << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \""
        << sim.address() << "\"\n[account]\nallow_live = false\n";
    PtySession session({BREVALTO_TUI_PATH}, {{"APPDATA", (dir.path() / "appdata").string()},
                                             {"HOME", dir.path().string()},
                                             {"TERM", "xterm-256color"},
                                             {"BREVALTO_DEBUG", ""}});
    ASSERT_TRUE(session.wait_for("DISCONNECTED")) << session.output();
    session.send("c");
    ASSERT_TRUE(wait_screen(session, " CONNECTED ")) << screen_dump(session.output());
    EXPECT_TRUE(wait_screen(session, "DU1234567  PAPER")) << screen_dump(session.output());
    EXPECT_TRUE(wait_screen(session, "MSFT")) << screen_dump(session.output());  // a position
    EXPECT_TRUE(wait_screen(session, "TSLA")) << screen_dump(session.output());  // an order
    EXPECT_TRUE(wait_screen(session, "WORKING")) << screen_dump(session.output());
    EXPECT_FALSE(on_screen(session.output(), "Equity --")) << "the metrics show";

    // The first position becomes the active symbol: its quote shows.
    session.send("\x1b[B");
    ASSERT_TRUE(wait_screen(session, "Ask ")) << screen_dump(session.output());

    // A limit_buy hotkey at the ask fills (the quotes stand still in this test).
    session.send("!");
    EXPECT_TRUE(wait_screen(session, "submitted")) << screen_dump(session.output());
    EXPECT_TRUE(wait_screen(session, "FILLED")) << screen_dump(session.output());
    EXPECT_EQ(sim.received("3", 1).size(), 1u);

    // The second account and its data.
    session.send("a");
    session.send("\x1b[B");
    session.send("\r");
    EXPECT_TRUE(wait_screen(session, "DU7654321  PAPER")) << screen_dump(session.output());
    EXPECT_TRUE(wait_screen(session, "SPY")) << screen_dump(session.output());

    // No short locate on IBKR: the connector's refusal in the status line, no popup.
    session.send("l");
    EXPECT_TRUE(wait_screen(session, "Short locate not supported"))
        << screen_dump(session.output());
    EXPECT_FALSE(on_screen(session.output(), "Enter:locate")) << screen_dump(session.output());

    ASSERT_EQ(connector_threads_of_children(), 6u);
    session.send("d");
    EXPECT_TRUE(wait_screen(session, "press c to connect")) << screen_dump(session.output());
    EXPECT_EQ(connector_threads_of_children(), 0u) << "disconnect joined them";
    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
}

// The market pane on the gateway: m shows the active symbol's ladder (a resting order's level
// marked) and its tape; the depth and tick-by-tick requests move with the symbol and are
// cancelled with the pane.
TEST(IbkrPty, MarketPaneFollowsTheSymbolOnTheGateway) {
    TempDir dir{"ibkr-pty-market"};
    GatewaySim sim(BREVALTO_TWSSIM_PATH, {"--tick-ms", "200", "--pnl-ms", "200"},
                   (dir.path() / "journal.jsonl").string());
    ASSERT_GT(sim.port(), 0);
    fs::create_directories(dir.path() / "appdata" / "brevalto");
    std::ofstream(dir.path() / "appdata" / "brevalto" / "config.toml")
        << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \""
        << sim.address() << "\"\n[account]\nallow_live = false\n";
    constexpr unsigned short kCols = 120;
    // Tall enough for the gateway's ten levels a side, the farthest of them the order's.
    constexpr unsigned short kRows = 50;
    PtySession session({BREVALTO_TUI_PATH},
                       {{"APPDATA", (dir.path() / "appdata").string()},
                        {"HOME", dir.path().string()},
                        {"TERM", "xterm-256color"},
                        {"BREVALTO_DEBUG", ""}},
                       kCols, kRows);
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
    ASSERT_TRUE(shows_text("DU1234567  PAPER")) << screen.text();
    ASSERT_TRUE(shows_text("MSFT")) << screen.text();
    // The first key selects the second row (MSFT); up again is AAPL.
    session.send("j");
    ASSERT_TRUE(shows_row(std::regex("MSFT +Bid "))) << screen.text();
    session.send("k");
    ASSERT_TRUE(shows_row(std::regex("AAPL +Bid "))) << screen.text();

    // A resting buy of 2 at 100.00, far below the market (it walks within 20 % of 190.00).
    session.send("b");
    ASSERT_TRUE(shows_text("Order Entry")) << screen.text();
    // The form refills an emptied price from the quote: keep its "1", then "00.00".
    session.send("2\t" + std::string(5, '\x7f') + "00.00\r");
    ASSERT_TRUE(shows_text("Sent: ")) << screen.text();
    session.send("\x1b");
    // Closed before the next key: Esc and a key within the decoder's wait read as Alt+key.
    ASSERT_TRUE(shows([&] { return !screen.contains("Order Entry"); })) << screen.text();
    ASSERT_TRUE(shows_row(std::regex(R"(AAPL +BUY +LIMI +2\.0 +100\..*WORKING)"))) << screen.text();

    // The pane: asks, the spread, bids with the order's level marked, and the tape filling.
    session.send("m");
    ASSERT_TRUE(shows_text("Market AAPL")) << screen.text();
    ASSERT_TRUE(shows_text("spread ")) << screen.text();
    ASSERT_TRUE(shows_row(std::regex(R"(│ *100\.00 +\d+ █+ +◀2│)"))) << screen.text();
    ASSERT_TRUE(shows([&] {
        std::size_t prints = 0;
        const std::regex print(R"(│\d\d:\d\d:\d\d\.\d{3} +1\d\d\.\d\d +\d+ [A-Z]+ *│)");
        for (std::size_t y = 0; y < kRows; ++y) prints += std::regex_search(screen.row(y), print);
        return prints >= 3;
    })) << screen.text();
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
    const auto depth = sim.received("10", 1);
    ASSERT_EQ(depth.size(), 1u);
    ASSERT_GE(depth[0].size(), 5u);
    EXPECT_EQ(depth[0][4], "AAPL");
    const auto tape = sim.received("97", 1);
    ASSERT_EQ(tape.size(), 1u);
    ASSERT_GE(tape[0].size(), 4u);
    EXPECT_EQ(tape[0][3], "AAPL");

    // Another symbol: the old book and tape cancelled, the new ones asked for.
    session.send("j");
    ASSERT_TRUE(shows_text("Market MSFT")) << screen.text();
    EXPECT_EQ(sim.received("11", 1),
              (std::vector<std::vector<std::string>>{{"11", "1", depth[0][2], "1"}}));
    EXPECT_EQ(sim.received("98", 1), (std::vector<std::vector<std::string>>{{"98", tape[0][1]}}));
    const auto depths = sim.received("10", 2);
    ASSERT_EQ(depths.size(), 2u);
    EXPECT_EQ(depths[1].at(4), "MSFT");
    const auto tapes = sim.received("97", 2);
    ASSERT_EQ(tapes.size(), 2u);
    EXPECT_EQ(tapes[1].at(3), "MSFT");
    ASSERT_TRUE(shows_row(std::regex(R"(│ *[34]\d\d\.\d\d +\d+ █)"))) << screen.text();

    // Hidden: both cancelled, nothing new asked for, the tables have the whole width again.
    session.send("m");
    ASSERT_TRUE(shows([&] { return !screen.contains("Market MSFT"); })) << screen.text();
    const auto cancels = sim.received("11", 2);
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[1], (std::vector<std::string>{"11", "1", depths[1].at(2), "1"}));
    const auto tape_cancels = sim.received("98", 2);
    ASSERT_EQ(tape_cancels.size(), 2u);
    EXPECT_EQ(tape_cancels[1], (std::vector<std::string>{"98", tapes[1].at(1)}));
    EXPECT_EQ(sim.received("10").size(), 2u);
    EXPECT_EQ(sim.received("97").size(), 2u);

    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
}

}  // namespace
}  // namespace brevalto::testing
