// Push message dispatch by type, the platform fill-ins and mappings, and conversion to events.
#include "dispatch.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "brevalto/diag.hpp"
#include "brevalto/records_json.hpp"
#include "brevalto/repr.hpp"

namespace brevalto::dxtrade {

namespace {

// Compact JSON of a body for a debug line; empty text if it cannot be written.
std::string body_text(Element body) {
    // The exception stops here because the text only serves a debug line: raw_body_line runs
    // before a body is read, so a throw would lose the whole message.
    try {
        return json::to_text(body);
    } catch (const std::exception&) {
        return {};
    }
}

std::string now_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return epoch_ms_text(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// A member looked up by name in an object without a fixed structure (absent when the holder
// is not an object). A repeated name keeps its last value, as it does when such an object is
// held as a generic JSON value.
std::optional<Element> member(Element holder, std::string_view name) {
    std::optional<Element> out;
    simdjson::dom::object object;
    // A holder that is an array, a string or null ends here with an empty result, so callers can
    // look up a member of an element without checking its kind first.
    if (holder.get_object().get(object) != simdjson::SUCCESS) return out;
    for (auto m : object) {
        if (m.key == name) out = m.value;
    }
    return out;
}

// Such a member as text: absent and non-text values give empty text.
std::string_view member_text(Element holder, std::string_view name) {
    std::string_view text;
    const auto value = member(holder, name);
    // The returned view points into the parsed document and is valid only as long as that
    // document, so a caller that keeps the text has to copy it.
    if (value && value->get_string().get(text) == simdjson::SUCCESS) return text;
    return {};
}

// Each step writes only a field that is still empty, so a value the platform sent wins over a
// derived one. on_orders calls this once per order, with the account id of the envelope.
void fill_in(Order& order, const std::string& account_id) {
    if (!order.account && !account_id.empty()) order.account = account_id;
    // The first key of `instruments` becomes the order's instrument. The emptiness check has to
    // come before begin(), since an empty object has no first key to read.
    if (!order.instrument && order.instruments && order.instruments->is_object() &&
        !order.instruments->empty()) {
        order.instrument = order.instruments->begin().key();
    }
    // The sign of the quantity gives the side: -100 becomes SELL, 100 becomes BUY, and 0 also
    // counts as BUY. Without a quantity the side stays unset.
    if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_text(*order.createdTime);
    // The last fill is preferred to the last modification. An order with neither time keeps
    // transactionTime unset.
    if (!order.transactionTime) {
        if (order.lastFillTime) {
            order.transactionTime = epoch_ms_text(*order.lastFillTime);
        } else if (order.modifiedTime) {
            order.transactionTime = epoch_ms_text(*order.modifiedTime);
        }
    }
}

// States of "SHORT_LOCATE_ORDER" bodies. They are compared exactly, case included, and none of
// them gives Declined; that status comes only from update_status.
ShortLocateStatus order_state(std::string_view state) {
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") {
        return ShortLocateStatus::Accepted;
    }
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;  // "PRICE_INQUIRED" and anything unknown
}

// Statuses of the update bodies, a different vocabulary from order_state's. "REJECTED_BY_USER" is
// Declined while plain "REJECTED" is Failed, so the two must stay in separate branches. A missing
// status is Pending.
ShortLocateStatus update_status(const std::optional<std::string>& status) {
    if (!status) return ShortLocateStatus::Pending;
    const std::string_view s = *status;
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and unknown
}

ShortLocateRequest from_order(ShortLocateOrderWire&& w) {
    ShortLocateRequest r;
    // The order id is written out as text because from_update delivers its ids as text too, and
    // both fill the same field.
    r.id = fmt::format("{}", w.orderId);
    r.symbol = std::move(w.symbol);
    r.destination = std::move(w.provider);
    // A creation time below 1 counts as not sent, and the current time takes its place instead of
    // a date in 1970.
    r.created_at = w.createdTime >= 1 ? epoch_ms_text(w.createdTime) : now_text();
    // Only an offer gets an expiry. expiresIn is formatted as a point in time in epoch
    // milliseconds; when it is below 1, the offer gets empty text.
    if (w.offerQuantity > 0) {
        r.expires_at = w.expiresIn >= 1 ? epoch_ms_text(w.expiresIn) : std::string();
    }
    r.quantity = w.offerQuantity;
    r.price = w.offerPrice;
    r.total = w.totalPrice;
    r.requested_quantity = w.requestedQuantity;
    r.status = order_state(w.state);
    return r;
}

// Without `id` and `requestId` there is nothing to identify the request by.
std::optional<ShortLocateRequest> from_update(ShortLocateUpdateBody&& b) {
    ShortLocateRequest r;
    // `id` wins when both are present; `requestId` is only the fallback.
    if (b.id) {
        r.id = std::move(*b.id);
    } else if (b.requestId) {
        r.id = std::move(*b.requestId);
    } else {
        return std::nullopt;
    }
    r.symbol = b.symbol.value_or(std::string());
    r.destination = b.destination.value_or(std::string());
    // The requested quantity falls back from requestedQuantity to quantity to 0. It has to be set
    // before the offer is read, because the offered quantity can default to it.
    r.requested_quantity = b.requestedQuantity.value_or(b.quantity.value_or(0));
    // Without an offer nothing is offered: quantity and price stay 0, and the total is the
    // platform's total cost if it sent one.
    if (b.availableQuantity || b.rate || b.ratePerShare) {
        // An offer that names only a rate is taken to cover the full request: with 500 requested,
        // a ratePerShare of 0.02 and no availableQuantity, quantity is 500 and price 0.02.
        r.quantity = b.availableQuantity.value_or(r.requested_quantity);
        // ratePerShare goes before rate. An offer known only by its availableQuantity has price 0.
        r.price = b.ratePerShare.value_or(b.rate.value_or(0.0));
        // A ready expiry text is passed on as it came; only the numeric expirationTime is
        // formatted here.
        if (b.expiresAt) {
            r.expires_at = std::move(*b.expiresAt);
        } else if (b.expirationTime) {
            r.expires_at = epoch_ms_text(*b.expirationTime);
        }
    }
    // This has to follow the offer block, since it multiplies the quantity and price set there:
    // 500 at 0.02 gives 10 when no totalCost came. Without an offer or a totalCost it is 0.
    r.total = b.totalCost.value_or(static_cast<double>(r.quantity) * r.price);
    r.created_at = b.createdTime ? epoch_ms_text(*b.createdTime) : now_text();
    r.status = update_status(b.status);
    return r;
}

// "MESSAGE": the rejected orders among the trade-log messages.
std::vector<OrderRejection> rejections(simdjson::dom::array messages) {
    std::vector<OrderRejection> out;
    for (Element message : messages) {
        // A message that is not an object, or has no text category, gives empty text here and is
        // skipped like any other category.
        if (member_text(message, "messageCategory") != "TRADE_LOG") continue;
        const auto params = member(message, "parametersTO");
        if (!params) continue;
        if (member_text(*params, "orderStatus") != "REJECTED") continue;
        OrderRejection r;
        if (const auto reason = member(*params, "rejectReason")) {
            std::optional<std::string> text;
            // A reason that cannot be read leaves r.reason empty, and the entry is dropped further
            // down; it does not make the whole message fail.
            if (json::read_reason(*reason, text, "rejectReason") && text)
                r.reason = std::move(*text);
        }
        r.symbol = member_text(*params, "symbol");
        const auto key = member(*params, "orderKey");
        std::string_view key_text;
        // orderKey is used whenever it is text, even empty text. If it is missing or of another
        // kind, orderCode is taken, and that may be empty as well.
        if (key && key->get_string().get(key_text) == simdjson::SUCCESS) {
            r.code = key_text;
        } else {
            r.code = member_text(*params, "orderCode");
        }
        // A rejection without a reason is neither logged nor reported. If no other rejection is
        // found, on_message returns the message as Unhandled.
        if (r.reason.empty()) continue;
        diag::line("[ws] ORDER REJECTED: symbol={} reason={}", r.symbol, r.reason);
        out.push_back(std::move(r));
    }
    return out;
}

// Shared by the handlers whose body is a list of one record type: `read` is the reader for a
// single element. The result holds either the list or an error, which the handlers hand to
// failed().
template <class Read>
auto read_body(const WsEnvelope& envelope, Read&& read) {
    return read_list(envelope.body, "body", std::forward<Read>(read));
}

AccountEntry to_entry(DxTradeAccount&& a) {
    return AccountEntry{std::move(a.id),       std::move(a.accountCode),     std::move(a.cashType),
                        std::move(a.currency), std::move(a.tradeAssetTypes), a.paperMoney};
}

// Bids and asks go through the same conversion and keep the order in which the platform sent the
// levels; nothing is sorted or merged here.
DepthBook to_book(LadderBookWire&& book) {
    auto levels = [](std::vector<LadderLevelWire>&& wire) {
        std::vector<DepthLevel> out;
        out.reserve(wire.size());
        for (auto& level : wire) {
            // The level starts with no exchanges; the loop below adds one pair of exchange code
            // and size for each market maker entry.
            DepthLevel d{level.price, level.size, {}};
            d.exchanges.reserve(level.marketMakerTOs.size());
            for (auto& x : level.marketMakerTOs) {
                d.exchanges.emplace_back(std::move(x.exchangeCode), x.size);
            }
            out.push_back(std::move(d));
        }
        return out;
    };
    return DepthBook{std::move(book.orderBookSymbol.symbol), levels(std::move(book.bids)),
                     levels(std::move(book.asks))};
}

}  // namespace

// Works in three steps: milliseconds to whole seconds, seconds to days plus the time within the
// day, and days to a calendar date. Both divisions round down, because C++ division rounds towards
// zero and times before 1970 would otherwise land too late: -1 ms gives second -1, which is
// 1969-12-31T23:59:59Z.
std::string epoch_ms_text(std::int64_t ms) {
    // Whole seconds, rounded towards the past like the milliseconds they drop.
    const std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
    // Checking the range before the date arithmetic keeps the year at four digits, so the text has
    // a fixed width. Callers must expect empty text for times outside it.
    if (seconds < kFirst || seconds > kLast) return {};
    // Rounded down as well, so that in_day is always 0 to 86399: second -1 is day -1 with in_day
    // 86399.
    const std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    const std::int64_t in_day = seconds - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    // An era is 400 years, or 146097 days, counted from 0000-03-01. The subtraction rounds
    // negative z down: 0000-01-01 has z = -60 and falls in era -1.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    // Day within the era, 0 to 146096. For 2024-02-29, days is 19782 and z is 739250, so era is 5
    // and doe is 8765.
    const std::int64_t doe = z - era * 146097;
    // Year within the era, 0 to 399. The corrections take out the leap days before dividing by
    // 365: 8765 - 6 + 0 - 0 = 8759, which gives 23. Dividing 8765 directly would give 24, one year
    // too many.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Day within a year that starts on March 1, so a leap day is the last day of its year: 8765 -
    // (8395 + 5 - 0) = 365.
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. From March on, month lengths repeat in groups of five months
    // with 153 days, which this division uses: (5 * 365 + 2) / 153 = 11, February.
    const std::int64_t mp = (5 * doy + 2) / 153;
    // The term subtracted is the day on which the month starts: for month 11 it is 337, so the day
    // is 365 - 337 + 1 = 29.
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Back to calendar numbering: 0 to 9 become March to December, 10 and 11 become January and
    // February.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they need one more: 23 + 2000
    // + 1 = 2024.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, in_day / 3600,
                       in_day / 60 % 60, in_day % 60);
}

namespace {

// A type we do not handle, or a body that did not fit its type. The body is only ever written
// to a debug line: copied only when that is on.
msg::Unhandled unhandled(const WsEnvelope& envelope) {
    return msg::Unhandled{std::string(envelope.type),
                          diag::debug_enabled() ? json::to_value(envelope.body) : JsonValue()};
}

// The way out for a body its reader refused: the error goes to the debug log and the message
// carries on as Unhandled, so a malformed push yields no events and does not stop the stream.
msg::Unhandled failed(const WsEnvelope& envelope, const Error& error) {
    diag::debug("[ws] Failed to parse {} body: {}", envelope.type, error.text);
    return unhandled(envelope);
}

void raw_body_line(const WsEnvelope& envelope) {
    // The check comes first because body_text would otherwise build the whole JSON text as an
    // argument even with debug output off.
    if (diag::debug_enabled()) {
        diag::debug("[ws] {} raw body: {}", envelope.type, body_text(envelope.body));
    }
}

// The hot path: quotes go straight into price updates, without a list of wire records.
WsMessage on_quote(const WsEnvelope& envelope) {
    simdjson::dom::array array;
    if (envelope.body.get_array().get(array) != simdjson::SUCCESS) {
        return failed(envelope, json::invalid_type(envelope.body, "a sequence", "body"));
    }
    msg::Quotes out;
    out.updates.reserve(array.size());
    for (Element element : array) {
        auto q = read_quote_wire(element);
        // One unreadable quote fails the whole message, including the quotes already read before
        // it; no partial list goes out.
        if (!q) return failed(envelope, q.error());
        // A quote without a symbol cannot be assigned to anything, so it is skipped and the rest
        // are kept.
        if (!q->symbol) continue;
        out.updates.push_back(
            PriceUpdate{std::move(*q->symbol), q->bid, q->ask, q->markPrice, q->date, {}});
    }
    return out;
}

// Trades share the PriceUpdate record with quotes. Bid and ask stay empty, the last price takes
// the place where a quote puts its mark price, and only trades carry a volume. Errors and missing
// symbols are treated as in on_quote.
WsMessage on_trade(const WsEnvelope& envelope) {
    simdjson::dom::array array;
    if (envelope.body.get_array().get(array) != simdjson::SUCCESS) {
        return failed(envelope, json::invalid_type(envelope.body, "a sequence", "body"));
    }
    msg::Trades out;
    out.updates.reserve(array.size());
    for (Element element : array) {
        auto t = read_trade_wire(element);
        if (!t) return failed(envelope, t.error());
        if (!t->symbol) continue;
        out.updates.push_back(
            PriceUpdate{std::move(*t->symbol), {}, {}, t->last, t->time, t->volume});
    }
    return out;
}

WsMessage on_summary(const WsEnvelope& envelope) {
    auto wire = read_body(envelope, read_summary_wire);
    if (!wire) return failed(envelope, wire.error());
    return msg::Summaries{};
}

WsMessage on_accounts(const WsEnvelope& envelope) {
    auto accounts = read_accounts_body(envelope.body);
    if (!accounts) return failed(envelope, accounts.error());
    return msg::Accounts{std::move(accounts->availableAccounts),
                         std::move(accounts->currentAccount)};
}

// This handler has no failure path: a body without accountId still gives an AccountSwitched
// message, with an empty id.
WsMessage on_account_switched(const WsEnvelope& envelope) {
    const auto account = member(envelope.body, "accountId");
    std::string id = account ? id_text(*account) : std::string();
    diag::debug("[ws] ACCOUNT_SWITCHED to {}", id);
    return msg::AccountSwitched{std::move(id)};
}

WsMessage on_account_metrics(const WsEnvelope& envelope) {
    auto metrics = read_account_metrics_body(envelope.body);
    if (!metrics) return failed(envelope, metrics.error());
    // The body was readable but held no metrics, so it becomes Unhandled without a parse failure
    // line.
    if (!metrics->allMetrics) return unhandled(envelope);
    return msg::AccountMetrics{std::move(*metrics->allMetrics), id_text(envelope.account_id)};
}

// Goes over the body twice: once through the typed reader, then over the raw elements for the
// request id, which is matched to the orders by position. fill_in comes last and still needs
// account_id, which the return statement moves away.
WsMessage on_orders(const WsEnvelope& envelope) {
    raw_body_line(envelope);
    auto orders = read_body(envelope, read_order);
    if (!orders) return failed(envelope, orders.error());
    std::string account_id = id_text(envelope.account_id);
    // The platform names the client's request id "requestId"; it is the order's client id.
    simdjson::dom::array array;
    if (envelope.body.get_array().get(array) == simdjson::SUCCESS) {
        std::size_t i = 0;
        for (Element element : array) {
            // Keeps the index inside the list of orders. The pairing depends on read_order results
            // standing in the same order as the raw elements, one for each; skipping an element in
            // one pass would attach request ids to the wrong orders.
            if (i >= orders->size()) break;
            // The index advances here, ahead of the `continue` below, so an order that already has
            // a client id does not shift the pairing of those after it.
            Order& order = (*orders)[i++];
            if (order.clientOrderId) continue;
            const std::string_view request = member_text(element, "requestId");
            if (!request.empty()) order.clientOrderId = std::string(request);
        }
    }
    for (auto& order : *orders) fill_in(order, account_id);
    return msg::Orders{std::move(account_id), std::move(*orders)};
}

WsMessage on_positions(const WsEnvelope& envelope) {
    raw_body_line(envelope);
    auto positions = read_body(envelope, read_position);
    if (!positions) return failed(envelope, positions.error());
    return msg::Positions{id_text(envelope.account_id), std::move(*positions)};
}

WsMessage on_short_locate_destinations(const WsEnvelope& envelope) {
    auto destinations = read_short_locate_destinations_body(envelope.body);
    if (!destinations) return failed(envelope, destinations.error());
    return msg::ShortLocateDestinations{std::move(destinations->destinationCodes)};
}

WsMessage on_short_locate_order(const WsEnvelope& envelope) {
    raw_body_line(envelope);
    auto wire = read_body(envelope, read_short_locate_order_wire);
    if (!wire) return failed(envelope, wire.error());
    msg::ShortLocateOrders out;
    out.requests.reserve(wire->size());
    for (auto& w : *wire) out.requests.push_back(from_order(std::move(w)));
    return out;
}

// Serves four message types in kHandlers, the update, quote, status and request ones, which share
// one body structure. The body is a single object, unlike the list of "SHORT_LOCATE_ORDER".
WsMessage on_short_locate_update(const WsEnvelope& envelope) {
    raw_body_line(envelope);
    auto update = read_short_locate_update_body(envelope.body);
    if (!update) return failed(envelope, update.error());
    auto request = from_update(std::move(*update));
    if (!request) {
        diag::debug("[ws] Failed to convert {} body to ShortLocateRequest", envelope.type);
        return unhandled(envelope);
    }
    return msg::ShortLocateChange{std::move(*request)};
}

WsMessage on_instruments(const WsEnvelope& envelope) {
    auto instruments = read_body(envelope, read_instrument);
    if (!instruments) return failed(envelope, instruments.error());
    return msg::Instruments{std::move(*instruments)};
}

WsMessage on_default_routes(const WsEnvelope& envelope) {
    auto routes = read_default_routes_body(envelope.body);
    if (!routes) {
        diag::debug("[ws] Failed to parse VODO_DEFAULT_BROKERAGE_ROUTING: {}", routes.error().text);
        return unhandled(envelope);
    }
    if (diag::debug_enabled()) diag::debug("[ws] DEFAULT_ROUTES: {}", repr(routes->defaultRoutes));
    return msg::DefaultRoutes{std::move(routes->defaultRoutes)};
}

WsMessage on_user_settings(const WsEnvelope& envelope) {
    auto settings = read_user_settings_body(envelope.body);
    if (!settings) {
        diag::debug("[ws] Failed to parse USER_SETTINGS: {}", settings.error().text);
        return unhandled(envelope);
    }
    diag::debug("[ws] USER_SETTINGS: {} keys", settings->settings.size());
    return msg::UserSettings{std::move(settings->settings)};
}

// Books of every model are passed on here; the selection by modelFilter happens later, in
// add_events.
WsMessage on_ladder(const WsEnvelope& envelope) {
    auto books = read_body(envelope, read_ladder_book_wire);
    if (!books) return failed(envelope, books.error());
    return msg::LadderBooks{std::move(*books)};
}

WsMessage on_time_and_sale(const WsEnvelope& envelope) {
    auto lists = read_body(envelope, read_time_and_sale_symbol_wire);
    if (!lists) return failed(envelope, lists.error());
    return msg::TimeAndSaleLists{std::move(*lists)};
}

WsMessage on_message(const WsEnvelope& envelope) {
    simdjson::dom::array messages;
    // A body that is not a list is not treated as a parse failure, so no error line is written for
    // it.
    if (envelope.body.get_array().get(messages) != simdjson::SUCCESS) return unhandled(envelope);
    auto found = rejections(messages);
    // Most of the contract of msg::OrderRejections rests on this check: a message without
    // rejections leaves as Unhandled, so the list is not empty.
    if (found.empty()) return unhandled(envelope);
    return msg::OrderRejections{std::move(found)};
}

// Ties a type name, compared exactly, to its handler. Handlers are plain function pointers, which
// lets the table be constexpr.
struct Handler {
    std::string_view type;
    WsMessage (*handle)(const WsEnvelope&);
};

// Every message type we read, the busiest first; any other type is Unhandled.
constexpr Handler kHandlers[] = {
    {"QUOTE", on_quote},
    {"TRADE", on_trade},
    {"SUMMARY", on_summary},
    {"ACCOUNTS", on_accounts},
    {"ACCOUNT_SWITCHED", on_account_switched},
    {"ACCOUNT_METRICS", on_account_metrics},
    {"ORDERS", on_orders},
    {"POSITIONS", on_positions},
    {"SHORT_LOCATE_DESTINATIONS", on_short_locate_destinations},
    {"SHORT_LOCATE_ORDER", on_short_locate_order},
    {"SHORT_LOCATE_UPDATE", on_short_locate_update},
    {"SHORT_LOCATE_QUOTE", on_short_locate_update},
    {"SHORT_LOCATE_STATUS", on_short_locate_update},
    {"SHORT_LOCATE_REQUEST", on_short_locate_update},
    {"INSTRUMENTS", on_instruments},
    {"VODO_DEFAULT_BROKERAGE_ROUTING", on_default_routes},
    {"USER_SETTINGS", on_user_settings},
    {"LADDER", on_ladder},
    {"TIME_AND_SALE", on_time_and_sale},
    {"MESSAGE", on_message},
};

// The broker events of each message.

void add_quotes(std::vector<PriceUpdate>& updates, std::vector<BrokerEvent>& out) {
    // One Quote event per update, in the order received. The updates are moved out, so the message
    // must not be used afterwards.
    for (auto& u : updates) out.emplace_back(events::Quote{std::move(u)});
}

void add_events(msg::Quotes&& m, std::vector<BrokerEvent>& out) {
    add_quotes(m.updates, out);
}

// Trades also become Quote events; a receiver can tell them apart only by the fields that are
// filled.
void add_events(msg::Trades&& m, std::vector<BrokerEvent>& out) {
    add_quotes(m.updates, out);
}

void add_events(msg::Summaries&& m, std::vector<BrokerEvent>& out) {
    add_quotes(m.updates, out);
}

// The current account is converted separately from the available ones, and stays unset in the
// event when the message did not name one.
void add_events(msg::Accounts&& m, std::vector<BrokerEvent>& out) {
    events::Accounts e;
    e.available.reserve(m.available.size());
    for (auto& a : m.available) e.available.push_back(to_entry(std::move(a)));
    if (m.current) e.current = to_entry(std::move(*m.current));
    out.emplace_back(std::move(e));
}

void add_events(msg::AccountSwitched&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::AccountSwitched{std::move(m.account_id)});
}

void add_events(msg::AccountMetrics&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::AccountMetrics{std::move(m.account_id), m.metrics});
}

void add_events(msg::Orders&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::Orders{std::move(m.account_id), std::move(m.orders)});
}

void add_events(msg::Positions&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::Positions{std::move(m.account_id), std::move(m.positions)});
}

void add_events(msg::Instruments&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::Instrument{std::move(m.instruments)});
}

void add_events(msg::ShortLocateDestinations&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::ShortLocateDestinations{std::move(m.destinations)});
}

void add_events(msg::ShortLocateChange&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::ShortLocateUpdate{std::move(m.request)});
}

// A list of locate orders is split into single events of the same type that msg::ShortLocateChange
// gives, so receivers handle one request at a time.
void add_events(msg::ShortLocateOrders&& m, std::vector<BrokerEvent>& out) {
    for (auto& r : m.requests) out.emplace_back(events::ShortLocateUpdate{std::move(r)});
}

void add_events(msg::DefaultRoutes&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::DefaultRoutes{std::move(m.routes)});
}

void add_events(msg::UserSettings&& m, std::vector<BrokerEvent>& out) {
    out.emplace_back(events::UserSettings{std::move(m.settings)});
}

// Only the books of the "ORDER" model are depth.
void add_events(msg::LadderBooks&& m, std::vector<BrokerEvent>& out) {
    for (auto& book : m.books) {
        if (book.orderBookSymbol.modelFilter != "ORDER") continue;
        out.emplace_back(events::Depth{to_book(std::move(book))});
    }
}

// Flattens the lists into one event per entry. The symbol is copied and not moved because all
// entries of a list share it; a missing exchange code becomes empty text.
void add_events(msg::TimeAndSaleLists&& m, std::vector<BrokerEvent>& out) {
    for (auto& list : m.lists) {
        for (auto& entry : list.list) {
            out.emplace_back(events::TimeAndSales{
                TimeAndSale{list.symbol, entry.exchangeCode.value_or(std::string()), entry.price,
                            entry.size, entry.time}});
        }
    }
}

void add_events(msg::OrderRejections&& m, std::vector<BrokerEvent>& out) {
    for (auto& r : m.rejections) out.emplace_back(events::OrderRejection{std::move(r)});
}

// Adds no event. The `replace` handler makes dump() substitute invalid UTF-8 instead of throwing,
// so an odd body cannot break the event conversion.
void add_events(msg::Unhandled&& m, std::vector<BrokerEvent>&) {
    if (diag::debug_enabled()) {
        diag::debug("[ws] Unhandled message type={} body={}", m.type,
                    m.body.dump(-1, ' ', false, JsonValue::error_handler_t::replace));
    }
}

}  // namespace

WsMessage dispatch(const WsEnvelope& envelope) {
    // A linear search that stops at the first match, which is why the order of kHandlers matters
    // for speed: a quote is found on the first comparison, while an unknown type passes through
    // the whole table.
    for (const Handler& handler : kHandlers) {
        if (handler.type == envelope.type) return handler.handle(envelope);
    }
    return unhandled(envelope);
}

void to_events(WsMessage&& message, std::vector<BrokerEvent>& out) {
    // Overload resolution picks the add_events for the alternative held, so a type newly added to
    // WsMessage does not compile until it has an overload.
    std::visit([&out](auto&& m) { add_events(std::move(m), out); }, std::move(message));
}

// For callers that want a fresh list; the overload above lets a caller collect several messages in
// one vector.
std::vector<BrokerEvent> to_events(WsMessage&& message) {
    std::vector<BrokerEvent> out;
    to_events(std::move(message), out);
    return out;
}

}  // namespace brevalto::dxtrade
