// A session on the DXtrade simulator, journaled, then drawn again with --replay: the replay's last
// screen is the live session's, it writes nothing, and a journal cut anywhere (or with garbage
// in it) is replayed as far as it goes or refused with its offset.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "brevalto/journal.hpp"
#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_screen.hpp"
#include "pty_session.hpp"

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLeaveAltScreen = "\x1b[?1049l";
constexpr unsigned short kCols = 120;
constexpr unsigned short kRows = 32;
constexpr const char* kPassword = "Pw-9f3e-unique";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

std::string trim_right(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The replay's screen is the live one, with " REPLAY " in front of the header.
bool same_screen(const PtyScreen& live, const PtyScreen& replayed) {
    if (trim_right(replayed.row(0)) != " REPLAY " + trim_right(live.row(0))) return false;
    for (std::size_t y = 1; y < kRows; ++y) {
        if (replayed.row(y) != live.row(y)) return false;
    }
    return true;
}

// Reads output until the screen shows `text`.
bool shows(PtySession& session, PtyScreen& screen, const std::string& text,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        screen.follow(session.output());
        if (screen.contains(text)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        session.wait_for("\x01never\x01", std::chrono::milliseconds(100));
    }
}

bool hides(PtySession& session, PtyScreen& screen, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        screen.follow(session.output());
        if (!screen.contains(text)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        session.wait_for("\x01never\x01", std::chrono::milliseconds(100));
    }
}

class ReplayPty : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(dir_ / "appdata" / "brevalto"); }

    std::map<std::string, std::string> env(const fs::path& home) const {
        return {{"APPDATA", (dir_ / "appdata").string()},
                {"HOME", home.string()},
                {"TERM", "xterm-256color"},
                {"BREVALTO_DEBUG", ""}};
    }

    PtySession replay(const fs::path& journal, const fs::path& home) const {
        return PtySession({BREVALTO_TUI_PATH, "--replay", journal.string(), "--speed", "0"},
                          env(home), kCols, kRows);
    }

    TempDir scratch_{"brevalto-replay"};
    const fs::path& dir_ = scratch_.path();
};

TEST_F(ReplayPty, AReplayedSessionEndsOnTheLiveSessionsScreen) {
    fs::path journal;
    PtyScreen live(kCols, kRows);
    {
        DxSim sim(BREVALTO_DXSIM_PATH,
                  {"--start-position", "AAPL=100", "--quote-ms", "300", "--password", kPassword});
        ASSERT_GT(sim.port(), 0);
        std::ofstream(dir_ / "appdata" / "brevalto" / "config.toml")
            << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << sim.base_url()
            << "\"\nusername = \"demo\"\npassword = \"" << kPassword
            << "\"\n[account]\nid = \"DEMO1001\"\nallow_live = false\n";
        const std::string script = "HOME=\"$1\" \"$0\"; status=$?; exit $status";
        PtySession session(
            {"/bin/bash", std::string(BREVALTO_SOURCE_DIR) + "/scripts/with-keyring.sh", "bash",
             "-c", script, BREVALTO_TUI_PATH, dir_.string()},
            env(dir_), kCols, kRows);
        PtyScreen screen(kCols, kRows);
        ASSERT_TRUE(shows(session, screen, "DISCONNECTED")) << screen.text();
        session.send("c");
        ASSERT_TRUE(shows(session, screen, "Connected to dxtrade")) << screen.text();
        ASSERT_TRUE(shows(session, screen, "Positions (1)")) << screen.text();
        session.send("j");
        ASSERT_TRUE(shows(session, screen, "Ask ")) << screen.text();
        // A refresh (its answer is journaled), and a resize there and back.
        session.send("r");
        ASSERT_TRUE(shows(session, screen, "Refreshed")) << screen.text();
        session.resize(100, 28);
        session.resize(kCols, kRows);
        // The order form opened and left, a focus change, and a hotkey order that fills.
        session.send("b");
        ASSERT_TRUE(shows(session, screen, "Order Entry")) << screen.text();
        session.send("\x1b");
        ASSERT_TRUE(hides(session, screen, "Order Entry")) << screen.text();
        session.send("\t");
        session.send("\t");
        session.send("!");
        ASSERT_TRUE(shows(session, screen, "Buy AAPL ×1 @ ")) << screen.text();
        ASSERT_TRUE(shows(session, screen, "FILLED")) << screen.text();
        ASSERT_TRUE(shows(session, screen, "101.0")) << screen.text();
        session.send("q");
        const int status = session.wait_exit();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
        // The last frame the session drew, just before it left the screen.
        const std::size_t left = session.output().rfind(kLeaveAltScreen);
        ASSERT_NE(left, std::string::npos);
        live.follow(session.output().substr(0, left));

        const fs::path sessions = dir_ / ".local" / "share" / "brevalto" / "sessions";
        for (const auto& entry : fs::directory_iterator(sessions)) journal = entry.path();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(mode(sessions), 0700u);
        EXPECT_EQ(mode(journal), 0600u);
        EXPECT_EQ(read_file(journal).find(kPassword), std::string::npos);
    }  // the simulator is gone: the replay has no broker to reach

    const fs::path home = dir_ / "replay-home";
    fs::create_directories(home);
    PtySession session = replay(journal, home);
    PtyScreen replayed(kCols, kRows);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!same_screen(live, replayed) && std::chrono::steady_clock::now() < deadline) {
        session.wait_for("\x01never\x01", std::chrono::milliseconds(100));
        replayed.follow(session.output());
    }
    EXPECT_TRUE(same_screen(live, replayed)) << "live:\n"
                                             << live.text() << "replayed:\n"
                                             << replayed.text();
    session.send("q");
    const int status = session.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << session.output();
    // Neither an order log nor a journal of its own.
    EXPECT_FALSE(fs::exists(home / ".local")) << "the replay wrote below its HOME";

    // At the journal's own pace the viewer pauses, speeds up and slows down, and quits at once.
    {
        PtySession paced({BREVALTO_TUI_PATH, "--replay", journal.string()}, env(home), kCols,
                         kRows);
        PtyScreen paced_screen(kCols, kRows);
        ASSERT_TRUE(shows(paced, paced_screen, " REPLAY ")) << paced_screen.text();
        paced.send(" ");
        paced.send("+");
        paced.send(" ");
        paced.send("-");
        paced.send("q");
        const int paced_status = paced.wait_exit();
        EXPECT_TRUE(WIFEXITED(paced_status) && WEXITSTATUS(paced_status) == 0) << paced.output();
    }

    // Cut at random points (a killed terminal): replayed as far as it goes, then q.
    const std::string bytes = read_file(journal);
    journal::Reader reader(bytes);
    ASSERT_TRUE(reader.next());
    const std::size_t first_end = reader.offset();
    std::mt19937 random(28);
    std::uniform_int_distribution<std::size_t> at(1, bytes.size() - 1);
    for (int i = 0; i < 4; ++i) {
        const std::size_t cut = at(random);
        const fs::path file = dir_ / "cut.journal";
        std::ofstream(file, std::ios::binary) << bytes.substr(0, cut);
        PtySession cut_session = replay(file, home);
        PtyScreen cut_screen(kCols, kRows);
        // A cut inside the start record leaves nothing to replay: that is refused.
        if (cut < first_end) {
            const int cut_status = cut_session.wait_exit();
            EXPECT_TRUE(WIFEXITED(cut_status) && WEXITSTATUS(cut_status) == 1) << cut;
            continue;
        }
        EXPECT_TRUE(shows(cut_session, cut_screen, " REPLAY ")) << "cut at " << cut;
        cut_session.send("q");
        const int cut_status = cut_session.wait_exit();
        EXPECT_TRUE(WIFEXITED(cut_status) && WEXITSTATUS(cut_status) == 0)
            << "cut at " << cut << cut_session.output();
    }

    // Garbage in the middle: a clear error with the offset, and the terminal untouched.
    std::string broken = bytes;
    const std::size_t middle = bytes.size() / 2;
    for (std::size_t i = middle; i < middle + 16; ++i)
        broken[i] = static_cast<char>(broken[i] ^ 0x5a);
    const fs::path file = dir_ / "broken.journal";
    std::ofstream(file, std::ios::binary) << broken;
    PtySession broken_session = replay(file, home);
    const int broken_status = broken_session.wait_exit();
    EXPECT_TRUE(WIFEXITED(broken_status) && WEXITSTATUS(broken_status) == 1)
        << broken_session.output();
    EXPECT_NE(broken_session.output().find("Replay error: "), std::string::npos)
        << broken_session.output();
    EXPECT_NE(broken_session.output().find("journal garbage at offset "), std::string::npos)
        << broken_session.output();
}

}  // namespace
}  // namespace brevalto::testing
