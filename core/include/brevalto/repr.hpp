// Debug representations for diagnostic lines: texts quoted, floats with ".0" when whole,
// optional values as None / Some(value), lists as [a, b], maps as {k: v}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brevalto {

std::string repr(std::string_view text);
inline std::string repr(const std::string& text) { return repr(std::string_view(text)); }
inline std::string repr(const char* text) { return repr(std::string_view(text)); }
std::string repr(double value);
std::string repr(bool value);
std::string repr(std::int64_t value);
std::string repr(std::uint64_t value);
inline std::string repr(std::int32_t value) { return repr(static_cast<std::int64_t>(value)); }

// A float as a plain number, whole values with ".0" (1.0, 0.1, -3.25).
std::string float_text(double value);

template <class T>
std::string repr(const std::optional<T>& value);
template <class T>
std::string repr(const std::vector<T>& list);
template <class K, class V>
std::string repr(const std::map<K, V>& map);

template <class T>
std::string repr(const std::optional<T>& value) {
    return value ? "Some(" + repr(*value) + ")" : std::string("None");
}

template <class T>
std::string repr(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += repr(list[i]);
    }
    return out + "]";
}

template <class K, class V>
std::string repr(const std::map<K, V>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ", ";
        first = false;
        out += repr(key) + ": " + repr(value);
    }
    return out + "}";
}

}  // namespace brevalto
