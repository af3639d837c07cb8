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
    if (value && value->get_string().get(text) == simdjson::SUCCESS) return text;
    return {};
}

void fill_in(Order& order, const std::string& account_id) {
    if (!order.account && !account_id.empty()) order.account = account_id;
    if (!order.instrument && order.instruments && order.instruments->is_object() &&
        !order.instruments->empty()) {
        order.instrument = order.instruments->begin().key();
    }
    if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_text(*order.createdTime);
    if (!order.transactionTime) {
        if (order.lastFillTime) {
            order.transactionTime = epoch_ms_text(*order.lastFillTime);
        } else if (order.modifiedTime) {
            order.transactionTime = epoch_ms_text(*order.modifiedTime);
        }
    }
}

ShortLocateStatus order_state(std::string_view state) {
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") {
        return ShortLocateStatus::Accepted;
    }
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;  // "PRICE_INQUIRED" and anything unknown
}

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
    r.id = fmt::format("{}", w.orderId);
    r.symbol = std::move(w.symbol);
    r.destination = std::move(w.provider);
    r.created_at = w.createdTime >= 1 ? epoch_ms_text(w.createdTime) : now_text();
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
    if (b.id) {
        r.id = std::move(*b.id);
    } else if (b.requestId) {
        r.id = std::move(*b.requestId);
    } else {
        return std::nullopt;
    }
    r.symbol = b.symbol.value_or(std::string());
    r.destination = b.destination.value_or(std::string());
    r.requested_quantity = b.requestedQuantity.value_or(b.quantity.value_or(0));
    // Without an offer nothing is offered: quantity and price stay 0, and the total is the
    // platform's total cost if it sent one.
    if (b.availableQuantity || b.rate || b.ratePerShare) {
        r.quantity = b.availableQuantity.value_or(r.requested_quantity);
        r.price = b.ratePerShare.value_or(b.rate.value_or(0.0));
        if (b.expiresAt) {
            r.expires_at = std::move(*b.expiresAt);
        } else if (b.expirationTime) {
            r.expires_at = epoch_ms_text(*b.expirationTime);
        }
    }
    r.total = b.totalCost.value_or(static_cast<double>(r.quantity) * r.price);
    r.created_at = b.createdTime ? epoch_ms_text(*b.createdTime) : now_text();
    r.status = update_status(b.status);
    return r;
}

// "MESSAGE": the rejected orders among the trade-log messages.
std::vector<OrderRejection> rejections(simdjson::dom::array messages) {
    std::vector<OrderRejection> out;
    for (Element message : messages) {
        if (member_text(message, "messageCategory") != "TRADE_LOG") continue;
        const auto params = member(message, "parametersTO");
        if (!params) continue;
        if (member_text(*params, "orderStatus") != "REJECTED") continue;
        OrderRejection r;
        if (const auto reason = member(*params, "rejectReason")) {
            std::optional<std::string> text;
            if (json::read_reason(*reason, text, "rejectReason") && text)
                r.reason = std::move(*text);
        }
        r.symbol = member_text(*params, "symbol");
        const auto key = member(*params, "orderKey");
        std::string_view key_text;
        if (key && key->get_string().get(key_text) == simdjson::SUCCESS) {
            r.code = key_text;
        } else {
            r.code = member_text(*params, "orderCode");
        }
        if (r.reason.empty()) continue;
        diag::line("[ws] ORDER REJECTED: symbol={} reason={}", r.symbol, r.reason);
        out.push_back(std::move(r));
    }
    return out;
}

template <class Read>
auto read_body(const WsEnvelope& envelope, Read&& read) {
    return read_list(envelope.body, "body", std::forward<Read>(read));
}

AccountEntry to_entry(DxTradeAccount&& a) {
    return AccountEntry{std::move(a.id),       std::move(a.accountCode),     std::move(a.cashType),
                        std::move(a.currency), std::move(a.tradeAssetTypes), a.paperMoney};
}

DepthBook to_book(LadderBookWire&& book) {
    auto levels = [](std::vector<LadderLevelWire>&& wire) {
        std::vector<DepthLevel> out;
        out.reserve(wire.size());
        for (auto& level : wire) {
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

std::string epoch_ms_text(std::int64_t ms) {
    // Whole seconds, rounded towards the past like the milliseconds they drop.
    const std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
    if (seconds < kFirst || seconds > kLast) return {};
    const std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    const std::int64_t in_day = seconds - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, in_day / 3600,
                       in_day / 60 % 60, in_day % 60);
}

WsMessage dispatch(const WsEnvelope& envelope) {
    const std::string_view type = envelope.type;
    const Element body = envelope.body;
    // The body is only ever written to a debug line: copied only when that is on.
    auto unhandled = [&] {
        return msg::Unhandled{std::string(type),
                              diag::debug_enabled() ? json::to_value(body) : JsonValue()};
    };
    auto failed = [&](const Error& error) {
        diag::debug("[ws] Failed to parse {} body: {}", type, error.text);
        return unhandled();
    };
    auto raw_body_line = [&] {
        if (diag::debug_enabled()) diag::debug("[ws] {} raw body: {}", type, body_text(body));
    };

    if (type == "QUOTE") {
        // The hot path: quotes go straight into price updates, without a list of wire records.
        simdjson::dom::array array;
        if (body.get_array().get(array) != simdjson::SUCCESS) {
            return failed(json::invalid_type(body, "a sequence", "body"));
        }
        msg::Quotes out;
        out.updates.reserve(array.size());
        for (Element element : array) {
            auto q = read_quote_wire(element);
            if (!q) return failed(q.error());
            if (!q->symbol) continue;
            out.updates.push_back(
                PriceUpdate{std::move(*q->symbol), q->bid, q->ask, q->markPrice, q->date, {}});
        }
        return out;
    }
    if (type == "TRADE") {
        simdjson::dom::array array;
        if (body.get_array().get(array) != simdjson::SUCCESS) {
            return failed(json::invalid_type(body, "a sequence", "body"));
        }
        msg::Trades out;
        out.updates.reserve(array.size());
        for (Element element : array) {
            auto t = read_trade_wire(element);
            if (!t) return failed(t.error());
            if (!t->symbol) continue;
            out.updates.push_back(
                PriceUpdate{std::move(*t->symbol), {}, {}, t->last, t->time, t->volume});
        }
        return out;
    }
    if (type == "SUMMARY") {
        auto wire = read_body(envelope, read_summary_wire);
        if (!wire) return failed(wire.error());
        return msg::Summaries{};
    }
    if (type == "ACCOUNTS") {
        auto accounts = read_accounts_body(body);
        if (!accounts) return failed(accounts.error());
        return msg::Accounts{std::move(accounts->availableAccounts),
                             std::move(accounts->currentAccount)};
    }
    if (type == "ACCOUNT_SWITCHED") {
        const auto account = member(body, "accountId");
        std::string id = account ? id_text(*account) : std::string();
        diag::debug("[ws] ACCOUNT_SWITCHED to {}", id);
        return msg::AccountSwitched{std::move(id)};
    }
    if (type == "ACCOUNT_METRICS") {
        auto metrics = read_account_metrics_body(body);
        if (!metrics) return failed(metrics.error());
        if (!metrics->allMetrics) return unhandled();
        return msg::AccountMetrics{std::move(*metrics->allMetrics), id_text(envelope.account_id)};
    }
    if (type == "ORDERS") {
        raw_body_line();
        auto orders = read_body(envelope, read_order);
        if (!orders) return failed(orders.error());
        std::string account_id = id_text(envelope.account_id);
        for (auto& order : *orders) fill_in(order, account_id);
        return msg::Orders{std::move(account_id), std::move(*orders)};
    }
    if (type == "POSITIONS") {
        raw_body_line();
        auto positions = read_body(envelope, read_position);
        if (!positions) return failed(positions.error());
        return msg::Positions{id_text(envelope.account_id), std::move(*positions)};
    }
    if (type == "SHORT_LOCATE_DESTINATIONS") {
        auto destinations = read_short_locate_destinations_body(body);
        if (!destinations) return failed(destinations.error());
        return msg::ShortLocateDestinations{std::move(destinations->destinationCodes)};
    }
    if (type == "SHORT_LOCATE_ORDER") {
        raw_body_line();
        auto wire = read_body(envelope, read_short_locate_order_wire);
        if (!wire) return failed(wire.error());
        msg::ShortLocateOrders out;
        out.requests.reserve(wire->size());
        for (auto& w : *wire) out.requests.push_back(from_order(std::move(w)));
        return out;
    }
    if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" ||
        type == "SHORT_LOCATE_STATUS" || type == "SHORT_LOCATE_REQUEST") {
        raw_body_line();
        auto update = read_short_locate_update_body(body);
        if (!update) return failed(update.error());
        auto request = from_update(std::move(*update));
        if (!request) {
            diag::debug("[ws] Failed to convert {} body to ShortLocateRequest", type);
            return unhandled();
        }
        return msg::ShortLocateChange{std::move(*request)};
    }
    if (type == "INSTRUMENTS") {
        auto instruments = read_body(envelope, read_instrument);
        if (!instruments) return failed(instruments.error());
        return msg::Instruments{std::move(*instruments)};
    }
    if (type == "VODO_DEFAULT_BROKERAGE_ROUTING") {
        auto routes = read_default_routes_body(body);
        if (!routes) {
            diag::debug("[ws] Failed to parse VODO_DEFAULT_BROKERAGE_ROUTING: {}",
                        routes.error().text);
            return unhandled();
        }
        if (diag::debug_enabled())
            diag::debug("[ws] DEFAULT_ROUTES: {}", repr(routes->defaultRoutes));
        return msg::DefaultRoutes{std::move(routes->defaultRoutes)};
    }
    if (type == "USER_SETTINGS") {
        auto settings = read_user_settings_body(body);
        if (!settings) {
            diag::debug("[ws] Failed to parse USER_SETTINGS: {}", settings.error().text);
            return unhandled();
        }
        diag::debug("[ws] USER_SETTINGS: {} keys", settings->settings.size());
        return msg::UserSettings{std::move(settings->settings)};
    }
    if (type == "LADDER") {
        auto books = read_body(envelope, read_ladder_book_wire);
        if (!books) return failed(books.error());
        return msg::LadderBooks{std::move(*books)};
    }
    if (type == "TIME_AND_SALE") {
        auto lists = read_body(envelope, read_time_and_sale_symbol_wire);
        if (!lists) return failed(lists.error());
        return msg::TimeAndSaleLists{std::move(*lists)};
    }
    if (type == "MESSAGE") {
        simdjson::dom::array messages;
        if (body.get_array().get(messages) != simdjson::SUCCESS) return unhandled();
        auto found = rejections(messages);
        if (found.empty()) return unhandled();
        return msg::OrderRejections{std::move(found)};
    }
    return unhandled();
}

void to_events(WsMessage&& message, std::vector<BrokerEvent>& out) {
    auto quotes = [&out](std::vector<PriceUpdate>& updates) {
        for (auto& u : updates) out.emplace_back(events::Quote{std::move(u)});
    };
    std::visit(
        [&](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::Quotes> || std::is_same_v<M, msg::Trades> ||
                          std::is_same_v<M, msg::Summaries>) {
                quotes(m.updates);
            } else if constexpr (std::is_same_v<M, msg::Accounts>) {
                events::Accounts e;
                e.available.reserve(m.available.size());
                for (auto& a : m.available) e.available.push_back(to_entry(std::move(a)));
                if (m.current) e.current = to_entry(std::move(*m.current));
                out.emplace_back(std::move(e));
            } else if constexpr (std::is_same_v<M, msg::AccountSwitched>) {
                out.emplace_back(events::AccountSwitched{std::move(m.account_id)});
            } else if constexpr (std::is_same_v<M, msg::AccountMetrics>) {
                out.emplace_back(events::AccountMetrics{std::move(m.account_id), m.metrics});
            } else if constexpr (std::is_same_v<M, msg::Orders>) {
                out.emplace_back(events::Orders{std::move(m.account_id), std::move(m.orders)});
            } else if constexpr (std::is_same_v<M, msg::Positions>) {
                out.emplace_back(
                    events::Positions{std::move(m.account_id), std::move(m.positions)});
            } else if constexpr (std::is_same_v<M, msg::Instruments>) {
                out.emplace_back(events::Instrument{std::move(m.instruments)});
            } else if constexpr (std::is_same_v<M, msg::ShortLocateDestinations>) {
                out.emplace_back(events::ShortLocateDestinations{std::move(m.destinations)});
            } else if constexpr (std::is_same_v<M, msg::ShortLocateChange>) {
                out.emplace_back(events::ShortLocateUpdate{std::move(m.request)});
            } else if constexpr (std::is_same_v<M, msg::ShortLocateOrders>) {
                for (auto& r : m.requests)
                    out.emplace_back(events::ShortLocateUpdate{std::move(r)});
            } else if constexpr (std::is_same_v<M, msg::DefaultRoutes>) {
                out.emplace_back(events::DefaultRoutes{std::move(m.routes)});
            } else if constexpr (std::is_same_v<M, msg::UserSettings>) {
                out.emplace_back(events::UserSettings{std::move(m.settings)});
            } else if constexpr (std::is_same_v<M, msg::LadderBooks>) {
                for (auto& book : m.books) {
                    if (book.orderBookSymbol.modelFilter != "ORDER") continue;
                    out.emplace_back(events::Depth{to_book(std::move(book))});
                }
            } else if constexpr (std::is_same_v<M, msg::TimeAndSaleLists>) {
                for (auto& list : m.lists) {
                    for (auto& entry : list.list) {
                        out.emplace_back(events::TimeAndSales{
                            TimeAndSale{list.symbol, entry.exchangeCode.value_or(std::string()),
                                        entry.price, entry.size, entry.time}});
                    }
                }
            } else if constexpr (std::is_same_v<M, msg::OrderRejections>) {
                for (auto& r : m.rejections) out.emplace_back(events::OrderRejection{std::move(r)});
            } else {
                static_assert(std::is_same_v<M, msg::Unhandled>);
                if (diag::debug_enabled()) {
                    diag::debug("[ws] Unhandled message type={} body={}", m.type,
                                m.body.dump(-1, ' ', false, JsonValue::error_handler_t::replace));
                }
            }
        },
        std::move(message));
}

std::vector<BrokerEvent> to_events(WsMessage&& message) {
    std::vector<BrokerEvent> out;
    to_events(std::move(message), out);
    return out;
}

}  // namespace brevalto::dxtrade
