// Field readers over simdjson's DOM and conversion to generic JSON values.
#include "brevalto/json.hpp"

#include <cmath>
#include <limits>

namespace brevalto::json {

using simdjson::dom::element_type;

namespace {

// True when the digits of an integer literal (no sign, no leading zeros) are beyond what a
// 64-bit integer holds: above 2^64 - 1, or for a negative number below -2^63.
bool beyond_64_bits(std::string_view digits, bool negative) {
    // Negative numbers are compared by magnitude, so 2^63 itself still fits. Without leading zeros
    // the longer digit string is the larger number, and at equal length text order is number
    // order, so nothing is converted and nothing can overflow.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}

}  // namespace

// Copies the text with `.0` put after integer literals that 64 bits cannot hold, or gives nullopt
// when there are none. `[18446744073709551616]` becomes `[18446744073709551616.0]`, while
// `[18446744073709551615]` gives nullopt. It does not validate: malformed text is left for the
// parser to refuse.
std::optional<std::string> widen_big_integers(std::string_view text) {
    std::string out;
    bool changed = false;
    // Everything before `copied` is in `out` already. Unchanged stretches are appended in one
    // piece when the next literal is widened, and the last one after the loop.
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Skip the string, escapes included.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // The character after a backslash is passed over, so an escaped quote does not end
                // the string. Digits inside strings must not be widened, as that would change the
                // text.
                if (text[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) {
            ++i;
            continue;
        }
        const bool negative = c == '-';
        if (negative) ++i;
        const std::size_t digits_start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        const std::string_view digits = text.substr(digits_start, i - digits_start);
        // A point or exponent right after the digits makes the literal a float already, however
        // long it is; appending `.0` to it would break it.
        const bool integer =
            i >= text.size() || (text[i] != '.' && text[i] != 'e' && text[i] != 'E');
        if (integer && !digits.empty() && beyond_64_bits(digits, negative)) {
            out.append(text.substr(copied, i - copied));
            out.append(".0");
            copied = i;
            changed = true;
        }
        // The rest of a fraction or exponent holds no literal of its own.
        while (i < text.size() && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
               text[i] != ' ' && text[i] != '\n' && text[i] != '\t' && text[i] != '\r') {
            ++i;
        }
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// The element returned points into `parser`, so it holds only while the parser lives and until its
// next parse. `widened` may go at the end of its block, because the parser keeps its own copy of
// the strings.
Result<Element> parse(simdjson::dom::parser& parser, std::string_view text) {
    Element root;
    auto code = parser.parse(text.data(), text.size()).get(root);
    // Any JSON number is a 64-bit float to us, but the parser refuses integer literals beyond
    // 64 bits: written as floats they read as the same numbers. Only failed documents pay.
    if (code == simdjson::NUMBER_ERROR) {
        // A number error without an oversized integer, such as a malformed literal, gives nullopt
        // here and keeps its code.
        if (auto widened = widen_big_integers(text)) {
            code = parser.parse(widened->data(), widened->size()).get(root);
        }
    }
    if (code != simdjson::SUCCESS) return fail(Error::json(simdjson::error_message(code)));
    return root;
}

std::string_view type_name(Element value) {
    switch (value.type()) {
        case element_type::ARRAY:
            return "sequence";
        case element_type::OBJECT:
            return "map";
        case element_type::INT64:
        case element_type::UINT64:
            return "integer";
        case element_type::DOUBLE:
            return "floating point";
        case element_type::STRING:
            return "string";
        case element_type::BOOL:
            return "boolean";
        case element_type::NULL_VALUE:
            return "null";
    }
    return "value";
}

// Builds a copy that no longer depends on the parser, going down through arrays and objects by
// recursion. value_unsafe skips the type check, so it may be used only where the case has settled
// the type.
JsonValue to_value(Element value) {
    switch (value.type()) {
        case element_type::ARRAY: {
            JsonValue out = JsonValue::array();
            const simdjson::dom::array array = value.get_array().value_unsafe();
            for (auto item : array) out.push_back(to_value(item));
            return out;
        }
        case element_type::OBJECT: {
            JsonValue out = JsonValue::object();
            const simdjson::dom::object object = value.get_object().value_unsafe();
            for (auto member : object) {
                out[std::string(member.key)] = to_value(member.value);
            }
            return out;
        }
        case element_type::INT64:
            return value.get_int64().value_unsafe();
        case element_type::UINT64:
            return value.get_uint64().value_unsafe();
        case element_type::DOUBLE:
            return value.get_double().value_unsafe();
        case element_type::STRING:
            return std::string(value.get_string().value_unsafe());
        case element_type::BOOL:
            return value.get_bool().value_unsafe();
        case element_type::NULL_VALUE:
            return nullptr;
    }
    return nullptr;
}

// Compact JSON on one line. With the replace handler, bytes that are not valid UTF-8 become the
// replacement character, where the default handler would throw.
std::string to_text(Element value) {
    return to_value(value).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

Error invalid_type(Element value, std::string_view expected, std::string_view field) {
    return Error::json(fmt::format("invalid type for field `{}`: {}, expected {}", field,
                                   type_name(value), expected));
}

Error duplicate_field(std::string_view field) {
    return Error::json(fmt::format("duplicate field `{}`", field));
}

Error missing_field(std::string_view field) {
    return Error::json(fmt::format("missing field `{}`", field));
}

// Null succeeds and leaves `out` as it was, so with a fresh `out` a null member looks like an
// absent one. A failure leaves `out` alone too.
Result<void> read_text(Element value, std::optional<std::string>& out, std::string_view field) {
    if (value.is_null()) return {};
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
        return fail(invalid_type(value, "a string", field));
    }
    out.emplace(text);
    return {};
}

// Takes what read_text would refuse: a string goes in without quotes, other values but null as
// their JSON text, so [1, 2] gives `[1,2]`. There is no type error to report, so the field name is
// not used.
Result<void> read_text_or_any(Element value, std::optional<std::string>& out, std::string_view) {
    switch (value.type()) {
        case element_type::NULL_VALUE:
            return {};
        case element_type::STRING:
            out.emplace(value.get_string().value_unsafe());
            return {};
        default:
            out = to_text(value);
            return {};
    }
}

Result<void> read_number(Element value, std::optional<double>& out, std::string_view field) {
    switch (value.type()) {
        case element_type::NULL_VALUE:
            return {};
        case element_type::INT64:
            out = static_cast<double>(value.get_int64().value_unsafe());
            return {};
        case element_type::UINT64:
            out = static_cast<double>(value.get_uint64().value_unsafe());
            return {};
        case element_type::DOUBLE:
            out = value.get_double().value_unsafe();
            return {};
        default:
            return fail(invalid_type(value, "f64", field));
    }
}

// Unlike read_number it reports nothing: null, strings, booleans, arrays and objects leave `out`
// unchanged.
void read_lenient_number(Element value, std::optional<double>& out) {
    switch (value.type()) {
        case element_type::INT64:
            out = static_cast<double>(value.get_int64().value_unsafe());
            break;
        case element_type::UINT64:
            out = static_cast<double>(value.get_uint64().value_unsafe());
            break;
        case element_type::DOUBLE:
            out = value.get_double().value_unsafe();
            break;
        default:
            break;
    }
}

namespace {

// The upper bound is strict because 2^63 is a double but not an int64, and casting it would be
// undefined; -2^63 fits and is let in. NaN fails the first comparison, infinities fail a bound.
bool is_whole_in_int64(double d) {
    return d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Reads a JSON integer into [min, max]; fractions, other types and values outside fail.
Result<std::optional<std::int64_t>> read_integer(Element value, std::int64_t min, std::int64_t max,
                                                 std::string_view type, std::string_view field) {
    switch (value.type()) {
        case element_type::NULL_VALUE:
            // Null is a success without a value, distinct from the failure the outer Result
            // carries; the callers then leave `out` alone.
            return std::nullopt;
        case element_type::INT64: {
            const std::int64_t v = value.get_int64().value_unsafe();
            if (v < min || v > max) {
                return fail(Error::json(fmt::format(
                    "invalid value for field `{}`: integer `{}`, expected {}", field, v, type)));
            }
            return v;
        }
        case element_type::UINT64:
            // simdjson gives UINT64 only to integers above the int64 maximum, so such a value is
            // beyond any `max` and needs no comparison.
            return fail(
                Error::json(fmt::format("invalid value for field `{}`: integer `{}`, expected {}",
                                        field, value.get_uint64().value_unsafe(), type)));
        case element_type::DOUBLE: {
            // A float literal with a whole value (1700000000000.0) is that integer.
            const double d = value.get_double().value_unsafe();
            // 1.5 fails here as a wrong type, while 3000000000.0 passes and then fails the range
            // test for an i32 as integer `3000000000`. The check must come before the cast, which
            // is undefined outside int64.
            if (!is_whole_in_int64(d)) return fail(invalid_type(value, type, field));
            const auto v = static_cast<std::int64_t>(d);
            if (v < min || v > max) {
                return fail(Error::json(fmt::format(
                    "invalid value for field `{}`: integer `{}`, expected {}", field, v, type)));
            }
            return v;
        }
        default:
            return fail(invalid_type(value, type, field));
    }
}

}  // namespace

Result<void> read_int64(Element value, std::optional<std::int64_t>& out, std::string_view field) {
    auto v = read_integer(value, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max(), "i64", field);
    if (!v) return fail(std::move(v.error()));
    if (*v) out = **v;
    return {};
}

Result<void> read_int32(Element value, std::optional<std::int32_t>& out, std::string_view field) {
    auto v = read_integer(value, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max(), "i32", field);
    if (!v) return fail(std::move(v.error()));
    if (*v) out = static_cast<std::int32_t>(**v);
    return {};
}

// Does not go through read_integer, whose int64 bounds cannot cover the upper half of this range.
Result<void> read_uint64(Element value, std::optional<std::uint64_t>& out, std::string_view field) {
    switch (value.type()) {
        case element_type::NULL_VALUE:
            return {};
        case element_type::UINT64:
            out = value.get_uint64().value_unsafe();
            return {};
        // Integers up to 2^63 - 1 arrive as INT64 even for an unsigned field, so this is the case
        // for small values; only the sign has to be checked.
        case element_type::INT64: {
            const std::int64_t v = value.get_int64().value_unsafe();
            if (v < 0) {
                return fail(Error::json(fmt::format(
                    "invalid value for field `{}`: integer `{}`, expected u64", field, v)));
            }
            out = static_cast<std::uint64_t>(v);
            return {};
        }
        case element_type::DOUBLE: {
            const double d = value.get_double().value_unsafe();
            // The limit is 2^64, the first double too large for the cast. NaN differs from itself
            // and fails the first test; -0.0 is not below zero and gives 0.
            if (d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0) {
                return fail(invalid_type(value, "u64", field));
            }
            out = static_cast<std::uint64_t>(d);
            return {};
        }
        default:
            return fail(invalid_type(value, "u64", field));
    }
}

Result<void> read_bool(Element value, std::optional<bool>& out, std::string_view field) {
    if (value.is_null()) return {};
    bool b = false;
    if (value.get_bool().get(b) != simdjson::SUCCESS) {
        return fail(invalid_type(value, "a boolean", field));
    }
    out = b;
    return {};
}

// Flattens a reason object to one line: {"key": "K", "parameters": ["a", 5]} gives `K: a, 5`.
// Anything but an object goes to read_text, so plain strings and nulls work and the rest fails.
Result<void> read_reason(Element value, std::optional<std::string>& out, std::string_view field) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return read_text(value, out, field);
    std::string text;
    std::string_view key;
    if (object["key"].get_string().get(key) == simdjson::SUCCESS) text = key;
    simdjson::dom::array parameters;
    if (object["parameters"].get_array().get(parameters) == simdjson::SUCCESS) {
        // The separator goes in before a parameter, so `: ` follows the key only when there is a
        // parameter, and without a key the first parameter starts the text.
        const char* separator = text.empty() ? "" : ": ";
        for (Element p : parameters) {
            std::string_view p_text;
            text += separator;
            if (p.get_string().get(p_text) == simdjson::SUCCESS) {
                text += p_text;
            } else {
                text += to_text(p);
            }
            separator = ", ";
        }
    }
    // With neither part usable the whole object is kept as JSON, so the reason is not lost.
    if (text.empty()) text = to_text(value);
    out = std::move(text);
    return {};
}

// Takes the name as plain text or from an object's `symbol`. An object without a string `symbol`
// succeeds and leaves `out` unchanged, while a number or array fails in read_text.
Result<void> read_instrument_name(Element value, std::optional<std::string>& out,
                                  std::string_view field) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return read_text(value, out, field);
    std::string_view symbol;
    if (object["symbol"].get_string().get(symbol) == simdjson::SUCCESS) out.emplace(symbol);
    return {};
}

// A null at the top leaves `out` unchanged; nulls deeper inside are kept as JSON nulls.
void read_raw(Element value, std::optional<JsonValue>& out) {
    if (!value.is_null()) out = to_value(value);
}

Result<void> read_text_map(Element value, std::optional<std::map<std::string, std::string>>& out,
                           std::string_view field) {
    if (value.is_null()) return {};
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return fail(invalid_type(value, "a map", field));
    }
    // Built apart and moved in at the end, so a bad member leaves `out` untouched. For a repeated
    // key the last value wins.
    std::map<std::string, std::string> map;
    for (auto member : object) {
        std::string_view text;
        if (member.value.get_string().get(text) != simdjson::SUCCESS) {
            return fail(invalid_type(member.value, "a string", field));
        }
        map.insert_or_assign(std::string(member.key), std::string(text));
    }
    out = std::move(map);
    return {};
}

}  // namespace brevalto::json
