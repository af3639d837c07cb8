// Readers of the platform's push envelope, push bodies and suggest response; the settings writer.
#include "wire.hpp"

#include <cstdlib>

#include "brevalto/diag.hpp"

#include <exception>
#include <utility>

#include "brevalto/json_table.hpp"
#include "brevalto/records_json.hpp"

namespace brevalto::dxtrade {

namespace {

using simdjson::dom::element_type;

using json::into;
using json::kOptional;
using json::kRequired;

// Required and defaulted members: null is a type error, not absence.
Result<void> non_null(Element v, std::string_view expected, std::string_view field) {
    // The error names the JSON type found and the one wanted, for example "null, expected i64".
    // Callers that dereference an optional afterwards depend on this check having run first.
    if (v.is_null()) return fail(json::invalid_type(v, expected, field));
    return {};
}

// Copies the string out of the parsed document, so the record stays usable after the parser is
// reused. Null needs no separate check, because get_string fails for it as for other non-strings.
// On failure `out` keeps its old value.
Result<void> text(Element v, std::string& out, std::string_view field) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) {
        return fail(json::invalid_type(v, "a string", field));
    }
    out.assign(s);
    return {};
}

// Reads into a temporary optional because json::read_int64 accepts null and leaves the optional
// empty. The null check must come first: without it {"offerQuantity":null} would reach the
// dereference of an empty optional, which is undefined behaviour.
Result<void> integer(Element v, std::int64_t& out, std::string_view field) {
    if (auto r = non_null(v, "i64", field); !r) return r;
    std::optional<std::int64_t> value;
    if (auto r = json::read_int64(v, value, field); !r) return r;
    out = *value;
    return {};
}

// Same two steps as `integer`: null is turned away first, so the optional holds a value when it is
// dereferenced.
Result<void> number(Element v, double& out, std::string_view field) {
    if (auto r = non_null(v, "f64", field); !r) return r;
    std::optional<double> value;
    if (auto r = json::read_number(v, value, field); !r) return r;
    out = *value;
    return {};
}

// One item that is not a string fails the list. Items carry the list's field name and no index, so
// ["A",1] under `destinationCodes` is reported as "`destinationCodes`: integer, expected a
// string". `out` is assigned after the whole list has been read, so a failure leaves no partial
// list behind.
Result<void> text_list(Element v, std::vector<std::string>& out, std::string_view field) {
    auto list = read_list(v, field, [field](Element item) -> Result<std::string> {
        std::string s;
        if (auto r = text(item, s, field); !r) return fail(std::move(r.error()));
        return s;
    });
    if (!list) return fail(std::move(list.error()));
    out = std::move(*list);
    return {};
}

Result<void> optional_text_list(Element v, std::optional<std::vector<std::string>>& out,
                                std::string_view field) {
    // Null leaves `out` unset, while [] sets it to an empty list, so callers can tell the two
    // apart.
    if (v.is_null()) return {};
    std::vector<std::string> list;
    if (auto r = text_list(v, list, field); !r) return r;
    out = std::move(list);
    return {};
}

// An object whose every value is text; a repeated key keeps its last value.
Result<void> text_map(Element v, TextMap& out, std::string_view field) {
    // read_text_map fills an optional, as read_int64 does; checking for null first keeps the
    // dereference below valid.
    if (auto r = non_null(v, "a map", field); !r) return r;
    std::optional<TextMap> map;
    if (auto r = json::read_text_map(v, map, field); !r) return r;
    out = std::move(*map);
    return {};
}

// A text-keyed object of text-keyed objects of text.
Result<void> route_map(Element v, RouteMap& out, std::string_view field) {
    // get_object fails on null as well as on other non-objects, so this one test covers both
    // cases.
    simdjson::dom::object object;
    if (v.get_object().get(object) != simdjson::SUCCESS) {
        return fail(json::invalid_type(v, "a map", field));
    }
    RouteMap routes;
    for (auto member : object) {
        TextMap inner;
        // The outer field name is passed down, so {"A":null} and {"A":{"STOCK":1}} are both
        // reported under `defaultRoutes`, without naming the key A.
        if (auto r = text_map(member.value, inner, field); !r) return r;
        // A repeated outer key replaces the inner map and does not merge with it:
        // {"A":{"X":"1"},"A":{"Y":"2"}} ends with A holding Y alone. The key is copied because
        // member.key points into the document.
        routes.insert_or_assign(std::string(member.key), std::move(inner));
    }
    out = std::move(routes);
    return {};
}

// An id of any JSON type as text (see id_text); null is an empty id, a missing one stays absent.
Result<void> optional_id(Element v, std::optional<std::string>& out, std::string_view) {
    // Storing an empty string and not nullopt is what separates "id":null from a missing id. Any
    // JSON type is accepted, so there is no error to report and the field name goes unused.
    out = v.is_null() ? std::string() : id_text(v);
    return {};
}

// A required id of any JSON type but null, as text.
Result<void> required_id(Element v, std::string& out, std::string_view field) {
    // Without this check id_text would turn null into an empty id and the account would be
    // accepted. Other types pass: the number 12345 becomes the text 12345.
    if (auto r = non_null(v, "any value", field); !r) return r;
    out = id_text(v);
    return {};
}

// The envelope's members are kept as elements of the parsed document.
Result<void> type_text(Element v, std::string_view& out, std::string_view field) {
    // Unlike `text`, this stores a view into the parser's own buffer, which goes stale when that
    // parser parses again or is destroyed.
    if (v.get_string().get(out) != simdjson::SUCCESS) {
        return fail(json::invalid_type(v, "a string", field));
    }
    return {};
}

// No type check here; the shape of a body is left to the body readers below. An explicit null ends
// up the same as an absent member, since WsEnvelope starts both elements as null.
Result<void> element(Element v, Element& out, std::string_view) {
    out = v;
    return {};
}

// The flag and the reader together set the presence rule. kOptional with a strict reader such as
// `integer` means a default: a missing size stays 0 from the struct, but a null size fails.
// kOptional with json::read_int64 or json::read_text into a std::optional accepts null too.
constexpr json::Member<LadderExchangeWire> kLadderExchangeMembers[] = {
    {"exchangeCode", kRequired, into<&LadderExchangeWire::exchangeCode, text>},
    {"size", kOptional, into<&LadderExchangeWire::size, integer>},
};

// A named function around the table, so that it can be a template argument of read_record_list.
// The string is the name shown when the value is not an object, as in "expected struct
// WsEnvelope".
Result<LadderExchangeWire> read_ladder_exchange(Element value) {
    return json::read_object<kLadderExchangeMembers>(value, "LadderExchangeWire");
}

// The exchange reader must be declared before this table names it, which is why the ladder records
// run from the inside out. Size must be a whole number, so 1.5 fails the level and the book with
// it.
constexpr json::Member<LadderLevelWire> kLadderLevelMembers[] = {
    {"price", kRequired, into<&LadderLevelWire::price, number>},
    {"size", kRequired, into<&LadderLevelWire::size, integer>},
    {"marketMakerTOs", kOptional,
     into<&LadderLevelWire::marketMakerTOs, json::read_record_list<read_ladder_exchange>>},
};

Result<LadderLevelWire> read_ladder_level(Element value) {
    return json::read_object<kLadderLevelMembers>(value, "LadderLevelWire");
}

// Both parts are required, so a book without its symbol or model filter is refused and not read
// with empty text.
constexpr json::Member<LadderSymbolWire> kLadderSymbolMembers[] = {
    {"symbol", kRequired, into<&LadderSymbolWire::symbol, text>},
    {"modelFilter", kRequired, into<&LadderSymbolWire::modelFilter, text>},
};

Result<LadderSymbolWire> read_ladder_symbol(Element value) {
    return json::read_object<kLadderSymbolMembers>(value, "LadderSymbolWire");
}

// Size is read as `number`, so a fractional size passes here although a ladder size must be whole.
// Time, price and size have no default: an entry lacking one fails the list it belongs to.
constexpr json::Member<TimeAndSaleEntryWire> kTasEntryMembers[] = {
    {"time", kRequired, into<&TimeAndSaleEntryWire::time, integer>},
    {"exchangeCode", kOptional, into<&TimeAndSaleEntryWire::exchangeCode, json::read_text>},
    {"price", kRequired, into<&TimeAndSaleEntryWire::price, number>},
    {"size", kRequired, into<&TimeAndSaleEntryWire::size, number>},
    {"type", kOptional, into<&TimeAndSaleEntryWire::type, json::read_text>},
};

Result<TimeAndSaleEntryWire> read_tas_entry(Element value) {
    return json::read_object<kTasEntryMembers>(value, "TimeAndSaleEntryWire");
}

// No member is required, so {} reads as a match with nothing set. A wrong type, such as
// "tickSize":"1", fails the entire response and not just this match.
constexpr json::Member<SymbolMatch> kSuggestMembers[] = {
    {"id", kOptional, into<&SymbolMatch::id, optional_id>},
    {"name", kOptional, into<&SymbolMatch::name, json::read_text>},
    {"description", kOptional, into<&SymbolMatch::description, json::read_text>},
    {"type", kOptional, into<&SymbolMatch::type, json::read_text>},
    {"exchange", kOptional, into<&SymbolMatch::exchange, json::read_text>},
    {"tickSize", kOptional, into<&SymbolMatch::tickSize, json::read_number>},
};

// Errors call this record `DxTradeSuggest`, not SymbolMatch, and the two wrappers below also go by
// other names in errors. Searching for the C++ type will not lead from a logged message to its
// table.
Result<SymbolMatch> read_suggest(Element value) {
    return json::read_object<kSuggestMembers>(value, "DxTradeSuggest");
}

// The suggest response: {"root": {"suggests": [...]}}.
struct SuggestRoot {
    std::vector<SymbolMatch> suggests;
};
// The two wrapper types mirror the JSON nesting so that the table reader can walk it;
// read_suggest_response moves the list out and drops them.
struct SuggestResponse {
    SuggestRoot root;
};

// Required, so {"root":{}} is an error and not an empty result; "no matches" has to arrive as
// "suggests":[].
constexpr json::Member<SuggestRoot> kSuggestRootMembers[] = {
    {"suggests", kRequired, into<&SuggestRoot::suggests, json::read_record_list<read_suggest>>},
};

Result<SuggestRoot> read_suggest_root(Element value) {
    return json::read_object<kSuggestRootMembers>(value, "MultiAssetRoot");
}

constexpr json::Member<SuggestResponse> kSuggestResponseMembers[] = {
    {"root", kRequired, into<&SuggestResponse::root, json::read_record<read_suggest_root>>},
};

// `type` is the one member that must be present. The others take whatever JSON they hold. Unlisted
// members are ignored, but a second `accountId` fails with "duplicate field `accountId`".
constexpr json::Member<WsEnvelope> kEnvelopeMembers[] = {
    {"type", kRequired, into<&WsEnvelope::type, type_text>},
    {"accountId", kOptional, into<&WsEnvelope::account_id, element>},
    {"body", kOptional, into<&WsEnvelope::body, element>},
};

constexpr json::Member<DxTradeAccount> kAccountMembers[] = {
    {"id", kRequired, into<&DxTradeAccount::id, required_id>},
    {"accountCode", kOptional, into<&DxTradeAccount::accountCode, json::read_text>},
    {"paperMoney", kOptional, into<&DxTradeAccount::paperMoney, json::read_bool>},
    {"cashType", kOptional, into<&DxTradeAccount::cashType, json::read_text>},
    {"tradeAssetTypes", kOptional, into<&DxTradeAccount::tradeAssetTypes, optional_text_list>},
    {"currency", kOptional, into<&DxTradeAccount::currency, json::read_text>},
};

// The two members treat null differently: a null currentAccount reads as no account, whereas a
// null availableAccounts fails. One listed account without an id fails the whole body.
// read_dxtrade_account is defined further down; its declaration in the header is enough here.
constexpr json::Member<AccountsBody> kAccountsMembers[] = {
    {"currentAccount", kOptional,
     into<&AccountsBody::currentAccount, json::read_optional_record<read_dxtrade_account>>},
    {"availableAccounts", kOptional,
     into<&AccountsBody::availableAccounts, json::read_record_list<read_dxtrade_account>>},
};

// Absent or null metrics leave `allMetrics` empty and the read still succeeds, so callers must
// test it before use.
constexpr json::Member<AccountMetricsBody> kAccountMetricsBodyMembers[] = {
    {"allMetrics", kOptional,
     into<&AccountMetricsBody::allMetrics, json::read_optional_record<read_account_metrics>>},
};

// Nothing is required: a quote with one side reads with the other unset, and even `symbol` may be
// missing. `date` must be whole, so 1.5 there fails the quote and the list it is in.
constexpr json::Member<QuoteWire> kQuoteMembers[] = {
    {"symbol", kOptional, into<&QuoteWire::symbol, json::read_text>},
    {"bid", kOptional, into<&QuoteWire::bid, json::read_number>},
    {"ask", kOptional, into<&QuoteWire::ask, json::read_number>},
    {"markPrice", kOptional, into<&QuoteWire::markPrice, json::read_number>},
    {"date", kOptional, into<&QuoteWire::date, json::read_int64>},
};

// `last` may have a fraction, while volume, quantity, time and lastDirection go through read_int64
// and must be whole.
constexpr json::Member<TradeWire> kTradeMembers[] = {
    {"symbol", kOptional, into<&TradeWire::symbol, json::read_text>},
    {"last", kOptional, into<&TradeWire::last, json::read_number>},
    {"volume", kOptional, into<&TradeWire::volume, json::read_int64>},
    {"quantity", kOptional, into<&TradeWire::quantity, json::read_int64>},
    {"time", kOptional, into<&TradeWire::time, json::read_int64>},
    {"lastDirection", kOptional, into<&TradeWire::lastDirection, json::read_int64>},
};

// Members stay optional so that a price which was not sent remains distinct from a price of 0.
constexpr json::Member<SummaryWire> kSummaryMembers[] = {
    {"symbol", kOptional, into<&SummaryWire::symbol, json::read_text>},
    {"dayHigh", kOptional, into<&SummaryWire::dayHigh, json::read_number>},
    {"dayLow", kOptional, into<&SummaryWire::dayLow, json::read_number>},
    {"dayOpen", kOptional, into<&SummaryWire::dayOpen, json::read_number>},
    {"dayClosePrice", kOptional, into<&SummaryWire::dayClosePrice, json::read_number>},
    {"prevDayClose", kOptional, into<&SummaryWire::prevDayClose, json::read_number>},
    {"openInterest", kOptional, into<&SummaryWire::openInterest, json::read_int64>},
    {"quantity", kOptional, into<&SummaryWire::quantity, json::read_int64>},
};

// `text_list` makes this a defaulted member: absent gives an empty vector, so callers cannot tell
// a missing list from an empty one.
constexpr json::Member<ShortLocateDestinationsBody> kDestinationsMembers[] = {
    {"destinationCodes", kOptional,
     into<&ShortLocateDestinationsBody::destinationCodes, text_list>},
};

// Apart from orderId, missing members take the struct's defaults: {"orderId":7} reads with empty
// texts and zero amounts, so a fillPrice of 0 may mean "not sent". Null is refused for these
// members; rejectReason is the exception, where null means no reason.
constexpr json::Member<ShortLocateOrderWire> kLocateOrderMembers[] = {
    {"orderId", kRequired, into<&ShortLocateOrderWire::orderId, integer>},
    {"accountId", kOptional, into<&ShortLocateOrderWire::accountId, text>},
    {"accountCode", kOptional, into<&ShortLocateOrderWire::accountCode, text>},
    {"createdTime", kOptional, into<&ShortLocateOrderWire::createdTime, integer>},
    {"state", kOptional, into<&ShortLocateOrderWire::state, text>},
    {"symbol", kOptional, into<&ShortLocateOrderWire::symbol, text>},
    {"requestedQuantity", kOptional, into<&ShortLocateOrderWire::requestedQuantity, integer>},
    {"offerQuantity", kOptional, into<&ShortLocateOrderWire::offerQuantity, integer>},
    {"filledQuantity", kOptional, into<&ShortLocateOrderWire::filledQuantity, integer>},
    {"offerPrice", kOptional, into<&ShortLocateOrderWire::offerPrice, number>},
    {"fillPrice", kOptional, into<&ShortLocateOrderWire::fillPrice, number>},
    {"totalPrice", kOptional, into<&ShortLocateOrderWire::totalPrice, number>},
    {"provider", kOptional, into<&ShortLocateOrderWire::provider, text>},
    {"expiresIn", kOptional, into<&ShortLocateOrderWire::expiresIn, integer>},
    {"rejectReason", kOptional, into<&ShortLocateOrderWire::rejectReason, json::read_reason>},
};

// In contrast to the locate order, absent and null members stay unset here, so an unsent quantity
// is distinct from 0. `expiresAt` is text and `expirationTime` an integer; they are read
// independently and neither fills in for the other.
constexpr json::Member<ShortLocateUpdateBody> kLocateUpdateMembers[] = {
    {"id", kOptional, into<&ShortLocateUpdateBody::id, json::read_text>},
    {"requestId", kOptional, into<&ShortLocateUpdateBody::requestId, json::read_text>},
    {"symbol", kOptional, into<&ShortLocateUpdateBody::symbol, json::read_text>},
    {"requestedQuantity", kOptional,
     into<&ShortLocateUpdateBody::requestedQuantity, json::read_int64>},
    {"quantity", kOptional, into<&ShortLocateUpdateBody::quantity, json::read_int64>},
    {"destination", kOptional, into<&ShortLocateUpdateBody::destination, json::read_text>},
    {"status", kOptional, into<&ShortLocateUpdateBody::status, json::read_text>},
    {"availableQuantity", kOptional,
     into<&ShortLocateUpdateBody::availableQuantity, json::read_int64>},
    {"rate", kOptional, into<&ShortLocateUpdateBody::rate, json::read_number>},
    {"ratePerShare", kOptional, into<&ShortLocateUpdateBody::ratePerShare, json::read_number>},
    {"totalCost", kOptional, into<&ShortLocateUpdateBody::totalCost, json::read_number>},
    {"expiresAt", kOptional, into<&ShortLocateUpdateBody::expiresAt, json::read_text>},
    {"expirationTime", kOptional, into<&ShortLocateUpdateBody::expirationTime, json::read_int64>},
    {"createdTime", kOptional, into<&ShortLocateUpdateBody::createdTime, json::read_int64>},
    {"message", kOptional, into<&ShortLocateUpdateBody::message, json::read_text>},
};

// {} fails, while {"defaultRoutes":{}} reads as an empty map.
constexpr json::Member<DefaultRoutesBody> kRoutesMembers[] = {
    {"defaultRoutes", kRequired, into<&DefaultRoutesBody::defaultRoutes, route_map>},
};

constexpr json::Member<UserSettingsBody> kSettingsMembers[] = {
    {"settings", kRequired, into<&UserSettingsBody::settings, text_map>},
};

// A missing side reads as an empty vector, the same as a side sent as [].
constexpr json::Member<LadderBookWire> kLadderBookMembers[] = {
    {"orderBookSymbol", kRequired,
     into<&LadderBookWire::orderBookSymbol, json::read_record<read_ladder_symbol>>},
    {"bids", kOptional, into<&LadderBookWire::bids, json::read_record_list<read_ladder_level>>},
    {"asks", kOptional, into<&LadderBookWire::asks, json::read_record_list<read_ladder_level>>},
};

constexpr json::Member<TimeAndSaleSymbolWire> kTasSymbolMembers[] = {
    {"symbol", kRequired, into<&TimeAndSaleSymbolWire::symbol, text>},
    {"list", kOptional, into<&TimeAndSaleSymbolWire::list, json::read_record_list<read_tas_entry>>},
};

}  // namespace

// An element points into its parser's document, so the parser is static as well and must not parse
// anything else. It is declared first because the initializer of `null` uses it. Function-local
// statics are set up on first use, which lets WsEnvelope's default members call this from
// anywhere.
Element null_element() {
    static simdjson::dom::parser parser;
    static const Element null = [] {
        Element e;
        // Only an allocation failure at the first use can make this fail; an element that was
        // never parsed would be read as garbage later, so stop here with a clear line instead.
        if (const auto code = parser.parse(std::string_view("null")).get(e);
            code != simdjson::SUCCESS) {
            diag::line("[ws] cannot set up the JSON null value: {}", simdjson::error_message(code));
            std::abort();
        }
        return e;
    }();
    return null;
}

// The number 12345 and the string "12345" give the same text, so an id compares equal whichever
// way it was sent. value_unsafe skips the error check; that holds because the switch has already
// established the type the getter asks for.
std::string id_text(Element value) {
    switch (value.type()) {
        case element_type::STRING:
            return std::string(value.get_string().value_unsafe());
        case element_type::NULL_VALUE:
            return {};
        case element_type::INT64:
            return fmt::format("{}", value.get_int64().value_unsafe());
        // simdjson reports this type for integers too large for int64, such as
        // 18446744073709551615; without the case they would fall through to the JSON writer.
        case element_type::UINT64:
            return fmt::format("{}", value.get_uint64().value_unsafe());
        // Takes fractions, booleans, arrays and objects: 2.5 becomes 2.5, and {"b":1,"a":[true]}
        // becomes {"a":[true],"b":1} with its keys sorted.
        default:
            return json::to_text(value);
    }
}

// The result borrows from the parser behind `value`, unlike the body records, which own their
// strings.
Result<WsEnvelope> read_envelope(Element value) {
    return json::read_object<kEnvelopeMembers>(value, "WsEnvelope");
}

Result<DxTradeAccount> read_dxtrade_account(Element value) {
    return json::read_object<kAccountMembers>(value, "DxTradeAccount");
}

Result<AccountsBody> read_accounts_body(Element value) {
    return json::read_object<kAccountsMembers>(value, "AccountsBody");
}

Result<AccountMetricsBody> read_account_metrics_body(Element value) {
    return json::read_object<kAccountMetricsBodyMembers>(value, "AccountMetricsBody");
}

Result<QuoteWire> read_quote_wire(Element value) {
    return json::read_object<kQuoteMembers>(value, "QuoteWire");
}

Result<TradeWire> read_trade_wire(Element value) {
    return json::read_object<kTradeMembers>(value, "TradeWire");
}

Result<SummaryWire> read_summary_wire(Element value) {
    return json::read_object<kSummaryMembers>(value, "SummaryWire");
}

Result<ShortLocateDestinationsBody> read_short_locate_destinations_body(Element value) {
    return json::read_object<kDestinationsMembers>(value, "ShortLocateDestinationsBody");
}

Result<ShortLocateOrderWire> read_short_locate_order_wire(Element value) {
    return json::read_object<kLocateOrderMembers>(value, "ShortLocateOrderWire");
}

Result<ShortLocateUpdateBody> read_short_locate_update_body(Element value) {
    return json::read_object<kLocateUpdateMembers>(value, "ShortLocateUpdateBody");
}

Result<DefaultRoutesBody> read_default_routes_body(Element value) {
    return json::read_object<kRoutesMembers>(value, "DefaultRoutesBody");
}

Result<UserSettingsBody> read_user_settings_body(Element value) {
    return json::read_object<kSettingsMembers>(value, "UserSettingsBody");
}

Result<LadderBookWire> read_ladder_book_wire(Element value) {
    return json::read_object<kLadderBookMembers>(value, "LadderBookWire");
}

Result<TimeAndSaleSymbolWire> read_time_and_sale_symbol_wire(Element value) {
    return json::read_object<kTasSymbolMembers>(value, "TimeAndSaleSymbolWire");
}

// The parser can be local because the matches hold copies of their text, not views into the
// document. Text that is not JSON and JSON of the wrong shape both come back as error values.
Result<std::vector<SymbolMatch>> read_suggest_response(std::string_view response) {
    simdjson::dom::parser parser;
    auto root = json::parse(parser, response);
    if (!root) return fail(std::move(root.error()));
    auto read = json::read_object<kSuggestResponseMembers>(*root, "MultiAssetSuggestResponse");
    if (!read) return fail(std::move(read.error()));
    return std::move(read->root.suggests);
}

// Keys come out sorted however they were inserted, so `body` precedes `type` although `type` is
// set first. Indexing `body` creates the nested object on the way.
Result<std::string> save_user_settings_message(const TextMap& settings) {
    try {
        JsonValue message = JsonValue::object();
        message["type"] = "SAVE_USER_SETTINGS";
        message["body"]["settings"] = settings;
        return message.dump();
    } catch (const std::exception& e) {
        // Writing JSON throws when a key or value is not valid UTF-8, for example the single byte
        // 0xff. Catching it here keeps the promise that failures arrive as a Result.
        return fail(Error::json(e.what()));
    }
}

}  // namespace brevalto::dxtrade
