// One frame of the terminal: a loop turn's upkeep (folding orders, keeping selections, following
// the selection), then the real draw, the diff against the previous frame and the bytes out, on
// a backend that counts what is written. With 100, 1,000 and 10,000 orders seen and 200
// positions; and the bytes one quote change costs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "brevalto/term/backend.hpp"
#include "brevalto/term/terminal.hpp"
#include "render.hpp"
#include "run.hpp"
#include "scripted_broker.hpp"

namespace {

using namespace brevalto;
using namespace brevalto::tui;

constexpr std::uint16_t kWidth = 200;
constexpr std::uint16_t kHeight = 60;
constexpr int kPositions = 200;

// A console that keeps nothing but the size of each write.
class CountingBackend final : public term::Backend {
  public:
    std::expected<term::Rect, std::error_code> area() override {
        return term::Rect(0, 0, kWidth, kHeight);
    }
    std::expected<void, std::error_code> write(std::string_view bytes) override {
        last_write = bytes.size();
        total += bytes.size();
        return {};
    }
    std::expected<std::optional<term::Event>, std::error_code> poll_event(
        std::chrono::milliseconds) override {
        return std::optional<term::Event>{};
    }
    bool take_resize() override { return false; }

    std::size_t last_write = 0;
    std::size_t total = 0;
};

const char* const kSymbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "GOOGL", "META", "TSLA", "AMD",
                                "NFLX", "INTC", "SPY",  "QQQ",  "IWM",   "XOM",  "JPM",  "BAC"};

// A day of trading: opening and closing fills, some working and cancelled orders, times a few
// seconds apart (not in arrival order, as history and live pushes mix).
std::vector<Order> orders(int n) {
    std::vector<Order> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Order o;
        o.orderId = std::to_string(100000 + i);
        o.orderChainId = fmt::format("chain-{}", 100000 + i);
        o.version = 3;
        o.account = "DEMO1001";
        o.instrument = kSymbols[(i / 2) % 16];
        const bool opening = i % 2 == 0;
        o.side = opening ? "BUY" : "SELL";
        o.type = "LIMIT";
        o.status = i % 10 == 9 ? "WORKING" : (i % 10 == 7 ? "CANCELED" : "FILLED");
        o.finalStatus = o.status != "WORKING";
        o.tif = "DAY";
        o.quantity = opening ? 100 : -100;
        o.limitPrice = 100.0 + (i % 97) * 0.25;
        if (o.status == "FILLED") {
            o.averagePrice = *o.limitPrice;
            o.filledQuantity = 100;
        }
        const int second = (i * 7919) % 86400;  // spread over the day, not in order
        o.transactionTime = fmt::format("2024-05-01T{:02}:{:02}:{:02}.{:03}Z", second / 3600,
                                        second / 60 % 60, second % 60, i % 1000);
        o.issueTime = o.transactionTime;
        o.legs = std::vector<OrderLeg>{OrderLeg{}};
        o.legs->front().positionEffect = opening ? "OPENING" : "CLOSING";
        o.legs->front().instrument = o.instrument;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<Position> positions() {
    std::vector<Position> out;
    for (int i = 0; i < kPositions; ++i) {
        Position p;
        p.symbol = fmt::format("{}{}", kSymbols[i % 16], i / 16);
        p.uid = fmt::format("pos-{}", i);
        p.quantity = (i % 3 == 0 ? -1 : 1) * (10.0 + i);
        p.cost = 1000.0 + i * 13.5;
        p.costBasis = 100.0 + i * 0.5;
        out.push_back(std::move(p));
    }
    return out;
}

Config config() {
    Config c;
    c.broker.base_url = "https://demo.invalid";
    c.hotkeys = {{"Shift+!", "limit_buy", 100.0, 0.01}, {"Shift+@", "limit_sell", 100.0, -0.01}};
    return c;
}

// A connected application whose trading state lists `n` orders, as after a day of trading.
std::unique_ptr<App> connected_app(int n, Focus focus) {
    auto app = std::make_unique<App>(config(), nullptr);
    app->broker = std::make_shared<testing::ScriptedBroker>();
    app->broker_name = "dxtrade";
    AccountEntry account{"DEMO1001", "DEMO1001", {}, {}, {}, true};
    app->state.accounts = {account};
    app->state.current_account = account;
    AccountMetrics m;
    m.equity = 100250.5;
    m.stockBuyingPower = 400000;
    m.openPl = 12.5;
    m.dayClosedPl = -3.25;
    m.initialMargin = 2500;
    app->state.metrics = m;
    app->state.positions = positions();
    app->state.orders = orders(n);
    app->state.quotes["AAPL0"] = Quote{190.12, 190.14, 190.13, {}, {}};
    app->state.quotes["AAPL"] = Quote{190.12, 190.14, 190.13, {}, {}};
    app->focus = focus;
    if (focus == Focus::Positions) {
        app->positions_table.selected = 0;
    } else {
        app->orders_table.selected = 0;
    }
    app->status = "Connected to dxtrade";
    app->version = "0.1.0 (abcdef12)";
    return app;
}

// One turn of the loop without the wait for a key, drawing as for `changed` (the whole frame
// unless told otherwise).
void turn(App& app, term::Terminal& terminal, Changed changed = {.anything = true}) {
    update(app);
    auto drawn = draw_changes(app, terminal, changed);
    benchmark::DoNotOptimize(drawn);
}

void frame(benchmark::State& state, Focus focus) {
    const int n = static_cast<int>(state.range(0));
    auto app = connected_app(n, focus);
    CountingBackend backend;
    term::Terminal terminal(backend);
    turn(*app, terminal);  // the first frame paints the whole screen
    const std::size_t first = backend.last_write;
    backend.total = 0;
    for (auto _ : state) turn(*app, terminal);
    state.SetComplexityN(n);
    state.counters["first_frame_bytes"] = static_cast<double>(first);
    state.counters["bytes_per_frame"] =
        static_cast<double>(backend.total) / static_cast<double>(state.iterations());
}

void BM_Frame_PositionsFocused(benchmark::State& state) {
    frame(state, Focus::Positions);
}
void BM_Frame_OrdersFocused(benchmark::State& state) {
    frame(state, Focus::Orders);
}

// Drawing alone (no upkeep), into a buffer: where a frame's time goes.
void BM_DrawOnly(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto app = connected_app(n, Focus::Orders);
    update(*app);
    term::Buffer buf(term::Rect(0, 0, kWidth, kHeight));
    for (auto _ : state) {
        buf.reset();
        draw(buf, *app);
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(n);
}

// The frame after one PriceUpdate of the active symbol (its bid moves by one cent), the frames
// before it having been written, as the loop draws it (the quote line over the last frame):
// its time, and the bytes written.
void BM_QuoteChangeBytes(benchmark::State& state) {
    auto app = connected_app(static_cast<int>(state.range(0)), Focus::Positions);
    CountingBackend backend;
    term::Terminal terminal(backend);
    turn(*app, terminal);
    turn(*app, terminal);
    std::size_t bytes = 0;
    double bid = 190.12;
    for (auto _ : state) {
        bid = bid == 190.12 ? 190.13 : 190.12;
        PriceUpdate update;
        update.symbol = *app->active_symbol;
        update.bid = bid;
        app->state.apply(events::Quote{update});
        turn(*app, terminal, {.quotes = true});
        bytes = backend.last_write;
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Frame_PositionsFocused)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_Frame_OrdersFocused)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_DrawOnly)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_QuoteChangeBytes)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
