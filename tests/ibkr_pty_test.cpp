// The whole terminal against the gateway simulator in a real pseudo-terminal: connect to the
// paper account, a position's quote, a hotkey order that fills, a switch to the second account,
// and no connector thread left after d.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"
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

}  // namespace
}  // namespace brevalto::testing
