// Reading the trading records from JSON and writing orders back.
#include "brevalto/records_json.hpp"

#include <array>

namespace brevalto {

using json::Element;

namespace {

constexpr std::array<std::string_view, 28> kOrderFields = {"account",
                                                           "orderId",
                                                           "orderCode",
                                                           "version",
                                                           "clientOrderId",
                                                           "actionCode",
                                                           "legCount",
                                                           "type",
                                                           "instrument",
                                                           "status",
                                                           "finalStatus",
                                                           "side",
                                                           "tif",
                                                           "legs",
                                                           "issueTime",
                                                           "transactionTime",
                                                           "orderChainId",
                                                           "quantity",
                                                           "limitPrice",
                                                           "averagePrice",
                                                           "filledQuantity",
                                                           "remainingQuantity",
                                                           "rejectReason",
                                                           "timeInForce",
                                                           "instruments",
                                                           "createdTime",
                                                           "modifiedTime",
                                                           "lastFillTime"};

constexpr std::array<std::string_view, 8> kLegFields = {
    "instrument",     "positionEffect",    "price",       "legRatio", "quantity",
    "filledQuantity", "remainingQuantity", "averagePrice"};

constexpr std::array<std::string_view, 14> kPositionFields = {
    "uid",        "accountId", "positionKey",  "quantity",  "cost",       "costBasis", "openCost",
    "marginRate", "time",      "modifiedTime", "userLogin", "takeProfit", "stopLoss",  "symbol"};

constexpr std::array<std::string_view, 2> kPositionKeyFields = {"instrumentId", "positionCode"};

constexpr std::array<std::string_view, 17> kInstrumentFields = {"id",
                                                                "symbol",
                                                                "description",
                                                                "type",
                                                                "subtype",
                                                                "currency",
                                                                "currencyPrecision",
                                                                "precision",
                                                                "pipsSize",
                                                                "quantityIncrement",
                                                                "quantityPrecision",
                                                                "priceIncrement",
                                                                "lotSize",
                                                                "multiplier",
                                                                "open",
                                                                "tradingHours",
                                                                "additionalFields"};

constexpr std::array<std::string_view, 12> kMetricsFields = {
    "availableFunds",    "openPl",         "equity",          "initialMargin",
    "maintenanceMargin", "netLiquidation", "cashWithoutLoan", "stockBuyingPower",
    "settledFunds",      "dayClosedPl",    "dayNetPl",        "dayOpenPl"};

Result<void> ok() {
    return {};
}

Result<void> lenient(Element v, std::optional<double>& out) {
    json::read_lenient_number(v, out);
    return {};
}

Result<void> raw(Element v, std::optional<JsonValue>& out) {
    json::read_raw(v, out);
    return {};
}

template <class T, std::size_t N, class OnField>
Result<T> read_record(Element value, std::string_view record,
                      const std::array<std::string_view, N>& names, T record_value,
                      OnField&& on_field) {
    auto walked = json::for_each_member(value, record, names, [&](std::size_t i, Element v) {
        return on_field(record_value, i, v, names[i]);
    });
    if (!walked) return fail(std::move(walked.error()));
    return record_value;
}

}  // namespace

Result<OrderLeg> read_order_leg(Element value) {
    return read_record(
        value, "OrderLeg", kLegFields, OrderLeg{},
        [](OrderLeg& l, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return json::read_text(v, l.instrument, f);
                case 1:
                    return json::read_text(v, l.positionEffect, f);
                case 2:
                    return lenient(v, l.price);
                case 3:
                    return lenient(v, l.legRatio);
                case 4:
                    return lenient(v, l.quantity);
                case 5:
                    return lenient(v, l.filledQuantity);
                case 6:
                    return lenient(v, l.remainingQuantity);
                case 7:
                    return lenient(v, l.averagePrice);
            }
            return ok();
        });
}

Result<Order> read_order(Element value) {
    return read_record(value, "Order", kOrderFields, Order{},
                       [](Order& o, std::size_t i, Element v, std::string_view f) -> Result<void> {
                           switch (i) {
                               case 0:
                                   return json::read_text(v, o.account, f);
                               case 1:
                                   return json::read_text_or_any(v, o.orderId, f);
                               case 2:
                                   return json::read_text(v, o.orderCode, f);
                               case 3:
                                   return json::read_int64(v, o.version, f);
                               case 4:
                                   return json::read_text(v, o.clientOrderId, f);
                               case 5:
                                   return json::read_text(v, o.actionCode, f);
                               case 6:
                                   return json::read_int64(v, o.legCount, f);
                               case 7:
                                   return json::read_text(v, o.type, f);
                               case 8:
                                   return json::read_instrument_name(v, o.instrument, f);
                               case 9:
                                   return json::read_text(v, o.status, f);
                               case 10:
                                   return json::read_bool(v, o.finalStatus, f);
                               case 11:
                                   return json::read_text(v, o.side, f);
                               case 12:
                                   return json::read_text(v, o.tif, f);
                               case 13: {
                                   if (v.is_null()) return ok();
                                   auto legs = read_list(v, f, read_order_leg);
                                   if (!legs) return fail(std::move(legs.error()));
                                   o.legs = std::move(*legs);
                                   return ok();
                               }
                               case 14:
                                   return json::read_text(v, o.issueTime, f);
                               case 15:
                                   return json::read_text(v, o.transactionTime, f);
                               case 16:
                                   return json::read_text_or_any(v, o.orderChainId, f);
                               case 17:
                                   return lenient(v, o.quantity);
                               case 18:
                                   return lenient(v, o.limitPrice);
                               case 19:
                                   return lenient(v, o.averagePrice);
                               case 20:
                                   return lenient(v, o.filledQuantity);
                               case 21:
                                   return lenient(v, o.remainingQuantity);
                               case 22:
                                   return json::read_reason(v, o.rejectReason, f);
                               case 23:
                                   return json::read_text(v, o.timeInForce, f);
                               case 24:
                                   return raw(v, o.instruments);
                               case 25:
                                   return json::read_int64(v, o.createdTime, f);
                               case 26:
                                   return json::read_int64(v, o.modifiedTime, f);
                               case 27:
                                   return json::read_int64(v, o.lastFillTime, f);
                           }
                           return ok();
                       });
}

Result<PositionKey> read_position_key(Element value) {
    return read_record(
        value, "PositionKey", kPositionKeyFields, PositionKey{},
        [](PositionKey& k, std::size_t i, Element v, std::string_view f) -> Result<void> {
            if (i == 0) return json::read_text_or_any(v, k.instrumentId, f);
            return json::read_text(v, k.positionCode, f);
        });
}

Result<Position> read_position(Element value) {
    return read_record(
        value, "Position", kPositionFields, Position{},
        [](Position& p, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return json::read_text(v, p.uid, f);
                case 1:
                    return json::read_text(v, p.accountId, f);
                case 2: {
                    if (v.is_null()) return ok();
                    auto key = read_position_key(v);
                    if (!key) return fail(std::move(key.error()));
                    p.positionKey = std::move(*key);
                    return ok();
                }
                case 3:
                    return json::read_number(v, p.quantity, f);
                case 4:
                    return json::read_number(v, p.cost, f);
                case 5:
                    return json::read_number(v, p.costBasis, f);
                case 6:
                    return json::read_number(v, p.openCost, f);
                case 7:
                    return json::read_number(v, p.marginRate, f);
                case 8:
                    return json::read_int64(v, p.time, f);
                case 9:
                    return json::read_int64(v, p.modifiedTime, f);
                case 10:
                    return json::read_text(v, p.userLogin, f);
                case 11:
                    return raw(v, p.takeProfit);
                case 12:
                    return raw(v, p.stopLoss);
                case 13:
                    return json::read_text(v, p.symbol, f);
            }
            return ok();
        });
}

Result<Instrument> read_instrument(Element value) {
    return read_record(
        value, "Instrument", kInstrumentFields, Instrument{},
        [](Instrument& n, std::size_t i, Element v, std::string_view f) -> Result<void> {
            switch (i) {
                case 0:
                    return json::read_text_or_any(v, n.id, f);
                case 1:
                    return json::read_text(v, n.symbol, f);
                case 2:
                    return json::read_text(v, n.description, f);
                case 3:
                    return json::read_text(v, n.type, f);
                case 4:
                    return json::read_text(v, n.subtype, f);
                case 5:
                    return json::read_text(v, n.currency, f);
                case 6:
                    return json::read_int32(v, n.currencyPrecision, f);
                case 7:
                    return json::read_int32(v, n.precision, f);
                case 8:
                    return json::read_number(v, n.pipsSize, f);
                case 9:
                    return json::read_number(v, n.quantityIncrement, f);
                case 10:
                    return json::read_int32(v, n.quantityPrecision, f);
                case 11:
                    return json::read_number(v, n.priceIncrement, f);
                case 12:
                    return json::read_number(v, n.lotSize, f);
                case 13:
                    return json::read_number(v, n.multiplier, f);
                case 14:
                    return json::read_bool(v, n.open, f);
                case 15:
                    return json::read_text(v, n.tradingHours, f);
                case 16:
                    return json::read_text_map(v, n.additionalFields, f);
            }
            return ok();
        });
}

Result<AccountMetrics> read_account_metrics(Element value) {
    return read_record(
        value, "AccountMetrics", kMetricsFields, AccountMetrics{},
        [](AccountMetrics& m, std::size_t i, Element v, std::string_view f) -> Result<void> {
            std::optional<double>* fields[] = {
                &m.availableFunds,    &m.openPl,         &m.equity,          &m.initialMargin,
                &m.maintenanceMargin, &m.netLiquidation, &m.cashWithoutLoan, &m.stockBuyingPower,
                &m.settledFunds,      &m.dayClosedPl,    &m.dayNetPl,        &m.dayOpenPl};
            return json::read_number(v, *fields[i], f);
        });
}

std::string order_to_json(const Order& o) {
    using Ordered = nlohmann::ordered_json;
    auto put = [](Ordered& obj, const char* name, const auto& value) {
        if (value) {
            obj[name] = *value;
        } else {
            obj[name] = nullptr;
        }
    };
    auto leg_object = [&](const OrderLeg& l) {
        Ordered leg = Ordered::object();
        put(leg, "instrument", l.instrument);
        put(leg, "positionEffect", l.positionEffect);
        put(leg, "price", l.price);
        put(leg, "legRatio", l.legRatio);
        put(leg, "quantity", l.quantity);
        put(leg, "filledQuantity", l.filledQuantity);
        put(leg, "remainingQuantity", l.remainingQuantity);
        put(leg, "averagePrice", l.averagePrice);
        return leg;
    };
    Ordered out = Ordered::object();
    put(out, "account", o.account);
    put(out, "orderId", o.orderId);
    put(out, "orderCode", o.orderCode);
    put(out, "version", o.version);
    put(out, "clientOrderId", o.clientOrderId);
    put(out, "actionCode", o.actionCode);
    put(out, "legCount", o.legCount);
    put(out, "type", o.type);
    put(out, "instrument", o.instrument);
    put(out, "status", o.status);
    put(out, "finalStatus", o.finalStatus);
    put(out, "side", o.side);
    put(out, "tif", o.tif);
    if (o.legs) {
        Ordered legs = Ordered::array();
        for (const auto& l : *o.legs) legs.push_back(leg_object(l));
        out["legs"] = std::move(legs);
    } else {
        out["legs"] = nullptr;
    }
    put(out, "issueTime", o.issueTime);
    put(out, "transactionTime", o.transactionTime);
    put(out, "orderChainId", o.orderChainId);
    put(out, "quantity", o.quantity);
    put(out, "limitPrice", o.limitPrice);
    put(out, "averagePrice", o.averagePrice);
    put(out, "filledQuantity", o.filledQuantity);
    put(out, "remainingQuantity", o.remainingQuantity);
    put(out, "rejectReason", o.rejectReason);
    put(out, "timeInForce", o.timeInForce);
    out["instruments"] = o.instruments ? Ordered(*o.instruments) : Ordered(nullptr);
    put(out, "createdTime", o.createdTime);
    put(out, "modifiedTime", o.modifiedTime);
    put(out, "lastFillTime", o.lastFillTime);
    return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace brevalto
