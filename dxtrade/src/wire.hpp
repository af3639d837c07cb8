// The platform's own JSON formats: the push envelope, the body of each push message type, the
// user-settings message we send on the push channel, and the symbol-suggest response.
//
// Readers work on an already parsed simdjson element, so a body is read straight out of the
// envelope's document without parsing its text again. Presence rules: a required member that is
// absent fails; an optional one that is absent or null stays absent; a defaulted one that is
// absent takes its default; null where a required or defaulted member is expected fails; a listed
// member given twice fails; one bad element fails a whole list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/events.hpp"
#include "brevalto/json.hpp"
#include "brevalto/records.hpp"

namespace brevalto::dxtrade {

using json::Element;

// A JSON null element that lives for the whole process (stands in for absent members).
Element null_element();

// One message part of the push channel. The elements point into the parser that read the part
// and stay valid until that parser parses again; an absent member is a JSON null element.
struct WsEnvelope {
    std::string_view type;
    Element account_id = null_element();
    Element body = null_element();
};

Result<WsEnvelope> read_envelope(Element value);

// An id sent as any JSON value, as text: a string as itself, a number in decimal, null as empty
// text, anything else as compact JSON.
std::string id_text(Element value);

struct DxTradeAccount {
    std::string id;  // the account's `id` as text (see id_text)
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    friend bool operator==(const DxTradeAccount&, const DxTradeAccount&) = default;
};

struct AccountsBody {
    std::optional<DxTradeAccount> currentAccount;
    std::vector<DxTradeAccount> availableAccounts;
};

struct AccountMetricsBody {
    std::optional<AccountMetrics> allMetrics;
};

struct QuoteWire {
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> markPrice;
    std::optional<std::int64_t> date;
};

struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> lastDirection;
};

struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> dayHigh;
    std::optional<double> dayLow;
    std::optional<double> dayOpen;
    std::optional<double> dayClosePrice;
    std::optional<double> prevDayClose;
    std::optional<std::int64_t> openInterest;
    std::optional<std::int64_t> quantity;
};

struct ShortLocateDestinationsBody {
    std::vector<std::string> destinationCodes;
};

struct ShortLocateOrderWire {
    std::int64_t orderId = 0;
    std::string accountId;
    std::string accountCode;
    std::int64_t createdTime = 0;
    std::string state;
    std::string symbol;
    std::int64_t requestedQuantity = 0;
    std::int64_t offerQuantity = 0;
    std::int64_t filledQuantity = 0;
    double offerPrice = 0.0;
    double fillPrice = 0.0;
    double totalPrice = 0.0;
    std::string provider;
    std::int64_t expiresIn = 0;
    std::optional<std::string> rejectReason;

    friend bool operator==(const ShortLocateOrderWire&, const ShortLocateOrderWire&) = default;
};

struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> requestId;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> requestedQuantity;
    std::optional<std::int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<std::int64_t> availableQuantity;
    std::optional<double> rate;
    std::optional<double> ratePerShare;
    std::optional<double> totalCost;
    std::optional<std::string> expiresAt;
    std::optional<std::int64_t> expirationTime;
    std::optional<std::int64_t> createdTime;
    std::optional<std::string> message;
};

struct DefaultRoutesBody {
    RouteMap defaultRoutes;
};

struct UserSettingsBody {
    TextMap settings;
};

struct LadderExchangeWire {
    std::string exchangeCode;
    std::int64_t size = 0;

    friend bool operator==(const LadderExchangeWire&, const LadderExchangeWire&) = default;
};

struct LadderLevelWire {
    double price = 0.0;
    std::int64_t size = 0;
    std::vector<LadderExchangeWire> marketMakerTOs;

    friend bool operator==(const LadderLevelWire&, const LadderLevelWire&) = default;
};

struct LadderSymbolWire {
    std::string symbol;
    std::string modelFilter;

    friend bool operator==(const LadderSymbolWire&, const LadderSymbolWire&) = default;
};

struct LadderBookWire {
    LadderSymbolWire orderBookSymbol;
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;

    friend bool operator==(const LadderBookWire&, const LadderBookWire&) = default;
};

struct TimeAndSaleEntryWire {
    std::int64_t time = 0;
    std::optional<std::string> exchangeCode;
    double price = 0.0;
    double size = 0.0;
    std::optional<std::string> type;

    friend bool operator==(const TimeAndSaleEntryWire&, const TimeAndSaleEntryWire&) = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;

    friend bool operator==(const TimeAndSaleSymbolWire&, const TimeAndSaleSymbolWire&) = default;
};

// Object bodies.
Result<DxTradeAccount> read_dxtrade_account(Element value);
Result<AccountsBody> read_accounts_body(Element value);
Result<AccountMetricsBody> read_account_metrics_body(Element value);
Result<ShortLocateDestinationsBody> read_short_locate_destinations_body(Element value);
Result<ShortLocateUpdateBody> read_short_locate_update_body(Element value);
Result<DefaultRoutesBody> read_default_routes_body(Element value);
Result<UserSettingsBody> read_user_settings_body(Element value);

// Elements of array bodies (read a whole body with read_list).
Result<QuoteWire> read_quote_wire(Element value);
Result<TradeWire> read_trade_wire(Element value);
Result<SummaryWire> read_summary_wire(Element value);
Result<ShortLocateOrderWire> read_short_locate_order_wire(Element value);
Result<LadderBookWire> read_ladder_book_wire(Element value);
Result<TimeAndSaleSymbolWire> read_time_and_sale_symbol_wire(Element value);

// The symbol-suggest response text: one match per element of `suggests` under `root`, in order.
// A suggestion's `id` becomes text as id_text does; absent or null leaves it absent.
Result<std::vector<SymbolMatch>> read_suggest_response(std::string_view text);

// The SAVE_USER_SETTINGS message as compact JSON with every object's keys sorted:
// {"body":{"settings":{...}},"type":"SAVE_USER_SETTINGS"}.
Result<std::string> save_user_settings_message(const TextMap& settings);

}  // namespace brevalto::dxtrade
