// Market data and instrument lookup of the DXtrade session: quote, depth and time-and-sales
// subscriptions, symbol search and instrument details.
#include "brevalto/diag.hpp"
#include "brevalto/records_json.hpp"
#include "broker.hpp"
#include "wire.hpp"

namespace brevalto::dxtrade {

namespace {

// Reads a successful response's body; the Http or Io error otherwise.
Result<std::string> answer(Result<HttpResponse> response) {
    if (!response) return fail(std::move(response.error()));
    // http_send hands back any status as a response, so a refusal such as 404 turns into an error
    // only here.
    if (response->status >= 400) return fail(status_error(*response));
    return body_text(std::move(*response));
}

// Keeps the reader's own text behind the prefix and makes it an Io error, the same kind body_text
// gives for a body that is not valid UTF-8.
Error unreadable(const Error& error) {
    return Error::io(fmt::format("Failed to read JSON: {}", error.text));
}

}  // namespace

// Returns nothing: a failed or refused subscription ends in the debug log, so a caller cannot tell
// it from an accepted one. `topic` and `what` only shape those log lines. `cancel` is read while
// the request runs and must stay valid until this returns.
void DxTradeBroker::put_subscription(std::string_view topic, std::string_view what, std::string url,
                                     std::string body, const std::atomic<bool>* cancel) const {
    diag::debug("[{}] PUT {} body={}", topic, url, body);
    // send() takes `url` over, yet the failure line needs the requested address to show whether
    // the request was redirected.
    const std::string request_url = url;
    auto response = send("PUT", std::move(url), std::move(body), cancel);
    if (!response || response->status >= 400) {
        diag::debug("[{}] {}subscribe failed: {}", topic, what,
                    response ? status_description(*response, request_url) : response.error().text);
        return;
    }
    if (diag::debug_enabled()) {
        // A body that is not valid UTF-8 is logged as an empty text; a valid one is cut to 500
        // characters in the line below.
        const std::string text =
            diag::is_valid_utf8(response->body) ? response->body : std::string();
        diag::debug("[{}] {}subscribe response: {:.500}", topic, what, text);
    }
}

// The two requests go out one after the other, and the second is tried even when the first failed.
// Only the second carries `drop`; the instruments request names just the symbols wanted.
void DxTradeBroker::send_quote_subscription(const std::vector<std::string>& symbols,
                                            const std::vector<std::string>& drop,
                                            const std::atomic<bool>& cancel) const {
    put_subscription("instruments", "",
                     fmt::format("{}/api/instruments/subscribeInstrumentSymbols", base_url_),
                     instruments_body(symbols), &cancel);
    put_subscription("quotes", "marketdata ", fmt::format("{}/api/marketdata", base_url_),
                     symbols_change_body(symbols, drop), &cancel);
}

// Handed to the connector's worker: the caller (the application's loop) never waits for it.
Result<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string>& symbols) const {
    quotes_.want(symbols);
    return {};
}

// Also handed to workers, which send the latest wish: what was added and then removed before
// the worker got to it never reaches the platform.
Result<void> DxTradeBroker::subscribe_depth(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) const {
    depth_.change(add, remove);
    return {};
}

Result<void> DxTradeBroker::subscribe_time_and_sales(const std::vector<std::string>& add,
                                                     const std::vector<std::string>& remove) const {
    tas_.change(add, remove);
    return {};
}

Result<std::vector<SymbolMatch>> DxTradeBroker::search_symbols(std::string_view text) const {
    // The text is encoded because a space or an & in it would otherwise break the query or start
    // another parameter.
    auto body = answer(send("GET",
                            fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&"
                                        "instrumentTypes=ETF&groupBy=NONE",
                                        base_url_, encode_query_value(text)),
                            std::nullopt));
    if (!body) return fail(std::move(body.error()));
    // Reached only with a body from a status below 400, so a refusal keeps its Http error and is
    // never reported as unreadable JSON.
    auto matches = read_suggest_response(*body);
    if (!matches) return fail(unreadable(matches.error()));
    return matches;
}

Result<Instrument> DxTradeBroker::instrument_details(std::string_view symbol) const {
    auto body = answer(send("GET",
                            fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&"
                                        "withExDividends=true",
                                        base_url_, encode_query_value(symbol)),
                            std::nullopt));
    if (!body) return fail(std::move(body.error()));
    auto instrument = read_from_text(*body, read_instrument);
    if (!instrument) return fail(unreadable(instrument.error()));
    return instrument;
}

}  // namespace brevalto::dxtrade
