// Strict readers of the requests the simulated gateway answers (server version 176).
#include "requests.hpp"

#include <cfloat>
#include <cstdint>

#include <fmt/format.h>

namespace twssim {

namespace {
// Reads a message's fields in order through a cursor that remembers the first failure, and turns a
// place-order message into a PlaceOrder, a Malformed or a Refused. Once error_ is set, later reads
// return blank or zero and leave the position alone, so callers may read a whole run of fields and
// test ok() once. Every field must be consumed, even those with no use here, because each position
// depends on the ones before it. FieldCursor::str returns a reference, so this constant gives it
// something that outlives the call when a read fails.
const std::string kEmpty;

// Field values quoted in error texts are cut short and kept printable.
std::string shown(std::string_view s) {
    // The limit counts bytes: a 45-byte value becomes its first 40 bytes plus three dots. Quotes
    // around the value are added by the callers.
    std::string out;
    for (char c : s.substr(0, 40)) {
        // Where plain char is signed, a byte of 0x80 or above would be negative and compare below
        // 0x20. The cast lets such bytes through, so only control characters and DEL become
        // question marks.
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
    }
    if (s.size() > 40) out += "...";
    return out;
}
}  // namespace

// The one place that moves the position. A null result means that an error is set, either by an
// earlier read or by running off the end here. The first error is kept, since nothing is attempted
// after it.
const std::string* FieldCursor::take() {
    if (!ok()) return nullptr;
    if (i_ >= f_.size()) {
        error_ = fmt::format("the message ends after {} fields", f_.size());
        return nullptr;
    }
    return &f_[i_++];
}

// The reference points into the message's own fields or at kEmpty, so a caller that keeps the text
// longer than the message must copy it. No content check is made: any text passes.
const std::string& FieldCursor::str() {
    const std::string* s = take();
    return s ? *s : kEmpty;
}

std::int64_t FieldCursor::integer() {
    const std::string* s = take();
    if (!s) return 0;
    auto v = parse_int(*s);
    if (!v) {
        // take() has already moved past the field, hence i_ - 1. The number is the index in the
        // message, with the message id as field 0.
        error_ = fmt::format("field {} is not an integer: \"{}\"", i_ - 1, shown(*s));
        return 0;
    }
    return *v;
}

double FieldCursor::number() {
    const std::string* s = take();
    if (!s) return 0;
    auto v = parse_double(*s);
    if (!v) {
        error_ = fmt::format("field {} is not a number: \"{}\"", i_ - 1, shown(*s));
        return 0;
    }
    return *v;
}

// After a failed read the result is nullopt with the error set, so ok() tells a failure apart from
// a value that is merely absent.
std::optional<double> FieldCursor::optional_number() {
    const std::string* s = take();
    if (!s) return std::nullopt;
    auto v = parse_optional_double(*s);
    if (!v) {
        error_ = fmt::format("field {} is not a number: \"{}\"", i_ - 1, shown(*s));
        return std::nullopt;
    }
    return *v;
}

// An earlier error is kept rather than replaced by a count mismatch. With the default start of 1,
// i_ includes the message id, so both numbers in the text are whole-message counts.
bool FieldCursor::finish() {
    if (!ok()) return false;
    if (i_ != f_.size()) {
        error_ = fmt::format("expected {} fields, got {}", i_, f_.size());
        return false;
    }
    return true;
}

// Consumes twelve fields and stores six of them. Errors stay in the cursor, so the caller has to
// test it before using the result. The strike goes through number(), which makes an unreadable one
// fail although its value is dropped.
ContractFields read_contract(FieldCursor& c) {
    ContractFields contract;
    contract.con_id = c.integer();
    contract.symbol = c.str();
    contract.sec_type = c.str();
    c.str();     // lastTradeDateOrContractMonth
    c.number();  // strike
    c.str();     // right
    c.str();     // multiplier
    contract.exchange = c.str();
    contract.primary_exchange = c.str();
    contract.currency = c.str();
    c.str();  // localSymbol
    c.str();  // tradingClass
    return contract;
}

// Here nullopt means the count is right. The expected number includes the message id, as f.size()
// does.
std::optional<Malformed> check_count(const Fields& f, std::size_t expected) {
    if (f.size() == expected) return std::nullopt;
    return Malformed{fmt::format("expected {} fields, got {}", expected, f.size())};
}

// The layout is positional, with optional groups switched on by earlier values. With no group
// present the last read is index 114, which makes 115 fields. Reading failures are reported before
// any refusal that is decided later in the message.
PlaceOrderResult read_place_order(const Fields& f) {
    FieldCursor c(f);
    PlaceOrder o;
    o.order_id = c.integer();
    o.con_id = c.integer();
    o.symbol = c.str();
    o.sec_type = c.str();
    c.str();     // lastTradeDateOrContractMonth
    c.number();  // strike
    c.str();     // right
    c.str();     // multiplier
    o.exchange = c.str();
    o.primary_exchange = c.str();
    o.currency = c.str();
    c.str();  // localSymbol
    c.str();  // tradingClass
    c.str();  // secIdType
    c.str();  // secId
    o.action = c.str();
    o.quantity = c.number();
    o.order_type = c.str();
    o.lmt_price = c.optional_number();
    o.aux_price = c.optional_number();
    o.tif = c.str();
    c.str();  // ocaGroup
    o.account = c.str();
    c.str();      // openClose
    c.integer();  // origin
    o.order_ref = c.str();
    o.transmit = c.integer() != 0;
    o.parent_id = c.integer();
    c.integer();  // blockOrder
    c.integer();  // sweepToFill
    c.integer();  // displaySize
    c.integer();  // triggerMethod
    o.outside_rth = c.integer() != 0;
    c.integer();  // hidden
    if (o.sec_type == "BAG") {
        // A combination order adds three counted groups: legs of eight fields, single leg prices,
        // and parameter pairs. Testing ok() in each loop stops a huge count at the first missing
        // field, and a negative count reads nothing.
        const auto legs = c.integer();
        for (std::int64_t i = 0; c.ok() && i < legs; ++i) {
            for (int k = 0; k < 8; ++k) c.str();
        }
        const auto leg_prices = c.integer();
        for (std::int64_t i = 0; c.ok() && i < leg_prices; ++i) c.str();
        const auto params = c.integer();
        for (std::int64_t i = 0; c.ok() && i < params; ++i) {
            c.str();
            c.str();
        }
    }
    // From here on most fields are only stepped over with str(), so their text is not checked,
    // just their presence.
    c.str();                               // sharesAllocation
    c.optional_number();                   // discretionaryAmt
    for (int k = 0; k < 9; ++k) c.str();   // goodAfterTime .. designatedLocation
    c.str();                               // exemptCode
    c.str();                               // ocaType
    c.str();                               // rule80A
    c.str();                               // settlingFirm
    c.str();                               // allOrNone
    c.str();                               // minQty
    c.str();                               // percentOffset
    for (int k = 0; k < 10; ++k) c.str();  // eTradeOnly .. overridePercentageConstraints
    c.str();                               // volatility
    c.str();                               // volatilityType
    // A non-empty type announces eight more fields after the next one. Skipping them wrongly would
    // shift every later field.
    const std::string dn_type = c.str();
    c.str();  // deltaNeutralAuxPrice
    if (!dn_type.empty()) {
        for (int k = 0; k < 8; ++k) c.str();
    }
    c.str();  // continuousUpdate
    c.str();  // referencePriceType
    c.str();  // trailStopPrice
    c.str();  // trailingPercent
    c.str();  // scaleInitLevelSize
    c.str();  // scaleSubsLevelSize
    // Seven more fields follow only for an increment above zero; an absent, zero or negative one
    // adds none.
    const auto scale_increment = c.optional_number();
    if (scale_increment && *scale_increment > 0.0) {
        for (int k = 0; k < 7; ++k) c.str();
    }
    c.str();  // scaleTable
    c.str();  // activeStartTime
    c.str();  // activeStopTime
    const std::string hedge_type = c.str();
    // The hedge parameter is sent only when a hedge type is named.
    if (!hedge_type.empty()) c.str();
    c.str();                 // optOutSmartRouting
    c.str();                 // clearingAccount
    c.str();                 // clearingIntent
    c.str();                 // notHeld
    if (c.integer() != 0) {  // deltaNeutralContract: conId, delta, price
        for (int k = 0; k < 3; ++k) c.str();
    }
    const std::string algo = c.str();
    // A named algorithm is followed by a count and that many pairs, so a count of 2 takes four
    // more fields.
    if (!algo.empty()) {
        const auto params = c.integer();
        for (std::int64_t i = 0; c.ok() && i < params; ++i) {
            c.str();
            c.str();
        }
    }
    c.str();  // algoId
    o.what_if = c.integer() != 0;
    c.str();  // orderMiscOptions
    c.str();  // solicited
    c.str();  // randomizeSize
    c.str();  // randomizePrice
    // Failed reads leave zeros and blanks in the order, so this test has to precede any decision
    // based on its values.
    if (!c.ok()) return Malformed{c.error()};
    // Order ids are 32-bit integers on the gateway.
    if (o.order_id < INT32_MIN || o.order_id > INT32_MAX) {
        return Malformed{fmt::format("order id {} is out of range", o.order_id)};
    }
    // Pegged-to-benchmark and conditional orders carry variable groups here whose shape depends
    // on each condition; the simulator does not trade them, so it refuses them before reading on.
    if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") {
        return Refused{"Order type PEG BENCH is not supported"};
    }
    // A failed integer() returns 0, which would pass for an order without conditions. The error is
    // therefore tested before the count.
    const auto conditions = c.integer();
    if (!c.ok()) return Malformed{c.error()};
    if (conditions != 0) return Refused{"Conditional orders are not supported"};
    for (int k = 0; k < 7; ++k) c.str();   // adjustedOrderType .. adjustableTrailingUnit
    c.str();                               // extOperator
    c.str();                               // softDollarTier name
    c.str();                               // softDollarTier value
    c.str();                               // cashQty
    for (int k = 0; k < 4; ++k) c.str();   // MiFID II fields
    c.str();                               // dontUseAutoPriceForHedge
    c.str();                               // isOmsContainer
    c.str();                               // discretionaryUpToLimitPrice
    c.str();                               // usePriceMgmtAlgo
    c.str();                               // duration
    c.str();                               // postToAts
    c.str();                               // autoCancelParent
    c.str();                               // advancedErrorOverride
    c.str();                               // manualOrderTime
    // This exchange adds one field, making 116 for an otherwise plain order.
    if (o.exchange == "IBKRATS") c.str();  // minTradeQty
    if (o.order_type == "PEG BEST" || o.order_type == "PEGBEST" || o.order_type == "PEG MID" ||
        o.order_type == "PEGMID") {
        // Returned before finish(), so fields still unread do not turn the refusal into a count
        // error.
        return Refused{fmt::format("Order type {} is not supported", o.order_type)};
    }
    if (!c.finish()) return Malformed{c.error()};
    return o;
}

}  // namespace twssim
