// Typed reading of incoming messages at server version 176, and the classification of the
// gateway's error messages.
#include <fmt/format.h>

#include <limits>

#include "brevalto/tws/messages.hpp"

namespace brevalto::tws {

namespace {

// Besides naming messages for error texts, this is the gate for decode(): an id that gets an empty
// view is refused there as unknown. A new message kind therefore needs both an entry here and a
// case in decode(). The views point at string literals, so a Reader can hold one without owning
// it.
std::string_view message_name(int id) {
    switch (id) {
        case in::kTickPrice:
            return "TICK_PRICE";
        case in::kTickSize:
            return "TICK_SIZE";
        case in::kOrderStatus:
            return "ORDER_STATUS";
        case in::kErrMsg:
            return "ERR_MSG";
        case in::kOpenOrder:
            return "OPEN_ORDER";
        case in::kNextValidId:
            return "NEXT_VALID_ID";
        case in::kContractData:
            return "CONTRACT_DATA";
        case in::kManagedAccts:
            return "MANAGED_ACCTS";
        case in::kCurrentTime:
            return "CURRENT_TIME";
        case in::kContractDataEnd:
            return "CONTRACT_DATA_END";
        case in::kOpenOrderEnd:
            return "OPEN_ORDER_END";
        case in::kMarketDataType:
            return "MARKET_DATA_TYPE";
        case in::kPositionData:
            return "POSITION_DATA";
        case in::kPositionEnd:
            return "POSITION_END";
        case in::kAccountSummary:
            return "ACCOUNT_SUMMARY";
        case in::kAccountSummaryEnd:
            return "ACCOUNT_SUMMARY_END";
        case in::kSymbolSamples:
            return "SYMBOL_SAMPLES";
        case in::kPnl:
            return "PNL";
        case in::kCompletedOrder:
            return "COMPLETED_ORDER";
        case in::kCompletedOrdersEnd:
            return "COMPLETED_ORDERS_END";
        case in::kMarketDepth:
            return "MARKET_DEPTH";
        case in::kMarketDepthL2:
            return "MARKET_DEPTH_L2";
        case in::kTickByTick:
            return "TICK_BY_TICK";
        default:
            return {};
    }
}

// Reads fields in order. The first failure sticks: later reads yield defaults, and the caller
// checks error() once at the end, so a decoder reads like the field table it follows.
class Reader {
  public:
    // Holds a reference to the fields and a view of the name, so both must outlive the Reader. The
    // fields must contain at least the message id, because reading starts behind it and
    // remaining() subtracts without a check; decode() refuses an empty message before it builds a
    // Reader.
    Reader(const Fields& fields, std::string_view name) : fields_(fields), name_(name) {}

    // An empty result means either an empty field or an earlier failure. Decoders that branch on
    // emptiness then take the branch without the optional group, which does no harm because
    // finish() drops the value.
    std::string str(std::string_view what) {
        const std::string* field = take(what);
        return field ? *field : std::string{};
    }
    long long integer(std::string_view what) {
        // text() has to run before label(), since it moves the position that label() counts back
        // from. After a failed read the view is empty and is still parsed, but check() ignores
        // that outcome in favour of the error already stored.
        const std::string_view field = text(what);
        return check(parse_int(field, label(what)));
    }
    int int32(std::string_view what) {
        const long long value = integer(what);
        // With a 32-bit int, 2147483648 is reported as an error instead of being wrapped by the
        // cast. If integer() failed, the value is 0, passes this test and leaves the first error
        // in place.
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            set_error(fmt::format("{} is out of range: {}", label(what), value));
            return 0;
        }
        return static_cast<int>(value);
    }
    // Folds an unset value into 0.0. Use dbl_or_unset() where the receiver has to tell "no value"
    // from a real zero.
    double dbl(std::string_view what) { return dbl_or_unset(what).value_or(0.0); }
    std::optional<double> dbl_or_unset(std::string_view what) {
        const std::string_view field = text(what);
        return check(parse_double_or_unset(field, label(what)));
    }
    std::optional<double> decimal(std::string_view what) {
        const std::string_view field = text(what);
        return check(parse_decimal(field, label(what)));
    }
    bool boolean(std::string_view what) { return integer(what) != 0; }
    // A count of repeated groups; negative counts are errors.
    std::size_t count(std::string_view what) {
        const long long value = integer(what);
        // Without this test the cast would turn -1 into the largest std::size_t. The 0 returned
        // instead makes the skips and loops driven by the count do nothing.
        if (value < 0) {
            set_error(fmt::format("{} is negative: {}", label(what), value));
            return 0;
        }
        return static_cast<std::size_t>(value);
    }
    void skip(std::size_t n, std::string_view what) {
        if (error_) return;
        // Compares against the fields left instead of adding n to pos_, a sum that a huge n could
        // wrap. With 10 fields and pos_ at 7, n = 3 moves to 10, while n = 4 fails and leaves pos_
        // at 7. The error names the start of the block, not the exact field that is absent.
        if (n > fields_.size() - pos_) {
            truncated(what);
            return;
        }
        pos_ += n;
    }
    // Fields present but not read yet.
    [[nodiscard]] std::size_t remaining() const { return fields_.size() - pos_; }
    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    [[nodiscard]] const std::optional<Error>& error() const { return error_; }

  private:
    // The single-field reads all advance through here. The pointer refers into fields_, and on
    // failure the position stays put, so truncated() can report the index of the field that was
    // wanted.
    const std::string* take(std::string_view what) {
        if (error_) return nullptr;
        if (pos_ >= fields_.size()) {
            truncated(what);
            return nullptr;
        }
        return &fields_[pos_++];
    }
    std::string_view text(std::string_view what) {
        const std::string* field = take(what);
        return field ? std::string_view(*field) : std::string_view{};
    }
    std::string label(std::string_view what) const {
        // Meant for use after take() has advanced: once field 5 is taken, pos_ is 6 and the label
        // says 5. truncated() prints pos_ itself because its field was not taken.
        return fmt::format("{} field {} ({})", name_, pos_ - 1, what);
    }
    void truncated(std::string_view what) {
        set_error(fmt::format("{} is truncated: it ends after {} fields, before field {} ({})",
                              name_, fields_.size(), pos_, what));
    }
    void set_error(std::string text) {
        // Keeps the first error, since a later one may merely follow from it.
        if (!error_) error_ = Error{ErrorKind::Protocol, std::move(text), std::nullopt};
    }
    template <class T>
    T check(Result<T> value) {
        // An earlier error wins before the new result is looked at, because a failed take() hands
        // the parser empty text whose outcome means nothing. The default is 0 for an integer and
        // an empty optional for the optional readers.
        if (error_) return T{};
        if (!value) {
            error_ = value.error();
            return T{};
        }
        return std::move(*value);
    }

    const Fields& fields_;
    std::string_view name_;
    // Index of the next field to read. It starts at 1 because field 0 is the message id, and it
    // stays between 1 and fields_.size(), so the subtraction in skip() and remaining() cannot
    // wrap.
    std::size_t pos_ = 1;
    std::optional<Error> error_;
};

// Gives the caller either the value or the first error; a partly filled value is dropped. Fields
// left unread are not an error, so a longer message still decodes.
template <class T>
Result<Incoming> finish(const Reader& r, T value) {
    if (r.error()) return std::unexpected(*r.error());
    return Incoming(std::move(value));
}

// The fields OPEN_ORDER and COMPLETED_ORDER share at their start: the contract, then the order
// from its action to its reference.
void read_order_head(Reader& r, Contract& contract, OrderDetails& order) {
    contract.con_id = r.integer("conId");
    contract.symbol = r.str("symbol");
    contract.sec_type = r.str("secType");
    contract.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
    contract.strike = r.dbl_or_unset("strike");
    contract.right = r.str("right");
    contract.multiplier = r.str("multiplier");
    contract.exchange = r.str("exchange");
    contract.currency = r.str("currency");
    contract.local_symbol = r.str("localSymbol");
    contract.trading_class = r.str("tradingClass");
    order.action = r.str("action");
    order.total_quantity = r.decimal("totalQuantity");
    order.order_type = r.str("orderType");
    order.limit_price = r.dbl_or_unset("lmtPrice");
    order.aux_price = r.dbl_or_unset("auxPrice");
    order.tif = r.str("tif");
    r.skip(1, "ocaGroup");
    order.account = r.str("account");
    r.skip(1, "openClose");
    // The value is dropped, but reading it still makes the message fail if parse_int rejects the
    // field. A skipped field is only required to be present.
    r.integer("origin");
    order.order_ref = r.str("orderRef");
}

// Walks the whole field table up to orderState.status. Several groups before the status vary in
// length, so its index cannot be computed up front, and one wrong width would make every later
// read land on the wrong field without necessarily failing.
Result<Incoming> decode_open_order(Reader& r) {
    OpenOrder o;
    o.order_id = r.integer("orderId");
    read_order_head(r, o.contract, o.order);
    o.order.client_id = r.integer("clientId");
    o.order.perm_id = r.integer("permId");
    // outsideRth .. stockRangeUpper (fields 26-48 of a plain order)
    r.skip(23, "outsideRth..stockRangeUpper");
    // These are fields 49 to 57, which puts parentId at 58.
    r.skip(9, "displaySize..nbboPriceCap");
    o.order.parent_id = r.integer("parentId");
    r.skip(3, "triggerMethod..volatilityType");
    const std::string delta_neutral_type = r.str("deltaNeutralOrderType");
    r.skip(1, "deltaNeutralAuxPrice");
    // The group is on the wire only when the type is not empty. Without it the next block starts
    // at field 64, with it at field 72.
    if (!delta_neutral_type.empty()) r.skip(8, "deltaNeutral conId..designatedLocation");
    r.skip(6, "continuousUpdate..basisPointsType");
    r.skip(1, "comboLegsDescription");
    const std::size_t legs = r.count("comboLegs count");
    // Each leg takes 8 fields. Dividing the fields left avoids the product legs * 8, which a huge
    // count could wrap to a small number. Asking for one field more than remain cannot succeed, so
    // it records the truncation error. With 20 fields left, 2 legs skip 16, while 3 exceed 20 / 8
    // = 2 and fail.
    if (legs > r.remaining() / 8) {
        r.skip(r.remaining() + 1, "comboLegs");
    } else {
        r.skip(legs * 8, "comboLegs");
    }
    // These groups are one field wide, so the count is the number of fields. It is read as an
    // argument, before skip() looks at the position.
    r.skip(r.count("orderComboLegs count"), "orderComboLegs");
    // Stored first because the next line uses it twice, and each call of count() consumes a field.
    const std::size_t params = r.count("smartComboRoutingParams count");
    r.skip(params > r.remaining() / 2 ? r.remaining() + 1 : params * 2, "smartComboRoutingParams");
    r.skip(2, "scaleInitLevelSize, scaleSubsLevelSize");
    const auto scale_increment = r.dbl_or_unset("scalePriceIncrement");
    // The seven fields follow only a set, positive increment; after an unset or zero one the hedge
    // type comes next.
    if (scale_increment && *scale_increment > 0) r.skip(7, "scale fields");
    if (!r.str("hedgeType").empty()) r.skip(1, "hedgeParam");
    r.skip(4, "optOutSmartRouting..notHeld");
    if (r.boolean("deltaNeutralContract")) r.skip(3, "deltaNeutralContract conId..price");
    if (!r.str("algoStrategy").empty()) {
        // The count exists only behind a named strategy. Reading it after an empty one would take
        // the "solicited" field for a count.
        const std::size_t algo = r.count("algoParams count");
        r.skip(algo > r.remaining() / 2 ? r.remaining() + 1 : algo * 2, "algoParams");
    }
    r.skip(2, "solicited, whatIf");
    o.status = r.str("orderState.status");
    // The rest (margins, commissions, conditions ...) is bounded by the frame and not needed.
    return finish(r, std::move(o));
}

// Skips `count` groups of `width` fields; a count larger than the fields left cannot be honest.
void skip_groups(Reader& r, std::size_t count, std::size_t width, std::string_view what) {
    // A count passed as r.count(...) is evaluated before this body runs, so remaining() no longer
    // includes the count field. The width must not be zero. With 5 fields left and a width of 2,
    // two groups skip 4 fields and three groups fail.
    r.skip(count > r.remaining() / width ? r.remaining() + 1 : count * width, what);
}

// COMPLETED_ORDER at version 176: the open order's fields without the order id, client id,
// parent id and the what-if block, then the completion fields. Its variable groups are those of
// OPEN_ORDER, except that a delta-neutral order type brings 4 fields here.
Result<Incoming> decode_completed_order(Reader& r) {
    CompletedOrder o;
    read_order_head(r, o.contract, o.order);
    o.order.perm_id = r.integer("permId");
    // outsideRth, hidden, discretionaryAmt, goodAfterTime, faGroup, faMethod, faPercentage,
    // faProfile, modelCode, goodTillDate, rule80A, percentOffset, settlingFirm, shortSaleSlot,
    // designatedLocation, exemptCode, startingPrice, stockRefPrice, delta, stockRangeLower,
    // stockRangeUpper, displaySize, sweepToFill, allOrNone, minQty, ocaType, triggerMethod,
    // volatility, volatilityType
    r.skip(29, "outsideRth..volatilityType");
    const std::string delta_neutral_type = r.str("deltaNeutralOrderType");
    r.skip(1, "deltaNeutralAuxPrice");
    if (!delta_neutral_type.empty()) r.skip(4, "deltaNeutral conId..designatedLocation");
    r.skip(4, "continuousUpdate, referencePriceType, trailStopPrice, trailingPercent");
    r.skip(1, "comboLegsDescription");
    skip_groups(r, r.count("comboLegs count"), 8, "comboLegs");
    r.skip(r.count("orderComboLegs count"), "orderComboLegs");
    skip_groups(r, r.count("smartComboRoutingParams count"), 2, "smartComboRoutingParams");
    r.skip(2, "scaleInitLevelSize, scaleSubsLevelSize");
    const auto scale_increment = r.dbl_or_unset("scalePriceIncrement");
    if (scale_increment && *scale_increment > 0) r.skip(7, "scale fields");
    if (!r.str("hedgeType").empty()) r.skip(1, "hedgeParam");
    r.skip(3, "clearingAccount, clearingIntent, notHeld");
    if (r.boolean("deltaNeutralContract")) r.skip(3, "deltaNeutralContract conId..price");
    if (!r.str("algoStrategy").empty())
        skip_groups(r, r.count("algoParams count"), 2, "algoParams");
    r.skip(1, "solicited");
    o.status = r.str("orderState.status");
    r.skip(2, "randomizeSize, randomizePrice");
    // Depends on the order type read by read_order_head() and compares the exact text. If the five
    // fields were not skipped, one of them would be read as the conditions count.
    if (o.order.order_type == "PEG BENCH") r.skip(5, "peg to benchmark fields");
    const std::size_t conditions = r.count("conditions count");
    if (conditions > 0) {
        // Conditions come in shapes of their own; nothing after them is needed but the filled
        // quantity and the completion fields, which cannot be found past an unknown shape.
        return finish(r, std::move(o));
    }
    // trailStopPrice, lmtPriceOffset, cashQty, dontUseAutoPriceForHedge, isOmsContainer,
    // autoCancelDate
    r.skip(6, "trailStopPrice..autoCancelDate");
    o.filled_quantity = r.decimal("filledQuantity");
    // refFuturesConId, autoCancelParent, shareholder, imbalanceOnly, routeMarketableToBbo,
    // parentPermId
    r.skip(6, "refFuturesConId..parentPermId");
    o.completed_time = r.str("completedTime");
    o.completed_status = r.str("completedStatus");
    // minTradeQty .. midOffsetAtHalf follow; not needed.
    return finish(r, std::move(o));
}

// The contract's fields come in an order of their own here, with conId and the multiplier after
// the trading class, so read_order_head() does not fit. Numbers read without being stored still
// have to parse, and the message must reach suggestedSizeIncrement.
Result<Incoming> decode_contract_data(Reader& r) {
    ContractData m;
    m.req_id = r.integer("reqId");
    // Refers into m, so it must not be used once m has been moved into finish().
    auto& d = m.details;
    d.contract.symbol = r.str("symbol");
    d.contract.sec_type = r.str("secType");
    d.contract.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
    d.contract.strike = r.dbl_or_unset("strike");
    d.contract.right = r.str("right");
    d.contract.exchange = r.str("exchange");
    d.contract.currency = r.str("currency");
    d.contract.local_symbol = r.str("localSymbol");
    d.market_name = r.str("marketName");
    d.contract.trading_class = r.str("tradingClass");
    d.contract.con_id = r.integer("conId");
    d.min_tick = r.dbl("minTick");
    d.contract.multiplier = r.str("multiplier");
    d.order_types = r.str("orderTypes");
    d.valid_exchanges = r.str("validExchanges");
    r.integer("priceMagnifier");
    r.integer("underConId");
    d.long_name = unescape_unicode(r.str("longName"));
    d.contract.primary_exchange = r.str("primaryExchange");
    d.contract_month = r.str("contractMonth");
    d.industry = r.str("industry");
    d.category = r.str("category");
    d.subcategory = r.str("subcategory");
    d.time_zone_id = r.str("timeZoneId");
    d.trading_hours = r.str("tradingHours");
    d.liquid_hours = r.str("liquidHours");
    r.skip(1, "evRule");
    r.dbl("evMultiplier");
    const std::size_t sec_ids = r.count("secIdList count");
    // Each entry is two fields wide. The count is checked by division and an excessive one forced
    // to fail, as for the combo legs of an open order.
    r.skip(sec_ids > r.remaining() / 2 ? r.remaining() + 1 : sec_ids * 2, "secIdList");
    r.integer("aggGroup");
    r.skip(4, "underSymbol..realExpirationDate");
    d.stock_type = r.str("stockType");
    r.decimal("minSize");
    r.decimal("sizeIncrement");
    r.decimal("suggestedSizeIncrement");
    return finish(r, std::move(m));
}

Result<Incoming> decode_symbol_samples(Reader& r) {
    SymbolSamples m;
    m.req_id = r.integer("reqId");
    const std::size_t n = r.count("count");
    // Each entry takes at least 8 fields: a larger count cannot be honest.
    if (n > r.remaining() / 8) r.skip(r.remaining() + 1, "contract descriptions");
    // Testing r.ok() on each round ends the loop at the first bad field instead of running through
    // the rest of the count on default values.
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        ContractDescription c;
        c.con_id = r.integer("conId");
        c.symbol = r.str("symbol");
        c.sec_type = r.str("secType");
        c.primary_exchange = r.str("primaryExchange");
        c.currency = r.str("currency");
        const std::size_t derivatives = r.count("derivativeSecTypes count");
        // Each type is one field, so a count above the fields left is sure to make this skip fail,
        // which keeps the loop below from running.
        if (derivatives > r.remaining()) r.skip(derivatives, "derivativeSecTypes");
        for (std::size_t k = 0; k < derivatives && r.ok(); ++k) {
            c.derivative_sec_types.push_back(r.str("derivativeSecType"));
        }
        c.description = r.str("description");
        c.issuer_id = r.str("issuerId");
        // An entry cut short by an error is not added.
        if (r.ok()) m.contracts.push_back(std::move(c));
    }
    return finish(r, std::move(m));
}

}  // namespace

// Checks the id first and builds a Reader only for a known message, so an unknown id is reported
// as UnknownMessage and a bad field as Protocol. Kinds that carry a version have it in field 1,
// where it is skipped unread; the others start with their data at field 1.
Result<Incoming> decode(const Fields& fields) {
    if (fields.empty())
        return fail(ErrorKind::Protocol, "the gateway sent a message without fields");
    auto id = parse_int(fields[0], "the message id");
    // An empty id is refused even if parse_int accepts it, so it cannot pass for a number.
    if (!id || fields[0].empty()) {
        return fail(
            ErrorKind::Protocol,
            id ? std::string("the gateway sent a message with an empty id") : id.error().text);
    }
    // Out of int's range first: the cast would wrap such an id onto a known one.
    const bool in_range = *id >= 0 && *id <= std::numeric_limits<int>::max();
    // The range test and the name lookup together decide whether an id is known. For example,
    // 4294967297 would become 1 when cast to a 32-bit int, but is out of range and gets the empty
    // name.
    const std::string_view name = in_range ? message_name(static_cast<int>(*id)) : "";
    if (name.empty()) {
        return fail(ErrorKind::UnknownMessage,
                    fmt::format("the gateway sent a message with the unknown id {} ({} fields)",
                                *id, fields.size()));
    }
    Reader r(fields, name);
    switch (static_cast<int>(*id)) {
        case in::kNextValidId: {
            r.skip(1, "version");
            NextValidId m{r.integer("orderId")};
            return finish(r, m);
        }
        case in::kManagedAccts: {
            r.skip(1, "version");
            ManagedAccounts m;
            const std::string list = r.str("accounts");
            std::size_t pos = 0;
            // Splits at commas and drops empty pieces: "A,,B," gives A and B, and an empty list
            // gives no accounts. The <= allows a last round at the end of the text, where find()
            // returns npos and the piece is empty. Blanks around a name are kept.
            while (pos <= list.size()) {
                std::size_t end = list.find(',', pos);
                if (end == std::string::npos) end = list.size();
                if (end > pos) m.accounts.push_back(list.substr(pos, end - pos));
                pos = end + 1;
            }
            return finish(r, std::move(m));
        }
        case in::kCurrentTime: {
            r.skip(1, "version");
            CurrentTime m{r.integer("time")};
            return finish(r, m);
        }
        case in::kPositionData: {
            r.skip(1, "version");
            Position m;
            m.account = r.str("account");
            m.contract.con_id = r.integer("conId");
            m.contract.symbol = r.str("symbol");
            m.contract.sec_type = r.str("secType");
            m.contract.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
            m.contract.strike = r.dbl_or_unset("strike");
            m.contract.right = r.str("right");
            m.contract.multiplier = r.str("multiplier");
            m.contract.exchange = r.str("exchange");
            m.contract.currency = r.str("currency");
            m.contract.local_symbol = r.str("localSymbol");
            m.contract.trading_class = r.str("tradingClass");
            // An unset position becomes 0.0 here, whereas the quantities of an order status stay
            // optional.
            m.position = r.decimal("position").value_or(0.0);
            m.average_cost = r.dbl("avgCost");
            return finish(r, std::move(m));
        }
        case in::kPositionEnd:
            r.skip(1, "version");
            return finish(r, PositionEnd{});
        case in::kOpenOrder:
            return decode_open_order(r);
        // This kind has no version field, so the order id is read straight from field 1. A skip
        // here would shift every value by one.
        case in::kOrderStatus: {
            OrderStatus m;
            m.order_id = r.integer("orderId");
            m.status = r.str("status");
            m.filled = r.decimal("filled");
            m.remaining = r.decimal("remaining");
            m.average_fill_price = r.dbl("avgFillPrice");
            m.perm_id = r.integer("permId");
            m.parent_id = r.integer("parentId");
            m.last_fill_price = r.dbl("lastFillPrice");
            m.client_id = r.integer("clientId");
            m.why_held = r.str("whyHeld");
            m.market_cap_price = r.dbl("mktCapPrice");
            return finish(r, std::move(m));
        }
        case in::kOpenOrderEnd:
            r.skip(1, "version");
            return finish(r, OpenOrderEnd{});
        case in::kAccountSummary: {
            r.skip(1, "version");
            AccountSummary m;
            m.req_id = r.integer("reqId");
            m.account = r.str("account");
            m.tag = r.str("tag");
            m.value = r.str("value");
            m.currency = r.str("currency");
            return finish(r, std::move(m));
        }
        case in::kAccountSummaryEnd: {
            r.skip(1, "version");
            AccountSummaryEnd m{r.integer("reqId")};
            return finish(r, m);
        }
        case in::kPnl: {
            Pnl m;
            m.req_id = r.integer("reqId");
            // The three amounts stay optional, so an unset figure is not mistaken for a profit of
            // zero.
            m.daily = r.dbl_or_unset("dailyPnL");
            m.unrealized = r.dbl_or_unset("unrealizedPnL");
            m.realized = r.dbl_or_unset("realizedPnL");
            return finish(r, m);
        }
        case in::kContractData:
            return decode_contract_data(r);
        case in::kContractDataEnd: {
            r.skip(1, "version");
            ContractDataEnd m{r.integer("reqId")};
            return finish(r, m);
        }
        case in::kSymbolSamples:
            return decode_symbol_samples(r);
        case in::kCompletedOrder:
            return decode_completed_order(r);
        case in::kCompletedOrdersEnd:
            return finish(r, CompletedOrdersEnd{});
        case in::kTickPrice: {
            r.skip(1, "version");
            TickPrice m;
            m.req_id = r.integer("tickerId");
            m.tick_type = r.int32("tickType");
            m.price = r.dbl_or_unset("price");
            m.size = r.decimal("size");
            m.attributes = r.int32("attrMask");
            return finish(r, m);
        }
        case in::kTickSize: {
            r.skip(1, "version");
            TickSize m;
            m.req_id = r.integer("tickerId");
            m.tick_type = r.int32("tickType");
            m.size = r.decimal("size");
            return finish(r, m);
        }
        case in::kMarketDataType: {
            r.skip(1, "version");
            MarketDataType m;
            m.req_id = r.integer("reqId");
            m.type = r.int32("marketDataType");
            return finish(r, m);
        }
        case in::kMarketDepth:
        // Both kinds share one layout except for two fields of the level 2 form: the market maker
        // between position and operation, and the smart-depth flag at the end. level2 must be set
        // before the reads that depend on it.
        case in::kMarketDepthL2: {
            r.skip(1, "version");
            MarketDepth m;
            m.level2 = *id == in::kMarketDepthL2;
            m.req_id = r.integer("tickerId");
            m.position = r.int32("position");
            if (m.level2) m.market_maker = r.str("marketMaker");
            m.operation = r.int32("operation");
            m.side = r.int32("side");
            m.price = r.dbl("price");
            m.size = r.decimal("size");
            if (m.level2) m.smart_depth = r.boolean("isSmartDepth");
            return finish(r, std::move(m));
        }
        case in::kTickByTick: {
            TickByTick m;
            m.req_id = r.integer("reqId");
            m.tick_type = r.int32("tickType");
            m.time = r.integer("time");
            // The type read just before decides which fields follow. If that read failed, the type
            // is 0 and whichever branch runs yields defaults, after which finish() returns the
            // error.
            switch (m.tick_type) {
                case tick_by_tick::kLast:
                case tick_by_tick::kAllLast:
                    m.price = r.dbl("price");
                    m.size = r.decimal("size");
                    m.attributes = r.int32("attrMask");
                    m.exchange = r.str("exchange");
                    m.special_conditions = r.str("specialConditions");
                    break;
                case tick_by_tick::kBidAsk:
                    m.bid_price = r.dbl("bidPrice");
                    m.ask_price = r.dbl("askPrice");
                    m.bid_size = r.decimal("bidSize");
                    m.ask_size = r.decimal("askSize");
                    m.attributes = r.int32("attrMask");
                    break;
                case tick_by_tick::kMidPoint:
                    m.mid_point = r.dbl("midPoint");
                    break;
                default:
                    break;  // None, or a kind this version does not know: the time alone
            }
            return finish(r, std::move(m));
        }
        case in::kErrMsg: {
            r.skip(1, "version");
            ErrorMessage m;
            m.id = r.integer("id");
            m.code = r.int32("errorCode");
            m.message = unescape_unicode(r.str("errorMsg"));
            // Present since version 166; tolerate its absence, the message is complete without.
            if (r.ok() && r.remaining() > 0) {
                m.advanced_order_reject_json = unescape_unicode(r.str("advancedOrderRejectJson"));
            }
            return finish(r, std::move(m));
        }
        default:
            break;
    }
    return fail(ErrorKind::UnknownMessage, fmt::format("unhandled message id {}", *id));
}

// Finds the id a message belongs to without decoding the rest. It is an order id for order status
// and open order, and a request or ticker id for most others. Every failure gives an empty result
// instead of an error; decode() is where the reason is reported.
std::optional<long long> routing_id(const Fields& fields) {
    if (fields.empty()) return std::nullopt;
    auto id = parse_int(fields[0], "id");
    if (!id) return std::nullopt;
    std::size_t at = 0;
    // Switches on the full long long, so an oversized id cannot wrap onto a known one. The indexes
    // must match decode(): 1 for kinds without a version field, 2 for those with one.
    switch (*id) {
        case in::kOrderStatus:
        case in::kOpenOrder:
        case in::kPnl:
        case in::kContractData:
        case in::kSymbolSamples:
        case in::kTickByTick:
            at = 1;
            break;
        case in::kErrMsg:
        case in::kAccountSummary:
        case in::kAccountSummaryEnd:
        case in::kContractDataEnd:
        case in::kTickPrice:
        case in::kTickSize:
        case in::kMarketDataType:
        case in::kMarketDepth:
        case in::kMarketDepthL2:
            at = 2;
            break;
        default:
            // Kinds without such an id end up here, for example positions and the account list. So
            // does the next valid id, although it carries an order id.
            return std::nullopt;
    }
    // An empty field counts as no id, whatever parse_int would make of it. An error message with
    // id -1 does return -1, the value classify() tests for.
    if (at >= fields.size() || fields[at].empty()) return std::nullopt;
    auto value = parse_int(fields[at], "id");
    if (!value) return std::nullopt;
    return *value;
}

// The order of the tests matters: an id of -1 wins over the code, so code 202 with id -1 is
// Information, while with an order's id it is OrderNotice.
ErrorClass classify(const ErrorMessage& message) {
    if (message.id == -1) return ErrorClass::Information;
    // Both ends are included and the id plays no part: 2104 for request 5 is Information, 2200
    // falls through to the switch.
    if (message.code >= 2100 && message.code <= 2199) return ErrorClass::Information;
    switch (message.code) {
        case 10167:  // delayed market data is shown instead
        case 10090:  // part of the requested market data is not subscribed
            return ErrorClass::Information;
        case 202:  // the cancel confirmation
        case 399:  // a warning about an order that stays alive
        case 404:  // the order is held while shares are located
            return ErrorClass::OrderNotice;
        // A code not listed above counts as a failure, so a new harmless code has to be added
        // explicitly.
        default:
            return ErrorClass::Failure;
    }
}

std::string describe(const ErrorMessage& message) {
    // Uses the message text and code only; the id and the reject JSON are left out. Code 202 with
    // the text "Cancelled" gives "Cancelled (TWS error 202)".
    return fmt::format("{} (TWS error {})", message.message, message.code);
}

}  // namespace brevalto::tws
