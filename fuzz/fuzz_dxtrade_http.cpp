// The texts of the DXtrade HTTP session that come from the platform: the login page (CSRF meta
// tag), the response header lines (Set-Cookie) into the cookie jar and its Cookie header, and a
// response body read as text. Also the query values and URLs made from configured text.
//
// Input: the page, which is also read line by line as response header lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth.hpp"
#include "fuzz_check.hpp"
#include "fuzz_utf8.hpp"
#include "http.hpp"
#include "session_text.hpp"

using namespace brevalto::dxtrade;

namespace {

bool is_visible_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
            return false;
        }
    }
    return true;
}

bool is_cookie_text(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\t') || b == 0x7F || c == ';') return false;
    }
    return true;
}

bool is_trimmed(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    return text.empty() || (!space(text.front()) && !space(text.back()));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void check_token(std::string_view page) {
    const std::string token = read_csrf_token(page);
    if (token.empty()) return;
    // Only a plain token from the page can reach the X-CSRF-Token header.
    FUZZ_CHECK(token.size() <= 4096);
    FUZZ_CHECK(is_visible_ascii(token));
    FUZZ_CHECK(page.find(token) != std::string_view::npos);
}

void check_cookies(std::string_view text) {
    CookieJar jar;
    HttpResponse response;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(start, end - start);
        start = end;
        const auto value = set_cookie_header_value(line);
        if (!value) continue;
        FUZZ_CHECK(line.size() >= 11);
        FUZZ_CHECK(!value->ends_with('\r') && !value->ends_with('\n'));
        response.set_cookies.emplace_back(*value);
        const auto cookie = read_set_cookie(*value);
        if (!cookie) continue;
        const auto& [name, content] = *cookie;
        // Nothing that could end the Cookie header or add a pair to it.
        FUZZ_CHECK(!name.empty() && name.find('=') == std::string::npos);
        FUZZ_CHECK(is_cookie_text(name) && is_cookie_text(content));
        FUZZ_CHECK(is_trimmed(name) && is_trimmed(content));
        jar.insert_or_assign(name, content);
    }
    CookieJar stored;
    store_cookies(stored, response);
    FUZZ_CHECK(stored == jar);

    // The Cookie header reads back into the same jar.
    const std::string header = cookie_header(jar);
    CookieJar back;
    std::string_view rest = header;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const auto cookie = read_set_cookie(rest.substr(0, end));
        FUZZ_CHECK(cookie.has_value());
        FUZZ_CHECK(back.emplace(cookie->first, cookie->second).second);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    FUZZ_CHECK(back == jar);
}

void check_query_value(std::string_view value) {
    const std::string encoded = encode_query_value(value);
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            FUZZ_CHECK(i + 2 < encoded.size());
            const int high = hex_value(encoded[i + 1]);
            const int low = hex_value(encoded[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~');
            decoded.push_back(c);
        }
    }
    FUZZ_CHECK(decoded == value);
}

void check_urls(std::string_view base) {
    const std::string trimmed = trim_base_url(base);
    FUZZ_CHECK(!trimmed.ends_with('/'));
    FUZZ_CHECK(base.starts_with(trimmed));
    const std::string url = push_channel_url(trimmed);
    FUZZ_CHECK(url.find("/client/connector?X-Atmosphere-tracking-id=0&") != std::string::npos);
    const std::string_view host = url_host(trimmed);
    FUZZ_CHECK(host.find('/') == std::string_view::npos);
    FUZZ_CHECK(trimmed.find(host) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_token(text);
    check_cookies(text);

    HttpResponse response;
    response.body = std::string(text);
    auto body = body_text(std::move(response));
    FUZZ_CHECK(body.has_value() == fuzz::is_valid_utf8(text));
    if (body) FUZZ_CHECK(*body == text);

    const std::string_view first_line = text.substr(0, text.find('\n'));
    check_query_value(first_line);
    check_urls(first_line);
    return 0;
}
