// BrokerEvent: one message from a connector thread to the application.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brevalto/event_records.hpp"
#include "brevalto/records.hpp"

namespace brevalto {

// Default order routes: account id -> (instrument type -> route).
using RouteMap = std::map<std::string, std::map<std::string, std::string>>;
using TextMap = std::map<std::string, std::string>;

namespace events {

struct Accounts {
    std::vector<AccountEntry> available;
    std::optional<AccountEntry> current;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    std::string account_id;
    brevalto::AccountMetrics metrics;
};
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instrument {
    std::vector<brevalto::Instrument> instruments;
};
struct Quote {
    PriceUpdate update;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct OrderRejection {
    brevalto::OrderRejection rejection;
};
struct Depth {
    DepthBook book;
};
struct TimeAndSales {
    TimeAndSale sale;
};
struct DefaultRoutes {
    RouteMap routes;
};
struct UserSettings {
    TextMap settings;
};
// Wake-up sent when the push channel has been idle for its read time-out.
struct Tick {};
// The broker changed how far a symbol's quote can be trusted (delayed data, a stream it ended).
struct QuoteStatus {
    std::string symbol;
    QuoteFeed feed = QuoteFeed::Live;
};
// The broker's own link to its market (TWS to IB's servers) went down or came back. While it is
// down the connection lives but quotes and P&L do not move: they are stale.
struct LinkStatus {
    bool up = true;
    std::string text;
};

}  // namespace events

using BrokerEvent =
    std::variant<events::Accounts, events::AccountSwitched, events::AccountMetrics, events::Orders,
                 events::Positions, events::Instrument, events::Quote,
                 events::ShortLocateDestinations, events::ShortLocateUpdate,
                 events::OrderRejection, events::Depth, events::TimeAndSales,
                 events::DefaultRoutes, events::UserSettings, events::Tick,
                 events::QuoteStatus, events::LinkStatus>;

}  // namespace brevalto
