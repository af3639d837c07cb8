// Reading the trading records from JSON and writing orders back.
#include "brevalto/records_json.hpp"

#include "brevalto/json_table.hpp"

namespace brevalto {

using json::Element;

namespace {

using json::into;
using json::kOptional;

// Turns parsed JSON elements into trading records through constexpr member tables, and an Order
// back into JSON text. A table row pairs a JSON name with a reader bound to one field, and each
// public read function hands its table and a record name to json::read_object. Legs and position
// keys nest by naming their own read function inside the parent's row. Numbers of orders and legs
// go through lenient, which never reports an error, while the other records use the strict
// read_number. order_to_json lists its members by hand, so it has to be kept in step with the
// order and leg tables.
Result<void> lenient(Element value, std::optional<double>& out, std::string_view) {
    json::read_lenient_number(value, out);
    return {};
}

// Keeps the value as a JSON tree whatever its shape and never reports an error, so a member read
// this way cannot make its record fail.
Result<void> raw(Element value, std::optional<JsonValue>& out, std::string_view) {
    json::read_raw(value, out);
    return {};
}

// All six numbers are lenient: a quoted "7" leaves quantity absent and the leg is still read. The
// two text members are strict, so an instrument given as 1 fails the leg and with it the whole
// order.
constexpr json::Member<OrderLeg> kLegMembers[] = {
    {"instrument", kOptional, into<&OrderLeg::instrument, json::read_text>},
    {"positionEffect", kOptional, into<&OrderLeg::positionEffect, json::read_text>},
    {"price", kOptional, into<&OrderLeg::price, lenient>},
    {"legRatio", kOptional, into<&OrderLeg::legRatio, lenient>},
    {"quantity", kOptional, into<&OrderLeg::quantity, lenient>},
    {"filledQuantity", kOptional, into<&OrderLeg::filledQuantity, lenient>},
    {"remainingQuantity", kOptional, into<&OrderLeg::remainingQuantity, lenient>},
    {"averagePrice", kOptional, into<&OrderLeg::averagePrice, lenient>},
};

// Ids may arrive as text or as other JSON: orderId 12345 is stored as "12345". The int64 members
// are strict but accept a whole float, so version 3.0 is read and 3.5 is an error. A name here
// must equal the one order_to_json writes, or the field is lost when written text is read again.
constexpr json::Member<Order> kOrderMembers[] = {
    {"account", kOptional, into<&Order::account, json::read_text>},
    {"orderId", kOptional, into<&Order::orderId, json::read_text_or_any>},
    {"orderCode", kOptional, into<&Order::orderCode, json::read_text>},
    {"version", kOptional, into<&Order::version, json::read_int64>},
    {"clientOrderId", kOptional, into<&Order::clientOrderId, json::read_text>},
    {"actionCode", kOptional, into<&Order::actionCode, json::read_text>},
    {"legCount", kOptional, into<&Order::legCount, json::read_int64>},
    {"type", kOptional, into<&Order::type, json::read_text>},
    {"instrument", kOptional, into<&Order::instrument, json::read_instrument_name>},
    {"status", kOptional, into<&Order::status, json::read_text>},
    {"finalStatus", kOptional, into<&Order::finalStatus, json::read_bool>},
    {"side", kOptional, into<&Order::side, json::read_text>},
    {"tif", kOptional, into<&Order::tif, json::read_text>},
    {"legs", kOptional, into<&Order::legs, json::read_optional_record_list<read_order_leg>>},
    {"issueTime", kOptional, into<&Order::issueTime, json::read_text>},
    {"transactionTime", kOptional, into<&Order::transactionTime, json::read_text>},
    {"orderChainId", kOptional, into<&Order::orderChainId, json::read_text_or_any>},
    {"quantity", kOptional, into<&Order::quantity, lenient>},
    {"limitPrice", kOptional, into<&Order::limitPrice, lenient>},
    {"averagePrice", kOptional, into<&Order::averagePrice, lenient>},
    {"filledQuantity", kOptional, into<&Order::filledQuantity, lenient>},
    {"remainingQuantity", kOptional, into<&Order::remainingQuantity, lenient>},
    {"rejectReason", kOptional, into<&Order::rejectReason, json::read_reason>},
    {"timeInForce", kOptional, into<&Order::timeInForce, json::read_text>},
    {"instruments", kOptional, into<&Order::instruments, raw>},
    {"createdTime", kOptional, into<&Order::createdTime, json::read_int64>},
    {"modifiedTime", kOptional, into<&Order::modifiedTime, json::read_int64>},
    {"lastFillTime", kOptional, into<&Order::lastFillTime, json::read_int64>},
};

// instrumentId accepts a number, so 42 becomes "42", while positionCode has to be text. A wrong
// type there fails the enclosing position too.
constexpr json::Member<PositionKey> kPositionKeyMembers[] = {
    {"instrumentId", kOptional, into<&PositionKey::instrumentId, json::read_text_or_any>},
    {"positionCode", kOptional, into<&PositionKey::positionCode, json::read_text>},
};

// The numbers are strict here: a quantity of "100" in quotes rejects the position, though the same
// member in an order is merely left absent. takeProfit and stopLoss are kept raw, so their shape
// is not checked.
constexpr json::Member<Position> kPositionMembers[] = {
    {"uid", kOptional, into<&Position::uid, json::read_text>},
    {"accountId", kOptional, into<&Position::accountId, json::read_text>},
    {"positionKey", kOptional,
     into<&Position::positionKey, json::read_optional_record<read_position_key>>},
    {"quantity", kOptional, into<&Position::quantity, json::read_number>},
    {"cost", kOptional, into<&Position::cost, json::read_number>},
    {"costBasis", kOptional, into<&Position::costBasis, json::read_number>},
    {"openCost", kOptional, into<&Position::openCost, json::read_number>},
    {"marginRate", kOptional, into<&Position::marginRate, json::read_number>},
    {"time", kOptional, into<&Position::time, json::read_int64>},
    {"modifiedTime", kOptional, into<&Position::modifiedTime, json::read_int64>},
    {"userLogin", kOptional, into<&Position::userLogin, json::read_text>},
    {"takeProfit", kOptional, into<&Position::takeProfit, raw>},
    {"stopLoss", kOptional, into<&Position::stopLoss, raw>},
    {"symbol", kOptional, into<&Position::symbol, json::read_text>},
};

// priceIncrement is read without a range check; price_increment later replaces a zero, negative or
// absent value with the default. The precision members must fit in 32 bits, so 3000000000 is an
// error. The values in additionalFields must be text.
constexpr json::Member<Instrument> kInstrumentMembers[] = {
    {"id", kOptional, into<&Instrument::id, json::read_text_or_any>},
    {"symbol", kOptional, into<&Instrument::symbol, json::read_text>},
    {"description", kOptional, into<&Instrument::description, json::read_text>},
    {"type", kOptional, into<&Instrument::type, json::read_text>},
    {"subtype", kOptional, into<&Instrument::subtype, json::read_text>},
    {"currency", kOptional, into<&Instrument::currency, json::read_text>},
    {"currencyPrecision", kOptional, into<&Instrument::currencyPrecision, json::read_int32>},
    {"precision", kOptional, into<&Instrument::precision, json::read_int32>},
    {"pipsSize", kOptional, into<&Instrument::pipsSize, json::read_number>},
    {"quantityIncrement", kOptional, into<&Instrument::quantityIncrement, json::read_number>},
    {"quantityPrecision", kOptional, into<&Instrument::quantityPrecision, json::read_int32>},
    {"priceIncrement", kOptional, into<&Instrument::priceIncrement, json::read_number>},
    {"lotSize", kOptional, into<&Instrument::lotSize, json::read_number>},
    {"multiplier", kOptional, into<&Instrument::multiplier, json::read_number>},
    {"open", kOptional, into<&Instrument::open, json::read_bool>},
    {"tradingHours", kOptional, into<&Instrument::tradingHours, json::read_text>},
    {"additionalFields", kOptional, into<&Instrument::additionalFields, json::read_text_map>},
};

// A figure missing from the input stays absent rather than becoming zero, so callers can tell an
// unknown amount from an empty one.
constexpr json::Member<AccountMetrics> kMetricsMembers[] = {
    {"availableFunds", kOptional, into<&AccountMetrics::availableFunds, json::read_number>},
    {"openPl", kOptional, into<&AccountMetrics::openPl, json::read_number>},
    {"equity", kOptional, into<&AccountMetrics::equity, json::read_number>},
    {"initialMargin", kOptional, into<&AccountMetrics::initialMargin, json::read_number>},
    {"maintenanceMargin", kOptional, into<&AccountMetrics::maintenanceMargin, json::read_number>},
    {"netLiquidation", kOptional, into<&AccountMetrics::netLiquidation, json::read_number>},
    {"cashWithoutLoan", kOptional, into<&AccountMetrics::cashWithoutLoan, json::read_number>},
    {"stockBuyingPower", kOptional, into<&AccountMetrics::stockBuyingPower, json::read_number>},
    {"settledFunds", kOptional, into<&AccountMetrics::settledFunds, json::read_number>},
    {"dayClosedPl", kOptional, into<&AccountMetrics::dayClosedPl, json::read_number>},
    {"dayNetPl", kOptional, into<&AccountMetrics::dayNetPl, json::read_number>},
    {"dayOpenPl", kOptional, into<&AccountMetrics::dayOpenPl, json::read_number>},
};

}  // namespace

// kOrderMembers takes this function as a template argument, so its declaration has to come before
// that table, well ahead of this definition.
Result<OrderLeg> read_order_leg(Element value) {
    return json::read_object<kLegMembers>(value, "OrderLeg");
}

// One bad strict member or a repeated known name turns the whole order into an error. Unknown
// names are skipped, even when repeated.
Result<Order> read_order(Element value) {
    return json::read_object<kOrderMembers>(value, "Order");
}

// Reached through the positionKey row of kPositionMembers as well as directly, so a change here
// also alters which positions are accepted.
Result<PositionKey> read_position_key(Element value) {
    return json::read_object<kPositionKeyMembers>(value, "PositionKey");
}

Result<Position> read_position(Element value) {
    return json::read_object<kPositionMembers>(value, "Position");
}

Result<Instrument> read_instrument(Element value) {
    return json::read_object<kInstrumentMembers>(value, "Instrument");
}

Result<AccountMetrics> read_account_metrics(Element value) {
    return json::read_object<kMetricsMembers>(value, "AccountMetrics");
}

// Builds the object in an ordered_json, which keeps insertion order where the plain nlohmann type
// sorts its keys. The sequence of the calls below is therefore the sequence of members in the
// text, and moving one changes the output.
std::string order_to_json(const Order& o) {
    using Ordered = nlohmann::ordered_json;
    // Works for any optional type. An absent value is written as an explicit null, so the set of
    // keys is the same for every order, and reading the null back gives an absent value again.
    auto put = [](Ordered& obj, const char* name, const auto& value) {
        if (value) {
            obj[name] = *value;
        } else {
            obj[name] = nullptr;
        }
    };
    // Legs follow the same rule as the order itself: all eight members appear, absent ones as
    // null.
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
    // An absent list becomes null and an empty one becomes []. The reader keeps the two apart, so
    // the difference survives a round trip.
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
    // Both arms are wrapped in Ordered to give the conditional a single type; the first converts
    // the stored JsonValue tree.
    out["instruments"] = o.instruments ? Ordered(*o.instruments) : Ordered(nullptr);
    put(out, "createdTime", o.createdTime);
    put(out, "modifiedTime", o.modifiedTime);
    put(out, "lastFillTime", o.lastFillTime);
    return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace brevalto
