// The gateway's outgoing messages at server version 176, each built as its list of fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "book.hpp"
#include "market.hpp"
#include "wire.hpp"

namespace twssim {

// Incoming (client to gateway) message ids.
namespace in {
// These numbers are separate from the ids of outgoing messages: 10 is a depth request here, but
// contract data on the way out. A new id also needs an entry in kIncoming, or the two lookups
// below won't find it.
inline constexpr int kReqMktData = 1, kCancelMktData = 2, kPlaceOrder = 3, kCancelOrder = 4,
                     kReqOpenOrders = 5, kReqIds = 8, kReqContractData = 9, kReqMktDepth = 10,
                     kCancelMktDepth = 11, kReqAutoOpenOrders = 15, kReqAllOpenOrders = 16,
                     kReqManagedAccts = 17, kReqCurrentTime = 49, kReqGlobalCancel = 58,
                     kReqMarketDataType = 59, kReqPositions = 61, kReqAccountSummary = 62,
                     kCancelAccountSummary = 63, kCancelPositions = 64, kStartApi = 71,
                     kReqMatchingSymbols = 81, kReqPnl = 92, kCancelPnl = 93,
                     kReqTickByTickData = 97, kCancelTickByTickData = 98, kReqCompletedOrders = 99;
}

// Name <-> id of the incoming messages the simulator knows ("REQ_POSITIONS" <-> 61).
int incoming_id(std::string_view name);  // -1 when unknown
// The view points at a string literal, so it stays valid after the call.
std::string_view incoming_name(int id);  // "" when unknown

namespace msg {
Fields error(std::int64_t id, int code, std::string_view text);
// Joins the accounts with commas into one field; an empty list gives an empty field.
Fields managed_accounts(const std::vector<std::string>& accounts);
Fields next_valid_id(std::int64_t id);
Fields current_time(std::int64_t unix_seconds);
// p.instrument is an index into instrument_table(); one out of range throws std::out_of_range.
Fields position(const std::string& account, const Position& p);
Fields position_end();
// Clients read the fields by position, so one added or dropped shifts all that follow. A market
// order or a missing limit price is sent as "0".
Fields open_order(const Order& o);
Fields order_status(const Order& o);
Fields open_order_end();
// Unlike open_order, leaves the limit price empty for a market order.
Fields completed_order(const Order& o);
Fields completed_orders_end();
Fields account_summary(std::int64_t req_id, const std::string& account, const std::string& tag,
                       const std::string& value, const std::string& currency);
Fields account_summary_end(std::int64_t req_id);
Fields pnl(std::int64_t req_id, double daily, double unrealized, double realized);
Fields contract_data(std::int64_t req_id, const Instrument& i, std::string_view trading_hours,
                     std::string_view liquid_hours);
Fields contract_data_end(std::int64_t req_id);
// The length varies: 3 fields, then for each instrument 8 plus its derivative types.
Fields symbol_samples(std::int64_t req_id, const std::vector<std::size_t>& instruments);
Fields market_data_type(std::int64_t req_id, int type);
Fields tick_price(std::int64_t req_id, int tick_type, double price, std::int64_t size);
Fields tick_size(std::int64_t req_id, int tick_type, std::int64_t size);
Fields tick_snapshot_end(std::int64_t req_id);
}  // namespace msg

}  // namespace twssim
