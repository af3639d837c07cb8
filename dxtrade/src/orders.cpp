// The order operations of the DXtrade session: place (after a buying-power pre-check that is
// only logged), cancel, close a position, order history, and the operations answered without
// the network.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brevalto/diag.hpp"
#include "brevalto/price_tick.hpp"
#include "broker.hpp"

namespace brevalto::dxtrade {

namespace {

// The body text of a successful response; the Http error of a refused one.
Result<std::string> answer(Result<HttpResponse> response) {
    if (!response) return fail(std::move(response.error()));
    if (response->status >= 400) return fail(status_error(*response));
    return body_text(std::move(*response));
}

std::string failure_description(const Result<HttpResponse>& response, std::string_view url) {
    return response ? status_description(*response, url) : response.error().text;
}

// Only writes log lines and never throws on a malformed answer: parsing runs with exceptions off,
// and each field's type is checked before it is read. Without a numeric resultingBP the raw body
// is logged instead of the summary.
void log_precheck(const std::string& body) {
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        diag::line("[order] pre-check response: {}", body);
        return;
    }
    const auto bp = answer.find("resultingBP");
    if (bp == answer.end() || !bp->is_number()) {
        diag::line("[order] pre-check response: {}", body);
        return;
    }
    // The effect is optional: when it is missing or not a number, the summary shows 0 for it.
    const auto effect = answer.find("estimatedBPEffect");
    bool pdt = false;
    if (const auto metrics = answer.find("metrics");
        metrics != answer.end() && metrics->is_object()) {
        // The flag counts only as a JSON true; absent or of another type it leaves `pdt` false,
        // since get<bool>() would throw on a text or a number.
        const auto flag = metrics->find("potentialDayTrader");
        pdt = flag != metrics->end() && flag->is_boolean() && flag->get<bool>();
    }
    diag::line("[order] pre-check: resultingBP={}, estimatedBPEffect={}, PDT={}", bp->get<double>(),
               effect != answer.end() && effect->is_number() ? effect->get<double>() : 0.0, pdt);
}

}  // namespace

// The request leaves at_most_once at false, so libcurl may repeat it when a reused connection
// dies. Requests that create or close something therefore go through send_order instead.
Result<HttpResponse> DxTradeBroker::send(std::string_view method, std::string url,
                                         std::optional<std::string> body,
                                         const std::atomic<bool>* cancel) const {
    return http_send(HttpRequest{method, std::move(url), xhr_headers(), std::move(body), cancel},
                     http_);
}

double DxTradeBroker::price_increment(std::string_view symbol) const {
    return reader_ ? reader_->increments().of(symbol) : kDefaultPriceIncrement;
}

// Compares the account the push reader last saw on the platform with the terminal's own, and gives
// an error when the operation must not go out. With no platform account known there is nothing to
// compare, and nothing is refused here.
std::optional<Error> DxTradeBroker::order_refusal(bool guard) const {
    const auto platform = reader_->watch().platform_account();
    if (!platform) return std::nullopt;
    const auto ours = account();
    // A terminal without an account also differs from the platform's, so it is refused too, with
    // "none" in the text.
    if (ours != platform->id) {
        return Error::refused(fmt::format(
            "Orders refused: the platform's account is {}, the terminal's is {} — switch again "
            "with a",
            platform->id, ours.value_or("none")));
    }
    // The paper flag has three states: only a definite true passes without allow_live_. An account
    // the platform's list never named has no flag and is treated like a live one.
    if (guard && !allow_live_ && platform->paper != true) {
        return Error::live_account_guard(platform->id, platform->paper);
    }
    return std::nullopt;
}

// Sends a request that must not go twice and sorts the end into three cases: answered, failed
// before anything was sent, or unknown. The watch must hear of the start and of the end on every
// path, so that a later push of the order can be matched by its request id.
Result<std::string> DxTradeBroker::send_order(std::string url, std::string body,
                                              const std::string& request_id,
                                              OrderTiming& timing) const {
    timing.order_id = request_id;
    SessionWatch& watch = reader_->watch();
    // Registered before the request leaves, because the platform may push the order before its
    // HTTP answer has been read.
    watch.sending(request_id);
    bool may_have_arrived = false;
    HttpRequest request{"POST", std::move(url), xhr_headers(), std::move(body)};
    request.at_most_once = true;
    auto response = http_send(request, http_, &may_have_arrived);
    std::optional<Error> unknown;
    if (!response) {
        // A failure before anything was sent, such as a refused connection, leaves `unknown` empty
        // and returns below as its plain error.
        if (may_have_arrived) unknown = std::move(response.error());
    } else if (response->status < 400 && !diag::is_valid_utf8(response->body)) {
        // A status below 400 with an unreadable body does not tell what became of the order. A
        // status of 400 or more is a known refusal whatever its body holds.
        unknown = Error::io(fmt::format("{}: the answer could not be read", response->url));
    }
    // `sent` is set for any response, but `acknowledged` only for one that settles the outcome;
    // after a failure without a response both stay as they were.
    if (response) {
        timing.sent = response->sent_at;
        if (!unknown) timing.acknowledged = response->answered_at;
    }
    watch.sent(request_id, unknown.has_value());
    if (unknown) {
        diag::line("[order] Outcome unknown for request {}: {}", request_id, unknown->text);
        // A kind of error of its own, so that a caller can tell "may have reached the platform"
        // from an order that surely did not.
        return fail(Error::outcome_unknown(fmt::format(
            "{} (request {} may have reached the platform)", unknown->text, request_id)));
    }
    // The error moved out of `response` above is not needed here: that path has already returned.
    return answer(std::move(response));
}

Result<std::string> DxTradeBroker::place_order(
    std::string_view symbol, std::string_view side, std::string_view order_type, double quantity,
    std::optional<double> limit_price, std::optional<double> stop_price,
    std::string_view time_in_force, std::optional<std::string_view> position_effect,
    std::optional<std::string_view> instrument_id) const {
    OrderTiming timing;
    return place_order_timed(timing, symbol, side, order_type, quantity, limit_price, stop_price,
                             time_in_force, position_effect, instrument_id);
}

Result<std::string> DxTradeBroker::place_order_timed(
    OrderTiming& timing, std::string_view symbol, std::string_view side,
    std::string_view order_type, double quantity, std::optional<double> limit_price,
    std::optional<double> stop_price, std::string_view time_in_force,
    std::optional<std::string_view> position_effect,
    std::optional<std::string_view> instrument_id) const {
    if (auto refused = order_refusal(true)) return fail(std::move(*refused));
    // Checked before any network traffic, so a bad quantity or price costs no request. With a tick
    // of 0.01, a price of 10.005 is refused when the order type sends it.
    auto order = check_order({symbol, side, order_type, quantity, limit_price, stop_price,
                              time_in_force, position_effect, instrument_id},
                             price_increment(symbol));
    if (!order) return fail(std::move(order.error()));
    const std::string account_id = account().value_or("");
    // The tracking id is the suffix: number 1234 and suffix "abc" give "gwt-uid-1234-abc".
    // Pre-check and order carry this same id and payload, so what was checked is what is sent.
    const std::string request_id = request_ids_.next(tracking_id_);
    const std::string payload = order_payload(*order, account_id, default_stock_route_, request_id);
    diag::line("[order] payload: {}", payload);

    // The pre-check's connect limit is the smaller of the usual one and `precheck_`: 30 s and 2 s
    // would give 2 s, as connecting may not outlast the whole request.
    std::string url = fmt::format("{}/api/prospectiveMetrics/orders/single", base_url_);
    diag::line("[order] POST {} (pre-check)", url);
    // A short limit: the order waits for the pre-check, and its price was taken before it.
    const auto precheck = http_send(HttpRequest{"POST", url, xhr_headers(), payload},
                                    HttpTimeouts{std::min(http_.connect, precheck_), precheck_});
    // The pre-check never decides anything: after a time-out, a refusal or an odd answer the order
    // is still sent.
    if (!precheck || precheck->status >= 400) {
        diag::line("[order] pre-check failed (continuing): {}", failure_description(precheck, url));
    } else {
        log_precheck(diag::is_valid_utf8(precheck->body) ? precheck->body : std::string());
    }

    url = fmt::format("{}/api/orders/single", base_url_);
    diag::line("[order] POST {} (order)", url);
    return send_order(std::move(url), payload, request_id, timing);
}

Result<std::string> DxTradeBroker::cancel_order(std::string_view account_id,
                                                std::string_view order_id) const {
    // Cancelling passes no live-account guard, so an open order on a live account can still be
    // withdrawn when live orders are not allowed. The account mismatch check still applies.
    if (auto refused = order_refusal(false)) return fail(std::move(*refused));
    return answer(send("DELETE",
                       fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url_,
                                   encode_query_value(account_id), encode_query_value(order_id)),
                       std::nullopt));
}

Result<std::string> DxTradeBroker::close_position(std::string_view position_code,
                                                  std::string_view symbol) const {
    OrderTiming timing;
    return close_position_timed(timing, position_code, symbol);
}

Result<std::string> DxTradeBroker::close_position_timed(OrderTiming& timing,
                                                        std::string_view position_code,
                                                        std::string_view symbol) const {
    // Closing is guarded like placing an order, but has no price check and no pre-check.
    if (auto refused = order_refusal(true)) return fail(std::move(*refused));
    // The suffix is a fresh UUID here rather than the session's tracking id; the counter is shared
    // with placed orders, so the numbers still differ.
    const std::string request_id = request_ids_.next(uuid_v4());
    const std::string body = close_position_body(account(), position_code, symbol, request_id);
    return send_order(fmt::format("{}/api/positions/close", base_url_), body, request_id, timing);
}

// Success is returned even when the request fails: the outcome goes to the debug log only, and the
// orders themselves arrive on the push channel.
Result<void> DxTradeBroker::request_order_history(std::int64_t start, std::int64_t end) const {
    std::string url =
        fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, start, end);
    diag::debug("[orders] POST {}", url);
    // `url` is copied, not moved, because the failure line below still needs it.
    const auto response = send("POST", url, std::string());
    if (!response || response->status >= 400) {
        diag::debug("[orders] historyToOrders failed: {}", failure_description(response, url));
    } else {
        diag::debug("[orders] historyToOrders request accepted");
    }
    return {};
}

// The push channel keeps both lists current; an empty answer here would wipe them.
Result<std::vector<Position>> DxTradeBroker::refresh_positions() const {
    return fail(Error::config("positions arrive on the push channel; there is nothing to refresh"));
}

Result<std::vector<Order>> DxTradeBroker::refresh_orders() const {
    return fail(Error::config("orders arrive on the push channel; there is nothing to refresh"));
}

}  // namespace brevalto::dxtrade
