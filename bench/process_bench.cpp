// The real program in a pseudo-terminal: the time from its start to its first frame, and the
// processor time it takes while connected to the DXtrade platform simulator doing nothing, with
// the market moving ten times a second, beside what the machine charges for the same wake-ups
// alone. Run inside scripts/with-keyring.sh (scripts/bench.sh does), since the program keeps the
// login in the Secret Service.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

constexpr auto kIdle = std::chrono::seconds(60);

// The program measured: the one built here, or another build named by BREVALTO_BENCH_TUI (to
// compare two builds on the same machine at the same time).
std::string tui_path() {
    const char* other = std::getenv("BREVALTO_BENCH_TUI");
    return other != nullptr && *other != '\0' ? other : BREVALTO_TUI_PATH;
}

// A home and a configuration folder of the program's own.
struct Home {
    TempDir dir{"brevalto-process-bench"};

    void write_config(const std::string& text) const {
        fs::create_directories(dir.path() / "appdata" / "brevalto");
        std::ofstream(dir.path() / "appdata" / "brevalto" / "config.toml") << text;
    }
    [[nodiscard]] std::map<std::string, std::string> env() const {
        return {{"APPDATA", (dir.path() / "appdata").string()},
                {"HOME", dir.path().string()},
                {"BREVALTO_DEBUG", ""}};
    }
};

// Waits until the screen shows `text` (the output skips unchanged cells: the bytes alone may
// never hold it whole).
bool shows(PtySession& session, PtyScreen& screen, const std::string& text,
           std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        screen.follow(session.output());
        if (screen.contains(text)) return true;
        if (Clock::now() >= deadline) return false;
        session.wait_for("\x01never\x01", std::chrono::milliseconds(50));
    }
}

// The child process of this one running `name`: its /proc folder and the fields of its stat
// line after the name (state, ppid, ...), or nothing while it is not found.
struct Child {
    std::string dir;
    std::vector<std::string> fields;
};

std::optional<Child> find_child(const std::string& name) {
    const std::string parent = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<Child> found;
    while (dirent* entry = readdir(proc)) {
        const std::string dir = std::string("/proc/") + entry->d_name;
        std::ifstream in(dir + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // pid (comm) state ppid ...
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (line.substr(open + 1, close - open - 1) != name.substr(0, 15)) continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        std::string field;
        while (rest >> field) fields.push_back(field);
        if (fields.size() < 13 || fields[1] != parent) continue;
        found = Child{dir, std::move(fields)};
    }
    closedir(proc);
    return found;
}

// Processor time (user and system) the child process running `name` has used, in seconds.
double child_cpu_seconds(const std::string& name) {
    const auto child = find_child(name);
    if (!child) return -1;
    // utime and stime, fields 14 and 15 of the stat line
    return static_cast<double>(std::stoull(child->fields[11]) + std::stoull(child->fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time of each thread of the child process running `name`, in nanoseconds, by
// thread name (threads of one name summed), from the scheduler's own count (exact, where the
// process's user and system times are counted in clock ticks).
std::map<std::string, double> child_thread_ns(const std::string& name) {
    std::map<std::string, double> out;
    const auto child = find_child(name);
    if (!child) return out;
    DIR* tasks = opendir((child->dir + "/task").c_str());
    if (tasks == nullptr) return out;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string dir = child->dir + "/task/" + task->d_name;
        std::ifstream comm(dir + "/comm");
        std::ifstream sched(dir + "/schedstat");
        std::string thread;
        double ns = 0;
        if (std::getline(comm, thread) && sched >> ns) out[thread] += ns;
    }
    closedir(tasks);
    return out;
}

// Over kIdle: the processor time the child process running `name` takes, in percent of one
// core, in all and for each thread `counters` names (thread name → counter), and the bytes it
// writes per second. With `named_only` only the named threads are counted.
void measure_idle(benchmark::State& state, PtySession& session, const std::string& name,
                  const std::map<std::string, std::string>& counters, bool named_only = false) {
    const double cpu_before = child_cpu_seconds(name);
    const auto threads_before = child_thread_ns(name);
    const std::size_t mark = session.output().size();
    const auto start = Clock::now();
    session.wait_for("\x01never\x01", kIdle);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!named_only) {
        state.counters["cpu_percent_of_one_core"] =
            (child_cpu_seconds(name) - cpu_before) / seconds * 100;
    }
    // The same from the scheduler's exact count, and by thread.
    double all_ns = 0;
    for (const auto& [thread, ns] : child_thread_ns(name)) {
        const auto before = threads_before.find(thread);
        const double used = ns - (before != threads_before.end() ? before->second : 0.0);
        const auto counter = counters.find(thread);
        if (counter != counters.end()) state.counters[counter->second] = used / seconds / 1e7;
        if (!named_only || counter != counters.end()) all_ns += used;
    }
    state.counters["exact_cpu_percent"] = all_ns / seconds / 1e7;
    state.counters["bytes_out_per_s"] =
        static_cast<double>(session.output().size() - mark) / seconds;
}

// Process start → the first frame on the terminal (its connection badge written). The machine
// may be shared: besides the mean, the median and the fastest start are reported.
void BM_Start(benchmark::State& state) {
    Home home;
    home.write_config("[broker]\nbase_url = \"https://demo.invalid\"\n");
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        PtySession session({tui_path()}, home.env(), 160, 48);
        if (!session.wait_for("DISCONNECTED", std::chrono::seconds(10))) {
            state.SkipWithError("no first frame");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
        session.send("q");
        session.wait_exit(std::chrono::seconds(10));
    }
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["fastest_ms"] = times.front();
}

// Connected to the simulator with an AAPL position, a quote step every 100 ms, no key for a
// minute. With argument 1 the position is selected, so AAPL's quotes are asked for and shown on
// the quote line; with 0 nothing is selected and nothing on the screen changes. Besides the
// processor time, the bytes written per second show whether the quotes reached the screen.
void BM_IdleCpu(benchmark::State& state) {
    const bool quotes_shown = state.range(0) == 1;
    for (auto _ : state) {
        DxSim sim(BREVALTO_DXSIM_PATH, {"--quote-ms", "100", "--start-position", "AAPL=100"});
        if (sim.port() == 0) {
            state.SkipWithError("the simulator did not start");
            return;
        }
        Home home;
        home.write_config("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + sim.base_url() +
                          "\"\nusername = \"demo\"\npassword = \"demo\"\n");
        PtySession session({tui_path()}, home.env(), 160, 48);
        PtyScreen screen(160, 48);
        if (!shows(session, screen, "DISCONNECTED", std::chrono::seconds(10))) {
            state.SkipWithError("no first frame");
            return;
        }
        session.send("c");
        if (!shows(session, screen, "Connected to dxtrade", std::chrono::seconds(30))) {
            state.SkipWithError("not connected (is a Secret Service running?)");
            return;
        }
        if (!shows(session, screen, "Positions (1)", std::chrono::seconds(10))) {
            state.SkipWithError("no AAPL position");
            return;
        }
        // Selecting the position makes AAPL the active symbol: its quotes are asked for and
        // drawn on the quote line.
        if (quotes_shown) {
            session.send("j");
            if (!shows(session, screen, "Bid ", std::chrono::seconds(10))) {
                state.SkipWithError("AAPL's quote never showed");
                return;
            }
        }
        session.wait_for("\x01never\x01", std::chrono::seconds(2));
        const std::string name = fs::path(tui_path()).filename();
        measure_idle(state, session, name,
                     {{"dx-push", "push_reader_percent"}, {name.substr(0, 15), "loop_percent"}});
        session.send("q");
        session.wait_exit(std::chrono::seconds(10));
    }
}

// The same pattern of wake-ups, reads and writes as BM_IdleCpu/1 with none of the program's work
// in it (bench/idle_floor.cpp): what this machine charges for the pattern alone. The program's
// own work is its figure less this one.
void BM_IdleFloor(benchmark::State& state) {
    for (auto _ : state) {
        PtySession session({BREVALTO_IDLE_FLOOR_PATH}, {}, 160, 48);
        session.wait_for("\x01never\x01", std::chrono::seconds(2));
        measure_idle(state, session, "floor-loop",
                     {{"floor-loop", "loop_percent"}, {"floor-reader", "push_reader_percent"}},
                     true);
    }
}

BENCHMARK(BM_Start)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
