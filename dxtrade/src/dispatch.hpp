// Push message dispatch: each envelope becomes one WsMessage by its type, and each WsMessage
// becomes the broker events the application applies to its trading state.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "brevalto/events.hpp"
#include "wire.hpp"

namespace brevalto::dxtrade {

namespace msg {

struct Accounts {
    std::vector<DxTradeAccount> available;
    std::optional<DxTradeAccount> current;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    brevalto::AccountMetrics metrics;
    std::string account_id;
};
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct Quotes {
    std::vector<PriceUpdate> updates;
};
struct Trades {
    std::vector<PriceUpdate> updates;
};
// Summaries are read (so a malformed one is noticed) and then dropped: always empty.
struct Summaries {
    std::vector<PriceUpdate> updates;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateChange {
    ShortLocateRequest request;
};
struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
};
struct DefaultRoutes {
    RouteMap routes;
};
struct UserSettings {
    TextMap settings;
};
struct LadderBooks {
    std::vector<LadderBookWire> books;
};
struct TimeAndSaleLists {
    std::vector<TimeAndSaleSymbolWire> lists;
};
// Never empty.
struct OrderRejections {
    std::vector<OrderRejection> rejections;
};
// A type we do not handle, or a body that did not fit its type.
struct Unhandled {
    std::string type;
    JsonValue body;
};

}  // namespace msg

using WsMessage =
    std::variant<msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders,
                 msg::Positions, msg::Instruments, msg::Quotes, msg::Trades, msg::Summaries,
                 msg::ShortLocateDestinations, msg::ShortLocateChange, msg::ShortLocateOrders,
                 msg::DefaultRoutes, msg::UserSettings, msg::LadderBooks, msg::TimeAndSaleLists,
                 msg::OrderRejections, msg::Unhandled>;

// Reads the envelope's body by its type. Never fails: a body that does not fit is logged
// (debug) and becomes Unhandled. Order rejections found in a "MESSAGE" are always logged.
WsMessage dispatch(const WsEnvelope& envelope);

// The broker events of one message, in order, appended to `out`.
void to_events(WsMessage&& message, std::vector<BrokerEvent>& out);
std::vector<BrokerEvent> to_events(WsMessage&& message);

// Milliseconds since 1970-01-01 UTC as "%Y-%m-%dT%H:%M:%SZ" (whole seconds, rounded down);
// empty text for a time outside the years 0000 to 9999.
std::string epoch_ms_text(std::int64_t ms);

}  // namespace brevalto::dxtrade
