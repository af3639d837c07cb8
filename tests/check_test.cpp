// `brevalto-tui --check` as a program, without a pseudo-terminal: against each simulator it
// passes and changes nothing there; against each fault it fails with the line that names it
// and exit status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "brevalto/testing/twssim.hpp"

// Each test writes a TOML configuration into a scratch directory, starts the program as a child
// process and judges it by its exit status and the text on its standard output. A table of Case
// rows feeds check(), which builds the command and environment for run(); expect() then compares
// the result with the row. Tests that need another command line, or no configuration file, call
// run() directly. The simulators are local objects of a test, so they outlive the child processes
// that connect to them, and their records can be examined after the runs.
extern char** environ;

namespace brevalto::testing {
namespace {

namespace fs = std::filesystem;

// A status of -1 covers a failed pipe or spawn, death by a signal and a run past the deadline, so
// it can't be mistaken for the expected 0 or 1.
struct Ran {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string out;  // standard output
};

// Runs `argv` with the environment changed by `env` and returns what it printed.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    // Keyed by name so that an entry of `env` replaces the inherited one instead of standing
    // beside it as a duplicate. The split is at the first '=', so a value may itself contain that
    // character.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    // `envp` will hold pointers into these strings, so the vector is filled completely first:
    // growing it later could move the strings and leave the pointers dangling. `args` and `cargs`
    // below follow the same order.
    std::vector<std::string> flat;
    for (const auto& [k, v] : all) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : flat) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    // The child writes to out[1] and the parent reads from out[0]. The parent closes its own copy
    // of the write end after the spawn; otherwise read() would never report end of file.
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Standard error is discarded, so the expectations see standard output alone.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] has to be a path, such as /bin/bash.
    const int spawned = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Ran ran;
    // A failed spawn is reported through the return value, not as a child that exits; there is
    // nothing to wait for, and status stays -1.
    if (spawned != 0) {
        ::close(out[0]);
        return ran;
    }
    // Every check has its own time limit; this only keeps a broken program from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // The short wait lets the loop look at the deadline again while the child is silent. When
        // the write end closes, poll() also returns, and the read() that follows gives 0 and ends
        // the loop.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        ran.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Standard output closes a little before the process (and the keyring session) ends.
    int status = 0;
    pid_t ended = 0;
    // WNOHANG gives 0 while the child still runs, so this polls every 10 ms under the same
    // deadline as the reading above: the two loops share the 120 seconds.
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // True when time ran out (0) or waitpid failed (-1). The child is killed and then reaped so
    // that it is not left behind as a zombie; the output read so far is still returned.
    if (ended != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return ran;
    }
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    return ran;
}

// A final newline adds no empty line, but a blank line inside the text is kept: "a\n\nb\n" gives
// "a", "" and "b". expect() would count that blank line as a failing one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A loopback port nothing listens on (bound, then released).
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname() then reads back. After the
    // close a connection to it is refused, unless another process takes the port in the meantime.
    addr.sin_port = 0;
    socklen_t size = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One row of a test table; `name` also becomes the configuration's file name and labels the
// failure messages.
struct Case {
    std::string name;
    std::string config;                      // the whole config.toml
    std::map<std::string, std::string> env;  // besides HOME
    int status;
    std::string line;  // a line that starts with this is printed
};

class Check : public ::testing::Test {
  protected:
    // Runs --check with `c`'s configuration; DXtrade runs inside a private keyring (the
    // credential store must answer).
    Ran check(const Case& c, bool keyring) {
        const fs::path config = dir_.path() / (c.name + ".toml");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the program opens it.
        std::ofstream(config) << c.config;
        auto env = c.env;
        // Set after copying the row's environment, so these two win over both the row and the
        // variables inherited from the shell running the tests.
        env["HOME"] = dir_.path().string();
        env["BREVALTO_DEBUG"] = "";
        std::vector<std::string> argv;
        if (keyring) {
            // The script comes first and the program's command line is appended below as its
            // arguments.
            argv = {"/bin/bash", std::string(BREVALTO_SOURCE_DIR) + "/scripts/with-keyring.sh"};
        }
        argv.insert(argv.end(), {BREVALTO_TUI_PATH, "--check", "--config", config.string()});
        return run(argv, env);
    }

    void expect(const Case& c, const Ran& ran) {
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out;
        bool found = false;
        for (const auto& line : lines_of(ran.out)) found = found || line.starts_with(c.line);
        EXPECT_TRUE(found) << c.name << ": no line starting with \"" << c.line << "\" in\n"
                           << ran.out;
        // Passing lines say ok; a failing run says what is wrong on the failing line only.
        const auto lines = lines_of(ran.out);
        // A line counts as failing when it lacks ": ok". "account: ok (DEMO1001, paper)" is not
        // counted, while "login: the platform refused..." is. Exit status 0 requires a count of 0
        // and any other expected status exactly 1, so a fault that also sets off a second
        // complaint fails the test.
        const auto failing = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.find(": ok") == std::string::npos;
        });
        EXPECT_EQ(failing, c.status == 0 ? 0 : 1) << c.name << "\n" << ran.out;
        EXPECT_EQ(ran.out.find("\x1b["), std::string::npos) << c.name << ": full screen";
    }

    // Shared by all cases of one test, both as HOME and as the folder of their configuration
    // files.
    TempDir dir_{"brevalto-check"};
};

// `account` is appended as it stands, so it must be a complete TOML table such as "[account]\nid =
// ...", or empty to leave the account unset.
std::string dx_config(const std::string& base_url, const std::string& password,
                      const std::string& account = {}) {
    return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url +
           "\"\nusername = \"demo\"\npassword = \"" + password + "\"\n" + account;
}

TEST_F(Check, DxTradeSimulatorPassesAndFaultsNameTheirLine) {
    DxSim sim(BREVALTO_DXSIM_PATH, {}, true);
    DxSim other(BREVALTO_DXSIM_PATH, {}, true);  // its authority did not sign `sim`'s certificate
    ASSERT_GT(sim.port(), 0);
    ASSERT_GT(other.port(), 0);
    const std::map<std::string, std::string> trusted{{"SSL_CERT_FILE", sim.ca_file()}};
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(closed_port());
    const Case cases[] = {
        {"passes", dx_config(sim.base_url(), "demo"), trusted, 0, "account: ok (DEMO1001, paper)"},
        {"live_allowed",
         dx_config(sim.base_url(), "demo", "[account]\nid = \"LIVE2001\"\nallow_live = true\n"),
         trusted, 0, "account: ok (LIVE2001, live, allow_live; the platform is on DEMO1001 now"},
        {"wrong_password", dx_config(sim.base_url(), "wrong"), trusted, 1,
         "login: the platform refused the user name and password"},
        {"wrong_ca",
         dx_config(sim.base_url(), "demo"),
         {{"SSL_CERT_FILE", other.ca_file()}},
         1,
         "TLS: the certificate of 127.0.0.1:"},
        {"nothing_listening", dx_config(nowhere, "demo"), trusted, 1, "connection: 127.0.0.1:"},
        {"live_not_allowed", dx_config(sim.base_url(), "demo", "[account]\nid = \"LIVE2001\"\n"),
         trusted, 1, "account: LIVE2001 is a live (real-money) account and allow_live is false"},
        {"unknown_account", dx_config(sim.base_url(), "demo", "[account]\nid = \"NOPE\"\n"),
         trusted, 1, "account: the configured account NOPE is not among the accounts"},
    };
    // All rows run before the simulator's records are examined, so the checks below cover the
    // failing runs and the live account as well as the plain pass.
    for (const auto& c : cases) expect(c, check(c, true));

    // Nothing changed on the platform: no account switch, no user settings saved.
    EXPECT_TRUE(sim.requests_to("/api/accounts/switch").empty());
    EXPECT_TRUE(sim.requests_to("/api/users/settings").empty());
    for (const auto& entry : sim.journal()) {
        EXPECT_EQ(entry.dump().find("SAVE_USER_SETTINGS"), std::string::npos) << entry.dump();
    }
    // Shows that logins did reach the simulator and were recorded, without which the empty results
    // above would prove nothing.
    EXPECT_FALSE(sim.requests_to("/api/auth/login").empty());
}

TEST_F(Check, DxTradeWithoutStoredLoginSaysWhereToEnterIt) {
    const Case c{"no_login",
                 "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://127.0.0.1:1\"\n",
                 {},
                 1,
                 "credentials: no user name and password are stored"};
    // expect() allows a single line without ": ok", so the run must not add a connection failure
    // for this address to the credentials line.
    expect(c, check(c, true));
}

// The login read from the keyring itself: both entries stored pass; a user name alone fails.
TEST_F(Check, DxTradeLoginFromTheKeyring) {
    DxSim sim(BREVALTO_DXSIM_PATH, {}, true);
    ASSERT_GT(sim.port(), 0);
    const fs::path config = dir_.path() / "keyring.toml";
    std::ofstream(config) << "[broker]\nbase_url = \"" << sim.base_url() << "\"\n";
    // Run by `bash -c` with the program as $0, the configuration as $1 and the mode as $2. With
    // "user-only" the bracket test succeeds and the password is not stored. The && chain keeps the
    // program from starting if a store fails, and exec makes the program's exit status that of the
    // shell.
    const std::string store =
        "printf demo | secret-tool store --label=u service brevalto account username && "
        "{ [ \"$2\" = user-only ] || printf demo | secret-tool store --label=p service "
        "brevalto account password; } && exec \"$0\" --check --config \"$1\"";
    const std::map<std::string, std::string> env{{"SSL_CERT_FILE", sim.ca_file()},
                                                 {"HOME", dir_.path().string()}};
    auto in_keyring = [&](const char* what) {
        return run({"/bin/bash", std::string(BREVALTO_SOURCE_DIR) + "/scripts/with-keyring.sh",
                    "bash", "-c", store, BREVALTO_TUI_PATH, config.string(), what},
                   env);
    };
    // User name and password are both "demo", so one search of the output below covers both. It is
    // case-sensitive, so an account such as DEMO1001 does not match.
    const Ran both = in_keyring("both");
    EXPECT_EQ(both.status, 0) << both.out;
    EXPECT_NE(both.out.find("credentials: ok (user name and password stored)\n"), std::string::npos)
        << both.out;
    EXPECT_NE(both.out.find("login: ok\n"), std::string::npos) << both.out;
    const Ran user_only = in_keyring("user-only");
    EXPECT_EQ(user_only.status, 1) << user_only.out;
    EXPECT_NE(user_only.out.find("credentials: Failed to load password from keyring"),
              std::string::npos)
        << user_only.out;
    // Without a password the run must stop short of the login and print no line for it.
    EXPECT_EQ(user_only.out.find("login:"), std::string::npos) << user_only.out;
    // The secrets never show.
    EXPECT_EQ(both.out.find("demo"), std::string::npos) << both.out;
}

TEST_F(Check, IbkrSimulatorPassesAndFaultsNameTheirLine) {
    TwsSim paper(BREVALTO_TWSSIM_PATH, {});
    TwsSim live(BREVALTO_TWSSIM_PATH, {"--accounts", "U1234567"});
    ASSERT_GT(paper.port(), 0);
    ASSERT_GT(live.port(), 0);
    auto config = [](const std::string& address, const std::string& account = {}) {
        return "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" + address +
               "\"\n" + account;
    };
    const std::string nowhere = "127.0.0.1:" + std::to_string(closed_port());
    const Case cases[] = {
        {"passes", config(paper.address()), {}, 0, "account: ok (DU1234567, paper)"},
        {"nothing_listening",
         config(nowhere),
         {},
         1,
         "connection: the gateway at " + nowhere +
             " refused the connection (Connection refused): is TWS or IB Gateway running with "
             "the API enabled on that port?"},
        {"live_not_allowed",
         config(live.address()),
         {},
         1,
         "account: U1234567 is a live (real-money) account and allow_live is false"},
        {"unknown_account",
         config(paper.address(), "[account]\nid = \"DU0000000\"\n"),
         {},
         1,
         "account: the configured account DU0000000 is not among the gateway's accounts"},
    };
    // No credential store: the IBKR check never reads it.
    for (const auto& c : cases) expect(c, check(c, false));
}

TEST_F(Check, MissingConfigurationAndUnwritableDatabase) {
    const fs::path missing = dir_.path() / "nowhere.toml";
    // check() would create the configuration file, so the program is started directly with a path
    // that was never written.
    Ran ran = run({BREVALTO_TUI_PATH, "--check", "--config", missing.string()},
                  {{"HOME", dir_.path().string()}});
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_NE(ran.out.find("configuration: Config file not found: " + missing.string()),
              std::string::npos)
        << ran.out;
    // The order log check still runs.
    EXPECT_NE(ran.out.find("orders.db: ok"), std::string::npos) << ran.out;

    // A file where the database's folder should be.
    fs::remove_all(dir_.path() / ".local");
    // Opening the stream creates an ordinary file, under which no folder can be made. The
    // remove_all before it matters because the run above may have left a real .local folder, which
    // could not be opened as a file.
    std::ofstream(dir_.path() / ".local") << "";
    // A working gateway lets the other checks pass, leaving the database line as the one failure
    // expect() permits.
    TwsSim paper(BREVALTO_TWSSIM_PATH, {});
    const Case c{"unwritable_db",
                 "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" +
                     paper.address() + "\"\n",
                 {},
                 1,
                 "orders.db: Failed to create DB directory"};
    expect(c, check(c, false));
}

}  // namespace
}  // namespace brevalto::testing
