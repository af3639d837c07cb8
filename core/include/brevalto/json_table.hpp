// Reading a JSON object into a struct by a table of its members.
//
// Each member of the struct is one entry of a table: its JSON name, whether it must be present,
// and the function that reads its value into the struct. `read_object` walks the object once, in
// document order, hands each listed member to its entry's reader and skips the others; a listed
// member given twice fails, and so does an absent required one. Whether null is accepted is the
// reader's business (optional members leave the field absent, defaulted ones refuse it).
//
//     constexpr json::Member<Quote> kQuoteMembers[] = {
//         {"symbol", json::kRequired, json::into<&Quote::symbol, json::read_text>},
//         {"bid", json::kOptional, json::into<&Quote::bid, json::read_number>},
//     };
//     Result<Quote> read_quote(Element value) {
//         return json::read_object<kQuoteMembers>(value, "Quote");
//     }
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brevalto/json.hpp"
#include "brevalto/records_json.hpp"

namespace brevalto::json {

enum class Presence : bool { Optional, Required };
inline constexpr Presence kOptional = Presence::Optional;
inline constexpr Presence kRequired = Presence::Required;

// Reads one member's value into the record; `name` is the member's name for error texts.
template <class T>
using MemberReader = Result<void> (*)(Element value, T& record, std::string_view name);

template <class T>
struct Member {
    std::string_view name;
    Presence presence;
    MemberReader<T> read;
};

namespace detail {

// True when no two entries of the table share a name.
template <class T, std::size_t N>
consteval bool distinct_names(const Member<T> (&members)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (members[i].name == members[j].name) return false;
        }
    }
    return true;
}

template <class T, std::size_t N>
Result<T> walk_object(Element value, std::string_view record, const Member<T> (&members)[N]) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return fail(Error::json(
            fmt::format("invalid type: {}, expected struct {}", type_name(value), record)));
    }
    T out{};
    std::bitset<N> seen;
    for (auto member : object) {
        for (std::size_t i = 0; i < N; ++i) {
            if (member.key != members[i].name) continue;
            if (seen.test(i)) return fail(duplicate_field(members[i].name));
            seen.set(i);
            if (auto r = members[i].read(member.value, out, members[i].name); !r) {
                return fail(std::move(r.error()));
            }
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (members[i].presence == kRequired && !seen.test(i)) {
            return fail(missing_field(members[i].name));
        }
    }
    return out;
}

}  // namespace detail

// Reads `value`, which must be an object ("invalid type: <type>, expected struct <record>"
// otherwise), into a value-initialised record by the table `Members` (a constexpr array of
// Member<T>). A listed member seen twice fails with "duplicate field `name`"; afterwards the
// first absent required member, in table order, fails with "missing field `name`".
template <const auto& Members>
auto read_object(Element value, std::string_view record) {
    static_assert(detail::distinct_names(Members), "a member is listed twice");
    return detail::walk_object(value, record, Members);
}

namespace detail {

template <class M>
struct member_pointer;
template <class C, class F>
struct member_pointer<F C::*> {
    using record = C;
    using field = F;
};

template <auto Read>
using read_value_t = typename decltype(Read(Element{}))::value_type;

}  // namespace detail

// An entry's reader that reads the member with `Read(value, field, name)` into the data member
// `Field` of the record: json::into<&Order::status, json::read_text>.
template <auto Field, auto Read>
Result<void> into(Element value, typename detail::member_pointer<decltype(Field)>::record& record,
                  std::string_view name) {
    return Read(value, record.*Field, name);
}

// Field readers for members that hold records read by `Read(value) -> Result<R>`.

// An optional record: null leaves it absent.
template <auto Read>
Result<void> read_optional_record(Element value, std::optional<detail::read_value_t<Read>>& out,
                                  std::string_view) {
    if (value.is_null()) return {};
    auto read = Read(value);
    if (!read) return fail(std::move(read.error()));
    out = std::move(*read);
    return {};
}

// A record that must be there: null fails as any other non-object does.
template <auto Read>
Result<void> read_record(Element value, detail::read_value_t<Read>& out, std::string_view) {
    auto read = Read(value);
    if (!read) return fail(std::move(read.error()));
    out = std::move(*read);
    return {};
}

// A list of records: null fails ("expected a sequence"); one bad element fails the list.
template <auto Read>
Result<void> read_record_list(Element value, std::vector<detail::read_value_t<Read>>& out,
                              std::string_view name) {
    auto list = read_list(value, name, Read);
    if (!list) return fail(std::move(list.error()));
    out = std::move(*list);
    return {};
}

// An optional list of records: null leaves it absent.
template <auto Read>
Result<void> read_optional_record_list(Element value,
                                       std::optional<std::vector<detail::read_value_t<Read>>>& out,
                                       std::string_view name) {
    if (value.is_null()) return {};
    auto list = read_list(value, name, Read);
    if (!list) return fail(std::move(list.error()));
    out = std::move(*list);
    return {};
}

}  // namespace brevalto::json
