// Short locate on the DXtrade session: issue a request, accept or decline an offer. Accept and
// decline both name the offer by the id the push messages give it: the `orderId` of a
// SHORT_LOCATE_ORDER entry in decimal (the `id` of the ShortLocateRequest in the state).
#include <nlohmann/json.hpp>

#include "brevalto/diag.hpp"
#include "broker.hpp"

namespace brevalto::dxtrade {

// Sends each short-locate step as a POST with an empty body and its arguments in the query, then
// turns the reply into a Result. The issue, accept and decline methods only build the URL and name
// the step, which appears in log lines and error texts. A transport error or a status from 400 up
// fails first; after that, a JSON object whose status is FAILED or ERROR fails too. Other replies
// count as success.
Result<void> DxTradeBroker::short_locate(std::string url, std::string_view step) const {
    if (step == "issue") {
        diag::debug("[sls] POST {}", url);
    } else {
        diag::debug("[sls] POST {} ({})", url, step);
    }
    // Copied because send takes url by move, while status_description still needs it afterwards.
    const std::string request_url = url;
    auto response = send("POST", std::move(url), std::string());
    if (!response || response->status >= 400) {
        const std::string why =
            response ? status_description(*response, request_url) : response.error().text;
        diag::debug("[sls] {} failed: {}", step, why);
        return fail(Error::http(fmt::format("Short locate {} failed: {}", step, why)));
    }
    const std::string body = diag::is_valid_utf8(response->body) ? response->body : std::string();
    if (step == "issue") diag::debug("[sls] issue response: {:.500}", body);
    // With false as third argument a parse error gives a discarded value instead of an exception;
    // an empty body ends that way too.
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return {};
    const auto status = answer.find("status");
    if (status == answer.end() || !status->is_string()) return {};
    // get_ref requires the string type checked just above, and the reference lives as long as
    // answer.
    const auto& text = status->get_ref<const std::string&>();
    if (text != "FAILED" && text != "ERROR") return {};
    const auto message = answer.find("message");
    const std::string why = message != answer.end() && message->is_string()
                                ? message->get<std::string>()
                                : std::string("unknown error");
    return fail(Error::http(fmt::format("Short locate {} rejected: {}", step, why)));
}

Result<void> DxTradeBroker::short_locate_issue(std::string_view symbol,
                                               std::int64_t quantity) const {
    // Encoding keeps an "&" in the symbol from starting another parameter: it is sent as %26. The
    // quantity is an integer and needs none.
    return short_locate(fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}",
                                    base_url_, encode_query_value(account().value_or("")),
                                    encode_query_value(symbol), quantity),
                        "issue");
}

Result<void> DxTradeBroker::short_locate_accept(std::string_view locate_order_id) const {
    return short_locate(fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}",
                                    base_url_, encode_query_value(account().value_or("")),
                                    encode_query_value(locate_order_id)),
                        "accept");
}

Result<void> DxTradeBroker::short_locate_decline(std::string_view locate_id) const {
    // The id's query key is locateId here but shortLocateOrderId in accept, so the two URLs are
    // not interchangeable.
    return short_locate(
        fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url_,
                    encode_query_value(account().value_or("")), encode_query_value(locate_id)),
        "decline");
}

}  // namespace brevalto::dxtrade
