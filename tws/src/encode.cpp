// Outgoing requests, field for field as the gateway reads them at server version 176.
#include <fmt/format.h>

#include "brevalto/tws/messages.hpp"

namespace brevalto::tws::encode {

namespace {

std::string num(long long value) {
    return fmt::format("{}", value);
}
std::string flag(bool value) {
    return value ? "1" : "0";
}
std::string price(const std::optional<double>& value) {
    return value ? format_double(*value) : std::string{};
}

// `head`, then a contract as every request names it: conId through tradingClass, then `tail`.
Fields with_contract(std::initializer_list<std::string> head, const Contract& c,
                     std::initializer_list<std::string> tail) {
    Fields f(head);
    f.reserve(head.size() + 12 + tail.size());
    f.insert(f.end(), {num(c.con_id), c.symbol, c.sec_type, c.last_trade_date_or_contract_month,
                       price(c.strike), c.right, c.multiplier, c.exchange, c.primary_exchange,
                       c.currency, c.local_symbol, c.trading_class});
    f.insert(f.end(), tail);
    return f;
}

}  // namespace

Fields start_api(int client_id) {
    return {num(out::kStartApi), "2", num(client_id), ""};
}
Fields req_ids() {
    return {num(out::kReqIds), "1", "1"};
}
Fields req_managed_accounts() {
    return {num(out::kReqManagedAccts), "1"};
}
Fields req_current_time() {
    return {num(out::kReqCurrentTime), "1"};
}
Fields req_positions() {
    return {num(out::kReqPositions), "1"};
}
Fields cancel_positions() {
    return {num(out::kCancelPositions), "1"};
}
Fields req_all_open_orders() {
    return {num(out::kReqAllOpenOrders), "1"};
}
Fields req_completed_orders(bool api_only) {
    return {num(out::kReqCompletedOrders), api_only ? "1" : "0"};
}

Fields req_account_summary(long long req_id, std::string_view group, std::string_view tags) {
    return {num(out::kReqAccountSummary), "1", num(req_id), std::string(group), std::string(tags)};
}

Fields cancel_account_summary(long long req_id) {
    return {num(out::kCancelAccountSummary), "1", num(req_id)};
}

// PNL requests carry no version field.
Fields req_pnl(long long req_id, std::string_view account, std::string_view model_code) {
    return {num(out::kReqPnl), num(req_id), std::string(account), std::string(model_code)};
}

Fields cancel_pnl(long long req_id) {
    return {num(out::kCancelPnl), num(req_id)};
}

Fields req_contract_data(long long req_id, const Contract& c) {
    return with_contract({num(out::kReqContractData), "8", num(req_id)}, c,
                         {"0",                            // includeExpired
                          c.sec_id_type, c.sec_id, ""});  // issuerId
}

Fields req_matching_symbols(long long req_id, std::string_view pattern) {
    return {num(out::kReqMatchingSymbols), num(req_id), std::string(pattern)};
}

// A plain (non-combo, non-algo, unconditioned) order: 115 fields, no version field.
Fields place_order(long long order_id, const Contract& c, const Order& o) {
    Fields f;
    f.reserve(115);
    auto add = [&](std::string value) { f.push_back(std::move(value)); };
    add(num(out::kPlaceOrder));
    add(num(order_id));
    // contract
    add(num(c.con_id));
    add(c.symbol);
    add(c.sec_type);
    add(c.last_trade_date_or_contract_month);
    add(price(c.strike));
    add(c.right);
    add(c.multiplier);
    add(c.exchange);
    add(c.primary_exchange);
    add(c.currency);
    add(c.local_symbol);
    add(c.trading_class);
    add(c.sec_id_type);
    add(c.sec_id);
    // main order fields
    add(o.action);
    add(format_double(o.total_quantity));
    add(o.order_type);
    add(price(o.limit_price));
    add(price(o.aux_price));
    add(o.tif);
    add("");  // ocaGroup
    add(o.account);
    add("");   // openClose: empty lets the gateway decide
    add("0");  // origin: customer
    add(o.order_ref);
    add("1");  // transmit
    add("0");  // parentId
    add("0");  // blockOrder
    add("0");  // sweepToFill
    add("0");  // displaySize
    add("0");  // triggerMethod
    add(flag(o.outside_rth));
    add("0");  // hidden
    // no combo legs for a stock
    add("");    // sharesAllocation (deprecated)
    add("0");   // discretionaryAmt
    add("");    // goodAfterTime
    add("");    // goodTillDate
    add("");    // faGroup
    add("");    // faMethod
    add("");    // faPercentage
    add("");    // faProfile (still sent below version 177)
    add("");    // modelCode
    add("0");   // shortSaleSlot
    add("");    // designatedLocation
    add("-1");  // exemptCode
    add("0");   // ocaType
    add("");    // rule80A
    add("");    // settlingFirm
    add("0");   // allOrNone
    add("");    // minQty
    add("");    // percentOffset
    add("0");   // eTradeOnly (deprecated)
    add("0");   // firmQuoteOnly (deprecated)
    add("");    // nbboPriceCap (deprecated)
    add("0");   // auctionStrategy
    add("");    // startingPrice
    add("");    // stockRefPrice
    add("");    // delta
    add("");    // stockRangeLower
    add("");    // stockRangeUpper
    add("0");   // overridePercentageConstraints
    add("");    // volatility
    add("");    // volatilityType
    add("");    // deltaNeutralOrderType: empty, so no delta-neutral fields follow
    add("");    // deltaNeutralAuxPrice
    add("0");   // continuousUpdate
    add("");    // referencePriceType
    add("");    // trailStopPrice
    add("");    // trailingPercent
    add("");    // scaleInitLevelSize
    add("");    // scaleSubsLevelSize
    add("");    // scalePriceIncrement: unset, so no scale fields follow
    add("");    // scaleTable
    add("");    // activeStartTime
    add("");    // activeStopTime
    add("");    // hedgeType: empty, so no hedgeParam
    add("0");   // optOutSmartRouting
    add("");    // clearingAccount
    add("");    // clearingIntent
    add("0");   // notHeld
    add("0");   // no delta-neutral contract
    add("");    // algoStrategy: empty, so no algo parameters
    add("");    // algoId
    add("0");   // whatIf
    add("");    // orderMiscOptions
    add("0");   // solicited
    add("0");   // randomizeSize
    add("0");   // randomizePrice
    add("0");   // conditions count
    add("");    // adjustedOrderType
    add("");    // triggerPrice
    add("");    // lmtPriceOffset
    add("");    // adjustedStopPrice
    add("");    // adjustedStopLimitPrice
    add("");    // adjustedTrailingAmount
    add("0");   // adjustableTrailingUnit
    add("");    // extOperator
    add("");    // softDollarTier name
    add("");    // softDollarTier value
    add("");    // cashQty
    add("");    // mifid2DecisionMaker
    add("");    // mifid2DecisionAlgo
    add("");    // mifid2ExecutionTrader
    add("");    // mifid2ExecutionAlgo
    add("0");   // dontUseAutoPriceForHedge
    add("0");   // isOmsContainer
    add("0");   // discretionaryUpToLimitPrice
    add("");    // usePriceMgmtAlgo: let the gateway decide
    add("");    // duration
    add("");    // postToAts
    add("0");   // autoCancelParent
    add("");    // advancedErrorOverride
    add("");    // manualOrderTime
    return f;
}

Fields cancel_order(long long order_id) {
    return {num(out::kCancelOrder), "1", num(order_id), ""};  // manualOrderCancelTime
}

Fields req_mkt_data(long long req_id, const Contract& c, std::string_view generic_ticks,
                    bool snapshot) {
    return with_contract({num(out::kReqMktData), "11", num(req_id)}, c,
                         {"0",  // no delta-neutral contract
                          std::string(generic_ticks), flag(snapshot),
                          "0",   // regulatorySnapshot
                          ""});  // mktDataOptions
}

Fields cancel_mkt_data(long long req_id) {
    return {num(out::kCancelMktData), "2", num(req_id)};
}

Fields req_market_data_type(int type) {
    return {num(out::kReqMarketDataType), "1", num(type)};
}

Fields req_mkt_depth(long long req_id, const Contract& c, int num_rows, bool smart_depth) {
    return with_contract({num(out::kReqMktDepth), "5", num(req_id)}, c,
                         {num(num_rows), flag(smart_depth), ""});  // mktDepthOptions
}

Fields cancel_mkt_depth(long long req_id, bool smart_depth) {
    return {num(out::kCancelMktDepth), "1", num(req_id), flag(smart_depth)};
}

// Tick-by-tick requests carry no version field.
Fields req_tick_by_tick_data(long long req_id, const Contract& c, std::string_view tick_type,
                             int number_of_ticks, bool ignore_size) {
    return with_contract({num(out::kReqTickByTickData), num(req_id)}, c,
                         {std::string(tick_type), num(number_of_ticks), flag(ignore_size)});
}

Fields cancel_tick_by_tick_data(long long req_id) {
    return {num(out::kCancelTickByTickData), num(req_id)};
}

}  // namespace brevalto::tws::encode
