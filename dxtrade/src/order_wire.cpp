// Request bodies and client request ids of the broker operations.
#include "order_wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "brevalto/price_tick.hpp"

namespace brevalto::dxtrade {

namespace {

// The match is exact and case-sensitive: any other text counts as a type without a limit price.
// check_order and order_payload both ask here, so the price checked is the price sent.
bool sends_limit(std::string_view type) {
    return type == "LIMIT" || type == "STOP_LIMIT";
}
// STOP_LIMIT is in both tests and so needs both prices; a type in neither, such as MARKET, sends
// none.
bool sends_stop(std::string_view type) {
    return type == "STOP_MARKET" || type == "STOP_LIMIT";
}

// Works on the caller's optional in place: on success it holds the price that to_tick returned, on
// failure it is left as it was.
Result<void> check_price(std::optional<double>& price, std::string_view what,
                         std::string_view order_type, std::string_view symbol, double increment) {
    if (!price) {
        return fail(Error::config(fmt::format("A {} order needs a {} price", order_type, what)));
    }
    // The finite test is needed besides the comparison, because NaN <= 0 is false and would let
    // NaN through.
    if (!std::isfinite(*price) || *price <= 0) {
        return fail(
            Error::config(fmt::format("The {} price {} is not a number above zero", what, *price)));
    }
    const auto on_tick = to_tick(*price, increment, TickRounding::Exact);
    if (!on_tick) {
        return fail(Error::config(fmt::format("The {} price {} is not on the tick {} of {}", what,
                                              *price, increment, symbol)));
    }
    price = *on_tick;
    return {};
}

// Writes a whole quantity as an integer, so -100.0 becomes -100 without a decimal part. Fractions,
// zero and values of 2^63 or more in size go to json_number_text.
std::string quantity_text(double signed_quantity) {
    // Converting a double outside the signed 64-bit range is undefined, so the size is tested
    // before the cast.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (signed_quantity != 0 && std::trunc(signed_quantity) == signed_quantity &&
        std::abs(signed_quantity) < kLimit) {
        return fmt::format("{}", static_cast<std::int64_t>(signed_quantity));
    }
    return json_number_text(signed_quantity);
}

// An empty list gives [], so the key before it always has a value.
void append_list(std::string& out, const std::vector<std::string>& symbols) {
    out += '[';
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i) out += ',';
        out += json_string(symbols[i]);
    }
    out += ']';
}

// Writes two entries per symbol, one for each model: two symbols give four objects. The first flag
// spans both loops, so commas also fall between the entries of different symbols.
void append_depth_list(std::string& out, const std::vector<std::string>& symbols) {
    out += '[';
    bool first = true;
    for (const auto& s : symbols) {
        for (std::string_view model : {"ORDER", "COMPOSITE_REGIONAL"}) {
            if (!first) out += ',';
            first = false;
            out += fmt::format(R"({{"modelFilter":"{}","symbol":{}}})", model, json_string(s));
        }
    }
    out += ']';
}

// One engine per thread, seeded on that thread's first use, so callers need no lock around it.
std::mt19937_64& random_engine() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

}  // namespace

// Takes the order by value and returns the corrected copy, so the caller must send the returned
// order and not its own. The text fields are views: what they point to must outlive the result.
Result<OrderRequest> check_order(OrderRequest order, double increment) {
    if (!std::isfinite(order.quantity) || order.quantity <= 0) {
        return fail(Error::config(
            fmt::format("The quantity {} is not a number above zero", order.quantity)));
    }
    // A leftover limit price on a STOP_MARKET order is dropped without being checked, while a
    // STOP_LIMIT order has its limit checked first and then its stop.
    if (sends_limit(order.order_type)) {
        auto ok =
            check_price(order.limit_price, "limit", order.order_type, order.symbol, increment);
        if (!ok) return fail(std::move(ok.error()));
    } else {
        order.limit_price.reset();
    }
    if (sends_stop(order.order_type)) {
        auto ok = check_price(order.stop_price, "stop", order.order_type, order.symbol, increment);
        if (!ok) return fail(std::move(ok.error()));
    } else {
        order.stop_price.reset();
    }
    return order;
}

// Appends the keys by hand in sorted order, so a new key must go in at its alphabetical place.
// accountId is always written first, which lets every later top-level piece start with its comma.
std::string order_payload(const OrderRequest& order, std::string_view account,
                          const std::optional<std::string>& route, std::string_view request_id) {
    // The side alone decides the sign: SELL with 100 or -100 gives -100, any other side gives 100.
    const double magnitude = std::abs(order.quantity);
    const double signed_quantity = order.side == "SELL" ? -magnitude : magnitude;
    std::string out;
    out.reserve(384);
    out += R"({"accountId":)";
    out += json_string(account);
    if (route) {
        out += R"(,"additionalParameters":{"DXBRO_ROUTING":)";
        out += json_string(*route);
        out += '}';
    }
    out += R"(,"legs":[{)";
    // An instrument id that is not a whole 64-bit integer is left out, and the leg is then known
    // by its symbol alone.
    const auto id = order.instrument_id ? whole_integer(*order.instrument_id) : std::nullopt;
    if (id) out += fmt::format(R"("instrumentId":{},)", *id);
    out += R"("positionEffect":)";
    out += json_string(order.position_effect.value_or("OPENING"));
    out += R"(,"ratioQuantity":1,"symbol":)";
    out += json_string(order.symbol);
    out += "}]";
    // The type is tested again, so a price left on an order that did not go through check_order is
    // still not sent.
    if (order.limit_price && sends_limit(order.order_type)) {
        out += R"(,"limitPrice":)";
        out += json_number_text(*order.limit_price);
    }
    out += R"(,"orderSide":)";
    out += json_string(order.side);
    out += R"(,"orderType":)";
    out += json_string(order.order_type);
    out += R"(,"quantity":)";
    out += quantity_text(signed_quantity);
    out += R"(,"requestId":)";
    out += json_string(request_id);
    if (order.stop_price && sends_stop(order.order_type)) {
        out += R"(,"stopPrice":)";
        out += json_number_text(*order.stop_price);
    }
    out += R"(,"timeInForce":)";
    out += json_string(order.time_in_force);
    out += '}';
    return out;
}

// Without an account the accountId key is left out altogether, not sent as null; positionCode then
// opens the object, which is why the comma belongs to the account piece.
std::string close_position_body(const std::optional<std::string>& account,
                                std::string_view position_code, std::string_view symbol,
                                std::string_view request_id) {
    std::string out = R"({"positionKey":{)";
    if (account) out += R"("accountId":)" + json_string(*account) + ',';
    out += R"("positionCode":)" + json_string(position_code);
    out += R"(,"symbol":)" + json_string(symbol);
    out += R"(},"requestId":)" + json_string(request_id) + '}';
    return out;
}

// Accepts "+5" as 5 and "-0" as 0; refuses "", "-", "1.0", " 5" and anything beyond the signed
// range.
std::optional<std::int64_t> whole_integer(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    // The loop above leaves only digits, so what can still fail here is a number too large for 64
    // unsigned bits.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t kMax = 9223372036854775807ULL;
    // The negative side reaches one further: for "-9223372036854775808" the magnitude is kMax + 1,
    // which has no positive signed form to negate, so the minimum is returned directly.
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string instruments_body(const std::vector<std::string>& symbols) {
    std::string out = R"({"instruments":)";
    append_list(out, symbols);
    out += '}';
    return out;
}

std::string symbols_change_body(const std::vector<std::string>& add,
                                const std::vector<std::string>& remove) {
    std::string out = R"({"symbolsToAdd":)";
    append_list(out, add);
    out += R"(,"symbolsToRemove":)";
    append_list(out, remove);
    out += '}';
    return out;
}

// Same keys as symbols_change_body, but each entry is an object with a model filter instead of a
// plain symbol.
std::string depth_body(const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) {
    std::string out = R"({"symbolsToAdd":)";
    append_depth_list(out, add);
    out += R"(,"symbolsToRemove":)";
    append_depth_list(out, remove);
    out += '}';
    return out;
}

// Escapes the quote, the backslash and control characters; other bytes, UTF-8 sequences included,
// are copied unchanged, so the text should already be valid UTF-8.
std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        // Unsigned, because where char is signed a byte of 0x80 or more would be negative and pass
        // the test for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += fmt::format("\\u{:04x}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string uuid_v4() {
    std::uniform_int_distribution<std::uint64_t> any;
    std::uint64_t high = any(random_engine());
    std::uint64_t low = any(random_engine());
    // The version is the top digit of the third group, which is printed from the low 16 bits of
    // high; the variant is the top two bits of low, so the fourth group starts with 8, 9, a or b.
    high = (high & ~0xF000ULL) | 0x4000ULL;                // version 4
    low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // variant 10
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                       high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFULL);
}

RequestIds::RequestIds() {
    std::uniform_int_distribution<std::uint64_t> start(1000, 9999);
    next_ = start(random_engine());
}

std::string RequestIds::next(std::string_view suffix) {
    // fetch_add returns the value before the increase, in one step, so threads sharing the object
    // get different numbers: a start of 4321 gives 4321, then 4322.
    return fmt::format("gwt-uid-{}-{}", next_.fetch_add(1), suffix);
}

}  // namespace brevalto::dxtrade
