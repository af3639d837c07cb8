// What TWS / IB Gateway says about its own link to IB's servers and its data farms, and how the
// connector's quote subscription reacts when the gateway refuses or ends it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brevalto/events.hpp"
#include "brevalto/tws/messages.hpp"

namespace brevalto::ibkr {

// The gateway's notices about its link to IB (1100 / 2110 lost, 1101 restored with the data lost,
// 1102 restored with the data kept) and about its data farms (2103 / 2105 broken, 2104 / 2106
// back). They fail no request and reach no stream: the client's reader thread hands them here.
// The quote thread sends the link changes as events; after a restore that lost the data the
// quote and P&L threads place their subscriptions again.
class MarketLink {
  public:
    // Called on the client's reader thread; never blocks on the client.
    void on_notice(const tws::ErrorMessage& message);

    // The link changes not sent yet, oldest first.
    std::vector<events::LinkStatus> take_changes();
    // How many restores lost the gateway's market data so far (each one asks for the
    // subscriptions again).
    std::uint64_t data_lost() const;
    // A text for the status line, handed out once.
    std::optional<std::string> take_notice();

  private:
    mutable std::mutex mutex_;
    bool down_ = false;
    std::vector<events::LinkStatus> changes_;
    std::uint64_t data_lost_ = 0;
    std::set<std::string> broken_farms_;  // told once each, until the farm is back
    std::optional<std::string> notice_;
};

// What to do when the gateway ends a quote subscription with an error.
struct QuoteRefusal {
    bool fall_back = false;  // ask again for delayed data (free without a subscription)
    QuoteFeed feed = QuoteFeed::Ended;
};

// `delayed`: delayed data is already asked for, so a second refusal ends the quotes.
QuoteRefusal quote_refusal(int code, bool delayed);

// The feed a market-data message tells about: the market data type (1 live, 2 frozen, 3 delayed,
// 4 delayed frozen) or the kind of a price tick; nothing for other ticks.
std::optional<QuoteFeed> feed_of_type(int market_data_type);
std::optional<QuoteFeed> feed_of_tick(int tick_type);

}  // namespace brevalto::ibkr
