// Login and account switch requests.
#include "auth.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brevalto::dxtrade {

namespace {

// Sends the HTTP requests that begin a platform session and move it between accounts: the login
// page, the login itself and the account switch. The caller owns the cookie jar, and it is what
// links the requests: the login page fills it, then login and switch send its cookies and add
// those they get back. The page has to be loaded first, since it also yields the CSRF token that
// the switch must present. Failures come back as Result errors.
constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

}  // namespace

Headers navigation_headers() {
    return {
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
         "*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

Headers xhr_headers(std::string_view base_url, const std::string* csrf_token,
                    const std::string* tracking_id, std::string cookie) {
    Headers headers;
    // Room for the full set of 16 rows; with both the token and the tracking id left out, 14 are
    // used.
    headers.reserve(16);
    headers.emplace_back("Content-Type", kJsonContentType);
    headers.emplace_back("Accept", "*/*");
    headers.emplace_back("Accept-Language", "en-US,en;q=0.9");
    headers.emplace_back("Accept-Encoding", "gzip, deflate, br, zstd");
    headers.emplace_back("X-Requested-With", "XMLHttpRequest");
    if (csrf_token) headers.emplace_back("X-CSRF-Token", *csrf_token);
    if (tracking_id) headers.emplace_back("X-Atmosphere-tracking-id", *tracking_id);
    headers.emplace_back("Sec-CH-UA", kSecChUa);
    headers.emplace_back("Sec-CH-UA-Mobile", "?0");
    headers.emplace_back("Sec-CH-UA-Platform", "\"Linux\"");
    headers.emplace_back("Sec-Fetch-Dest", "empty");
    headers.emplace_back("Sec-Fetch-Mode", "cors");
    headers.emplace_back("Sec-Fetch-Site", "same-origin");
    headers.emplace_back("Origin", std::string(base_url));
    // The slash is added here, so base_url must come without one at its end, or the Referer would
    // end in two.
    headers.emplace_back("Referer", fmt::format("{}/", base_url));
    headers.emplace_back("Cookie", std::move(cookie));
    return headers;
}

void store_cookies(CookieJar& jar, const HttpResponse& response) {
    for (const auto& value : response.set_cookies) {
        // A value that read_set_cookie can't read is skipped. For a repeated name the last value
        // wins, both within one response and over what the jar already held.
        if (auto cookie = read_set_cookie(value))
            jar.insert_or_assign(cookie->first, cookie->second);
    }
}

Result<std::string> load_login_page(std::string_view base_url, CookieJar& jar,
                                    const HttpTimeouts& timeouts, HttpStage* stage) {
    auto response = http_send({"GET", std::string(base_url), navigation_headers(), {}}, timeouts,
                              nullptr, stage);
    if (!response) return fail(std::move(response.error()));
    if (response->status >= 400) return fail(status_error(*response));
    store_cookies(jar, *response);
    auto page = body_text(std::move(*response));
    if (!page) return fail(std::move(page.error()));
    return read_csrf_token(*page);
}

Result<void> login(std::string_view base_url, const Credentials& credentials, CookieJar& jar,
                   const HttpTimeouts& timeouts) {
    // The replace handler turns invalid UTF-8 in a credential into U+FFFD where dump would
    // otherwise throw.
    std::string body;
    try {
        // nlohmann writes the members sorted: password, then username.
        body =
            nlohmann::json{{"username", credentials.username}, {"password", credentials.password}}
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fail(Error::json(e.what()));
    }
    auto response =
        http_send({"POST", fmt::format("{}/api/auth/login", base_url),
                   xhr_headers(base_url, nullptr, nullptr, cookie_header(jar)), std::move(body)},
                  timeouts);
    if (!response) return fail(std::move(response.error()));
    if (response->status >= 400) return fail(status_error(*response));
    store_cookies(jar, *response);
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(response->body);
    } catch (const std::exception& e) {
        return fail(Error::io(fmt::format("Failed to read JSON: {}", e.what())));
    }
    // A status below 400 is not enough: the answer must hold loginInfoTO.successful as a JSON
    // boolean true. The string "true", a missing member or an answer that is an array all count as
    // a failed login. The type checks come before each access because this runs outside the try
    // block, where a nlohmann type error would leave the function as an exception.
    const auto* info =
        answer.is_object() && answer.contains("loginInfoTO") ? &answer["loginInfoTO"] : nullptr;
    const bool ok = info && info->is_object() && info->contains("successful") &&
                    (*info)["successful"].is_boolean() && (*info)["successful"].get<bool>();
    if (!ok) {
        return fail(Error::login(
            fmt::format("Login failed: {}",
                        answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))));
    }
    return {};
}

Result<HttpResponse> switch_account(std::string_view base_url, const std::string& csrf_token,
                                    std::string_view account_id, CookieJar& jar,
                                    const HttpTimeouts& timeouts) {
    auto response = http_send({"POST",
                               fmt::format("{}/api/accounts/switch?accountId={}", base_url,
                                           encode_query_value(account_id)),
                               xhr_headers(base_url, &csrf_token, nullptr, cookie_header(jar)),
                               {}},
                              timeouts);
    if (!response) return fail(std::move(response.error()));
    // Done before anyone looks at the status, so the cookies of a refused switch enter the jar
    // too.
    store_cookies(jar, *response);
    return response;
}

}  // namespace brevalto::dxtrade
