// The diagnostic stream: the debug switch, whole lines from many threads, a failing stderr.
#include "brevalto/diag.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevalto/trading_state.hpp"

// Tests the diagnostic stream at the level of the standard error descriptor. The debug switch is
// read once per process, so its tests start this same binary again with one DiagChild test
// selected, and an environment mark tells that child to run its body. The DiagStream tests that
// need output stay in this process and redirect descriptor 2 into a pipe.
extern char** environ;

namespace brevalto {
namespace {

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminator, so the string is built from the returned length.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs this test binary with one test selected, the given BREVALTO_DEBUG, and returns its stderr.
std::string run_child(const char* test, const char* debug_value, int* status) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        // 15 is the length of "BREVALTO_DEBUG=" with the equals sign. The inherited setting is
        // dropped, so a null debug_value really means unset.
        if (std::strncmp(*e, "BREVALTO_DEBUG=", 15) != 0) env_store.emplace_back(*e);
    }
    if (debug_value) env_store.push_back(std::string("BREVALTO_DEBUG=") + debug_value);
    // The mark lets the DiagChild bodies run, while the tests that start children skip themselves
    // when they see it.
    env_store.emplace_back("DIAG_TEST_CHILD=1");
    // Points into env_store, which must not change after this.
    std::vector<char*> env;
    for (auto& s : env_store) env.push_back(s.data());
    env.push_back(nullptr);

    std::string exe = self_path();
    std::string filter = std::string("--gtest_filter=") + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed before reading, or the loop below would never see
    // end of file.
    close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    // The child is reaped only after its output is drained, so it cannot hang on a full pipe. If
    // the spawn failed, the caller's status keeps its old value.
    if (rc == 0) waitpid(pid, status, 0);
    return out;
}

bool in_child() {
    return std::getenv("DIAG_TEST_CHILD") != nullptr;
}

// Body run inside the child: a state change and always-written lines.
TEST(DiagChild, WriteTopics) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child of DebugSwitch";
    TradingState state;
    // Applying a quote makes the state write its own "[state]" debug line, which the parent looks
    // for.
    state.apply(events::Quote{PriceUpdate{"AAPL", 1.5, std::nullopt, std::nullopt, {}, {}}});
    diag::debug("[ws] debug only");
    diag::line("[order] always");
    diag::line("[ibkr] always");
}

TEST(DiagChild, SurviveClosedStderr) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child of DebugSwitch";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads: writes fail with EPIPE
    // Keeps the way back to the parent's pipe while descriptor 2 is replaced and then closed.
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    for (int i = 0; i < 100; ++i) diag::line("[order] into a broken pipe {}", i);
    // From here descriptor 2 does not exist, so the write fails with EBADF instead of EPIPE and
    // raises no signal.
    close(STDERR_FILENO);
    diag::line("[order] into a closed descriptor");
    // The parent's pipe is back, so the last line can prove that the child got this far.
    dup2(saved, STDERR_FILENO);
    diag::line("[order] still running");
}

TEST(DebugSwitch, DebugLinesOnlyWhenVariableIsSet) {
    if (in_child()) GTEST_SKIP();
    int status = -1;
    const std::string off = run_child("DiagChild.WriteTopics", nullptr, &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(off.find("[state]"), std::string::npos) << off;
    EXPECT_EQ(off.find("[ws]"), std::string::npos) << off;
    EXPECT_NE(off.find("[order] always\n"), std::string::npos) << off;
    EXPECT_NE(off.find("[ibkr] always\n"), std::string::npos) << off;

    // The empty string is tried as well, because being set is what counts, not the content.
    for (const char* value : {"", "1"}) {
        const std::string on = run_child("DiagChild.WriteTopics", value, &status);
        EXPECT_NE(on.find("[state] PRICE_UPDATE symbol=AAPL bid=Some(1.5) ask=None last=None\n"),
                  std::string::npos)
            << on;
        EXPECT_NE(on.find("[ws] debug only\n"), std::string::npos) << on;
        EXPECT_NE(on.find("[order] always\n"), std::string::npos) << on;
    }

    // The bytes 0xFF and 0xFE do not occur in UTF-8, so this value has to act like an unset
    // variable.
    const std::string invalid = run_child("DiagChild.WriteTopics", "\xff\xfe", &status);
    EXPECT_EQ(invalid.find("[ws]"), std::string::npos) << invalid;
}

TEST(DebugSwitch, FailingStderrDoesNotStopTheProgram) {
    if (in_child()) GTEST_SKIP();
    int status = -1;
    const std::string out = run_child("DiagChild.SurviveClosedStderr", nullptr, &status);
    // An unhandled SIGPIPE would show up here as death by signal, and the exit code means
    // something only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("[order] still running\n"), std::string::npos) << out;
}

// Standard error redirected into a pipe; once reading has started a thread drains it, and
// `finish` puts standard error back and returns what was written.
class CapturedStderr {
  public:
    CapturedStderr() {
        if (pipe(fds_) != 0) return;
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
        // Descriptor 2 is now the only write end in this process, so putting standard error back
        // later is enough to give the reader its end of file.
        close(fds_[1]);
    }
    // True when nothing has been written yet (checked before reading starts).
    bool nothing_written() const {
        // Non-blocking mode makes a read from an empty pipe return -1 instead of waiting. The old
        // flags are put back so that the reader thread blocks normally.
        const int flags = fcntl(fds_[0], F_GETFL);
        fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK);
        char probe;
        const bool empty = read(fds_[0], &probe, 1) < 0;
        fcntl(fds_[0], F_SETFL, flags);
        return empty;
    }
    // Has to run before more is written than the pipe can hold, since the writers would block with
    // nobody draining it.
    void start_reading() {
        reader_ = std::jthread([this] {
            char buf[65536];
            for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    std::string finish() {
        dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end
        close(saved_);
        // The join must follow the dup2 above, which ends the reader's loop. After it text_ has no
        // other user, so it needs no lock.
        if (reader_.joinable()) reader_.join();
        close(fds_[0]);
        return text_;
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::string text_;
    std::jthread reader_;
};

TEST(DiagStream, LinesFromManyThreadsNeverMix) {
    if (in_child()) GTEST_SKIP();
    CapturedStderr stderr_capture;
    stderr_capture.start_reading();
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    {
        // The threads are joined when this vector goes out of scope, so every line has been
        // written before finish() is called.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                const std::string pad(200, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) diag::line("[test] {} {} {}", t, i, pad);
            });
        }
    }
    std::istringstream lines(stderr_capture.finish());
    std::string line;
    std::set<std::pair<int, int>> seen;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        char pad[256] = {};
        // %255s leaves one byte of the 256 for the terminator, and the 200 padding letters fit. A
        // mixed line would fail here or in the padding check.
        ASSERT_EQ(std::sscanf(line.c_str(), "[test] %d %d %255s", &t, &i, pad), 3) << line;
        ASSERT_EQ(std::string(pad), std::string(200, static_cast<char>('a' + t))) << line;
        seen.insert({t, i});
    }
    // 4 threads with 500 lines each must give 2000 different pairs, so a lost line makes the set
    // too small.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(DiagStream, ControlCharactersAreEscaped) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"plain text, ünïcødé ✓", "plain text, ünïcødé ✓"},
        {"line\nbreak\r", "line\\x0abreak\\x0d"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"del\x7f c1\xc2\x9b c1-end\xc2\x9f nbsp\xc2\xa0",
         "del\\x7f c1\\u{9b} c1-end\\u{9f} nbsp\xc2\xa0"},
        {"bad \xff\xc3 utf8 \xe2\x82", "bad \\xff\\xc3 utf8 \\xe2\\x82"},
    };
    // The no-break space, 0xC2 0xA0, is the first character after the C1 range and has to pass
    // unchanged. The lone 0xC3 is followed by a space, so it is escaped as a single byte.
    for (const auto& c : cases) EXPECT_EQ(diag::escape_controls(c.in), c.out) << c.in;
}

TEST(DiagStream, HeldLinesAreWrittenOnRelease) {
    if (in_child()) GTEST_SKIP();
    CapturedStderr stderr_capture;
    diag::hold_output();
    diag::line("[test] held {}", 1);
    // With the line before, 2101 lines are offered. The buffer keeps 2000 of them, the first line
    // and 1999 of these, and counts 101 as dropped. At 12 bytes each they stay far below the byte
    // limit.
    for (int i = 0; i < 2100; ++i) diag::line("[test] many");
    EXPECT_TRUE(stderr_capture.nothing_written());
    // Reading starts only after the emptiness check and before the release, so the large write
    // cannot block on a full pipe.
    stderr_capture.start_reading();
    diag::release_output();
    diag::line("[test] after");
    const std::string released = stderr_capture.finish();
    EXPECT_TRUE(released.starts_with("[test] held 1\n[test] many\n")) << released.substr(0, 80);
    // The drop notice must come directly before the first line written after the release, which
    // also shows that holding has ended.
    EXPECT_NE(released.find("[diag] 101 more lines were dropped while the screen was up\n"
                            "[test] after\n"),
              std::string::npos);
}

}  // namespace
}  // namespace brevalto
