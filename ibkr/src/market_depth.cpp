// Market depth and time and sales: each thread follows the latest wish of the loop thread with
// one subscription, turns what the gateway sends into `Depth` / `TimeAndSales` events and ends
// only its own stream when the gateway refuses it.
#include "market_depth.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "brevalto/diag.hpp"
#include "broker.hpp"

namespace brevalto::ibkr {

namespace {

using namespace std::chrono_literals;

std::int64_t whole_shares(double size) {
    if (!std::isfinite(size)) return 0;
    constexpr double kMax = 9.0e18;
    return static_cast<std::int64_t>(std::llround(std::clamp(size, -kMax, kMax)));
}

std::vector<DepthLevel> levels(const std::vector<tws::DepthRow>& rows) {
    std::vector<DepthLevel> out;
    for (const auto& row : rows) {
        const std::int64_t size = whole_shares(row.size);
        if (out.empty() || out.back().price != row.price) {
            out.push_back(DepthLevel{row.price, 0, {}});
        }
        auto& level = out.back();
        level.size =
            level.size > std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(size, 0)
                ? std::numeric_limits<std::int64_t>::max()
                : level.size + size;
        if (!row.market_maker.empty()) level.exchanges.emplace_back(row.market_maker, size);
    }
    return out;
}

// Follows `wish` with one stream at a time: a new symbol drops the old stream (which cancels it
// at the gateway) and opens one for the new; a stream the gateway ended stays closed, said once
// through the notice, until the wish moves or a restore of the gateway's link lost the data.
// `open` subscribes; `take` handles one value (and may drain more); `ended` tells the screen the
// stream is over. Both return false once the event channel is gone.
template <class T, class Open, class Take, class Ended>
void follow(Shared& shared, StreamWish Shared::*wish, std::string_view what, Open open, Take take,
            Ended ended) {
    std::uint64_t generation = 0;
    std::optional<std::string> symbol;
    tws::Stream<T> stream;
    bool reopen = false;
    std::uint64_t data_lost = shared.link->data_lost();
    while (true) {
        if (const auto lost = shared.link->data_lost(); lost != data_lost) {
            data_lost = lost;
            if (symbol) reopen = true;
        }
        bool changed = false;
        {
            std::unique_lock lock(shared.wake_mutex);
            auto wanted = [&] {
                return shared.shutdown.load() || shared.lost ||
                       (shared.*wish).generation != generation;
            };
            if (!stream.valid() && !reopen) shared.wake.wait_for(lock, 200ms, wanted);
            if (shared.shutdown.load() || shared.lost) break;
            if ((shared.*wish).generation != generation) {
                generation = (shared.*wish).generation;
                changed = (shared.*wish).symbol != symbol || !stream.valid();
                symbol = (shared.*wish).symbol;
            }
        }
        if (changed || reopen) {
            reopen = false;
            stream = tws::Stream<T>();  // cancels the previous subscription
            if (!symbol) continue;
            auto client = shared.get_client();
            if (!client) break;
            auto opened = open(**client, tws::Contract::stock(*symbol));
            if (!opened) {
                diag::line("[ibkr] {} for {} failed: {}", what, *symbol, opened.error().text);
                if (end_on_failure(shared, opened.error())) break;
                continue;
            }
            stream = std::move(*opened);
        }
        if (!stream.valid()) continue;
        auto got = stream.next_for(100ms);
        if (!got) {
            const auto& e = got.error();
            if (e.kind == tws::ErrorKind::Timeout) continue;
            if (end_on_failure(shared, e)) break;
            // The gateway ended this stream alone: no cancel goes out for it.
            stream = tws::Stream<T>();
            diag::line("[ibkr] {} for {} ended: {}", what, *symbol, e.text);
            {
                std::lock_guard lock(shared.wake_mutex);
                shared.notice = fmt::format("{}: no {} from TWS: {}", *symbol, what, e.text);
            }
            if (!ended(*symbol)) break;
            continue;
        }
        if (!take(*symbol, std::move(*got), stream)) break;
    }
}

}  // namespace

void StreamWish::apply(const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) {
    if (!add.empty() && !add.front().empty()) {
        symbol = add.front();
    } else if (symbol && std::find(remove.begin(), remove.end(), *symbol) != remove.end()) {
        symbol.reset();
    }
    ++generation;
}

DepthBook to_depth_book(const std::string& symbol, const tws::DepthRows& rows) {
    return DepthBook{symbol, levels(rows.bids), levels(rows.asks)};
}

std::optional<TimeAndSale> to_time_and_sale(const std::string& symbol,
                                            const tws::TickByTick& tick) {
    if (tick.tick_type != tws::tick_by_tick::kLast &&
        tick.tick_type != tws::tick_by_tick::kAllLast) {
        return std::nullopt;
    }
    const double size = tick.size.value_or(0.0);
    if (tick.price == 0 && size == 0) return std::nullopt;  // a halt or its end, not a trade
    if (!std::isfinite(tick.price) || !std::isfinite(size)) return std::nullopt;
    constexpr long long kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    const long long seconds = std::clamp(tick.time, -kMaxSeconds, kMaxSeconds);
    return TimeAndSale{symbol, tick.exchange, tick.price, size, seconds * 1000};
}

void run_depth(std::shared_ptr<Shared> shared, Sender<BrokerEvent> events) {
    tws::DepthRows rows;
    auto send_book = [&](const std::string& symbol) {
        return events.send(events::Depth{to_depth_book(symbol, rows)});
    };
    follow<tws::DepthEvent>(
        *shared, &Shared::depth_wish, "market depth",
        [&](tws::Client& client, const tws::Contract& contract) {
            rows.clear();
            return client.market_depth(contract, kDepthRows, true);
        },
        [&](const std::string& symbol, tws::DepthEvent&& first,
            tws::Stream<tws::DepthEvent>& stream) {
            // Everything waiting is folded first: one book for a burst of rows.
            bool changed = false;
            std::optional<tws::DepthEvent> next = std::move(first);
            for (int n = 0; next && n < 1000; ++n) {
                if (const auto* row = std::get_if<tws::MarketDepth>(&*next)) {
                    if (tws::fold_depth(rows, *row, kDepthRows)) {
                        changed = true;
                    } else {
                        diag::debug("[ibkr] depth row ignored for {}: position {} op {} side {}",
                                    symbol, row->position, row->operation, row->side);
                    }
                } else {
                    // Error 317: the gateway rebuilds the book from fresh rows; until they come
                    // the screen shows none.
                    diag::debug("[ibkr] market depth for {} reset", symbol);
                    rows.clear();
                    if (!send_book(symbol)) return false;
                    changed = false;
                }
                auto more = stream.try_next();
                next = more && *more ? std::move(*more) : std::optional<tws::DepthEvent>{};
            }
            return !changed || send_book(symbol);
        },
        [&](const std::string& symbol) {
            rows.clear();
            return send_book(symbol);
        });
    diag::debug("[ibkr] depth thread exited");
}

void run_tape(std::shared_ptr<Shared> shared, Sender<BrokerEvent> events) {
    follow<tws::TickByTick>(
        *shared, &Shared::tape_wish, "time and sales",
        [](tws::Client& client, const tws::Contract& contract) {
            return client.tick_by_tick(contract, "AllLast");
        },
        [&](const std::string& symbol, tws::TickByTick&& tick, tws::Stream<tws::TickByTick>&) {
            auto sale = to_time_and_sale(symbol, tick);
            return !sale || events.send(events::TimeAndSales{std::move(*sale)});
        },
        [](const std::string&) { return true; });
    diag::debug("[ibkr] tape thread exited");
}

}  // namespace brevalto::ibkr
