// The simulated platform behind the network layer: login sessions, the REST endpoints, the
// Atmosphere push channel (framing, snapshot, live traffic, faults) and the request journal.
// It knows no sockets: the network layer hands it requests and push channels through the small
// interfaces below, all on one thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "market.hpp"
#include "options.hpp"
#include "text.hpp"

namespace dxsim {

struct HttpRequest {
    std::string method;
    std::string path;   // as received, base path included
    std::string query;  // without "?"
    Pairs headers;      // in received order
    std::string body;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "application/json;charset=UTF-8";
    Pairs headers;  // extra headers (Set-Cookie ...)
    std::string body;
};

// Runs a function later on the platform's thread.
class Scheduler {
  public:
    virtual ~Scheduler() = default;
    virtual void after(int ms, std::function<void()> fn) = 0;
};

// One open WebSocket as the platform sees it.
class PushSink {
  public:
    virtual ~PushSink() = default;
    virtual void send_text(std::string text) = 0;
    virtual void close() = 0;
    // Cuts the connection without a Close frame once the queued messages are written.
    virtual void drop() = 0;
    // Text messages waiting to be written.
    [[nodiscard]] virtual std::size_t queued() const = 0;
};

// How the network layer is to treat a request before answering it.
struct Plan {
    bool stall = false;
    int delay_ms = 0;
    // Handle the request, then lose the answer this way: "stall", "reset", "garbage" or "".
    std::string lose;
};

class Platform {
  public:
    Platform(Options options, Scheduler& scheduler);
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    [[nodiscard]] const Options& options() const { return options_; }

    // Starts the quote, heartbeat and metrics timers.
    void start();

    // Turns every fault switch off (SIGUSR1): a test lifts a fault without a restart.
    void lift_faults();
    // Cuts every open push channel's connection without a Close frame (SIGUSR2).
    void drop_channels();

    void journal(const HttpRequest& request);
    // Called once per request, before it is answered.
    [[nodiscard]] Plan plan(const HttpRequest& request);
    HttpResponse handle(const HttpRequest& request);

    // Push channel. `open_channel` checks an upgrade request: a refusal is answered over HTTP,
    // otherwise the channel id is returned and `channel_started` follows once the WebSocket is
    // accepted.
    [[nodiscard]] bool is_push_path(const std::string& path) const;
    std::variant<HttpResponse, int> open_channel(const HttpRequest& upgrade, PushSink& sink);
    void channel_started(int id);
    void channel_text(int id, const std::string& text);
    void channel_drained(int id);
    void channel_closed(int id);

  private:
    struct LoginSession {
        std::string id;  // JSESSIONID
        std::string dxtfid;
        std::string csrf;
        bool authenticated = false;
        std::string account;
        std::set<std::string> quotes;
        std::set<std::string> time_and_sales;
        std::set<std::pair<std::string, std::string>> depth;  // symbol, model
    };
    struct Channel {
        int id = 0;
        PushSink* sink = nullptr;
        std::string session;
        std::string uuid;
        bool handshake = true;
        bool started = false;  // the WebSocket is accepted
        int messages = 0;
        bool closing = false;
        bool silent = false;  // writes nothing more (--silent-after-messages)
        std::string batch;
        int batched = 0;
        bool flush_scheduled = false;
        std::int64_t last_write = 0;
    };

    [[nodiscard]] std::optional<std::string> local_path(const std::string& path) const;
    // The 307 answer of a path named by --redirect-endpoint, if any.
    [[nodiscard]] std::optional<HttpResponse> redirect(const HttpRequest& request,
                                                       const std::string& path) const;
    LoginSession* authenticated_session(const HttpRequest& request);
    HttpResponse route(const HttpRequest& request, const std::string& path);
    HttpResponse login_page(const HttpRequest& request);
    HttpResponse login(const HttpRequest& request);
    HttpResponse api(const HttpRequest& request, const std::string& path, LoginSession& session);
    std::string new_session_cookie(LoginSession& session) const;

    // Push channel output.
    void deliver(Channel& channel, const std::string& envelope);
    void enqueue(Channel& channel, std::string framed);
    void write(Channel& channel, std::string text);
    void flush(Channel& channel);
    void send(const LoginSession& session, const std::string& envelope);
    void route_pushes(const Pushes& pushes);
    void send_snapshot(Channel& channel);
    void send_account_data(const LoginSession& session, Channel* only);
    void send_quotes(Channel& channel, std::int64_t now);
    void market_tick();
    void flood();
    void heartbeat();
    void metrics_timer();
    // The long day's load (--stream-symbols, --auto-orders, --cut-every-seconds).
    void stream_quotes();
    void auto_order();
    void cut_timer();
    [[nodiscard]] std::string stream_symbol(int index) const;
    [[nodiscard]] int extra_instrument_count() const;
    void schedule_locate(std::int64_t id);
    [[nodiscard]] json accounts_body(const std::string& current) const;
    [[nodiscard]] json settings_body() const;
    LoginSession* session_of(const Channel& channel);

    [[nodiscard]] std::string random_hex(std::size_t digits, bool upper);
    [[nodiscard]] std::string random_uuid();

    Options options_;
    Scheduler& scheduler_;
    Market market_;
    std::mt19937_64 ids_;
    std::ofstream journal_;
    std::map<std::string, LoginSession> sessions_;
    std::map<int, Channel> channels_;
    int next_channel_ = 1;
    std::string remembered_account_ = "DEMO1001";
    std::map<std::string, std::string> settings_;
    bool flood_pending_ = false;
    std::vector<double> stream_prices_;
    int auto_orders_placed_ = 0;
    std::string cancel_next_;  // the chain of the rested automatic order, cancelled next
    std::string cancel_next_account_;
    std::map<std::string, int> requests_by_path_;  // for --lose-answer's first request
};

// Milliseconds since 1970-01-01 UTC.
std::int64_t now_ms();

}  // namespace dxsim
