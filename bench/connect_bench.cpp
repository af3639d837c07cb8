// Connect: `c` → CONNECTED against the DXtrade platform simulator, through the real loop
// (`run`) on a console that hands it the key and watches the frames written. The time is split
// into the waits connecting must make (reading on after the accounts message, the pause after
// the account switch, the drain, the pause after saving the default route, and the second
// channel's reading on) and our own time, which is the rest.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "app.hpp"
#include "brevalto/dxtrade/connect.hpp"
#include "brevalto/term/backend.hpp"
#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "run.hpp"

namespace {

using namespace brevalto;
using namespace brevalto::tui;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

// A console that presses `c`, then waits as a quiet keyboard does, notes when the first frame
// showing the connection is written, and then presses `q`.
class ConnectConsole final : public term::Backend {
  public:
    explicit ConnectConsole(const App& app) : app_(app) {}

    std::expected<term::Rect, std::error_code> area() override { return term::Rect(0, 0, 160, 48); }
    std::expected<void, std::error_code> write(std::string_view) override {
        if (!connected && app_.connected()) connected = Clock::now();
        if (!connected && !app_.connecting && pressed) failed = true;
        return {};
    }
    std::expected<std::optional<term::Event>, std::error_code> poll_event(
        std::chrono::milliseconds timeout) override {
        if (!pressed) {
            pressed = Clock::now();
            return std::optional<term::Event>{term::KeyEvent::character(U'c')};
        }
        if (connected || failed) return std::optional<term::Event>{term::KeyEvent::character(U'q')};
        std::this_thread::sleep_for(timeout);
        return std::optional<term::Event>{};
    }
    bool take_resize() override { return false; }

    std::optional<Clock::time_point> pressed;
    std::optional<Clock::time_point> connected;
    bool failed = false;

  private:
    const App& app_;
};

bool sent_settings(const testing::DxSim& sim) {
    for (const auto& line : sim.journal()) {
        if (line.value("method", "") == "WS" &&
            line.value("body", "").find("SAVE_USER_SETTINGS") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// `account`: the account to connect to, none for the platform's own.
void connect_bench(benchmark::State& state, std::optional<std::string> account,
                   dxtrade::Tuning tuning) {
    testing::TempDir home("brevalto-connect-bench");
    testing::EnvGuard home_guard("HOME", home.path().c_str());
    double total = 0;
    double mandated = 0;
    for (auto _ : state) {
        testing::DxSim sim(DXSIM_PATH, {});
        if (sim.port() == 0) {
            state.SkipWithError("the simulator did not start");
            return;
        }
        Config config;
        config.broker.base_url = sim.base_url();
        config.account.id = account;
        App app(config, [tuning](const Config& c) {
            return dxtrade::connect(c.broker, c.account, Credentials{"demo", "demo"}, tuning);
        });
        ConnectConsole console(app);
        const auto ran = run(app, console);
        if (!ran || console.failed || !console.connected) {
            state.SkipWithError(("no connection: " + app.status).c_str());
            return;
        }
        const double seconds = duration<double>(*console.connected - *console.pressed).count();
        state.SetIterationTime(seconds);
        total += seconds;
        // The waits: reading on after ACCOUNTS, the pause after the switch and the drain, the
        // pause after saving the route, and reading on again on a second channel.
        auto waits = tuning.after_accounts + tuning.switch_pause + tuning.drain;
        if (sent_settings(sim)) waits += tuning.settings_pause;
        if (account && *account != "DEMO1001") waits += tuning.after_accounts;
        mandated += duration<double>(waits).count();
        wait_for_threads(app, std::chrono::seconds(3));
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = total * 1000 / n;
    state.counters["mandated_waits_ms"] = mandated * 1000 / n;
    state.counters["own_ms"] = (total - mandated) * 1000 / n;
}

// The platform's own account (the paper account a login starts on): one channel.
void BM_Connect_PlatformAccount(benchmark::State& state) {
    connect_bench(state, std::nullopt, {});
}
// Another paper account: a second channel after the switch.
void BM_Connect_OtherAccount(benchmark::State& state) {
    connect_bench(state, "DEMO1002", {});
}
// The same sequence with every mandated wait set to nothing: our own time measured directly.
void BM_Connect_WaitsRemoved(benchmark::State& state) {
    dxtrade::Tuning t;
    t.after_accounts = t.switch_pause = t.drain = t.settings_pause = std::chrono::milliseconds(0);
    connect_bench(state, std::nullopt, t);
}

BENCHMARK(BM_Connect_PlatformAccount)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_OtherAccount)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_WaitsRemoved)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
