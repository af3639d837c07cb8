// Field lists of the gateway's outgoing messages at server version 176.
#include "messages.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace twssim {

namespace {
constexpr std::array<std::pair<int, std::string_view>, 26> kIncoming = {{
    {in::kReqMktData, "REQ_MKT_DATA"},
    {in::kCancelMktData, "CANCEL_MKT_DATA"},
    {in::kPlaceOrder, "PLACE_ORDER"},
    {in::kCancelOrder, "CANCEL_ORDER"},
    {in::kReqOpenOrders, "REQ_OPEN_ORDERS"},
    {in::kReqIds, "REQ_IDS"},
    {in::kReqContractData, "REQ_CONTRACT_DATA"},
    {in::kReqAutoOpenOrders, "REQ_AUTO_OPEN_ORDERS"},
    {in::kReqCompletedOrders, "REQ_COMPLETED_ORDERS"},
    {in::kReqAllOpenOrders, "REQ_ALL_OPEN_ORDERS"},
    {in::kReqManagedAccts, "REQ_MANAGED_ACCTS"},
    {in::kReqCurrentTime, "REQ_CURRENT_TIME"},
    {in::kReqGlobalCancel, "REQ_GLOBAL_CANCEL"},
    {in::kReqMarketDataType, "REQ_MARKET_DATA_TYPE"},
    {in::kReqPositions, "REQ_POSITIONS"},
    {in::kReqAccountSummary, "REQ_ACCOUNT_SUMMARY"},
    {in::kCancelAccountSummary, "CANCEL_ACCOUNT_SUMMARY"},
    {in::kCancelPositions, "CANCEL_POSITIONS"},
    {in::kStartApi, "START_API"},
    {in::kReqMatchingSymbols, "REQ_MATCHING_SYMBOLS"},
    {in::kReqPnl, "REQ_PNL"},
    {in::kCancelPnl, "CANCEL_PNL"},
    {in::kReqMktDepth, "REQ_MKT_DEPTH"},
    {in::kCancelMktDepth, "CANCEL_MKT_DEPTH"},
    {in::kReqTickByTickData, "REQ_TICK_BY_TICK_DATA"},
    {in::kCancelTickByTickData, "CANCEL_TICK_BY_TICK_DATA"},
}};

std::string num(std::int64_t v) {
    return std::to_string(v);
}
std::string qty(double v) {
    return fmt_double(v);
}
}  // namespace

int incoming_id(std::string_view name) {
    for (const auto& [id, n] : kIncoming) {
        if (n == name) return id;
    }
    return -1;
}

std::string_view incoming_name(int id) {
    for (const auto& [i, n] : kIncoming) {
        if (i == id) return n;
    }
    return {};
}

namespace msg {

Fields error(std::int64_t id, int code, std::string_view text) {
    return {"4", "2", num(id), num(code), std::string(text), ""};
}

Fields managed_accounts(const std::vector<std::string>& accounts) {
    std::string list;
    for (const auto& a : accounts) {
        if (!list.empty()) list += ',';
        list += a;
    }
    return {"15", "1", list};
}

Fields next_valid_id(std::int64_t id) {
    return {"9", "1", num(id)};
}

Fields current_time(std::int64_t unix_seconds) {
    return {"49", "1", num(unix_seconds)};
}

Fields position(const std::string& account, const Position& p) {
    const Instrument& i = instrument_table().at(p.instrument);
    return {"61",
            "3",
            account,
            num(i.con_id),
            i.symbol,
            "STK",
            "",
            "0",
            "",
            "",
            i.primary_exchange,
            "USD",
            i.symbol,
            i.trading_class,
            qty(p.quantity),
            fmt_double(p.avg_cost)};
}

Fields position_end() {
    return {"62", "1"};
}

Fields open_order(const Order& o) {
    const Instrument& i = instrument_table().at(o.instrument);
    const bool market = o.order_type == "MKT";
    Fields f = {
        "5", num(o.order_id), num(i.con_id), i.symbol, "STK", "", "0", "", "", o.exchange, "USD",
        i.symbol, i.trading_class, o.action, qty(o.quantity), o.order_type,
        // The gateway reports 0 for the prices a market order does not have.
        market || !o.lmt_price ? "0" : fmt_double(*o.lmt_price), "0", o.tif,
        "",           // ocaGroup
        o.account,    //
        "",           // openClose
        "0",          // origin
        o.order_ref,  //
        num(o.client_id), num(o.perm_id), o.outside_rth ? "1" : "0",
        "0",             // hidden
        "0",             // discretionaryAmt
        "",              // goodAfterTime
        "",              // sharesAllocation
        "", "", "", "",  // faGroup, faMethod, faPercentage, faProfile
        "",              // modelCode
        "",              // goodTillDate
        "",              // rule80A
        "",              // percentOffset
        "",              // settlingFirm
        "0",             // shortSaleSlot
        "",              // designatedLocation
        "-1",            // exemptCode
        "0",             // auctionStrategy
        "", "", "",      // startingPrice, stockRefPrice, delta
        "", "",          // stockRangeLower, stockRangeUpper
        "0",             // displaySize
        "0", "0", "0",   // blockOrder, sweepToFill, allOrNone
        "",              // minQty
        "3",             // ocaType
        "0", "0", "",    // eTradeOnly, firmQuoteOnly, nbboPriceCap
        "0",             // parentId
        "0",             // triggerMethod
        "", "0",         // volatility, volatilityType
        "", "",          // deltaNeutralOrderType (empty: no extra fields), deltaNeutralAuxPrice
        "0", "0",        // continuousUpdate, referencePriceType
        "", "",          // trailStopPrice, trailingPercent
        "", "",          // basisPoints, basisPointsType
        "",              // comboLegsDescription
        "0", "0", "0",   // combo legs, order combo legs, smart combo routing params
        "", "", "",      // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
        "",              // hedgeType
        "0",             // optOutSmartRouting
        "", "IB",        // clearingAccount, clearingIntent
        "0",             // notHeld
        "0",             // deltaNeutralContract
        "",              // algoStrategy
        "0", "0",        // solicited, whatIf
        o.status, "", "", "", "", "", "", "", "", "",  // margin before / change / after
        std::string(kUnsetDouble), std::string(kUnsetDouble), std::string(kUnsetDouble),
        "",             // commissionCurrency
        "",             // warningText
        "0", "0",       // randomizeSize, randomizePrice
        "0",            // conditions
        "",             // adjustedOrderType
        "", "", "",     // triggerPrice, trailStopPrice, lmtPriceOffset
        "", "", "",     // adjustedStopPrice, adjustedStopLimitPrice, adjustedTrailingAmount
        "0",            // adjustableTrailingUnit
        "", "", "",     // softDollarTier name, value, displayName
        "",             // cashQty
        "0", "0", "0",  // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice
        "0",            // usePriceMgmtAlgo
        "",             // duration
        "",             // postToAts
        "0",            // autoCancelParent
        "", "", "", "", "",  // minTradeQty, minCompeteSize, competeAgainstBestOffset, mid offsets
    };
    return f;
}

Fields order_status(const Order& o) {
    return {"3",
            num(o.order_id),
            o.status,
            qty(o.filled),
            qty(o.remaining()),
            fmt_double(o.avg_fill_price),
            num(o.perm_id),
            "0",
            fmt_double(o.last_fill_price),
            num(o.client_id),
            "",
            "0"};
}

Fields open_order_end() {
    return {"53", "1"};
}

// The layout of IB's own clients at version 176 (faProfile still present), which is not the
// open order's: no order id, client id, parent id, what-if block or margins.
Fields completed_order(const Order& o) {
    const Instrument& i = instrument_table().at(o.instrument);
    const bool market = o.order_type == "MKT";
    return {
        "101",
        num(i.con_id),
        i.symbol,
        "STK",
        "",
        "0",
        "",
        "",
        o.exchange,
        "USD",
        i.symbol,
        i.trading_class,
        o.action,
        qty(o.quantity),
        o.order_type,
        market || !o.lmt_price ? "" : fmt_double(*o.lmt_price),
        "",
        o.tif,
        "",           // ocaGroup
        o.account,    //
        "",           // openClose
        "0",          // origin
        o.order_ref,  //
        num(o.perm_id),
        o.outside_rth ? "1" : "0",
        "0",  // hidden
        "0",  // discretionaryAmt
        "",   // goodAfterTime
        "",
        "",
        "",
        "",  // faGroup, faMethod, faPercentage, faProfile
        "",  // modelCode
        "",  // goodTillDate
        "",  // rule80A
        "",  // percentOffset
        "",  // settlingFirm
        "0",
        "",
        "-1",  // shortSaleSlot, designatedLocation, exemptCode
        "",
        "",
        "",  // startingPrice, stockRefPrice, delta
        "",
        "",  // stockRangeLower, stockRangeUpper
        "",  // displaySize
        "0",
        "0",  // sweepToFill, allOrNone
        "",   // minQty
        "3",  // ocaType
        "0",  // triggerMethod
        "",
        "0",  // volatility, volatilityType
        "",
        "",  // deltaNeutralOrderType (empty: no extra fields), deltaNeutralAuxPrice
        "0",
        "0",  // continuousUpdate, referencePriceType
        "",
        "",  // trailStopPrice, trailingPercent
        "",  // comboLegsDescription
        "0",
        "0",
        "0",  // combo legs, order combo legs, smart combo routing params
        "",
        "",
        "",  // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
        "",  // hedgeType
        "",
        "IB",      // clearingAccount, clearingIntent
        "0",       // notHeld
        "0",       // deltaNeutralContract
        "",        // algoStrategy
        "0",       // solicited
        o.status,  //
        "0",
        "0",  // randomizeSize, randomizePrice
        "0",  // conditions
        "",
        "",  // trailStopPrice, lmtPriceOffset
        "",  // cashQty
        "0",
        "0",            // dontUseAutoPriceForHedge, isOmsContainer
        "",             // autoCancelDate
        qty(o.filled),  // filledQuantity
        "0",            // refFuturesConId
        "0",            // autoCancelParent
        "",             // shareholder
        "0",
        "0",                                   // imbalanceOnly, routeMarketableToBbo
        "0",                                   // parentPermId
        "20250101 15:30:00 America/New_York",  // completedTime
        o.status == "Filled" ? "Filled Size: " + qty(o.filled) : o.status,  // completedStatus
        "",
        "",
        "",
        "",
        "",  // minTradeQty, minCompeteSize, competeAgainstBestOffset, mid offsets
    };
}

Fields completed_orders_end() {
    return {"102"};
}

Fields account_summary(std::int64_t req_id, const std::string& account, const std::string& tag,
                       const std::string& value, const std::string& currency) {
    return {"63", "1", num(req_id), account, tag, value, currency};
}

Fields account_summary_end(std::int64_t req_id) {
    return {"64", "1", num(req_id)};
}

Fields pnl(std::int64_t req_id, double daily, double unrealized, double realized) {
    return {"94", num(req_id), fmt_double(daily), fmt_double(unrealized), fmt_double(realized)};
}

Fields contract_data(std::int64_t req_id, const Instrument& i, std::string_view trading_hours,
                     std::string_view liquid_hours) {
    return {"10",
            num(req_id),
            i.symbol,
            "STK",
            "",
            "0",
            "",
            "SMART",
            "USD",
            i.symbol,
            i.trading_class,  // marketName
            i.trading_class,
            num(i.con_id),
            "0.01",
            "",
            "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,COND,CONDORDER,DAY,DEACT,"
            "DEACTDIS,DEACTEOD,GAT,GTC,GTD,GTT,HID,IOC,LIT,LMT,MIT,MKT,MTL,NGCOMB,NONALGO,OCA,"
            "REL,RELSTK,SCALE,SCALERST,SNAPMID,SNAPMKT,SNAPREL,STP,STPLMT,TRAIL,TRAILLIT,"
            "TRAILLMT,TRAILMIT,WHATIF",
            "SMART,AMEX,NYSE,CBOE,ARCA,ISE,CHX,NASDAQ,BATS,IEX,IBKRATS",
            "1",
            "0",
            i.long_name,
            i.primary_exchange,
            "",
            i.industry,
            i.category,
            i.subcategory,
            "US/Eastern",
            std::string(trading_hours),
            std::string(liquid_hours),
            "",
            "0",
            "1",
            "ISIN",
            i.isin,
            "1",
            "",
            "",
            "26,26,26,26,26,26,26,26,26,26,26",
            "",
            i.stock_type,
            "0.0001",
            "0.0001",
            "100"};
}

Fields contract_data_end(std::int64_t req_id) {
    return {"52", "1", num(req_id)};
}

Fields symbol_samples(std::int64_t req_id, const std::vector<std::size_t>& instruments) {
    Fields f = {"79", num(req_id), num(static_cast<std::int64_t>(instruments.size()))};
    for (std::size_t index : instruments) {
        const Instrument& i = instrument_table().at(index);
        f.push_back(num(i.con_id));
        f.push_back(i.symbol);
        f.push_back("STK");
        f.push_back(i.primary_exchange);
        f.push_back("USD");
        f.push_back(num(static_cast<std::int64_t>(i.derivative_sec_types.size())));
        for (const auto& d : i.derivative_sec_types) f.push_back(d);
        f.push_back(i.long_name);
        f.push_back("");  // issuerId
    }
    return f;
}

Fields market_data_type(std::int64_t req_id, int type) {
    return {"58", "1", num(req_id), num(type)};
}

Fields tick_price(std::int64_t req_id, int tick_type, double price, std::int64_t size) {
    return {"1", "3", num(req_id), num(tick_type), fmt_double(price), num(size), "0"};
}

Fields tick_size(std::int64_t req_id, int tick_type, std::int64_t size) {
    return {"2", "6", num(req_id), num(tick_type), num(size)};
}

Fields tick_snapshot_end(std::int64_t req_id) {
    return {"57", "1", num(req_id)};
}

}  // namespace msg
}  // namespace twssim
