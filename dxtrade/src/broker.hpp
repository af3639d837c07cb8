// DxTradeBroker: the session every DXtrade request shares (base URL, CSRF token, tracking id,
// cookie jar, current account) behind the Broker interface.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brevalto/broker.hpp"
#include "brevalto/dxtrade/connect.hpp"
#include "http.hpp"
#include "order_wire.hpp"
#include "push.hpp"
#include "quote_subscriber.hpp"
#include "session_text.hpp"

namespace brevalto::dxtrade {

struct SessionInit {
    std::string base_url;
    std::string csrf_token;
    std::string tracking_id;
    std::optional<std::string> default_stock_route;
    CookieJar cookies;
    std::optional<std::string> account;
    bool allow_live = false;
    HttpTimeouts http;
    std::shared_ptr<ReaderSlot> reader;  // none: a session without a push channel (tests)
    // The pre-check's whole time: a hotkey's order must not leave long after its price was taken.
    std::chrono::milliseconds precheck = std::chrono::milliseconds(2'000);
};

class DxTradeBroker final : public Broker {
  public:
    explicit DxTradeBroker(SessionInit init);
    ~DxTradeBroker() override;

    Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                    std::string_view order_type, double quantity,
                                    std::optional<double> limit_price,
                                    std::optional<double> stop_price,
                                    std::string_view time_in_force,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override;
    Result<std::string> cancel_order(std::string_view account_id,
                                     std::string_view order_id) const override;
    Result<std::string> close_position(std::string_view position_code,
                                       std::string_view symbol) const override;
    Result<std::string> place_order_timed(
        OrderTiming& timing, std::string_view symbol, std::string_view side,
        std::string_view order_type, double quantity, std::optional<double> limit_price,
        std::optional<double> stop_price, std::string_view time_in_force,
        std::optional<std::string_view> position_effect,
        std::optional<std::string_view> instrument_id) const override;
    Result<std::string> close_position_timed(OrderTiming& timing, std::string_view position_code,
                                             std::string_view symbol) const override;
    Result<std::vector<SymbolMatch>> search_symbols(std::string_view text) const override;
    Result<Instrument> instrument_details(std::string_view symbol) const override;
    Result<void> switch_account(std::string_view account_id) const override;
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override;
    Result<void> subscribe_depth(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override;
    Result<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                          const std::vector<std::string>& remove) const override;
    Result<std::vector<Position>> refresh_positions() const override;
    Result<std::vector<Order>> refresh_orders() const override;
    bool pushes_positions_and_orders() const override { return true; }
    std::string name() const override;
    Result<void> request_order_history(std::int64_t start, std::int64_t end) const override;
    Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) const override;
    Result<void> short_locate_accept(std::string_view locate_order_id) const override;
    Result<void> short_locate_decline(std::string_view locate_id) const override;
    void disconnect() const override;
    std::string event_stream_end() const override;
    // "Order … whose outcome was unknown reached the platform: …", once per such order.
    std::optional<std::string> take_notice() const override;

    // The XHR header set of every broker operation, with the jar's cookies of this moment.
    Headers xhr_headers() const;
    std::optional<std::string> account() const;
    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& default_stock_route() const { return default_stock_route_; }
    // Waits until the quote subscriptions asked for so far have been sent (tests, benchmarks).
    bool wait_quotes_sent(std::chrono::milliseconds limit) const {
        return quotes_.wait_idle(limit);
    }
    // The same for the depth and time-and-sales subscriptions.
    bool wait_market_sent(std::chrono::milliseconds limit) const {
        return depth_.wait_idle(limit) && tas_.wait_idle(limit);
    }

  private:
    // One request with the XHR header set.
    Result<HttpResponse> send(std::string_view method, std::string url,
                              std::optional<std::string> body,
                              const std::atomic<bool>* cancel = nullptr) const;
    // The two requests of a quote subscription.
    void send_quote_subscription(const std::vector<std::string>& symbols,
                                 const std::vector<std::string>& drop,
                                 const std::atomic<bool>& cancel) const;
    double price_increment(std::string_view symbol) const;
    // One PUT of a market-data subscription with its debug lines ("[topic] PUT ...").
    void put_subscription(std::string_view topic, std::string_view what, std::string url,
                          std::string body, const std::atomic<bool>* cancel) const;
    // One short-locate request (`step` is issue, accept or decline).
    Result<void> short_locate(std::string url, std::string_view step) const;
    // Why an order operation must not go now: the platform is on another account than the one
    // orders name, or (with `guard`) on a live account while live trading is not allowed.
    std::optional<Error> order_refusal(bool guard) const;
    // A request that creates an order, whose outcome may stay unknown: a time-out, a broken
    // connection once the request could have left, or a success whose body cannot be read
    // return the OutcomeUnknown error, and the request id is watched for in the pushes.
    // `timing` gets the request's moments and its id.
    Result<std::string> send_order(std::string url, std::string body, const std::string& request_id,
                                   OrderTiming& timing) const;

    const std::string base_url_;
    const std::string csrf_token_;
    const std::string tracking_id_;
    const std::optional<std::string> default_stock_route_;
    const HttpTimeouts http_;
    const std::chrono::milliseconds precheck_;
    const bool allow_live_;
    mutable std::mutex cookies_mutex_;
    mutable CookieJar cookies_;
    mutable std::mutex account_mutex_;
    mutable std::optional<std::string> account_;
    std::shared_ptr<ReaderSlot> reader_;
    mutable RequestIds request_ids_;
    // Last: their threads use the members above and are joined before they go.
    mutable QuoteSubscriber quotes_;
    mutable QuoteSubscriber depth_;
    mutable QuoteSubscriber tas_;
};

}  // namespace brevalto::dxtrade
