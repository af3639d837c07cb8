// The records that broker events carry besides the trading records: accounts, quotes,
// short-locate requests, rejections, depth and time and sales.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevalto {

struct AccountEntry {
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<std::string> cashType;
    std::optional<std::string> currency;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<bool> paperMoney;

    friend bool operator==(const AccountEntry&, const AccountEntry&) = default;
};

// How far a symbol's quote can be trusted: live, delayed by the broker (still usable, marked on
// screen), or ended (the broker stopped the stream: shown, marked, never priced from).
enum class QuoteFeed { Live, Delayed, Ended };

std::string_view to_string(QuoteFeed feed);

// Latest known quote fields of one symbol.
struct Quote {
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> volume;
    QuoteFeed feed = QuoteFeed::Live;

    friend bool operator==(const Quote&, const Quote&) = default;
};

// A change of quote fields: an absent field did not change.
struct PriceUpdate {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> volume;

    friend bool operator==(const PriceUpdate&, const PriceUpdate&) = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

std::string_view to_string(ShortLocateStatus status);

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::string destination;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::int64_t quantity = 0;
    double price = 0.0;
    double total = 0.0;
    std::int64_t requested_quantity = 0;
    ShortLocateStatus status = ShortLocateStatus::Pending;

    friend bool operator==(const ShortLocateRequest&, const ShortLocateRequest&) = default;
};

struct OrderRejection {
    std::string code;
    std::string symbol;
    std::string reason;

    friend bool operator==(const OrderRejection&, const OrderRejection&) = default;
};

struct DepthLevel {
    double price = 0.0;
    std::int64_t size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;

    friend bool operator==(const DepthLevel&, const DepthLevel&) = default;
};

struct DepthBook {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;

    friend bool operator==(const DepthBook&, const DepthBook&) = default;
};

struct TimeAndSale {
    std::string symbol;
    std::string exchange;
    double price = 0.0;
    double size = 0.0;
    std::int64_t time = 0;

    friend bool operator==(const TimeAndSale&, const TimeAndSale&) = default;
};

}  // namespace brevalto
