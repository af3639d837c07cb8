// The set-up check. Each step runs on a thread of its own with a time limit, so a credential
// store or a broker that never answers is reported instead of waited for; the broker steps are
// the connectors' own (dxtrade::check, ibkr::check) and change nothing at the broker.
#include "check.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "brevalto/check_report.hpp"
#include "brevalto/config.hpp"
#include "brevalto/credentials.hpp"
#include "brevalto/dxtrade/check.hpp"
#include "brevalto/ibkr/check.hpp"
#include "brevalto/order_log.hpp"
#include "brevalto/owned_thread.hpp"

namespace brevalto::tui {

namespace {

using namespace std::chrono_literals;

// Lines go out as they come; once a step is given up on, its thread may not print any more.
class Printer {
  public:
    explicit Printer(std::FILE* out) : out_(out) {}

    void line(const CheckLine& line) {
        std::lock_guard lock(mutex_);
        print(line);
    }
    // A report that prints nothing once its step was given up on.
    CheckReport report_for(std::shared_ptr<bool> given_up) {
        return [this, given_up = std::move(given_up)](const CheckLine& line) {
            std::lock_guard lock(mutex_);
            if (!*given_up) print(line);
        };
    }
    void give_up(const std::shared_ptr<bool>& given_up, const CheckLine& line) {
        std::lock_guard lock(mutex_);
        *given_up = true;
        print(line);
    }
    bool all_ok() {
        std::lock_guard lock(mutex_);
        return all_ok_;
    }

  private:
    void print(const CheckLine& line) {
        if (!line.ok) all_ok_ = false;
        std::fprintf(out_, "%s: %s\n", line.name.c_str(), line.text.c_str());
        std::fflush(out_);
    }

    std::mutex mutex_;
    std::FILE* out_;
    bool all_ok_ = true;
};

// Threads whose step ran past its limit: the process ends with them still running.
std::vector<OwnedThread> g_abandoned;

// Runs `body` on a thread named `name`; false when it did not end within `limit` (or could not
// start), after reporting `late` as a failed line.
bool within(Printer& printer, const char* name, std::chrono::milliseconds limit,
            const CheckLine& late, std::move_only_function<void(const CheckReport&)> body) {
    auto given_up = std::make_shared<bool>(false);
    CheckReport report = printer.report_for(given_up);
    auto thread =
        OwnedThread::start(name, [body = std::move(body), report]() mutable { body(report); });
    if (!thread) {
        printer.line(
            {late.name, false, fmt::format("cannot start the check: {}", thread.error().text)});
        return false;
    }
    if (thread->join_for(limit)) return true;
    printer.give_up(given_up, late);
    g_abandoned.push_back(std::move(*thread));
    return false;
}

std::string seconds(std::chrono::milliseconds limit) {
    return fmt::format("{} s", limit.count() / 1000);
}

constexpr auto kStoreLimit = 15s;
constexpr auto kBrokerLimit = 60s;
constexpr auto kDatabaseLimit = 15s;

void check_credentials(const Config& config, Printer& printer,
                       std::shared_ptr<std::optional<Credentials>> found) {
    const CheckLine late{"credentials", false,
                         fmt::format("the credential store did not answer within {}: is the "
                                     "desktop's keyring (gnome-keyring-daemon) running and "
                                     "unlocked?",
                                     seconds(kStoreLimit))};
    const auto& broker = config.broker;
    const bool in_file = broker.username && broker.password && !broker.username->empty() &&
                         !broker.password->empty();
    within(printer, "check-keyring", kStoreLimit, late,
           [found, in_file, broker](const CheckReport& report) {
               auto stored = load_stored_credentials();
               if (!stored) {
                   // The store's own texts carry their hint, except a user name without its
                   // password.
                   const std::string& text = stored.error().text;
                   report({"credentials", false,
                           text.find(" — ") != std::string::npos
                               ? text
                               : fmt::format("{}: enter the user name and password again in "
                                             "the settings (Esc in the terminal)",
                                             text)});
                   return;
               }
               if (in_file) {
                   *found = Credentials{*broker.username, *broker.password};
                   report({"credentials", true,
                           "ok (in the configuration file in plain text: the terminal moves them "
                           "into the credential store when it starts)"});
                   return;
               }
               if (!*stored) {
                   report({"credentials", false,
                           "no user name and password are stored: open the settings (Esc in the "
                           "terminal) and enter them"});
                   return;
               }
               if ((*stored)->username.empty() || (*stored)->password.empty()) {
                   report({"credentials", false,
                           "the stored user name or password is empty: enter both in the "
                           "settings (Esc in the terminal)"});
                   return;
               }
               *found = std::move(**stored);
               report({"credentials", true, "ok (user name and password stored)"});
           });
}

void check_broker(const Config& config, const std::optional<Credentials>& credentials,
                  Printer& printer) {
    const CheckLine late{"broker", false,
                         fmt::format("no answer within {}: check the address in the "
                                     "configuration and the network",
                                     seconds(kBrokerLimit))};
    if (config.broker.broker_type == BrokerType::Ibkr) {
        within(printer, "check-broker", kBrokerLimit, late,
               [broker = config.broker, account = config.account](const CheckReport& report) {
                   (void)ibkr::check(broker, account, report);
               });
        return;
    }
    if (!credentials) return;
    within(printer, "check-broker", kBrokerLimit, late,
           [broker = config.broker, account = config.account,
            credentials = *credentials](const CheckReport& report) {
               (void)dxtrade::check(broker, account, credentials, report);
           });
}

void check_database(Printer& printer) {
    const std::filesystem::path path = order_log_path();
    const CheckLine late{"orders.db", false,
                         fmt::format("{} could not be opened within {}: is its disk or network "
                                     "share answering?",
                                     path.string(), seconds(kDatabaseLimit))};
    within(printer, "check-db", kDatabaseLimit, late, [path](const CheckReport& report) {
        // The logger's own set-up (folder, open, WAL, table), with no orders to write.
        auto [sender, receiver] = channel<OrderLogMessage>();
        { const auto dropped = std::move(sender); }
        auto opened = run_order_logger(path, std::move(receiver));
        if (!opened) {
            report({"orders.db", false,
                    fmt::format("{}: check that {} is writable and its disk has room",
                                opened.error().text, path.parent_path().string())});
            return;
        }
        report({"orders.db", true, fmt::format("ok ({})", path.string())});
    });
}

}  // namespace

int run_check(const std::optional<std::string>& config_option, std::FILE* out) {
    Printer printer(out);
    std::optional<Config> config;
    std::filesystem::path path;
    if (config_option) {
        path = *config_option;
    } else if (auto found = default_config_path(); found) {
        path = *found;
    } else {
        printer.line({"configuration", false,
                      fmt::format("{}: give the file with --config", found.error().text)});
    }
    if (!path.empty()) {
        if (auto loaded = load_config(path); loaded) {
            config = std::move(*loaded);
            printer.line({"configuration", true, fmt::format("ok ({})", path.string())});
        } else {
            printer.line({"configuration", false, loaded.error().text});
        }
    }

    if (config) {
        auto credentials = std::make_shared<std::optional<Credentials>>();
        if (config->broker.broker_type == BrokerType::DxTrade) {
            check_credentials(*config, printer, credentials);
        }
        // Read only once the store's thread has ended (or never, when it was given up on).
        check_broker(*config, g_abandoned.empty() ? *credentials : std::nullopt, printer);
    }
    check_database(printer);

    const int status = printer.all_ok() ? 0 : 1;
    if (!g_abandoned.empty()) {
        // A step still runs: end here, before objects it may use are destroyed.
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}

}  // namespace brevalto::tui
