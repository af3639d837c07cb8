// Readers of the platform's push envelope, push bodies and suggest response; the settings writer.
#include "wire.hpp"

#include <cstdlib>

#include "brevalto/diag.hpp"

#include <array>
#include <bitset>
#include <exception>
#include <utility>

#include "brevalto/records_json.hpp"

namespace brevalto::dxtrade {

namespace {

using simdjson::dom::element_type;

// Walks an object's listed members, then fails on the first required member that was absent.
template <class T, std::size_t N, class OnField>
Result<T> read_struct(Element value, std::string_view record,
                      const std::array<std::string_view, N>& names, std::bitset<N> required,
                      OnField&& on_field) {
    T out{};
    auto seen = json::for_each_member(value, record, names, [&](std::size_t i, Element v) {
        return on_field(out, i, v, names[i]);
    });
    if (!seen) return fail(std::move(seen.error()));
    const auto missing = required & ~*seen;
    if (missing.any()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (missing.test(i)) return fail(json::missing_field(names[i]));
        }
    }
    return out;
}

// Required and defaulted members: null is a type error, not absence.
Result<void> non_null(Element v, std::string_view expected, std::string_view field) {
    if (v.is_null()) return fail(json::invalid_type(v, expected, field));
    return {};
}

Result<void> text(Element v, std::string& out, std::string_view field) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) {
        return fail(json::invalid_type(v, "a string", field));
    }
    out.assign(s);
    return {};
}

Result<void> integer(Element v, std::int64_t& out, std::string_view field) {
    if (auto r = non_null(v, "i64", field); !r) return r;
    std::optional<std::int64_t> value;
    if (auto r = json::read_int64(v, value, field); !r) return r;
    out = *value;
    return {};
}

Result<void> number(Element v, double& out, std::string_view field) {
    if (auto r = non_null(v, "f64", field); !r) return r;
    std::optional<double> value;
    if (auto r = json::read_number(v, value, field); !r) return r;
    out = *value;
    return {};
}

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
    if (v.is_null()) return {};
    std::vector<std::string> list;
    if (auto r = text_list(v, list, field); !r) return r;
    out = std::move(list);
    return {};
}

// A defaulted list member of records read with `read`.
template <class T, class Read>
Result<void> record_list(Element v, std::vector<T>& out, std::string_view field, Read&& read) {
    auto list = read_list(v, field, read);
    if (!list) return fail(std::move(list.error()));
    out = std::move(*list);
    return {};
}

// An object whose every value is text; a repeated key keeps its last value.
Result<void> text_map(Element v, TextMap& out, std::string_view field) {
    if (auto r = non_null(v, "a map", field); !r) return r;
    std::optional<TextMap> map;
    if (auto r = json::read_text_map(v, map, field); !r) return r;
    out = std::move(*map);
    return {};
}

constexpr std::array<std::string_view, 3> kEnvelopeFields = {"type", "accountId", "body"};
constexpr std::array<std::string_view, 6> kAccountFields = {
    "id", "accountCode", "paperMoney", "cashType", "tradeAssetTypes", "currency"};
constexpr std::array<std::string_view, 2> kAccountsFields = {"currentAccount", "availableAccounts"};
constexpr std::array<std::string_view, 1> kAccountMetricsBodyFields = {"allMetrics"};
constexpr std::array<std::string_view, 5> kQuoteFields = {"symbol", "bid", "ask", "markPrice",
                                                          "date"};
constexpr std::array<std::string_view, 6> kTradeFields = {"symbol",   "last", "volume",
                                                          "quantity", "time", "lastDirection"};
constexpr std::array<std::string_view, 8> kSummaryFields = {
    "symbol",        "dayHigh",      "dayLow",       "dayOpen",
    "dayClosePrice", "prevDayClose", "openInterest", "quantity"};
constexpr std::array<std::string_view, 1> kDestinationsFields = {"destinationCodes"};
constexpr std::array<std::string_view, 15> kLocateOrderFields = {
    "orderId",   "accountId",         "accountCode",   "createdTime",    "state",
    "symbol",    "requestedQuantity", "offerQuantity", "filledQuantity", "offerPrice",
    "fillPrice", "totalPrice",        "provider",      "expiresIn",      "rejectReason"};
constexpr std::array<std::string_view, 15> kLocateUpdateFields = {"id",
                                                                  "requestId",
                                                                  "symbol",
                                                                  "requestedQuantity",
                                                                  "quantity",
                                                                  "destination",
                                                                  "status",
                                                                  "availableQuantity",
                                                                  "rate",
                                                                  "ratePerShare",
                                                                  "totalCost",
                                                                  "expiresAt",
                                                                  "expirationTime",
                                                                  "createdTime",
                                                                  "message"};
constexpr std::array<std::string_view, 1> kRoutesFields = {"defaultRoutes"};
constexpr std::array<std::string_view, 1> kSettingsFields = {"settings"};
constexpr std::array<std::string_view, 3> kLadderBookFields = {"orderBookSymbol", "bids", "asks"};
constexpr std::array<std::string_view, 2> kLadderSymbolFields = {"symbol", "modelFilter"};
constexpr std::array<std::string_view, 3> kLadderLevelFields = {"price", "size", "marketMakerTOs"};
constexpr std::array<std::string_view, 2> kLadderExchangeFields = {"exchangeCode", "size"};
constexpr std::array<std::string_view, 2> kTasSymbolFields = {"symbol", "list"};
constexpr std::array<std::string_view, 5> kTasEntryFields = {"time", "exchangeCode", "price",
                                                             "size", "type"};
constexpr std::array<std::string_view, 1> kSuggestResponseFields = {"root"};
constexpr std::array<std::string_view, 1> kSuggestRootFields = {"suggests"};
constexpr std::array<std::string_view, 6> kSuggestFields = {"id",   "name",     "description",
                                                            "type", "exchange", "tickSize"};

template <std::size_t N>
std::bitset<N> first(std::size_t count) {
    std::bitset<N> bits;
    for (std::size_t i = 0; i < count; ++i) bits.set(i);
    return bits;
}

Result<LadderExchangeWire> read_ladder_exchange(Element value) {
    return read_struct<LadderExchangeWire>(
        value, "LadderExchangeWire", kLadderExchangeFields, first<2>(1),
        [](LadderExchangeWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            if (i == 0) return text(v, x.exchangeCode, f);
            return integer(v, x.size, f);
        });
}

Result<LadderLevelWire> read_ladder_level(Element value) {
    return read_struct<LadderLevelWire>(
        value, "LadderLevelWire", kLadderLevelFields, first<3>(2),
        [](LadderLevelWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return number(v, x.price, f);
                case 1:
                    return integer(v, x.size, f);
                default:
                    return record_list(v, x.marketMakerTOs, f, read_ladder_exchange);
            }
        });
}

Result<LadderSymbolWire> read_ladder_symbol(Element value) {
    return read_struct<LadderSymbolWire>(
        value, "LadderSymbolWire", kLadderSymbolFields, first<2>(2),
        [](LadderSymbolWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            return text(v, i == 0 ? x.symbol : x.modelFilter, f);
        });
}

Result<TimeAndSaleEntryWire> read_tas_entry(Element value) {
    std::bitset<5> required;
    required.set(0).set(2).set(3);
    return read_struct<TimeAndSaleEntryWire>(
        value, "TimeAndSaleEntryWire", kTasEntryFields, required,
        [](TimeAndSaleEntryWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return integer(v, x.time, f);
                case 1:
                    return json::read_text(v, x.exchangeCode, f);
                case 2:
                    return number(v, x.price, f);
                case 3:
                    return number(v, x.size, f);
                default:
                    return json::read_text(v, x.type, f);
            }
        });
}

// A text-keyed object of text-keyed objects of text.
Result<void> route_map(Element v, RouteMap& out, std::string_view field) {
    simdjson::dom::object object;
    if (v.get_object().get(object) != simdjson::SUCCESS) {
        return fail(json::invalid_type(v, "a map", field));
    }
    RouteMap routes;
    for (auto member : object) {
        TextMap inner;
        if (auto r = text_map(member.value, inner, field); !r) return r;
        routes.insert_or_assign(std::string(member.key), std::move(inner));
    }
    out = std::move(routes);
    return {};
}

Result<SymbolMatch> read_suggest(Element value) {
    return read_struct<SymbolMatch>(
        value, "DxTradeSuggest", kSuggestFields, {},
        [](SymbolMatch& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    if (!v.is_null()) x.id = id_text(v);
                    return {};
                case 1:
                    return json::read_text(v, x.name, f);
                case 2:
                    return json::read_text(v, x.description, f);
                case 3:
                    return json::read_text(v, x.type, f);
                case 4:
                    return json::read_text(v, x.exchange, f);
                default:
                    return json::read_number(v, x.tickSize, f);
            }
        });
}

}  // namespace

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

std::string id_text(Element value) {
    switch (value.type()) {
        case element_type::STRING:
            return std::string(value.get_string().value_unsafe());
        case element_type::NULL_VALUE:
            return {};
        case element_type::INT64:
            return fmt::format("{}", value.get_int64().value_unsafe());
        case element_type::UINT64:
            return fmt::format("{}", value.get_uint64().value_unsafe());
        default:
            return json::to_text(value);
    }
}

Result<WsEnvelope> read_envelope(Element value) {
    return read_struct<WsEnvelope>(
        value, "WsEnvelope", kEnvelopeFields, first<3>(1),
        [](WsEnvelope& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    if (v.get_string().get(x.type) != simdjson::SUCCESS) {
                        return fail(json::invalid_type(v, "a string", f));
                    }
                    return {};
                case 1:
                    x.account_id = v;
                    return {};
                default:
                    x.body = v;
                    return {};
            }
        });
}

Result<DxTradeAccount> read_dxtrade_account(Element value) {
    return read_struct<DxTradeAccount>(
        value, "DxTradeAccount", kAccountFields, first<6>(1),
        [](DxTradeAccount& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    if (auto r = non_null(v, "any value", f); !r) return r;
                    x.id = id_text(v);
                    return {};
                case 1:
                    return json::read_text(v, x.accountCode, f);
                case 2:
                    return json::read_bool(v, x.paperMoney, f);
                case 3:
                    return json::read_text(v, x.cashType, f);
                case 4:
                    return optional_text_list(v, x.tradeAssetTypes, f);
                default:
                    return json::read_text(v, x.currency, f);
            }
        });
}

Result<AccountsBody> read_accounts_body(Element value) {
    return read_struct<AccountsBody>(
        value, "AccountsBody", kAccountsFields, {},
        [](AccountsBody& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            if (i == 1) return record_list(v, x.availableAccounts, f, read_dxtrade_account);
            if (v.is_null()) return {};
            auto account = read_dxtrade_account(v);
            if (!account) return fail(std::move(account.error()));
            x.currentAccount = std::move(*account);
            return {};
        });
}

Result<AccountMetricsBody> read_account_metrics_body(Element value) {
    return read_struct<AccountMetricsBody>(
        value, "AccountMetricsBody", kAccountMetricsBodyFields, {},
        [](AccountMetricsBody& x, std::size_t, Element v, std::string_view) -> Result<void> {
            if (v.is_null()) return {};
            auto metrics = read_account_metrics(v);
            if (!metrics) return fail(std::move(metrics.error()));
            x.allMetrics = std::move(*metrics);
            return {};
        });
}

Result<QuoteWire> read_quote_wire(Element value) {
    return read_struct<QuoteWire>(
        value, "QuoteWire", kQuoteFields, {},
        [](QuoteWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return json::read_text(v, x.symbol, f);
                case 1:
                    return json::read_number(v, x.bid, f);
                case 2:
                    return json::read_number(v, x.ask, f);
                case 3:
                    return json::read_number(v, x.markPrice, f);
                default:
                    return json::read_int64(v, x.date, f);
            }
        });
}

Result<TradeWire> read_trade_wire(Element value) {
    return read_struct<TradeWire>(
        value, "TradeWire", kTradeFields, {},
        [](TradeWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return json::read_text(v, x.symbol, f);
                case 1:
                    return json::read_number(v, x.last, f);
                case 2:
                    return json::read_int64(v, x.volume, f);
                case 3:
                    return json::read_int64(v, x.quantity, f);
                case 4:
                    return json::read_int64(v, x.time, f);
                default:
                    return json::read_int64(v, x.lastDirection, f);
            }
        });
}

Result<SummaryWire> read_summary_wire(Element value) {
    return read_struct<SummaryWire>(
        value, "SummaryWire", kSummaryFields, {},
        [](SummaryWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return json::read_text(v, x.symbol, f);
                case 1:
                    return json::read_number(v, x.dayHigh, f);
                case 2:
                    return json::read_number(v, x.dayLow, f);
                case 3:
                    return json::read_number(v, x.dayOpen, f);
                case 4:
                    return json::read_number(v, x.dayClosePrice, f);
                case 5:
                    return json::read_number(v, x.prevDayClose, f);
                case 6:
                    return json::read_int64(v, x.openInterest, f);
                default:
                    return json::read_int64(v, x.quantity, f);
            }
        });
}

Result<ShortLocateDestinationsBody> read_short_locate_destinations_body(Element value) {
    return read_struct<ShortLocateDestinationsBody>(
        value, "ShortLocateDestinationsBody", kDestinationsFields, {},
        [](ShortLocateDestinationsBody& x, std::size_t, Element v, std::string_view f) {
            return text_list(v, x.destinationCodes, f);
        });
}

Result<ShortLocateOrderWire> read_short_locate_order_wire(Element value) {
    return read_struct<ShortLocateOrderWire>(
        value, "ShortLocateOrderWire", kLocateOrderFields, first<15>(1),
        [](ShortLocateOrderWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return integer(v, x.orderId, f);
                case 1:
                    return text(v, x.accountId, f);
                case 2:
                    return text(v, x.accountCode, f);
                case 3:
                    return integer(v, x.createdTime, f);
                case 4:
                    return text(v, x.state, f);
                case 5:
                    return text(v, x.symbol, f);
                case 6:
                    return integer(v, x.requestedQuantity, f);
                case 7:
                    return integer(v, x.offerQuantity, f);
                case 8:
                    return integer(v, x.filledQuantity, f);
                case 9:
                    return number(v, x.offerPrice, f);
                case 10:
                    return number(v, x.fillPrice, f);
                case 11:
                    return number(v, x.totalPrice, f);
                case 12:
                    return text(v, x.provider, f);
                case 13:
                    return integer(v, x.expiresIn, f);
                default:
                    return json::read_reason(v, x.rejectReason, f);
            }
        });
}

Result<ShortLocateUpdateBody> read_short_locate_update_body(Element value) {
    return read_struct<ShortLocateUpdateBody>(
        value, "ShortLocateUpdateBody", kLocateUpdateFields, {},
        [](ShortLocateUpdateBody& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return json::read_text(v, x.id, f);
                case 1:
                    return json::read_text(v, x.requestId, f);
                case 2:
                    return json::read_text(v, x.symbol, f);
                case 3:
                    return json::read_int64(v, x.requestedQuantity, f);
                case 4:
                    return json::read_int64(v, x.quantity, f);
                case 5:
                    return json::read_text(v, x.destination, f);
                case 6:
                    return json::read_text(v, x.status, f);
                case 7:
                    return json::read_int64(v, x.availableQuantity, f);
                case 8:
                    return json::read_number(v, x.rate, f);
                case 9:
                    return json::read_number(v, x.ratePerShare, f);
                case 10:
                    return json::read_number(v, x.totalCost, f);
                case 11:
                    return json::read_text(v, x.expiresAt, f);
                case 12:
                    return json::read_int64(v, x.expirationTime, f);
                case 13:
                    return json::read_int64(v, x.createdTime, f);
                default:
                    return json::read_text(v, x.message, f);
            }
        });
}

Result<DefaultRoutesBody> read_default_routes_body(Element value) {
    return read_struct<DefaultRoutesBody>(
        value, "DefaultRoutesBody", kRoutesFields, first<1>(1),
        [](DefaultRoutesBody& x, std::size_t, Element v, std::string_view f) {
            return route_map(v, x.defaultRoutes, f);
        });
}

Result<UserSettingsBody> read_user_settings_body(Element value) {
    return read_struct<UserSettingsBody>(
        value, "UserSettingsBody", kSettingsFields, first<1>(1),
        [](UserSettingsBody& x, std::size_t, Element v, std::string_view f) {
            return text_map(v, x.settings, f);
        });
}

Result<LadderBookWire> read_ladder_book_wire(Element value) {
    return read_struct<LadderBookWire>(
        value, "LadderBookWire", kLadderBookFields, first<3>(1),
        [](LadderBookWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0: {
                    auto symbol = read_ladder_symbol(v);
                    if (!symbol) return fail(std::move(symbol.error()));
                    x.orderBookSymbol = std::move(*symbol);
                    return {};
                }
                case 1:
                    return record_list(v, x.bids, f, read_ladder_level);
                default:
                    return record_list(v, x.asks, f, read_ladder_level);
            }
        });
}

Result<TimeAndSaleSymbolWire> read_time_and_sale_symbol_wire(Element value) {
    return read_struct<TimeAndSaleSymbolWire>(
        value, "TimeAndSaleSymbolWire", kTasSymbolFields, first<2>(1),
        [](TimeAndSaleSymbolWire& x, std::size_t i, Element v, std::string_view f) -> Result<void> {
            if (i == 0) return text(v, x.symbol, f);
            return record_list(v, x.list, f, read_tas_entry);
        });
}

Result<std::vector<SymbolMatch>> read_suggest_response(std::string_view response) {
    simdjson::dom::parser parser;
    auto root = json::parse(parser, response);
    if (!root) return fail(std::move(root.error()));
    std::vector<SymbolMatch> matches;
    auto walked = read_struct<bool>(
        *root, "MultiAssetSuggestResponse", kSuggestResponseFields, first<1>(1),
        [&matches](bool&, std::size_t, Element v, std::string_view) -> Result<void> {
            auto inner =
                read_struct<bool>(v, "MultiAssetRoot", kSuggestRootFields, first<1>(1),
                                  [&matches](bool&, std::size_t, Element list, std::string_view f) {
                                      return record_list(list, matches, f, read_suggest);
                                  });
            if (!inner) return fail(std::move(inner.error()));
            return {};
        });
    if (!walked) return fail(std::move(walked.error()));
    return matches;
}

Result<std::string> save_user_settings_message(const TextMap& settings) {
    try {
        JsonValue message = JsonValue::object();
        message["type"] = "SAVE_USER_SETTINGS";
        message["body"]["settings"] = settings;
        return message.dump();
    } catch (const std::exception& e) {
        return fail(Error::json(e.what()));
    }
}

}  // namespace brevalto::dxtrade
