// The program's entry: command line, configuration, credential migration, debug log,
// fatal-error protection, then the application loop on the console.
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app.hpp"
#include "brevalto/config.hpp"
#include "brevalto/credentials.hpp"
#include "brevalto/term/posix_console.hpp"
#include "config_editor.hpp"
#include "connect.hpp"
#include "debug_log.hpp"
#include "run.hpp"
#include "version.hpp"

namespace {

using namespace brevalto;

struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> debug_log;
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

void install_fatal_protection() {
    previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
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

int fail_config(const Error& error) {
    std::fprintf(stderr, "Config error: %s\n", error.display().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Cli cli;
    CLI::App parser("Quorvanta Trader TUI", "brevalto-tui");
    parser.set_version_flag("-V,--version", std::string(tui::kVersionText));
    parser.add_option("-c,--config", cli.config, "Path to config file")->type_name("CONFIG");
    parser.add_option("--debug-log", cli.debug_log,
                      "Write debug logs to this file (overrides config tui.debug_log)")
        ->type_name("DEBUG_LOG");
    CLI11_PARSE(parser, argc, argv);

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
    tui::fill_config_form(app);

    term::PosixConsole console;
    Result<void> outcome;
    if (auto entered = console.enter(); !entered) {
        outcome = fail(Error::io(entered.error().message()));
    } else {
        outcome = tui::run(app, console);
        if (outcome) {
            if (auto left = console.leave(); !left) outcome = fail(Error::io(left.error().message()));
        }
    }
    if (!outcome) {
        (void)console.leave();
        std::fprintf(stderr, "TUI error: %s\n", outcome.error().display().c_str());
        return 1;
    }
    return 0;
}
