// The HTTP session's texts: CSRF token, Set-Cookie values, cookie header, query values, URLs.
#include "session_text.hpp"

#include <algorithm>
#include <cstddef>

namespace brevalto::dxtrade {

namespace {

// Parses and builds the small texts an HTTP session exchanges, working on the bytes given and
// keeping no state between calls. Reading goes from a page or header line to a checked token or
// cookie pair, where input that fails a check yields empty text or nullopt instead of an error.
// Writing goes the other way, from a cookie jar, a query value or a base URL to text ready for a
// request. Letter case is folded for ASCII only, so results do not depend on the locale.
constexpr std::size_t kMaxTokenLength = 4096;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Both views point into the page, so they must not outlive it. An absent attribute stays nullopt,
// which differs from one that is present but empty.
struct MetaTag {
    std::optional<std::string_view> name;
    std::optional<std::string_view> content;
};

// Reads the attributes of a tag from just after its name; `pos` ends after the closing ">"
// (or at the end of the page).
MetaTag read_attributes(std::string_view page, std::size_t& pos) {
    MetaTag tag;
    while (pos < page.size()) {
        while (pos < page.size() && (is_space(page[pos]) || page[pos] == '/')) ++pos;
        if (pos >= page.size()) break;
        if (page[pos] == '>') {
            ++pos;
            break;
        }
        // A stray "=" leaves this name empty, but the "=" is consumed below, so the loop still
        // advances.
        const std::size_t name_start = pos;
        while (pos < page.size() && !is_space(page[pos]) && page[pos] != '=' && page[pos] != '>' &&
               page[pos] != '/') {
            ++pos;
        }
        const std::string_view attr = page.substr(name_start, pos - name_start);
        while (pos < page.size() && is_space(page[pos])) ++pos;
        std::optional<std::string_view> value;
        if (pos < page.size() && page[pos] == '=') {
            ++pos;
            while (pos < page.size() && is_space(page[pos])) ++pos;
            if (pos < page.size() && (page[pos] == '"' || page[pos] == '\'')) {
                const char quote = page[pos++];
                const std::size_t end = page.find(quote, pos);
                if (end == std::string_view::npos) {
                    pos = page.size();  // an unclosed value: no attribute
                    break;
                }
                value = page.substr(pos, end - pos);
                pos = end + 1;
            } else {
                // An unquoted value ends at white space or ">", not at "/", so content=a/b is read
                // whole.
                const std::size_t start = pos;
                while (pos < page.size() && !is_space(page[pos]) && page[pos] != '>') ++pos;
                value = page.substr(start, pos - start);
            }
        }
        // The first of duplicate attributes wins, and an attribute without "=" is ignored.
        if (value && equals_ignore_case(attr, "name") && !tag.name) tag.name = value;
        if (value && equals_ignore_case(attr, "content") && !tag.content) tag.content = value;
    }
    return tag;
}

// The range leaves out space, CR, LF and every byte above 0x7E, so a token cannot end a header
// line early.
bool is_plain_token(std::string_view token) {
    return !token.empty() && token.size() <= kMaxTokenLength &&
           std::all_of(token.begin(), token.end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return b >= 0x21 && b <= 0x7E;
           });
}

// The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
// refused. Empty text passes, which is why read_set_cookie checks for an empty name itself.
bool is_cookie_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 || b == '\t') && b != 0x7F && c != ';';
    });
}

}  // namespace

std::string read_csrf_token(std::string_view page) {
    std::size_t pos = 0;
    while (pos < page.size()) {
        const std::size_t open = page.find('<', pos);
        if (open == std::string_view::npos) break;
        pos = open + 1;
        // Five bytes are needed: four for "meta" and one delimiter, which keeps "<metadata" from
        // matching. Testing the size first also keeps page[pos + 4] in range.
        if (page.size() - pos < 5 || !equals_ignore_case(page.substr(pos, 4), "meta") ||
            !(is_space(page[pos + 4]) || page[pos + 4] == '/' || page[pos + 4] == '>')) {
            continue;
        }
        pos += 4;
        const MetaTag tag = read_attributes(page, pos);
        // The attribute's value is compared with its case, unlike its name; a tag without a name
        // never matches. The first match decides: if its content is missing or refused, the result
        // is empty and later tags are not tried.
        if (tag.name == std::string_view("csrf")) {
            return tag.content && is_plain_token(*tag.content) ? std::string(*tag.content)
                                                               : std::string();
        }
    }
    return {};
}

std::optional<std::pair<std::string, std::string>> read_set_cookie(std::string_view value) {
    // Without ";" find gives npos, and substr then keeps the whole value.
    const std::string_view pair = value.substr(0, value.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(pair.substr(0, eq));
    const std::string_view text = trim(pair.substr(eq + 1));
    if (name.empty() || !is_cookie_text(name) || !is_cookie_text(text)) return std::nullopt;
    return std::pair{std::string(name), std::string(text)};
}

// The result is a view into the caller's line and is valid only as long as that buffer.
std::optional<std::string_view> set_cookie_header_value(std::string_view line) {
    constexpr std::string_view kName = "set-cookie:";
    if (line.size() < kName.size() || !equals_ignore_case(line.substr(0, kName.size()), kName)) {
        return std::nullopt;
    }
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// The jar is a std::map, so the pairs come out sorted by name, whatever order they were stored in.
std::string cookie_header(const CookieJar& jar) {
    std::string out;
    for (const auto& [name, value] : jar) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string encode_query_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Unsigned, so that b >> 4 stays a valid index into kHex: byte 0xC3 gives 12 and 3,
        // written %C3.
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                                (b >= '0' && b <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

std::string trim_base_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url);
}

namespace {

// `from` must not be empty, or find would match at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Steps over the inserted text, so a replacement that contains `from` is not replaced
        // again.
        pos += to.size();
    }
    return text;
}

}  // namespace

std::string push_channel_url(std::string_view base_url) {
    std::string url = replace_all(std::string(base_url), "https://", "wss://");
    url = replace_all(std::move(url), "http://", "ws://");
    url +=
        "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
        "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
        "&sessionState=dx-new&guest-mode=false";
    return url;
}

std::string_view url_host(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    return url.substr(0, url.find('/'));
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme = lower(url.substr(0, colon));
    if (scheme == "ws") scheme = "http";
    if (scheme == "wss") scheme = "https";
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:9" splits into "[::1]" and "9". Anything but ":" after the bracket is refused.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const std::size_t at = authority.rfind(':'); at != std::string_view::npos) {
        host = authority.substr(0, at);
        port = authority.substr(at + 1);
    }
    if (host.empty()) return std::nullopt;
    // An empty port passes this check and takes the default below, so "h:" and "h" give the same
    // origin.
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // Leading zeros are gone by now, so "080" and "80" compare equal as text; a lone "0" is kept.
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    return scheme + "://" + lower(host) + ":" + std::string(port);
}

}  // namespace brevalto::dxtrade
