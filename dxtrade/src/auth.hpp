// Login and account switch: the browser header sets, the login page and its CSRF token, the
// login request, and the account-switch request.
#pragma once

#include <string>
#include <string_view>

#include "brevalto/credentials.hpp"
#include "http.hpp"
#include "session_text.hpp"

namespace brevalto::dxtrade {

// Headers of the login page request, in order.
Headers navigation_headers();

// The XHR header set in order; a null csrf token or tracking id leaves its row out (the login
// request sends neither, the account switch no tracking id).
Headers xhr_headers(std::string_view base_url, const std::string* csrf_token,
                    const std::string* tracking_id, std::string cookie);

// Stores every Set-Cookie value of a response in the jar.
void store_cookies(CookieJar& jar, const HttpResponse& response);

// The login page: its cookies go into the jar, its CSRF token is returned. On a failure below
// HTTP, `stage` (when given) tells which step failed.
Result<std::string> load_login_page(std::string_view base_url, CookieJar& jar,
                                    const HttpTimeouts& timeouts, HttpStage* stage = nullptr);

// POST /api/auth/login; its cookies go into the jar.
Result<void> login(std::string_view base_url, const Credentials& credentials, CookieJar& jar,
                   const HttpTimeouts& timeouts);

// POST /api/accounts/switch for `account_id`, its cookies stored in the jar. A transport
// failure is an error; any status is returned with the response.
Result<HttpResponse> switch_account(std::string_view base_url, const std::string& csrf_token,
                                    std::string_view account_id, CookieJar& jar,
                                    const HttpTimeouts& timeouts);

}  // namespace brevalto::dxtrade
