// Reading the trading records from JSON, and writing an order back as JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brevalto/json.hpp"
#include "brevalto/records.hpp"

namespace brevalto {

Result<Order> read_order(json::Element value);
Result<OrderLeg> read_order_leg(json::Element value);
Result<Position> read_position(json::Element value);
Result<PositionKey> read_position_key(json::Element value);
Result<Instrument> read_instrument(json::Element value);
Result<AccountMetrics> read_account_metrics(json::Element value);

// Reads a JSON array whose every element is read with `read`; one bad element fails the list.
template <class Read>
auto read_list(json::Element value, std::string_view what, Read&& read)
    -> Result<std::vector<typename decltype(read(value))::value_type>> {
    using T = typename decltype(read(value))::value_type;
    simdjson::dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
        return fail(json::invalid_type(value, "a sequence", what));
    }
    std::vector<T> out;
    out.reserve(array.size());
    for (auto element : array) {
        auto item = read(element);
        if (!item) return fail(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// Parses `text` and reads one record from it with `read`.
template <class Read>
auto read_from_text(std::string_view text, Read&& read) -> decltype(read(json::Element{})) {
    simdjson::dom::parser parser;
    auto root = json::parse(parser, text);
    if (!root) return fail(std::move(root.error()));
    return read(*root);
}

// The order as one compact JSON object: every member in declaration order, absent ones as null.
std::string order_to_json(const Order& order);

}  // namespace brevalto
