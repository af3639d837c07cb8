// Market depth and time and sales for the IBKR connector: the wishes the loop thread records,
// the pure translations of the TWS book and prints into the shared records, and the two threads
// ("ibkr-depth", "ibkr-tape") that hold one subscription each for the wanted symbol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevalto/channel.hpp"
#include "brevalto/event_records.hpp"
#include "brevalto/events.hpp"
#include "brevalto/tws/depth.hpp"
#include "brevalto/tws/messages.hpp"

namespace brevalto::ibkr {

struct Shared;

// Rows a side asked for and kept.
inline constexpr int kDepthRows = 10;

// One symbol a stream should follow, as the loop thread last asked; the generation moves with
// every wish so the thread notices a wish even for the same symbol. Under Shared::wake_mutex.
struct StreamWish {
    std::optional<std::string> symbol;
    std::uint64_t generation = 0;

    // `add` names the symbol wanted (its first entry); otherwise a `remove` naming the wanted
    // symbol drops it. Only the latest wish counts.
    void apply(const std::vector<std::string>& add, const std::vector<std::string>& remove);
};

// The book as the shared record has it: price levels best first, rows at the same price (a
// SMART book's venues) merged into one level with each venue's size.
DepthBook to_depth_book(const std::string& symbol, const tws::DepthRows& rows);

// A trade print (Last / AllLast) as a time-and-sales entry (time in milliseconds); nothing for
// other tick kinds or the price-0 size-0 ticks that mark a halt.
std::optional<TimeAndSale> to_time_and_sale(const std::string& symbol, const tws::TickByTick& tick);

void run_depth(std::shared_ptr<Shared> shared, Sender<BrokerEvent> events);
void run_tape(std::shared_ptr<Shared> shared, Sender<BrokerEvent> events);

}  // namespace brevalto::ibkr
