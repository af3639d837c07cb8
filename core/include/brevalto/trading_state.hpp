// TradingState: what the screen shows of the broker side, changed only by apply(BrokerEvent).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/events.hpp"
#include "brevalto/instrument_list.hpp"

namespace brevalto {

// Where a print traded against the book (else the quote) of its moment: at or above the ask, at
// or below the bid, between them, or against no known price.
enum class PrintSide { Unknown, AtAsk, AtBid, Between };

struct MarketPrint {
    TimeAndSale sale;
    PrintSide side = PrintSide::Unknown;

    friend bool operator==(const MarketPrint&, const MarketPrint&) = default;
};

// A default-constructed state is the empty one: no account, nothing received, "Disconnected".
struct TradingState {
    std::optional<AccountMetrics> metrics;
    std::vector<AccountEntry> accounts;
    std::optional<AccountEntry> current_account;
    std::vector<Position> positions;
    std::vector<Order> orders;
    InstrumentList instruments;
    std::map<std::string, Quote> quotes;
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locate_requests;
    RouteMap default_routes;
    TextMap user_settings;
    std::map<std::string, AccountMetrics> metrics_cache;
    std::map<std::string, std::vector<Position>> buffered_positions;
    std::map<std::string, std::vector<Order>> buffered_orders;
    std::string status = "Disconnected";
    bool connected = false;
    // Set while the broker says its link to the market is down (why, as it said): quotes and P&L
    // on screen are stale and nothing is priced from them.
    std::optional<std::string> link_down;

    // The market pane's symbol (none: nothing is watched), its last depth book with the moment it
    // came, and its last prints, newest first and at most `kMaxPrints`. Books and prints of any
    // other symbol are dropped.
    std::optional<std::string> market_symbol;
    std::optional<DepthBook> depth;
    std::optional<std::chrono::steady_clock::time_point> depth_at;
    std::deque<MarketPrint> prints;
    static constexpr std::size_t kMaxPrints = 200;

    // Watches `symbol` from now on; another symbol than the one watched empties book and prints.
    void watch_market(std::optional<std::string> symbol);

    // Applies one event; never fails.
    void apply(BrokerEvent event);

    // True for an empty id, when no account is current, or when the id is the current one.
    [[nodiscard]] bool matches_current(std::string_view account_id) const;

  private:
    void apply_event(events::Accounts&& e);
    void apply_event(events::AccountSwitched&& e);
    void apply_event(events::AccountMetrics&& e);
    void apply_event(events::Orders&& e);
    void apply_event(events::Positions&& e);
    void apply_event(events::Instrument&& e);
    void apply_event(events::Quote&& e);
    void apply_event(events::ShortLocateDestinations&& e);
    void apply_event(events::ShortLocateUpdate&& e);
    void apply_event(events::OrderRejection&& e);
    void apply_event(events::DefaultRoutes&& e);
    void apply_event(events::UserSettings&& e);
    void apply_event(events::Depth&& e);
    void apply_event(events::TimeAndSales&& e);
    void apply_event(events::Tick&&) {}
    void apply_event(events::QuoteStatus&& e);
    void apply_event(events::LinkStatus&& e);

    void fill_position_symbols(std::vector<Position>& list);
    // Once an account is current: its held-back lists become the lists, the others are dropped.
    void take_buffered_lists();
};

}  // namespace brevalto
