// The TWS API messages this client reads and writes at server version 176: plain records, the
// typed decoder of incoming field lists and the encoder of outgoing requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brevalto/tws/error.hpp"
#include "brevalto/tws/wire.hpp"

namespace brevalto::tws {

// Incoming message ids (server to client). 61-64 mean other things outgoing.
namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kOrderStatus = 3;
inline constexpr int kErrMsg = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccts = 15;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kMarketDataType = 58;
inline constexpr int kPositionData = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kPnl = 94;
inline constexpr int kTickByTick = 99;
inline constexpr int kCompletedOrder = 101;
inline constexpr int kCompletedOrdersEnd = 102;
}  // namespace in

// Outgoing message ids (client to server).
namespace out {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqMarketDataType = 59;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnl = 92;
inline constexpr int kCancelPnl = 93;
inline constexpr int kReqTickByTickData = 97;
inline constexpr int kCancelTickByTickData = 98;
inline constexpr int kReqCompletedOrders = 99;
}  // namespace out

// Tick types of the market data this client asks for (delayed ones when delayed data is on).
namespace tick {
inline constexpr int kBidSize = 0;
inline constexpr int kBid = 1;
inline constexpr int kAsk = 2;
inline constexpr int kAskSize = 3;
inline constexpr int kLast = 4;
inline constexpr int kLastSize = 5;
inline constexpr int kDelayedBid = 66;
inline constexpr int kDelayedAsk = 67;
inline constexpr int kDelayedLast = 68;
inline constexpr int kDelayedBidSize = 69;
inline constexpr int kDelayedAskSize = 70;
inline constexpr int kDelayedLastSize = 71;
}  // namespace tick

// ---- records ---------------------------------------------------------------------------------

struct Contract {
    long long con_id = 0;  // 0: unknown
    std::string symbol;
    std::string sec_type = "STK";
    std::string last_trade_date_or_contract_month;
    std::optional<double> strike;
    std::string right;
    std::string multiplier;
    std::string exchange = "SMART";
    std::string primary_exchange;
    std::string currency = "USD";
    std::string local_symbol;
    std::string trading_class;
    std::string sec_id_type;
    std::string sec_id;

    // A stock routed by SMART in US dollars.
    static Contract stock(std::string symbol) {
        Contract c;
        c.symbol = std::move(symbol);
        return c;
    }

    friend bool operator==(const Contract&, const Contract&) = default;
};

// The order fields this client sets; every other field of PLACE_ORDER goes out as its default.
struct Order {
    std::string action;  // "BUY" / "SELL"
    double total_quantity = 0;
    std::string order_type;  // "MKT", "LMT", "STP", "STP LMT"
    std::optional<double> limit_price;
    std::optional<double> aux_price;  // the stop price of STP and STP LMT
    std::string tif = "DAY";
    std::string account;
    std::string order_ref;
    bool outside_rth = false;

    friend bool operator==(const Order&, const Order&) = default;
};

// What an OPEN_ORDER carries of the order itself.
struct OrderDetails {
    std::string action;
    std::optional<double> total_quantity;
    std::string order_type;
    std::optional<double> limit_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string account;
    std::string order_ref;
    long long client_id = 0;
    long long perm_id = 0;
    long long parent_id = 0;

    friend bool operator==(const OrderDetails&, const OrderDetails&) = default;
};

// ---- incoming messages -----------------------------------------------------------------------

struct NextValidId {
    long long order_id = 0;
    friend bool operator==(const NextValidId&, const NextValidId&) = default;
};

struct ManagedAccounts {
    std::vector<std::string> accounts;  // in the gateway's order, empty items dropped
    friend bool operator==(const ManagedAccounts&, const ManagedAccounts&) = default;
};

struct CurrentTime {
    long long unix_seconds = 0;
    friend bool operator==(const CurrentTime&, const CurrentTime&) = default;
};

struct Position {
    std::string account;
    Contract contract;  // exchange, currency, symbol, con_id ... as the gateway sent them
    double position = 0;
    double average_cost = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct PositionEnd {
    friend bool operator==(const PositionEnd&, const PositionEnd&) = default;
};

struct OpenOrder {
    long long order_id = 0;
    Contract contract;
    OrderDetails order;
    std::string status;  // the order state's status, e.g. "Submitted"
    friend bool operator==(const OpenOrder&, const OpenOrder&) = default;
};

struct OrderStatus {
    long long order_id = 0;
    std::string status;
    std::optional<double> filled;
    std::optional<double> remaining;
    double average_fill_price = 0;
    long long perm_id = 0;
    long long parent_id = 0;
    double last_fill_price = 0;
    long long client_id = 0;
    std::string why_held;
    double market_cap_price = 0;
    friend bool operator==(const OrderStatus&, const OrderStatus&) = default;
};

struct OpenOrderEnd {
    friend bool operator==(const OpenOrderEnd&, const OpenOrderEnd&) = default;
};

struct AccountSummary {
    long long req_id = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
    friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

struct AccountSummaryEnd {
    long long req_id = 0;
    friend bool operator==(const AccountSummaryEnd&, const AccountSummaryEnd&) = default;
};

// Profit and loss of an account; nullopt where the gateway has no value.
struct Pnl {
    long long req_id = 0;
    std::optional<double> daily;
    std::optional<double> unrealized;
    std::optional<double> realized;
    friend bool operator==(const Pnl&, const Pnl&) = default;
};

struct ContractDetails {
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    std::string long_name;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::string stock_type;
    friend bool operator==(const ContractDetails&, const ContractDetails&) = default;
};

struct ContractData {
    long long req_id = 0;
    ContractDetails details;
    friend bool operator==(const ContractData&, const ContractData&) = default;
};

struct ContractDataEnd {
    long long req_id = 0;
    friend bool operator==(const ContractDataEnd&, const ContractDataEnd&) = default;
};

struct ContractDescription {
    long long con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string primary_exchange;
    std::string currency;
    std::vector<std::string> derivative_sec_types;
    std::string description;
    std::string issuer_id;
    friend bool operator==(const ContractDescription&, const ContractDescription&) = default;
};

struct SymbolSamples {
    long long req_id = 0;
    std::vector<ContractDescription> contracts;
    friend bool operator==(const SymbolSamples&, const SymbolSamples&) = default;
};

struct TickPrice {
    long long req_id = 0;
    int tick_type = 0;
    std::optional<double> price;
    std::optional<double> size;
    int attributes = 0;  // bit mask: can auto-execute, past limit, pre-open
    friend bool operator==(const TickPrice&, const TickPrice&) = default;
};

struct TickSize {
    long long req_id = 0;
    int tick_type = 0;
    std::optional<double> size;
    friend bool operator==(const TickSize&, const TickSize&) = default;
};

// 1 real time, 2 frozen, 3 delayed, 4 delayed frozen.
struct MarketDataType {
    long long req_id = 0;
    int type = 0;
    friend bool operator==(const MarketDataType&, const MarketDataType&) = default;
};

// An order that is no longer working (filled, cancelled, refused), from the completed-orders
// request: the gateway keeps them for the day, whichever client placed them. It carries no order
// id; the permanent id tells orders apart.
struct CompletedOrder {
    Contract contract;
    OrderDetails order;  // client_id and parent_id are not sent: 0
    std::string status;  // the order state's status, e.g. "Filled"
    std::optional<double> filled_quantity;
    std::string completed_time;
    std::string completed_status;
    friend bool operator==(const CompletedOrder&, const CompletedOrder&) = default;
};

struct CompletedOrdersEnd {
    friend bool operator==(const CompletedOrdersEnd&, const CompletedOrdersEnd&) = default;
};

// One row of a market depth book: MARKET_DEPTH (12, no market maker) or MARKET_DEPTH_L2 (13).
namespace depth {
inline constexpr int kInsert = 0, kUpdate = 1, kDelete = 2;  // operation
inline constexpr int kAsk = 0, kBid = 1;                     // side
}  // namespace depth

struct MarketDepth {
    long long req_id = 0;
    int position = 0;          // 0-based row, 0 = the best price
    std::string market_maker;  // L2: the venue (SMART depth) or the market maker
    int operation = 0;
    int side = 0;
    double price = 0;
    std::optional<double> size;
    bool smart_depth = false;  // L2 only
    bool level2 = false;       // read from MARKET_DEPTH_L2
    friend bool operator==(const MarketDepth&, const MarketDepth&) = default;
};

// TICK_BY_TICK (99). Which fields are set follows `tick_type`: 1 Last and 2 AllLast a trade
// (price, size, attributes bit 0 past limit / bit 1 unreported, exchange, special conditions),
// 3 BidAsk (bid and ask prices and sizes, attributes bit 0 bid past low / bit 1 ask past high),
// 4 MidPoint (mid_point); 0 carries only the time.
namespace tick_by_tick {
inline constexpr int kNone = 0, kLast = 1, kAllLast = 2, kBidAsk = 3, kMidPoint = 4;
}

struct TickByTick {
    long long req_id = 0;
    int tick_type = 0;
    long long time = 0;  // Unix seconds
    double price = 0;
    std::optional<double> size;
    int attributes = 0;
    std::string exchange;
    std::string special_conditions;
    double bid_price = 0;
    double ask_price = 0;
    std::optional<double> bid_size;
    std::optional<double> ask_size;
    double mid_point = 0;
    friend bool operator==(const TickByTick&, const TickByTick&) = default;
};

struct ErrorMessage {
    long long id = -1;  // -1: not tied to a request; else a request id or an order id
    int code = 0;
    std::string message;
    std::string advanced_order_reject_json;
    friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

using Incoming =
    std::variant<NextValidId, ManagedAccounts, CurrentTime, Position, PositionEnd, OpenOrder,
                 OrderStatus, OpenOrderEnd, AccountSummary, AccountSummaryEnd, Pnl, ContractData,
                 ContractDataEnd, SymbolSamples, TickPrice, TickSize, MarketDataType, ErrorMessage,
                 CompletedOrder, CompletedOrdersEnd, MarketDepth, TickByTick>;

// Reads one incoming message (its fields as the frame decoder yields them). Fails with
// ErrorKind::UnknownMessage for an id this client does not read and ErrorKind::Protocol for a
// message that is truncated or holds a field of the wrong kind; fields after the last one read are
// ignored, as the gateway may append fields this version does not know.
Result<Incoming> decode(const Fields& fields);

// The request id or order id a message carries in its fixed place, when the first fields can be
// read; used to route a message that failed to decode to whoever waits for it.
std::optional<long long> routing_id(const Fields& fields);

// ---- error classification --------------------------------------------------------------------

enum class ErrorClass {
    Information,  // farm status, warnings: never fails anything
    OrderNotice,  // about an order that stays alive or is confirmed cancelled (202, 399, ...)
    Failure,      // fails the request or the order with that id
};

ErrorClass classify(const ErrorMessage& message);

// The error's text as the user reads it: the gateway's message and its code.
std::string describe(const ErrorMessage& message);

// ---- outgoing messages -----------------------------------------------------------------------

namespace encode {
Fields start_api(int client_id);
Fields req_ids();
Fields req_managed_accounts();
Fields req_current_time();
Fields req_positions();
Fields cancel_positions();
Fields req_all_open_orders();
// REQ_COMPLETED_ORDERS: `api_only` leaves out the orders entered in TWS by hand.
Fields req_completed_orders(bool api_only);
Fields req_account_summary(long long req_id, std::string_view group, std::string_view tags);
Fields cancel_account_summary(long long req_id);
Fields req_pnl(long long req_id, std::string_view account, std::string_view model_code);
Fields cancel_pnl(long long req_id);
Fields req_contract_data(long long req_id, const Contract& contract);
Fields req_matching_symbols(long long req_id, std::string_view pattern);
Fields place_order(long long order_id, const Contract& contract, const Order& order);
Fields cancel_order(long long order_id);
Fields req_mkt_data(long long req_id, const Contract& contract, std::string_view generic_ticks,
                    bool snapshot);
Fields cancel_mkt_data(long long req_id);
Fields req_market_data_type(int type);
// REQ_MKT_DEPTH: `num_rows` rows a side; `smart_depth` for a book over every venue (with exchange
// SMART), else the one venue of the contract's exchange.
Fields req_mkt_depth(long long req_id, const Contract& contract, int num_rows, bool smart_depth);
// CANCEL_MKT_DEPTH, with the flag the request had.
Fields cancel_mkt_depth(long long req_id, bool smart_depth);
// REQ_TICK_BY_TICK_DATA: `tick_type` "Last", "AllLast", "BidAsk" or "MidPoint"; 0 ticks of
// history means live ticks only.
Fields req_tick_by_tick_data(long long req_id, const Contract& contract, std::string_view tick_type,
                             int number_of_ticks, bool ignore_size);
Fields cancel_tick_by_tick_data(long long req_id);
}  // namespace encode

}  // namespace brevalto::tws
