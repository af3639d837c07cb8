// Killing the program at random moments with SIGKILL: the order log stays a sound database that
// holds every revision it had reported written, and a configuration save leaves either the old
// or the new file. The victim is durability_child, started afresh for every kill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevalto/config.hpp"
#include "brevalto/testing/scratch.hpp"
#include "durability_configs.hpp"

// Both tests follow one path: start a child process, wait until its output shows that work has
// begun, let a random delay pass, kill it and examine the file it was writing. Child owns the
// process and the pipe, and gathers the output the tests take as its account of finished work.
// Call kill() before taking a final count from output(), because it drains what is still in the
// pipe. One file serves all the kills of a test, so each child starts from what the previous kill
// left.
extern char** environ;

namespace brevalto {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::TempDir;

constexpr int kills = 30;

// A running durability_child and the reading end of its standard output.
class Child {
  public:
    // A failed pipe or spawn leaves pid_ at -1, which started() reports, so callers check that
    // before reading.
    explicit Child(std::vector<std::string> args) {
        // Inserted before the pointers are collected, because the insertion moves the strings and
        // would leave earlier pointers dangling.
        args.insert(args.begin(), DURABILITY_CHILD);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        // Both pipe ends close in the child at exec, while the copy made on its standard output
        // stays open, since dup2 does not carry the flag over.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // A test that an assertion ends early still passes through here, so its child is killed and
    // reaped.
    ~Child() {
        if (pid_ > 0) kill();
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] const std::string& output() const { return output_; }

    // Reads what the child writes until `until`, or until its output reaches `bytes`; false
    // once the output has ended.
    bool read_until(Clock::time_point until, std::size_t bytes = SIZE_MAX) {
        // A true result means either enough bytes or a passed deadline, so a caller that needs the
        // bytes checks the size afterwards.
        while (output_.size() < bytes) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() <= 0) return true;
            pollfd p{out_, POLLIN, 0};
            // The milliseconds were rounded down, so one is added to cover the fraction; after a
            // timeout or an interrupted poll the loop asks the clock again.
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // SIGKILL, then everything it wrote before it died; the wait status.
    int kill() {
        ::kill(pid_, SIGKILL);
        // The parent closed its own writing end after the spawn, so the child's death brings the
        // end of output and stops this loop; bytes already in the pipe are delivered first.
        while (read_until(Clock::now() + std::chrono::seconds(10))) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Keeps the destructor from signalling a process number that has been reaped and may be in
        // use again.
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    // Grows over successive read_until calls, so their byte limit counts from the child's start.
    std::string output_;
};

// The first column of every row of `sql`, as text.
std::vector<std::string> column(const fs::path& db_path, const char* sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    // Opened for writing because SQLite may have to recover from a journal the killed writer left;
    // without the create flag a missing file fails instead of becoming an empty database.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db_path << ": " << sqlite3_errmsg(db);
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test prints its seed, so a failing run can be repeated with BREVALTO_DURABILITY_SEED.
std::mt19937 seeded_random() {
    const char* given = std::getenv("BREVALTO_DURABILITY_SEED");
    const auto seed =
        given != nullptr ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device{}();
    std::printf("BREVALTO_DURABILITY_SEED=%u\n", seed);
    return std::mt19937(seed);
}

TEST(Durability, OrderLogKeepsEveryRevisionReportedWrittenAcrossKills) {
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    auto random = seeded_random();
    std::uniform_int_distribution<int> delay_ms(0, 300);

    std::vector<std::uint64_t> acknowledged;
    for (int run = 0; run < kills; ++run) {
        SCOPED_TRACE(fmt::format("kill {}", run));
        Child child({"orders", db.string(), fmt::format("r{}", run)});
        ASSERT_TRUE(child.started());
        // Killed while writing: once the first revisions are in, after a random while.
        ASSERT_TRUE(child.read_until(Clock::now() + std::chrono::seconds(30), 8))
            << "the child ended before writing anything";
        ASSERT_GE(child.output().size(), 8u) << "the child wrote nothing within 30 s";
        child.read_until(Clock::now() + milliseconds(delay_ms(random)));
        const int status = child.kill();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended on its own, status " << status;

        // The last count the child wrote before it died.
        const std::string& out = child.output();
        // Each report is an 8-byte count, and POSIX does not split pipe writes this small, so a
        // partial one is not expected.
        ASSERT_EQ(out.size() % 8, 0u);
        std::uint64_t written = 0;
        std::memcpy(&written, out.data() + out.size() - 8, 8);
        acknowledged.push_back(written);

        EXPECT_EQ(column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        const auto rows = column(db, "SELECT order_id || '/' || version FROM orders");
        const std::set<std::string> present(rows.begin(), rows.end());
        std::uint64_t missing = 0;
        // Earlier runs are looked up again, so a revision lost during a later run shows too.
        for (int r = 0; r <= run; ++r) {
            for (std::uint64_t n = 0; n < acknowledged[static_cast<std::size_t>(r)]; ++n) {
                // Revision n of a run is version n % 4 + 1 of order n / 4, so n = 6 in run 2 must
                // appear as r2-1/3. Rows beyond the count are accepted, since a kill can fall
                // between a write and its report.
                missing += present.count(fmt::format("r{}-{}/{}", r, n / 4, n % 4 + 1)) == 0;
            }
        }
        ASSERT_EQ(missing, 0u) << written << " revisions reported written in this run";
    }
    std::uint64_t total = 0;
    for (const auto n : acknowledged) total += n;
    std::printf("%d kills survived, %llu revisions reported written, all present\n", kills,
                static_cast<unsigned long long>(total));
}

TEST(Durability, ConfigSaveKilledLeavesTheOldOrTheNewFile) {
    TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    const auto configs = testing::durability_configs();
    // Gives the first child a whole file to replace, so a kill before its first rename still
    // leaves something to compare.
    ASSERT_TRUE(save(configs[0], path));
    const std::string texts[] = {*config_to_toml(configs[0]), *config_to_toml(configs[1])};
    auto random = seeded_random();
    std::uniform_int_distribution<int> delay_ms(0, 40);

    std::size_t saves = 0;
    for (int run = 0; run < kills; ++run) {
        SCOPED_TRACE(fmt::format("kill {}", run));
        Child child({"config", path.string()});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.read_until(Clock::now() + std::chrono::seconds(30), 1))
            << "the child ended before saving";
        child.read_until(Clock::now() + milliseconds(delay_ms(random)));
        const int status = child.kill();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended on its own, status " << status;
        saves += child.output().size();

        const std::string text = read_file(path);
        // Compared byte for byte, so a cut or mixed file equals neither text.
        EXPECT_TRUE(text == texts[0] || text == texts[1])
            << "a broken file of " << text.size() << " bytes";
        auto loaded = load_config(path);
        ASSERT_TRUE(loaded) << loaded.error().text;
        EXPECT_TRUE(*loaded == configs[0] || *loaded == configs[1]);
    }
    // A save killed before its rename leaves its temporary file behind; the file itself is whole.
    std::size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        leftovers += entry.path().filename() != "config.toml";
    }
    std::printf("%d kills survived after %zu saves; %zu temporary files left by killed saves\n",
                kills, saves, leftovers);
}

}  // namespace
}  // namespace brevalto
