// Memory: the resident size the application grows by after 50,000 instruments and 10,000 order
// revisions have gone through the loop (applied, folded, logged, drawn), beyond the bare
// program. Runs once; the figures are counters in megabytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "app.hpp"
#include "brevalto/channel.hpp"
#include "brevalto/order_log.hpp"
#include "brevalto/term/buffer.hpp"
#include "render.hpp"

namespace {

using namespace brevalto;
using namespace brevalto::tui;
namespace fs = std::filesystem;

// Both totals must stay whole multiples of their batch sizes (1000 here, kPerList for revisions),
// since the loops below fill complete batches: 50,000 gives 50 batches and 10,000 gives 100 lists.
constexpr int kInstruments = 50'000;
constexpr int kRevisions = 10'000;
constexpr int kPerList = 100;

// Multiplies the second field of statm, the resident pages, by the page size: 25,600 pages of 4096
// bytes make 100 MB. If the file cannot be opened or parsed the result is 0, not an error, so a
// zero counter means there was no reading.
double resident_mb() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Id and symbol both derive from i, so no two instruments share either: 42 gives id 1000042 and
// symbol SYM00042.
Instrument instrument(int i) {
    Instrument x;
    x.id = std::to_string(1'000'000 + i);
    x.symbol = fmt::format("SYM{:05}", i);
    x.description = fmt::format("Instrument number {} of the list", i);
    x.type = "STOCK";
    x.currency = "USD";
    x.currencyPrecision = 2;
    x.precision = 2;
    x.quantityIncrement = 1;
    x.quantityPrecision = 0;
    x.priceIncrement = 0.01;
    x.lotSize = 1;
    x.multiplier = 1;
    x.open = true;
    return x;
}

// Order ids are distinct for each n, while symbols cycle through the first 500 instruments, all
// loaded beforehand. For example, 1234 gives order 701234 on SYM00234, a BUY that is OPENING.
Order order(int n) {
    Order o;
    o.account = "DEMO1001";
    o.orderId = std::to_string(700000 + n);
    o.orderChainId = fmt::format("chain-{}", 700000 + n);
    o.version = 2;
    o.instrument = fmt::format("SYM{:05}", n % 500);
    o.side = n % 2 == 0 ? "BUY" : "SELL";
    o.type = "LIMIT";
    o.status = "FILLED";
    o.finalStatus = true;
    o.tif = "DAY";
    o.quantity = 100;
    o.limitPrice = 190.25;
    o.averagePrice = 190.25;
    o.filledQuantity = 100;
    o.issueTime = "2024-05-01T14:00:00.000Z";
    o.transactionTime =
        fmt::format("2024-05-01T{:02}:{:02}:{:02}.000Z", 9 + n / 3600 % 8, n / 60 % 60, n % 60);
    o.legs = std::vector<OrderLeg>{OrderLeg{}};
    o.legs->front().positionEffect = n % 2 == 0 ? "OPENING" : "CLOSING";
    o.legs->front().instrument = o.instrument;
    return o;
}

void BM_Memory(benchmark::State& state) {
    // The process id keeps simultaneous runs from sharing one database file.
    const fs::path folder =
        fs::temp_directory_path() / fmt::format("brevalto-memory-bench-{}", getpid());
    for (auto _ : state) {
        Config config;
        config.broker.base_url = "https://demo.invalid";
        App app(config, nullptr);
        term::Buffer screen(term::Rect(0, 0, 200, 60));
        draw(screen, app);
        // Read after a first draw, so the configuration, the App and the screen buffer belong to
        // the baseline. The logger starts later and counts as growth.
        const double bare = resident_mb();

        fs::create_directories(folder);
        auto logger = start_order_logger(folder / "orders.db");
        if (!logger) {
            state.SkipWithError(logger.error().text.c_str());
            // SkipWithError only marks the run as failed; the function must still leave the loop
            // itself.
            return;
        }
        app.order_log = std::move(*logger);
        AccountEntry account{"DEMO1001", "DEMO1001", {}, {}, {}, true};
        app.state.apply(events::Accounts{{account}, account});

        for (int i = 0; i < kInstruments; i += 1000) {
            std::vector<Instrument> batch;
            for (int k = i; k < i + 1000; ++k) batch.push_back(instrument(k));
            app.state.apply(events::Instrument{std::move(batch)});
        }
        // The order lists arrive as the connector sends them: on the event channel, taken by
        // the loop's turn (which folds them into the seen orders).
        auto [sender, receiver] = channel<BrokerEvent>();
        // The receiver has to be in the app before the first update, while the sender stays here
        // to feed it.
        app.events = std::move(receiver);
        for (int i = 0; i < kRevisions; i += kPerList) {
            std::vector<Order> list;
            for (int k = i; k < i + kPerList; ++k) list.push_back(order(k));
            if (!sender.send(events::Orders{"DEMO1001", std::move(list)})) {
                state.SkipWithError("the event channel closed");
                return;
            }
            // One turn and one frame follow each list, so lists do not pile up in the channel: 100
            // sends, 100 turns.
            update(app);
            screen.reset();
            draw(screen, app);
        }
        // Revisions still queued for the logger would otherwise be counted in the final reading.
        while (app.order_log->unwritten() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The running program turns on (a frame every refresh): one more, idle, turn.
        update(app);
        const double after = resident_mb();
        state.counters["bare_mb"] = bare;
        state.counters["after_mb"] = after;
        state.counters["grown_mb"] = after - bare;
        state.counters["orders_seen"] = static_cast<double>(app.orders_seen.size());
        state.counters["instruments"] = static_cast<double>(app.state.instruments.size());
        // Shut down only after the reading, so that the logger's own memory is still included.
        app.order_log->shutdown();
    }
    std::error_code ec;
    // With the error code overload, a failed removal does not throw.
    fs::remove_all(folder, ec);
}

// A second pass would start from memory the allocator kept from the first, raising its baseline
// and hiding growth.
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
