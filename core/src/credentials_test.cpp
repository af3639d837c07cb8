// Tests of the credential store on a real Secret Service.
//
// The in-process tests use the session's keyring (scripts/with-keyring.sh gives them a private
// one) under a service name of their own, so parallel runs do not meet. Environments a process
// cannot switch to (no bus, a bus without a Secret Service, a locked keyring, the real service
// name in a keyring of its own) are tried through the credentials_probe helper.
#include "brevalto/credentials.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevalto/testing/scratch.hpp"

// Checks loading, saving and the exact error texts against a real keyring, by two routes. The
// SessionKeyring tests call the library in this process and use secret-tool as an independent view
// of the same entries. The CredentialEnvironments tests start the probe program under a changed
// environment or a private bus and compare its whole standard output. Both routes start programs
// through one helper, which collects the output first and then the exit status.
extern char** environ;

namespace brevalto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Both hints are spelled out again here, so a changed wording in the library makes these tests
// fail.
constexpr std::string_view not_found_hint =
    "No credentials saved. Open Settings and enter your broker username/password.";
constexpr std::string_view no_backend_hint =
    "No keyring backend available. Ensure gnome-keyring-daemon is running and its secrets "
    "component (the Secret Service) is enabled.";

struct Outcome {
    // Stays -1 when the pipe or the program could not be started, and is also -1 when a signal
    // ended the program.
    int status = -1;
    std::string out;
};

// Runs a program with some environment variables changed (nullopt removes one) and returns its
// exit status and standard output.
Outcome run(const std::vector<std::string>& argv,
            const std::map<std::string, std::optional<std::string>>& changes = {}) {
    // The new environment is built in two steps: copy the entries not named in the changes, then
    // append the changes that have a value. A replaced name therefore does not appear twice, and a
    // name mapped to nullopt is left out.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The name is the part before the first '=', so "DISPLAY=:0" is looked up as "DISPLAY".
        if (!changes.contains(std::string(entry.substr(0, entry.find('=')))))
            env.emplace_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    // These pointers lead into the strings of env, so env must be complete by now and stay
    // unchanged until the spawn. The array has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The spawn call wants writable char pointers, which the const argument list cannot give,
    // hence the copy.
    std::vector<std::string> args_storage(argv);
    std::vector<char*> args;
    for (auto& a : args_storage) args.push_back(a.data());
    args.push_back(nullptr);

    Outcome outcome;
    int fds[2];
    // O_CLOEXEC closes both original pipe ends when the child starts its program. The copy that
    // dup2 puts on standard output does not inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    // The "p" variant searches PATH, so plain names such as "secret-tool" work.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned == 0) {
        char buffer[4096];
        // The loop ends at end of file, which comes only after every write end is closed,
        // including the parent's own, closed just above. Reading before waitpid matters: a child
        // with more output than the pipe holds would otherwise block while the parent waits for
        // it.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            outcome.out.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(fds[0]);
    return outcome;
}

// A service name of this test alone; its entries are removed again at the end.
class TestService {
  public:
    // The process id separates parallel runs, and the test's own suffix separates tests within one
    // run.
    explicit TestService(std::string_view test)
        : name_(fmt::format("brevalto-test-{}-{}", ::getpid(), test)) {}
    // Also runs when a failed ASSERT leaves the test early. The results are ignored, since an
    // entry may never have been stored.
    ~TestService() {
        for (const char* entry : {"username", "password"}) {
            run({"secret-tool", "clear", "service", name_, "account", entry});
        }
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class SessionKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all.
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs a Secret Service: run inside scripts/with-keyring.sh";
        }
    }
    // All these tests share the process-wide store and are kept apart by service name alone.
    CredentialStore& store = default_credential_store();
};

TEST_F(SessionKeyring, NothingStoredGivesTheNotFoundHint) {
    TestService service("nothing");
    auto loaded = load_credentials(store, service.name());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              Error::config(fmt::format(
                  "Failed to load credentials: No matching entry found in secure storage — {}",
                  not_found_hint)));
    // For the configuration editor nothing stored is the first run, not a failure.
    auto stored = load_stored_credentials(store, service.name());
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(*stored, std::nullopt);

    // The same service is used again, so the empty answer above has to turn into a full one after
    // the save.
    ASSERT_TRUE(save_credentials(store, service.name(), "trader", "pw"));
    stored = load_stored_credentials(store, service.name());
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(*stored, (Credentials{"trader", "pw"}));
}

TEST_F(SessionKeyring, OnlyTheUserNameStoredFailsOnThePassword) {
    TestService service("only-user");
    // Set directly through the store, because a successful save_credentials writes both entries.
    ASSERT_TRUE(store.set(service.name(), "username", "trader"));
    auto loaded = load_credentials(store, service.name());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), Error::config("Failed to load password from keyring: No matching "
                                            "entry found in secure storage"));
    // Half a login is no first run: still an error.
    EXPECT_EQ(load_stored_credentials(store, service.name()).error(), loaded.error());
}

TEST_F(SessionKeyring, SavedTextsLoadBackExactlyAndStandardToolsSeeThem) {
    TestService service("round-trip");
    const Credentials cases[] = {
        {"trader", "hunter2"},
        {"", ""},
        {"ünïcødé ✓", "p a s s \" ' \\ ; DROP TABLE x; --\ttab"},
        {"second", "replaces the first"},
    };
    // The service stays the same, so each save after the first must replace existing entries.
    // Empty strings have to come back as empty strings, not as missing entries. The last case is
    // what remains stored for the checks below.
    for (const Credentials& c : cases) {
        ASSERT_TRUE(save_credentials(store, service.name(), c.username, c.password));
        EXPECT_EQ(load_credentials(store, service.name()), c);
    }
    const Outcome user =
        run({"secret-tool", "lookup", "service", service.name(), "account", "username"});
    EXPECT_EQ(user.out, "second");
    const Outcome search = run({"secret-tool", "search", "--all", "service", service.name()});
    // secret-tool opens each item with a bracketed line, so counting '[' counts items: one user
    // name and one password.
    EXPECT_EQ(std::count(search.out.begin(), search.out.end(), '['), 2)
        << "one item per entry, replaced in place:\n"
        << search.out;

    // And what another tool stored is read.
    std::string store_cmd = fmt::format(
        "printf %s 'from-tool' | secret-tool store --label=x service {} account password",
        service.name());
    // printf %s adds no newline, so none ends up in the secret.
    ASSERT_EQ(run({"sh", "-c", store_cmd}).status, 0);
    // Only the password was changed from outside, so the user name is still the one from the last
    // save.
    EXPECT_EQ(load_credentials(store, service.name()), (Credentials{"second", "from-tool"}));
}

TEST_F(SessionKeyring, ASaveReplacesItemsOtherToolsMade) {
    TestService service("shadowed");
    // Items without our schema, as secret-tool makes them, two of them for the user name.
    for (const auto& [entry, secret] :
         {std::pair{"username", "old-user"}, std::pair{"username", "older-user"},
          std::pair{"password", "old-pass"}}) {
        // The extra attribute n differs between the two user name items. Without it the second
        // store would replace the first, and only one item would be there to shadow the save.
        const std::string cmd =
            fmt::format("printf %s '{}' | secret-tool store --label=x service {} account {} n {}",
                        secret, service.name(), entry, secret);
        ASSERT_EQ(run({"sh", "-c", cmd}).status, 0);
    }
    ASSERT_TRUE(save_credentials(store, service.name(), "new-user", "new-pass"));
    EXPECT_EQ(load_credentials(store, service.name()), (Credentials{"new-user", "new-pass"}));
    const Outcome search = run({"secret-tool", "search", "--all", "service", service.name()});
    // Three items existed before the save; two must be left, so both old user names have to be
    // gone or replaced.
    EXPECT_EQ(std::count(search.out.begin(), search.out.end(), '['), 2)
        << "one item per entry is left:\n"
        << search.out;
}

// ---- other environments, through the probe ---------------------------------------------------

TEST(CredentialEnvironments, RealServiceNameInAPrivateKeyring) {
    // The first argument after the bash -c text becomes $0, which hands over the probe's path
    // without quoting it into the script. All steps run inside one call of the keyring script, so
    // they see the same private keyring.
    const Outcome outcome =
        run({"bash", WITH_KEYRING_SCRIPT, "bash", "-c",
             "probe=\"$0\"; \"$probe\" load; \"$probe\" save trader 's3cret pw'; "
             "secret-tool lookup service brevalto account username; echo; "
             "secret-tool lookup service brevalto account password; echo; \"$probe\" load",
             CREDENTIALS_PROBE});
    // In order: the first load fails, the save prints "ok", the two lookups print the name and the
    // password with the newlines from echo, and the last load prints "ok" and both again.
    EXPECT_EQ(outcome.out, fmt::format("error\nconfig error: Failed to load credentials: No "
                                       "matching entry found in secure storage — {}\n"
                                       "ok\ntrader\ns3cret pw\nok\ntrader\ns3cret pw\n",
                                       not_found_hint));
}

TEST(CredentialEnvironments, NoBackendReachable) {
    TempDir dir;
    const fs::path bus_config = dir.path() / "bus.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a bus reads it. The configuration names no service directories, so this bus has
    // nothing it could start on request.
    std::ofstream(bus_config) << fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                             dir.path().string());
    // A path inside the fresh temporary directory that nothing creates, so connecting fails with
    // "No such file".
    const std::string missing_socket = "unix:path=" + (dir.path() / "no-bus").string();

    struct Case {
        std::vector<std::string> prefix;  // how the probe is started
        std::map<std::string, std::optional<std::string>> env;
        std::string cause;  // the store's own description
    };
    // The second case removes the bus address and the display and points the runtime directory at
    // a missing path, so that no fallback leads to a bus.
    const Case cases[] = {
        {{},
         {{"DBUS_SESSION_BUS_ADDRESS", missing_socket}},
         "Could not connect: No such file or directory"},
        {{},
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"XDG_RUNTIME_DIR", (dir.path() / "no-runtime").string()}},
         "Cannot autolaunch D-Bus without X11 $DISPLAY"},
        // A bus on which nothing provides the Secret Service.
        {{"dbus-run-session", "--config-file=" + bus_config.string(), "--"},
         {},
         "The name org.freedesktop.secrets was not provided by any .service files"},
    };
    for (const Case& c : cases) {
        auto command = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = c.prefix;
            // The probe follows the prefix, so dbus-run-session receives it as the command to run.
            // With an empty prefix the probe itself is the program.
            argv.push_back(CREDENTIALS_PROBE);
            argv.insert(argv.end(), args.begin(), args.end());
            return run(argv, c.env).out;
        };
        // Loading reports the cause and the hint, while saving reports the cause alone.
        EXPECT_EQ(command({"load"}), fmt::format("error\nconfig error: Failed to load credentials: "
                                                 "{} — {}\n",
                                                 c.cause, no_backend_hint));
        EXPECT_EQ(
            command({"save", "u", "p"}),
            fmt::format("error\nconfig error: Failed to save username to keyring: {}\n", c.cause));
    }
}

TEST(CredentialEnvironments, LockedKeyringGetsTheGeneralHint) {
    // The probe exits with 0 even when it prints an error, so the && after the failing load still
    // lets the second save run. The output of the first save and of the lock is discarded, leaving
    // just the two error replies.
    const Outcome outcome =
        run({"bash", WITH_KEYRING_SCRIPT, "bash", "-c",
             "probe=\"$0\"; \"$probe\" save trader pw >/dev/null && \"$probe\" lock >/dev/null && "
             "\"$probe\" load && \"$probe\" save other pw",
             CREDENTIALS_PROBE});
    EXPECT_EQ(outcome.out,
              "error\nconfig error: Failed to load credentials: The keyring is locked — Check that "
              "your OS keyring service is running.\n"
              "error\nconfig error: Failed to save username to keyring: The keyring is locked\n");
}

}  // namespace
}  // namespace brevalto
