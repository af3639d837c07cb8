// The program's entry: command line, configuration, credential migration, debug log,
// fatal-error protection, then the application loop on the console.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "app.hpp"
#include "brevalto/config.hpp"
#include "brevalto/credentials.hpp"
#include "brevalto/diag.hpp"
#include "brevalto/order_log.hpp"
#include "brevalto/term/posix_console.hpp"
#include "check.hpp"
#include "config_editor.hpp"
#include "connect.hpp"
#include "debug_log.hpp"
#include "replay.hpp"
#include "report.hpp"
#include "run.hpp"
#include "session_journal.hpp"
#include "version.hpp"

namespace {

using namespace brevalto;

struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> debug_log;
    bool check = false;
    std::optional<std::string> report_date;
    std::optional<std::string> report_html;
    std::optional<std::string> replay;
    double speed = 1.0;
};

// Whatever ends the program abnormally on the way leaves raw mode and the alternate screen
// first, then lets the previous handler report as usual.
std::terminate_handler previous_terminate = nullptr;
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void on_terminate() {
    term::PosixConsole::restore();
    if (previous_terminate) previous_terminate();
    std::abort();
}

void on_fatal_signal(int sig) {
    term::PosixConsole::restore();
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
    }
    // Delivered to the previous handler once this one returns (the signal is blocked here).
    raise(sig);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer that finds a fault reports and ends the process without passing through the
// signal handlers above: let it restore the console first.
void on_sanitizer_death() {
    term::PosixConsole::restore();
}
#endif

void install_fatal_protection() {
    previous_terminate = std::set_terminate(on_terminate);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
    // A stack overflow leaves no stack to run the handler on: give it one of its own.
    static std::vector<char> alternate_stack(
        std::max<std::size_t>(static_cast<std::size_t>(SIGSTKSZ), 64 * 1024));
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    (void)sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        sigaction(kFatalSignals[i], &action, &previous_actions[i]);
    }
}

// Moves a user name and password written by hand into the configuration over to the credential
// store, and rewrites the file without them once they are stored.
void migrate_credentials(Config& config, const std::filesystem::path& path) {
    auto username = std::exchange(config.broker.username, std::nullopt);
    auto password = std::exchange(config.broker.password, std::nullopt);
    if (!username || !password || username->empty() || password->empty()) return;
    if (!save_credentials(*username, *password)) return;
    (void)save(config, path);
}

// Queued order revisions and a connection attempt get this long to finish at exit.
constexpr std::chrono::seconds exit_wait{3};

int fail_config(const Error& error) {
    std::fprintf(stderr, "Config error: %s\n", error.display().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A connection's snapshot is made of blocks of megabytes, parsed on a thread of its own. With
    // glibc's moving threshold such blocks come from that thread's arena after the first large
    // free, and an arena's top is never trimmed: every reconnect would leave tens of megabytes
    // resident. A fixed threshold maps them, and gives them back when freed. Set before any
    // thread starts.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    Cli cli;
    CLI::App parser("Quorvanta Trader TUI", "brevalto-tui");
    parser.set_version_flag("-V,--version", fmt::format("brevalto-tui {}", tui::kVersionText));
    parser.add_option("-c,--config", cli.config, "Path to config file")->type_name("CONFIG");
    parser
        .add_option("--debug-log", cli.debug_log,
                    "Write debug logs to this file (overrides config tui.debug_log)")
        ->type_name("DEBUG_LOG");
    parser.add_flag("--check", cli.check,
                    "Check the configuration, stored login, broker connection and order log, "
                    "then exit (0 when all pass)");
    auto* report = parser
                       .add_option("--report", cli.report_date,
                                   "Print the order log's report of a local day (default today)")
                       ->type_name("[DATE]")
                       ->expected(0, 1);
    parser.add_option("--html", cli.report_html, "With --report: write the report as HTML to FILE")
        ->type_name("FILE")
        ->needs(report);
    auto* replay = parser.add_option("--replay", cli.replay, "Draw a journaled session again")
                       ->type_name("FILE");
    parser
        .add_option("--speed", cli.speed,
                    "Replay speed: 1 as it happened, 2 twice as fast, 0 as fast as possible")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber)
        ->needs(replay);
    CLI11_PARSE(parser, argc, argv);
    if (cli.check) return tui::run_check(cli.config, stdout);
    if (report->count() > 0) {
        if (cli.report_date && cli.report_date->empty()) cli.report_date.reset();
        return tui::run_report({cli.report_date, cli.report_html, order_log_path()}, stdout,
                               stderr);
    }

    if (cli.replay) {
        install_fatal_protection();
        return tui::run_replay_file(*cli.replay, cli.speed);
    }

    std::filesystem::path path;
    if (cli.config) {
        path = *cli.config;
    } else {
        auto found = default_config_path();
        if (!found) return fail_config(found.error());
        path = *found;
    }
    auto loaded = load_config(path);
    if (!loaded) return fail_config(loaded.error());
    Config config = std::move(*loaded);

    migrate_credentials(config, path);

    if (cli.debug_log) {
        tui::open_debug_log(*cli.debug_log);
    } else if (config.tui.debug_log) {
        tui::open_debug_log(*config.tui.debug_log);
    }

    install_fatal_protection();

    tui::App app(std::move(config), tui::connect_broker);
    app.config_path = path;
    tui::open_session_journal(app);
    // The earlier loop design, for the benchmarks that measure the two side by side.
    if (const char* timed = std::getenv("BREVALTO_TIMED_LOOP"); timed && *timed == '1') {
        app.timed_loop = true;
    }
    // The configuration form, with the stored login, is filled when the editor opens: reading
    // the credential store here would hold up the first frame for the D-Bus round trips.

    // While the full-screen display owns the terminal, lines for standard error would draw over
    // it: they wait until the screen is left. A file or a pipe gets them at once.
    const bool hold_diagnostics = ::isatty(STDERR_FILENO) == 1;
    term::PosixConsole console;
    Result<void> outcome;
    if (hold_diagnostics) diag::hold_output();
    if (auto entered = console.enter(); !entered) {
        outcome = fail(Error::io(entered.error().message()));
    } else {
        outcome = tui::run(app, console);
        if (outcome) {
            if (auto left = console.leave(); !left)
                outcome = fail(Error::io(left.error().message()));
        }
    }
    if (!outcome) {
        tui::disconnect(app);
        (void)console.leave();
    }
    if (hold_diagnostics) diag::release_output();
    if (!outcome) std::fprintf(stderr, "TUI error: %s\n", outcome.error().display().c_str());

    const tui::ExitWait waited = tui::wait_for_threads(app, exit_wait);
    if (waited.unwritten_orders > 0) {
        std::fprintf(stderr, "Order log: %llu order updates were not written to the database\n",
                     static_cast<unsigned long long>(waited.unwritten_orders));
    }
    const int status = outcome ? 0 : 1;
    if (!waited.all_ended) {
        // A thread still runs (a database or broker that does not answer): end the process here,
        // before static objects it may use are destroyed. SQLite keeps the file consistent.
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}
