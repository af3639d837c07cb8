// The texts of the HTTP session that need no network: the login page's CSRF token, Set-Cookie
// values, the cookie jar's header, query values, and the URLs and hosts made from the base URL.
// All of them are fed bytes and do no I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brevalto::dxtrade {

// The content of the first <meta> tag whose name attribute is "csrf", whatever the order of its
// attributes; empty text when there is none or its content is not a plain token (visible ASCII
// only, at most 4096 bytes), so that nothing from the page can reach a header but a token.
std::string read_csrf_token(std::string_view page);

// The name and value of one Set-Cookie header value (text before the first ";", split at the
// first "=", both trimmed); nullopt without "=" or with an empty name, or when either holds a
// byte that cannot go back into a Cookie header (control characters, ";").
std::optional<std::pair<std::string, std::string>> read_set_cookie(std::string_view value);

// The value of one response header line as libcurl hands it over ("Set-Cookie: v\r\n", the name
// in any case): the text after the colon without the white space around it and the line end;
// nullopt for any other header.
std::optional<std::string_view> set_cookie_header_value(std::string_view line);

// Cookie name -> value.
using CookieJar = std::map<std::string, std::string>;

// "name=value" pairs joined by "; "; empty text for an empty jar.
std::string cookie_header(const CookieJar& jar);

// RFC 3986: unreserved characters stay, every other byte becomes %XX (upper-case hex).
std::string encode_query_value(std::string_view value);

// The base URL without its trailing "/" characters.
std::string trim_base_url(std::string_view base_url);

// The push channel's URL: the base URL with its scheme made ws / wss, and the connector's path
// and Atmosphere query.
std::string push_channel_url(std::string_view base_url);

// The host part of a URL: after the first "://" up to the next "/", port included.
std::string_view url_host(std::string_view url);

// The origin of an absolute http, https, ws or wss URL as "scheme://host:port": the scheme and
// host in lower case, ws written http and wss https (the push channel shares its page's
// origin), the port given or the scheme's default. nullopt for another scheme, a URL without a
// host, or one with user information.
std::optional<std::string> url_origin(std::string_view url);

}  // namespace brevalto::dxtrade
