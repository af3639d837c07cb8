// The order log: how many order revisions per second the logger thread writes to its SQLite
// file on disk, fed as the loop feeds it (orders lists sent without waiting). Each iteration
// sends a run of lists and waits until the logger has written them all.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "brevalto/order_log.hpp"

namespace {

using namespace brevalto;
namespace fs = std::filesystem;

constexpr int kRevisionsPerIteration = 1000;

// A folder on the disk the program would write to: the system's temporary folder, or the one
// BREVALTO_BENCH_DIR names.
fs::path bench_folder() {
    const char* dir = std::getenv("BREVALTO_BENCH_DIR");
    fs::path base = dir != nullptr ? fs::path(dir) : fs::temp_directory_path();
    return base / fmt::format("brevalto-order-log-bench-{}", getpid());
}

Order revision(int n) {
    Order o;
    o.account = "DEMO1001";
    o.orderId = std::to_string(500000 + n / 4);
    o.orderChainId = fmt::format("chain-{}", 500000 + n / 4);
    o.version = n % 4 + 1;  // four revisions of each order: placed, working, part filled, filled
    o.instrument = "AAPL";
    o.side = "BUY";
    o.type = "LIMIT";
    o.status = n % 4 == 3 ? "FILLED" : "WORKING";
    o.finalStatus = n % 4 == 3;
    o.tif = "DAY";
    o.quantity = 100;
    o.limitPrice = 190.25;
    o.filledQuantity = 25.0 * (n % 4);
    if (n % 4 != 0) o.averagePrice = 190.25;
    o.issueTime = "2024-05-01T14:00:00.000Z";
    o.transactionTime = fmt::format("2024-05-01T14:{:02}:{:02}.000Z", n / 60 % 60, n % 60);
    o.legs = std::vector<OrderLeg>{OrderLeg{}};
    o.legs->front().positionEffect = "OPENING";
    return o;
}

void BM_OrderLog(benchmark::State& state) {
    const auto per_list = static_cast<int>(state.range(0));
    const fs::path folder = bench_folder();
    fs::create_directories(folder);
    auto logger = start_order_logger(folder / "orders.db");
    if (!logger) {
        state.SkipWithError(logger.error().text.c_str());
        return;
    }
    int n = 0;
    double send_seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int sent = 0; sent < kRevisionsPerIteration; sent += per_list) {
            std::vector<Order> list;
            for (int i = 0; i < per_list; ++i) list.push_back(revision(n++));
            logger->send(OrderLogOrders{"DEMO1001", std::move(list)});
        }
        send_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (logger->unwritten() > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    logger->shutdown();
    state.SetItemsProcessed(state.iterations() * kRevisionsPerIteration);
    // What the loop spends handing revisions over (building the lists included).
    state.counters["loop_us_per_revision"] =
        send_seconds * 1e6 / static_cast<double>(state.iterations() * kRevisionsPerIteration);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

BENCHMARK(BM_OrderLog)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
