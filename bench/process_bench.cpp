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

// What one idle minute cost, in percent of one core: in all and for the loop and the push reader
// (or the floor's threads that stand for them), and the bytes written per second.
struct IdleFigures {
    double cpu_percent = 0;  // the scheduler's exact count, every counted thread
    double loop_percent = 0;
    double reader_percent = 0;
    double ticks_percent = 0;  // the process's user and system times, in clock ticks
    double bytes_out_per_s = 0;
};

// Over kIdle: the processor time the child process running `name` takes, by thread (`loop` and
// `reader` name the two threads that matter). With `named_only` only those two are counted.
IdleFigures measure_idle(PtySession& session, const std::string& name, const std::string& loop,
                         const std::string& reader, bool named_only = false) {
    const double cpu_before = child_cpu_seconds(name);
    const auto threads_before = child_thread_ns(name);
    const std::size_t mark = session.output().size();
    const auto start = Clock::now();
    session.wait_for("\x01never\x01", kIdle);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    IdleFigures figures;
    figures.ticks_percent = (child_cpu_seconds(name) - cpu_before) / seconds * 100;
    double all_ns = 0;
    for (const auto& [thread, ns] : child_thread_ns(name)) {
        const auto before = threads_before.find(thread);
        const double used = ns - (before != threads_before.end() ? before->second : 0.0);
        const double percent = used / seconds / 1e7;
        if (thread == loop) figures.loop_percent = percent;
        if (thread == reader) figures.reader_percent = percent;
        if (!named_only || thread == loop || thread == reader) all_ns += used;
    }
    figures.cpu_percent = all_ns / seconds / 1e7;
    figures.bytes_out_per_s = static_cast<double>(session.output().size() - mark) / seconds;
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

// The program connected to the simulator with an AAPL position, a quote step every 100 ms, no
// key for a minute. With `quotes_shown` the position is selected, so AAPL's quotes are asked for
// and shown on the quote line; without, nothing is selected and nothing on the screen changes.
// Besides the processor time, the bytes written per second show whether the quotes reached the
// screen. Nothing, with the benchmark skipped, when it could not be set up.
std::optional<IdleFigures> idle_program(benchmark::State& state, bool quotes_shown) {
    const auto fail = [&](const char* why) {
        state.SkipWithError(why);
        return std::nullopt;
    };
    DxSim sim(BREVALTO_DXSIM_PATH, {"--quote-ms", "100", "--start-position", "AAPL=100"});
    if (sim.port() == 0) return fail("the simulator did not start");
    Home home;
    home.write_config("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + sim.base_url() +
                      "\"\nusername = \"demo\"\npassword = \"demo\"\n");
    PtySession session({tui_path()}, home.env(), 160, 48);
    PtyScreen screen(160, 48);
    if (!shows(session, screen, "DISCONNECTED", std::chrono::seconds(10)))
        return fail("no first frame");
    session.send("c");
    if (!shows(session, screen, "Connected to dxtrade", std::chrono::seconds(30)))
        return fail("not connected (is a Secret Service running?)");
    if (!shows(session, screen, "Positions (1)", std::chrono::seconds(10)))
        return fail("no AAPL position");
    // Selecting the position makes AAPL the active symbol: its quotes are asked for and drawn on
    // the quote line.
    if (quotes_shown) {
        session.send("j");
        if (!shows(session, screen, "Bid ", std::chrono::seconds(10)))
            return fail("AAPL's quote never showed");
    }
    session.wait_for("\x01never\x01", std::chrono::seconds(2));
    const std::string name = fs::path(tui_path()).filename();
    const auto figures = measure_idle(session, name, name.substr(0, 15), "dx-push");
    session.send("q");
    session.wait_exit(std::chrono::seconds(10));
    return figures;
}

// The same pattern of wake-ups, reads and writes as the program with its quotes shown, with none
// of the program's work in it (bench/idle_floor.cpp): what this machine charges for the pattern
// alone.
IdleFigures idle_floor() {
    PtySession session({BREVALTO_IDLE_FLOOR_PATH}, {}, 160, 48);
    session.wait_for("\x01never\x01", std::chrono::seconds(2));
    return measure_idle(session, "floor-loop", "floor-loop", "floor-reader", true);
}

// Rounds of the idle benchmark with quotes shown: 3, or BREVALTO_BENCH_ROUNDS.
int idle_rounds() {
    const char* rounds = std::getenv("BREVALTO_BENCH_ROUNDS");
    const int n = rounds != nullptr ? std::atoi(rounds) : 0;
    return n > 0 ? n : 3;
}

double median_of(const std::vector<IdleFigures>& runs, double IdleFigures::*figure) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*figure);
    return median(std::move(values));
}

// The program's figures as the benchmark's counters: the medians of its runs.
void report_program(benchmark::State& state, const std::vector<IdleFigures>& runs) {
    state.counters["exact_cpu_percent"] = median_of(runs, &IdleFigures::cpu_percent);
    state.counters["cpu_percent_of_one_core"] = median_of(runs, &IdleFigures::ticks_percent);
    state.counters["loop_percent"] = median_of(runs, &IdleFigures::loop_percent);
    state.counters["push_reader_percent"] = median_of(runs, &IdleFigures::reader_percent);
    state.counters["bytes_out_per_s"] = median_of(runs, &IdleFigures::bytes_out_per_s);
}

// Idle with AAPL's quotes shown. The machine's own share moves by a quarter from one minute to the
// next, so the program and the floor take turns, a minute each per round, and the medians are
// reported: the program's figures, the floor's, and the program's own work (each round's program
// less that round's floor).
void BM_IdleCpuQuotesShown(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<IdleFigures> programs;
        std::vector<IdleFigures> floors;
        std::vector<double> own;
        const auto start = Clock::now();
        for (int round = 0, rounds = idle_rounds(); round < rounds; ++round) {
            const auto program = idle_program(state, true);
            if (!program) return;
            programs.push_back(*program);
            floors.push_back(idle_floor());
            own.push_back(program->cpu_percent - floors.back().cpu_percent);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        report_program(state, programs);
        const auto [least, most] = std::minmax_element(
            programs.begin(), programs.end(),
            [](const auto& a, const auto& b) { return a.cpu_percent < b.cpu_percent; });
        state.counters["exact_cpu_percent_min"] = least->cpu_percent;
        state.counters["exact_cpu_percent_max"] = most->cpu_percent;
        state.counters["floor_percent"] = median_of(floors, &IdleFigures::cpu_percent);
        state.counters["floor_loop_percent"] = median_of(floors, &IdleFigures::loop_percent);
        state.counters["floor_reader_percent"] = median_of(floors, &IdleFigures::reader_percent);
        state.counters["own_percent"] = median(std::move(own));
    }
}

// Idle with nothing selected: the loop's turns find nothing to draw.
void BM_IdleCpuNothingSelected(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto program = idle_program(state, false);
        if (!program) return;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        report_program(state, {*program});
    }
}

BENCHMARK(BM_Start)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpuQuotesShown)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleCpuNothingSelected)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
