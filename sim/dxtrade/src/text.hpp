// Small text helpers of the simulator: Atmosphere length prefixes, query strings and cookies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dxsim {

// Length of UTF-8 text in UTF-16 code units, as the platform counts a message: a character
// outside the Basic Multilingual Plane counts twice, an invalid byte once.
std::size_t utf16_length(std::string_view utf8);

// "<length>|<message>", the length in UTF-16 code units.
std::string frame_message(std::string_view message);

// Decodes %XX escapes and "+" (a space in a query value).
std::string percent_decode(std::string_view text);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Name/value pairs of a query string ("a=1&b=2"), decoded, in order.
Pairs parse_query(std::string_view query);

// The first value of a name, if present.
std::optional<std::string> find_value(const Pairs& pairs, std::string_view name);
// The same, with the name compared case-insensitively (header names).
std::optional<std::string> find_header(const Pairs& headers, std::string_view name);

// Every "name=value" pair of Cookie headers, values as sent (quotes kept).
Pairs parse_cookies(const Pairs& headers);

bool iequals(std::string_view a, std::string_view b);

}  // namespace dxsim
