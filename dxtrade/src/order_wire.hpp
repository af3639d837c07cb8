// The request bodies of the broker operations, built without I/O: the order payload and its
// checks, the close-position body, the market-data subscription bodies, and the client request
// ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/error.hpp"

namespace brevalto::dxtrade {

struct OrderRequest {
    std::string_view symbol;
    std::string_view side;
    std::string_view order_type;
    double quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    std::string_view time_in_force;
    std::optional<std::string_view> position_effect;
    std::optional<std::string_view> instrument_id;
};

// Refuses a quantity that is not a finite number above zero, a missing, non-finite or
// non-positive price the order type sends, and a price off the tick `increment`; puts a price
// within a millionth of a tick on it. Prices the order type does not send are dropped.
Result<OrderRequest> check_order(OrderRequest order, double increment);

// The order payload: compact JSON, keys sorted at every level.
std::string order_payload(const OrderRequest& order, std::string_view account,
                          const std::optional<std::string>& route, std::string_view request_id);

// The close-position body: {"positionKey":{"accountId","positionCode","symbol"},"requestId"}.
std::string close_position_body(const std::optional<std::string>& account,
                                std::string_view position_code, std::string_view symbol,
                                std::string_view request_id);

// A text that reads whole as a signed 64-bit decimal integer (optional sign, digits only).
std::optional<std::int64_t> whole_integer(std::string_view text);

// Subscription bodies.
std::string instruments_body(const std::vector<std::string>& symbols);
std::string symbols_change_body(const std::vector<std::string>& add,
                                const std::vector<std::string>& remove);
std::string depth_body(const std::vector<std::string>& add, const std::vector<std::string>& remove);

// `text` as a JSON string literal.
std::string json_string(std::string_view text);

// A fresh random version-4 UUID, lower case with hyphens.
std::string uuid_v4();

// Client request ids "gwt-uid-<n>-<suffix>". The number starts at a random value from 1000 to
// 9999 and counts up, so no two ids of a session are alike whatever the suffix.
class RequestIds {
  public:
    RequestIds();
    std::string next(std::string_view suffix);

  private:
    std::atomic<std::uint64_t> next_;
};

}  // namespace brevalto::dxtrade
