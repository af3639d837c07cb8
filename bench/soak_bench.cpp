// A trading day, compressed: the real program in a pseudo-terminal against the DXtrade platform
// simulator for about five minutes (BREVALTO_SOAK_SECONDS), standing for 6.5 hours of a day.
// The simulator streams quotes of 20 symbols at 50 a second each, lists 50,000 more instruments,
// places 5,000 orders on the terminal's account (half filled at once, half rested and
// cancelled) and cuts the push channel three times; the bench reconnects after each cut
// (d, c), switches accounts twice and keeps AAPL's quote on screen. Per simulated hour it
// reports the program's resident memory and processor time; at the end the threads after each
// reconnect beside those after the first connect, and what orders.db holds.
//
// The goals: no growth after the first hour (resident memory within 2 MB, processor time within
// the noise), no thread left over after a reconnect, every order's final revision in orders.db.
// Run inside scripts/with-keyring.sh (scripts/bench.sh does). BREVALTO_TIMED_LOOP=1 measures
// the earlier loop.
#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "pty_screen.hpp"
#include "pty_session.hpp"

namespace {

using namespace brevalto::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kDayHours = 6.5;
constexpr int kSymbols = 20;
constexpr int kRate = 50;
constexpr int kOrders = 5000;
int instruments_listed() {
    const char* text = std::getenv("BREVALTO_SOAK_INSTRUMENTS");
    return text != nullptr ? std::atoi(text) : 50000;
}
const int kInstruments = instruments_listed();

// The watched symbols: the simulator's instruments in order, then its extra ones (X00001 ...),
// the same the simulator streams with --stream-symbols.
std::vector<std::string> watched_symbols() {
    std::vector<std::string> out = {"AAPL", "MSFT", "TSLA", "NVDA", "AMZN",
                                    "GME",  "SNDL", "SPY",  "QQQ",  "EURUSD"};
    for (int n = 1; out.size() < kSymbols; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "X%05d", n);
        out.emplace_back(name);
    }
    return out;
}

// The program runs the earlier timed loop (it reads the same variable).
bool timed_loop() {
    const char* timed = std::getenv("BREVALTO_TIMED_LOOP");
    return timed != nullptr && *timed == '1';
}

int soak_seconds() {
    const char* text = std::getenv("BREVALTO_SOAK_SECONDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n >= 60 ? n : 300;
}

std::string tui_path() {
    const char* other = std::getenv("BREVALTO_BENCH_TUI");
    return other != nullptr && *other != '\0' ? other : BREVALTO_TUI_PATH;
}

// The program's process: found among this process's children by name.
struct Proc {
    std::string dir;

    static std::optional<Proc> find(const std::string& name) {
        const std::string parent = std::to_string(getpid());
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return std::nullopt;
        std::optional<Proc> found;
        while (dirent* entry = readdir(proc)) {
            const std::string dir = std::string("/proc/") + entry->d_name;
            std::ifstream in(dir + "/stat");
            std::string line;
            if (!std::getline(in, line)) continue;
            const auto open = line.find('(');
            const auto close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            if (line.substr(open + 1, close - open - 1) != name.substr(0, 15)) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            std::string ppid;
            rest >> state >> ppid;
            if (ppid == parent) found = Proc{dir};
        }
        closedir(proc);
        return found;
    }

    [[nodiscard]] double rss_mb() const {
        std::ifstream in(dir + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        }
        return -1;
    }
    // The scheduler's exact processor time of every thread, in seconds (threads that ended are
    // counted in the process's own times, read below).
    [[nodiscard]] double cpu_seconds() const {
        std::ifstream in(dir + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::vector<std::string> fields;
        std::string field;
        while (rest >> field) fields.push_back(field);
        if (fields.size() < 13) return -1;
        return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
               static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // Thread names, sorted (one entry per thread).
    [[nodiscard]] std::vector<std::string> threads() const {
        std::vector<std::string> out;
        DIR* tasks = opendir((dir + "/task").c_str());
        if (tasks == nullptr) return out;
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream comm(dir + "/task/" + task->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name)) out.push_back(name);
        }
        closedir(tasks);
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

struct Hour {
    double rss_mb = 0;
    double cpu_percent = 0;
};

}  // namespace

int main() {
    const int seconds = soak_seconds();
    const double hour_seconds = seconds / kDayHours;
    // Each automatic order takes one step when it fills, two when it rests and is cancelled:
    // 7,500 steps in nine tenths of the day.
    const int order_ms = std::max(1, seconds * 900 / (kOrders * 3 / 2));
    // Three cuts before the end (the day starts a few seconds after the simulator).
    const int cut_every = (seconds + 20) / 4;
    std::printf(
        "soak: %d s for %.1f hours (%.1f s an hour); %d symbols x %d quotes/s, %d orders "
        "(one step every %d ms), %d instruments, a push cut every %d s; %s loop\n",
        seconds, kDayHours, hour_seconds, kSymbols, kRate, kOrders, order_ms, kInstruments,
        cut_every, timed_loop() ? "timed" : "wake-up");
    std::fflush(stdout);

    DxSim sim(
        BREVALTO_DXSIM_PATH,
        {"--start-position", "AAPL=100", "--quote-ms", "1000", "--stream-symbols",
         std::to_string(kSymbols), "--stream-rate", std::to_string(kRate), "--extra-instruments",
         std::to_string(kInstruments), "--auto-orders", std::to_string(kOrders), "--auto-order-ms",
         std::to_string(order_ms), "--cut-every-seconds", std::to_string(cut_every),
         "--orders-changed-only", "--max-quantity", "1000000"});
    if (sim.port() == 0) {
        std::fprintf(stderr, "soak: the simulator did not start\n");
        return 1;
    }
    TempDir home("brevalto-soak");
    fs::create_directories(home.path() / "appdata" / "brevalto");
    {
        std::ofstream config(home.path() / "appdata" / "brevalto" / "config.toml");
        config << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << sim.base_url()
               << "\"\nusername = \"demo\"\npassword = \"demo\"\n";
        // The streamed symbols are the watchlist, so their quotes are subscribed and taken;
        // BREVALTO_SOAK_WATCHLIST=0 leaves it out (the quotes then arrive and are dropped as
        // quotes of symbols nobody asked for).
        if (const char* w = std::getenv("BREVALTO_SOAK_WATCHLIST"); w == nullptr || *w != '0') {
            config << "[tui]\nwatchlist = [";
            const auto symbols = watched_symbols();
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                config << (i == 0 ? "" : ", ") << '"' << symbols[i] << '"';
            }
            config << "]\n";
        }
    }
    const std::map<std::string, std::string> env = {
        {"APPDATA", (home.path() / "appdata").string()},
        {"HOME", home.path().string()},
        {"BREVALTO_DEBUG", std::getenv("BREVALTO_SOAK_DEBUG") ? "1" : ""}};
    const std::string debug_log = (home.path() / "debug.log").string();
    PtySession session({tui_path(), "--debug-log", debug_log}, env, 160, 48);
    PtyScreen screen(160, 48);
    const auto shows = [&](const std::string& text, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            screen.follow(session.output());
            if (screen.contains(text)) return true;
            if (Clock::now() >= deadline) return false;
            session.wait_for("\x01never\x01", std::chrono::milliseconds(50));
        }
    };
    if (!shows("DISCONNECTED", std::chrono::seconds(10))) {
        std::fprintf(stderr, "soak: no first frame\n");
        return 1;
    }
    const auto connect = [&] {
        session.send("c");
        if (!shows("Connected to dxtrade", std::chrono::seconds(60))) return false;
        // Select the first position: its symbol's quotes are asked for and drawn.
        session.wait_for("\x01never\x01", std::chrono::milliseconds(500));
        session.send("j");
        return true;
    };
    if (!connect()) {
        std::fprintf(stderr, "soak: not connected (is a Secret Service running?)\n%s\n",
                     screen.text().c_str());
        std::ifstream log(debug_log);
        std::string line;
        for (int i = 0; i < 60 && std::getline(log, line); ++i)
            std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    const std::string name = fs::path(tui_path()).filename();
    const auto proc = Proc::find(name);
    if (!proc) {
        std::fprintf(stderr, "soak: the program's process was not found\n");
        return 1;
    }
    const auto first_threads = proc->threads();
    std::printf("threads after connecting: %s\n", joined(first_threads).c_str());

    const auto start = Clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<Hour> hours;
    double hour_cpu = proc->cpu_seconds();
    double next_hour = hour_seconds;
    int reconnects = 0;
    int switches = 0;
    bool leftover = false;
    const char* targets[] = {"DEMO1002", "DEMO1001"};
    while (elapsed() < seconds - 1) {
        session.wait_for("\x01never\x01", std::chrono::milliseconds(200));
        screen.follow(session.output());
        if (screen.contains(" PUSH CLOSED ")) {
            session.send("d");
            shows("DISCONNECTED", std::chrono::seconds(10));
            if (!connect()) {
                std::fprintf(stderr, "soak: no reconnect\n%s\n", screen.text().c_str());
                return 1;
            }
            ++reconnects;
            session.wait_for("\x01never\x01", std::chrono::seconds(2));
            const auto now_threads = proc->threads();
            std::printf("threads after reconnect %d: %s\n", reconnects,
                        joined(now_threads).c_str());
            if (now_threads.size() > first_threads.size()) leftover = true;
        }
        // Two account switches, at a third and two thirds of the day.
        if (switches < 2 && elapsed() > seconds * (switches + 1) / 3.0) {
            const std::string wanted = std::string("Switching to ") + targets[switches];
            session.send("a");
            for (int tries = 0; tries < 3 && !screen.contains(wanted); ++tries) {
                session.send(switches == 0 ? "j" : "k");
                session.send("\r");
                shows(wanted, std::chrono::seconds(3));
            }
            std::printf("account switch %d: %s\n", switches + 1,
                        screen.contains(wanted) ? targets[switches] : "FAILED");
            ++switches;
        }
        if (elapsed() >= next_hour) {
            const double cpu = proc->cpu_seconds();
            hours.push_back({proc->rss_mb(), (cpu - hour_cpu) / hour_seconds * 100});
            std::printf("hour %zu: resident %.1f MB, processor %.2f %% of a core\n", hours.size(),
                        hours.back().rss_mb, hours.back().cpu_percent);
            std::fflush(stdout);
            hour_cpu = cpu;
            next_hour += hour_seconds;
        }
    }
    session.send("q");
    const int status = session.wait_exit(std::chrono::seconds(20));

    // What orders.db holds: every order and whether its last logged revision is final.
    const fs::path db_path = home.path() / ".local" / "share" / "brevalto" / "orders.db";
    long long orders = 0;
    long long final_orders = 0;
    long long rows = 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const auto one = [&](const char* sql) {
            sqlite3_stmt* stmt = nullptr;
            long long value = -1;
            if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                value = sqlite3_column_int64(stmt, 0);
            }
            sqlite3_finalize(stmt);
            return value;
        };
        rows = one("SELECT COUNT(*) FROM orders");
        orders = one("SELECT COUNT(DISTINCT order_id) FROM orders");
        final_orders =
            one("SELECT COUNT(*) FROM (SELECT order_id, MAX(final_status) f FROM orders GROUP BY "
                "order_id) WHERE f = 1");
    }
    sqlite3_close(db);

    std::printf("\nsummary (%s loop)\n", timed_loop() ? "timed" : "wake-up");
    if (hours.size() >= 2) {
        double rss_min = hours[1].rss_mb;
        double rss_max = hours[1].rss_mb;
        double cpu_min = hours[1].cpu_percent;
        double cpu_max = hours[1].cpu_percent;
        for (std::size_t i = 1; i < hours.size(); ++i) {
            rss_min = std::min(rss_min, hours[i].rss_mb);
            rss_max = std::max(rss_max, hours[i].rss_mb);
            cpu_min = std::min(cpu_min, hours[i].cpu_percent);
            cpu_max = std::max(cpu_max, hours[i].cpu_percent);
        }
        std::printf("resident after the first hour: %.1f .. %.1f MB (growth %.1f MB, goal <= 2)\n",
                    rss_min, rss_max, hours.back().rss_mb - hours[1].rss_mb);
        std::printf("processor after the first hour: %.2f .. %.2f %% of a core\n", cpu_min,
                    cpu_max);
    }
    std::printf("reconnects %d, account switches %d, thread left over: %s\n", reconnects, switches,
                leftover ? "YES" : "no");
    std::printf(
        "orders.db: %lld rows, %lld orders, %lld with their final revision (placed by "
        "the simulator: up to %d)\n",
        rows, orders, final_orders, kOrders);
    std::printf("exit status %d\n", status);
    return 0;
}
