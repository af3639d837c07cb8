// What the session journal costs the loop: a turn that drains a batch of pushed quotes (or
// orders) and applies them, with and without a journal; a key's record; and the journal thread's
// own rate, which must stay far above what a session sends it.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "app.hpp"
#include "brevalto/journal.hpp"
#include "session_journal.hpp"

namespace {

using namespace brevalto;
namespace fs = std::filesystem;

// A folder of its own for the journals the benchmarks write, removed at the end.
struct Scratch {
    fs::path path =
        fs::temp_directory_path() / fmt::format("brevalto-journal-bench-{}", ::getpid());
    Scratch() { fs::create_directories(path); }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

Result<Connection> no_connect(const Config&) {
    return fail(Error::io("no broker"));
}

BrokerEvent quote(int n) {
    PriceUpdate update;
    update.symbol = "AAPL";
    update.bid = 100.0 + n * 0.01;
    update.ask = 100.02 + n * 0.01;
    update.last = 100.01 + n * 0.01;
    update.time = 1700000000000 + n;
    return events::Quote{update};
}

BrokerEvent orders(int n) {
    std::vector<Order> list(20);
    for (int i = 0; i < 20; ++i) {
        list[static_cast<std::size_t>(i)].orderId = std::to_string(i);
        list[static_cast<std::size_t>(i)].orderChainId = fmt::format("c{}", i);
        list[static_cast<std::size_t>(i)].instrument = "AAPL";
        list[static_cast<std::size_t>(i)].status = "WORKING";
        list[static_cast<std::size_t>(i)].version = n;
        list[static_cast<std::size_t>(i)].quantity = 1;
    }
    return events::Orders{"DEMO1001", std::move(list)};
}

// One loop turn's drain of a batch of `per_turn` events: pushed by the "connector", drained and
// applied by the loop; arg 1 journals the session.
template <BrokerEvent (*Make)(int)>
void turn(benchmark::State& state) {
    const bool journaled = state.range(0) == 1;
    const int per_turn = static_cast<int>(state.range(1));
    Scratch scratch;
    tui::App app(Config{}, no_connect);
    app.quotes_symbols = {"AAPL"};
    app.state.current_account = AccountEntry{"DEMO1001", {}, {}, {}, {}, true};
    auto [sender, receiver] = channel<BrokerEvent>();
    app.events = std::move(receiver);
    if (journaled) {
        auto writer = journal::Writer::start(scratch.path);
        if (!writer) {
            state.SkipWithError(writer.error().text.c_str());
            return;
        }
        app.journal = std::move(*writer);
    }
    std::vector<BrokerEvent> batch;
    for (int i = 0; i < per_turn; ++i) batch.push_back(Make(i));
    for (auto _ : state) {
        for (const auto& event : batch) sender.send(event);
        auto changed = tui::drain_events(app);
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(state.iterations() * per_turn);
    (void)tui::close_session_journal(app, std::chrono::seconds(30));
}

void BM_LoopTurnQuotes(benchmark::State& state) {
    turn<quote>(state);
}
BENCHMARK(BM_LoopTurnQuotes)->ArgNames({"journal", "events"})->ArgsProduct({{0, 1}, {1, 8, 64}});

void BM_LoopTurnOrders(benchmark::State& state) {
    turn<orders>(state);
}
BENCHMARK(BM_LoopTurnOrders)->ArgNames({"journal", "events"})->ArgsProduct({{0, 1}, {1}});

// A key press as the loop records it.
void BM_JournalKey(benchmark::State& state) {
    Scratch scratch;
    tui::App app(Config{}, no_connect);
    auto writer = journal::Writer::start(scratch.path);
    if (!writer) return state.SkipWithError(writer.error().text.c_str());
    app.journal = std::move(*writer);
    const term::Event key = term::KeyEvent::character(U'j');
    for (auto _ : state) tui::journal_input(app, key);
    (void)tui::close_session_journal(app, std::chrono::seconds(30));
}
BENCHMARK(BM_JournalKey);

// The journal thread's rate: quote batches encoded and written per second, end to end.
void BM_JournalWriterQuotes(benchmark::State& state) {
    Scratch scratch;
    std::vector<BrokerEvent> batch;
    for (int i = 0; i < 8; ++i) batch.push_back(quote(i));
    std::int64_t records = 0;
    for (auto _ : state) {
        auto writer = journal::Writer::start(scratch.path);
        if (!writer) return state.SkipWithError(writer.error().text.c_str());
        for (int i = 0; i < 10'000; ++i) writer->recorder()->record(journal::Events{batch, {}, {}});
        writer->recorder()->stop();
        writer->join_for(std::chrono::seconds(60));
        records += 10'000;
        state.PauseTiming();
        fs::remove(writer->path());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_JournalWriterQuotes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
