// Connect: `c` → CONNECTED against the DXtrade platform simulator, through the real loop
// (`run`) on a console that hands it the key and watches the frames written. The time is split
// into the waits connecting must make (reading on after the accounts message, the pause after
// the account switch, the drain, the pause after saving the default route, and the second
// channel's reading on) and our own time, which is the rest.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "app.hpp"
#include "brevalto/dxtrade/connect.hpp"
#include "brevalto/ibkr/connect.hpp"
#include "brevalto/term/backend.hpp"
#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "brevalto/testing/twssim.hpp"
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

// The IBKR connector against the gateway simulator: connecting makes no fixed wait, so all of
// it is the gateway's answers on loopback and our own time.
void BM_Connect_Ibkr(benchmark::State& state) {
    testing::TempDir home("brevalto-connect-bench");
    testing::EnvGuard home_guard("HOME", home.path().c_str());
    double total = 0;
    for (auto _ : state) {
        testing::TwsSim sim(TWSSIM_PATH, {});
        if (sim.port() == 0) {
            state.SkipWithError("the gateway simulator did not start");
            return;
        }
        Config config;
        config.broker.broker_type = BrokerType::Ibkr;
        config.broker.gateway_address = "127.0.0.1:" + std::to_string(sim.port());
        App app(config, [](const Config& c) { return ibkr::connect(c.broker, c.account); });
        ConnectConsole console(app);
        const auto ran = run(app, console);
        if (!ran || console.failed || !console.connected) {
            state.SkipWithError(("no connection: " + app.status).c_str());
            return;
        }
        const double seconds = duration<double>(*console.connected - *console.pressed).count();
        state.SetIterationTime(seconds);
        total += seconds;
        wait_for_threads(app, std::chrono::seconds(3));
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = total * 1000 / n;
    state.counters["mandated_waits_ms"] = 0;
    state.counters["own_ms"] = total * 1000 / n;
}

// Push quote to screen: connected to the simulator (a quote step every 100 ms), the order form
// opened on AAPL (which subscribes to its quotes); for each frame that shows a newer AAPL quote,
// the time from the quote's stamp (the simulator's clock as it wrote the message) to the frame
// written. The loop picks events up once per turn, so `refresh_ms` bounds the wait.
class QuoteConsole final : public term::Backend {
  public:
    explicit QuoteConsole(const App& app) : app_(app) {}

    std::expected<term::Rect, std::error_code> area() override { return term::Rect(0, 0, 160, 48); }
    std::expected<void, std::error_code> write(std::string_view) override {
        if (!measuring) return {};
        const auto q = app_.state.quotes.find("AAPL");
        if (q == app_.state.quotes.end() || !q->second.time || q->second.time == last_) return {};
        // The quote on screen when measuring began came before it: only newer ones count.
        const bool first = !last_;
        last_ = q->second.time;
        if (first) return {};
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        latencies_ms.push_back(static_cast<double>(now - *last_));
        return {};
    }
    std::expected<std::optional<term::Event>, std::error_code> poll_event(
        std::chrono::milliseconds timeout) override {
        using term::KeyEvent;
        if (step_ == 0) {
            ++step_;
            return std::optional<term::Event>{KeyEvent::character(U'c')};
        }
        if (!app_.connected()) {
            if (!app_.connecting) return std::optional<term::Event>{KeyEvent::character(U'q')};
            idle(timeout);
            return std::optional<term::Event>{};
        }
        static const KeyEvent keys[] = {
            KeyEvent::character(U'b'), KeyEvent::character(U'A'),
            KeyEvent::character(U'A'), KeyEvent::character(U'P'),
            KeyEvent::character(U'L'), KeyEvent::key(term::KeyCode::Tab)};
        if (step_ <= std::size(keys)) return std::optional<term::Event>{keys[step_++ - 1]};
        if (!measuring) {
            measuring = true;
            start_ = Clock::now();
        }
        if (Clock::now() - start_ > std::chrono::seconds(5)) {
            if (step_++ == std::size(keys) + 1) {
                return std::optional<term::Event>{KeyEvent::key(term::KeyCode::Esc)};
            }
            return std::optional<term::Event>{KeyEvent::character(U'q')};
        }
        idle(timeout);
        return std::optional<term::Event>{};
    }
    // As a console does: the wait ends when a descriptor the loop passed becomes readable.
    std::expected<term::Wake, std::error_code> wait(std::chrono::milliseconds timeout,
                                                    std::span<const int> extra) override {
        extra_ = extra;
        auto event = poll_event(timeout);
        extra_ = {};
        if (!event) return std::unexpected(event.error());
        std::vector<pollfd> fds;
        for (const int fd : extra) fds.push_back({fd, POLLIN, 0});
        const bool ready = !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
        return term::Wake{std::move(*event), ready};
    }
    bool take_resize() override { return false; }

    bool measuring = false;
    std::vector<double> latencies_ms;

  private:
    void idle(std::chrono::milliseconds timeout) {
        std::vector<pollfd> fds;
        for (const int fd : extra_) fds.push_back({fd, POLLIN, 0});
        const auto ms = static_cast<int>(std::min<std::int64_t>(timeout.count(), 60'000));
        (void)::poll(fds.data(), fds.size(), ms);
    }

    const App& app_;
    std::span<const int> extra_;
    std::size_t step_ = 0;
    Clock::time_point start_;
    std::optional<std::int64_t> last_;
};

void BM_PushQuoteToScreen(benchmark::State& state) {
    testing::TempDir home("brevalto-connect-bench");
    testing::EnvGuard home_guard("HOME", home.path().c_str());
    dxtrade::Tuning quick;
    quick.after_accounts = quick.switch_pause = quick.drain = quick.settings_pause =
        std::chrono::milliseconds(0);
    std::vector<double> all;
    std::uint64_t refresh_ms = 0;
    for (auto _ : state) {
        testing::DxSim sim(DXSIM_PATH, {"--quote-ms", "250"});
        Config config;
        config.broker.base_url = sim.base_url();
        App app(config, [quick](const Config& c) {
            return dxtrade::connect(c.broker, c.account, Credentials{"demo", "demo"}, quick);
        });
        refresh_ms = app.refresh_ms;
        app.timed_loop = state.range(0) == 1;
        QuoteConsole console(app);
        (void)run(app, console);
        all.insert(all.end(), console.latencies_ms.begin(), console.latencies_ms.end());
        wait_for_threads(app, std::chrono::seconds(3));
    }
    if (all.empty()) {
        state.SkipWithError("no quote reached the screen");
        return;
    }
    double sum = 0;
    double worst = 0;
    for (double ms : all) {
        sum += ms;
        worst = std::max(worst, ms);
    }
    state.counters["quotes_shown"] = static_cast<double>(all.size());
    state.counters["mean_ms"] = sum / static_cast<double>(all.size());
    state.counters["max_ms"] = worst;
    state.counters["refresh_ms"] = static_cast<double>(refresh_ms);
}

// 0: the loop that waits on the event channel too; 1: the earlier timed loop.
BENCHMARK(BM_PushQuoteToScreen)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_Ibkr)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_PlatformAccount)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_OtherAccount)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_WaitsRemoved)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
