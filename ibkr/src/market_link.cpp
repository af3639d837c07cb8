// The gateway's link and farm notices, and the quote feed the gateway's market-data messages and
// refusals tell about.
#include "market_link.hpp"

#include <utility>

#include <fmt/format.h>

#include "brevalto/diag.hpp"

namespace brevalto::ibkr {

namespace {

// Link to IB.
constexpr int kLinkLost = 1100;
constexpr int kRestoredDataLost = 1101;
constexpr int kRestoredDataKept = 1102;
constexpr int kServerLinkBroken = 2110;
// Data farms: broken, and back.
constexpr int kMarketFarmBroken = 2103;
constexpr int kMarketFarmOk = 2104;
constexpr int kHistoryFarmBroken = 2105;
constexpr int kHistoryFarmOk = 2106;

// "Market data farm connection is broken:usfarm" names its farm after the colon; the key tells
// the market-data farms from the historical-data farms of the same name.
std::string farm_key(const tws::ErrorMessage& m, bool market) {
    const auto colon = m.message.rfind(':');
    const std::string farm = colon == std::string::npos ? m.message : m.message.substr(colon + 1);
    return fmt::format("{}:{}", market ? "market" : "history", farm);
}

}  // namespace

void MarketLink::on_notice(const tws::ErrorMessage& m) {
    if (m.id != -1) return;
    std::lock_guard lock(mutex_);
    switch (m.code) {
        case kLinkLost:
        case kServerLinkBroken:
            if (down_) return;
            down_ = true;
            changes_.push_back(events::LinkStatus{false, tws::describe(m)});
            notice_ =
                fmt::format("{} — quotes and P&L are stale until TWS is back", tws::describe(m));
            diag::line("[ibkr] TWS lost its link to IB: {}", tws::describe(m));
            return;
        case kRestoredDataLost:
        case kRestoredDataKept: {
            const bool lost = m.code == kRestoredDataLost;
            if (lost) ++data_lost_;
            // A farm that breaks after the link came back is news again.
            broken_farms_.clear();
            notice_ = lost ? fmt::format("{} — quotes and P&L asked for again", tws::describe(m))
                           : tws::describe(m);
            diag::line("[ibkr] TWS link to IB restored: {}", tws::describe(m));
            if (!down_) return;
            down_ = false;
            changes_.push_back(events::LinkStatus{true, tws::describe(m)});
            return;
        }
        case kMarketFarmBroken:
        case kHistoryFarmBroken: {
            // Told once while the farm stays broken; while the whole link is down the link's
            // notice says more and stays on screen.
            const bool fresh =
                broken_farms_.insert(farm_key(m, m.code == kMarketFarmBroken)).second;
            if (fresh && !down_) notice_ = tws::describe(m);
            return;
        }
        case kMarketFarmOk:
        case kHistoryFarmOk:
            broken_farms_.erase(farm_key(m, m.code == kMarketFarmOk));
            return;
        default:
            return;
    }
}

std::vector<events::LinkStatus> MarketLink::take_changes() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
}

std::uint64_t MarketLink::data_lost() const {
    std::lock_guard lock(mutex_);
    return data_lost_;
}

std::optional<std::string> MarketLink::take_notice() {
    std::lock_guard lock(mutex_);
    return std::exchange(notice_, std::nullopt);
}

QuoteRefusal quote_refusal(int code, bool delayed) {
    switch (code) {
        case 354:    // no live subscription for this market data
        case 10089:  // the data needs an additional subscription
            if (!delayed) return {true, QuoteFeed::Delayed};
            return {false, QuoteFeed::Ended};
        default:  // a competing live session (10197), no such contract (200), any other refusal
            return {false, QuoteFeed::Ended};
    }
}

std::optional<QuoteFeed> feed_of_type(int market_data_type) {
    switch (market_data_type) {
        case 1:
            return QuoteFeed::Live;
        case 2:  // frozen: the last quote of the session, not moving
        case 3:
        case 4:
            return QuoteFeed::Delayed;
        default:
            return std::nullopt;
    }
}

std::optional<QuoteFeed> feed_of_tick(int tick_type) {
    switch (tick_type) {
        case tws::tick::kBid:
        case tws::tick::kAsk:
        case tws::tick::kLast:
            return QuoteFeed::Live;
        case tws::tick::kDelayedBid:
        case tws::tick::kDelayedAsk:
        case tws::tick::kDelayedLast:
            return QuoteFeed::Delayed;
        default:
            return std::nullopt;
    }
}

}  // namespace brevalto::ibkr
