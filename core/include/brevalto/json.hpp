// Reading JSON with simdjson under the records' rules, and turning parsed values into JsonValue.
//
// A record reader walks one object of an already parsed document, so a record can be read
// straight out of a larger message. Every failure is an Error of kind Json naming the problem.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <simdjson.h>

#include "brevalto/error.hpp"
#include "brevalto/records.hpp"

namespace brevalto::json {

using Element = simdjson::dom::element;

// `text` with every integer literal beyond the 64-bit range written as a float ("1e30" stays,
// 18446744073709551616 becomes 18446744073709551616.0); nothing when there is none.
std::optional<std::string> widen_big_integers(std::string_view text);

// Parses `text` with `parser`; the element lives until the parser parses again or dies. Integer
// literals beyond 64 bits read as floats.
Result<Element> parse(simdjson::dom::parser& parser, std::string_view text);

// Short name of an element's JSON type for error texts ("string", "integer", "object" ...).
std::string_view type_name(Element value);

// The element as a generic JSON value (object members sorted by key; a repeated key keeps
// the last value).
JsonValue to_value(Element value);

// The element as compact JSON text.
std::string to_text(Element value);

// Field readers: JSON null leaves the field absent; `field` names the member in errors.
Result<void> read_text(Element value, std::optional<std::string>& out, std::string_view field);
Result<void> read_text_or_any(Element value, std::optional<std::string>& out,
                              std::string_view field);
Result<void> read_number(Element value, std::optional<double>& out, std::string_view field);
void read_lenient_number(Element value, std::optional<double>& out);
Result<void> read_int64(Element value, std::optional<std::int64_t>& out, std::string_view field);
Result<void> read_int32(Element value, std::optional<std::int32_t>& out, std::string_view field);
Result<void> read_uint64(Element value, std::optional<std::uint64_t>& out, std::string_view field);
Result<void> read_bool(Element value, std::optional<bool>& out, std::string_view field);
void read_raw(Element value, std::optional<JsonValue>& out);
Result<void> read_text_map(Element value, std::optional<std::map<std::string, std::string>>& out,
                           std::string_view field);

// A reason as text: a string as it is; an object {"key": ..., "parameters": [...]} as its key
// followed by ": " and the parameters separated by ", " when there are any; null is absent.
Result<void> read_reason(Element value, std::optional<std::string>& out, std::string_view field);
// An instrument named by a string, or an object that names it in its "symbol" member (an
// object without one leaves the field absent).
Result<void> read_instrument_name(Element value, std::optional<std::string>& out,
                                  std::string_view field);

Error invalid_type(Element value, std::string_view expected, std::string_view field);
Error duplicate_field(std::string_view field);
Error missing_field(std::string_view field);

}  // namespace brevalto::json
