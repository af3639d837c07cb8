// The child process of the durability tests, killed with SIGKILL at random moments.
//
//   durability_child orders DB RUN   logs order revisions "RUN-<n>" (version 1 to 4 of each
//                                    order) as fast as the logger takes them, and writes to
//                                    standard output, as 8-byte counts, how many of them the
//                                    logger has written so far
//   durability_child config PATH     saves two configurations to PATH in turn, forever, writing
//                                    one byte to standard output after each save
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "brevalto/config.hpp"
#include "brevalto/order_log.hpp"
#include "durability_configs.hpp"

namespace {

using namespace brevalto;

bool write_out(const void* data, std::size_t size) {
    return ::write(STDOUT_FILENO, data, size) == static_cast<ssize_t>(size);
}

// Revision n of a run: order n / 4, version n % 4 + 1.
Order revision(std::string_view run, std::uint64_t n) {
    Order o;
    o.account = "A";
    o.orderId = fmt::format("{}-{}", run, n / 4);
    o.version = static_cast<std::int64_t>(n % 4 + 1);
    o.status = n % 4 == 3 ? "FILLED" : "WORKING";
    o.instrument = "AAPL";
    o.quantity = static_cast<double>(n % 100 + 1);
    return o;
}

int log_orders(const char* db, std::string_view run) {
    auto logger = start_order_logger(db);
    if (!logger) {
        std::fprintf(stderr, "%s\n", logger.error().text.c_str());
        return 1;
    }
    constexpr std::uint64_t batch = 8;
    // Enough queued to keep the logger busy, few enough that the count stays current.
    constexpr std::uint64_t max_unwritten = 256;
    std::uint64_t sent = 0;
    std::uint64_t reported = 0;
    while (true) {
        if (logger->unwritten() < max_unwritten) {
            OrderLogOrders message{"A", {}};
            for (std::uint64_t i = 0; i < batch; ++i)
                message.orders.push_back(revision(run, sent + i));
            if (!logger->send(std::move(message))) return 1;
            sent += batch;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const std::uint64_t written = sent - logger->unwritten();
        if (written != reported) {
            if (!write_out(&written, sizeof written)) return 1;
            reported = written;
        }
    }
}

int save_configs(const char* path) {
    const auto configs = testing::durability_configs();
    for (std::uint64_t n = 0;; ++n) {
        if (!save(configs[n % 2], path)) return 1;
        const char done = 's';
        if (!write_out(&done, 1)) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "orders" && argc == 4) return log_orders(argv[2], argv[3]);
    if (mode == "config" && argc == 3) return save_configs(argv[2]);
    std::fprintf(stderr, "usage: durability_child orders DB RUN | config PATH\n");
    return 2;
}
