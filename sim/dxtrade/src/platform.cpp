// The simulated platform: sessions, REST endpoints, the push channel and the journal.
#include "platform.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace dxsim {

namespace {

// This is the path as local_path returns it, without the base path. The same text is the key of
// the push channel in fail_endpoint, garbage_endpoint and redirect_endpoint.
constexpr const char* kPushPath = "/client/connector";
// Instruments per INSTRUMENTS message of the snapshot: ten instruments go out as 4, 4 and 2. The
// value shifts the message numbers that the fault switches count by.
constexpr std::size_t kInstrumentBatch = 4;
// A client that reads slower than quotes come gets fewer quotes, not an ever-growing queue.
constexpr std::size_t kQuoteBacklog = 20000;
// Used twice in flood(): as the queue length below which a channel gets more quotes, and as the
// largest number of market steps in one run.
constexpr std::size_t kFloodDepth = 64;

// The replace handler turns invalid UTF-8 into a replacement character; with the default handler
// the dump would throw, and request bodies reach the journal as raw bytes. Indent -1 keeps the
// output on one line, which the line-based journal depends on.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpResponse json_response(unsigned status, const json& body) {
    HttpResponse r;
    r.status = status;
    r.body = dump(body);
    return r;
}

HttpResponse error_response(unsigned status, std::string_view message) {
    return json_response(status, json{{"errorCode", std::to_string(status)}, {"message", message}});
}

// An account-free message carries a JSON null as accountId, not an empty string. Every pushed JSON
// message takes this form before deliver() frames it.
std::string envelope(const std::string& type, const std::string& account, const json& body) {
    return dump(json{{"accountId", account.empty() ? json(nullptr) : json(account)},
                     {"body", body},
                     {"type", type}});
}

// Parsing runs without exceptions, and a syntax error comes back as nullopt. Valid JSON that is no
// object, such as null or 5, still returns a value, so callers must test is_object() before they
// look up members.
std::optional<json> parse_json(const std::string& text) {
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// "2.3.2-javascript" is at least 2.2.1.
bool framework_supported(std::string_view version) {
    // Parts that are missing stay 0, so "2.3" compares as 2.3.0 and an empty version as 0.0.0,
    // which is refused.
    int parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int& part : parts) {
        if (i >= version.size() || version[i] < '0' || version[i] > '9') break;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
            part = part * 10 + (version[i] - '0');
            // Leaving here keeps the next multiplication by ten within the range of int, however
            // many digits the client sends.
            if (part > 100000) return true;
            ++i;
        }
        if (i < version.size() && version[i] == '.') ++i;
    }
    // The tuples compare number by number, so 2.10.0 ranks above 2.2.1, which a comparison of the
    // texts would get wrong. For "2.3.2-javascript" the loop has read 2, 3 and 2 and ignores the
    // suffix.
    return std::make_tuple(parts[0], parts[1], parts[2]) >= std::make_tuple(2, 2, 1);
}

}  // namespace

// Wall-clock time in milliseconds since the Unix epoch. It stamps messages and orders and also
// measures the heartbeat's idle time, so a change of the system clock shifts both.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// MarketConfig is filled by position, so the arguments must stay in the order of its fields. They
// are read from options_, not from the moved-from parameter, which requires options_ to be
// declared before market_. The market gets the configured seed, while ids_ is seeded afresh, so
// session ids and the streamed quotes differ from run to run.
Platform::Platform(Options options, Scheduler& scheduler)
    : options_(std::move(options)),
      scheduler_(scheduler),
      market_(MarketConfig{options_.seed, options_.max_quantity, options_.partial_fills,
                           options_.reject_reason_text, options_.dedupe_request_id,
                           options_.orders_changed_only, options_.user}),
      ids_(std::random_device{}()) {
    // Append mode keeps the lines of earlier runs. Without a journal option the stream stays
    // closed, which is what journal() and channel_text() test.
    if (!options_.journal.empty()) journal_.open(options_.journal, std::ios::app);
    // One settings map serves all sessions: a change made by one login is seen by the others.
    settings_ = {
        {"LANGUAGE", "en"}, {"THEME", "DARK"}, {"DEFAULT_ORDER_ROUTE_LIVE2001 STOCK", "ARCA"}};
    for (const auto& [symbol, quantity] : options_.start_positions) {
        market_.seed_position(remembered_account_, symbol, quantity, now_ms());
    }
}

// The table holds two alphabets of 16 digits each, and upper-case output adds 16 to the index: a
// pick of 10 gives 'a' at index 10 or 'A' at index 26.
std::string Platform::random_hex(std::size_t digits, bool upper) {
    static constexpr std::string_view kDigits = "0123456789abcdef0123456789ABCDEF";
    std::uniform_int_distribution<std::size_t> pick(0, 15);
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out += kDigits[pick(ids_) + (upper ? 16 : 0)];
    return out;
}

std::string Platform::random_uuid() {
    std::string hex = random_hex(32, false);
    // Digits 12 and 16 open the third and fourth groups of the final text. Setting them to 4 and
    // to one of 8, 9, a or b marks a random (version 4) UUID.
    hex[12] = '4';
    hex[16] = "89ab"[std::uniform_int_distribution<std::size_t>(0, 3)(ids_)];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// Arms the timers that the options ask for. Each handler schedules its own next run, so a second
// call would double every timer. With quote_ms at 0 there is no market timer; flood() then moves
// the market, driven by subscriptions and drained channels.
void Platform::start() {
    if (options_.quote_ms > 0) scheduler_.after(options_.quote_ms, [this] { market_tick(); });
    if (options_.heartbeat_ms > 0) {
        // The check runs at least once a second even for a long heartbeat interval, so with 60000
        // ms an idle channel gets its heartbeat after 60 to about 61 seconds.
        scheduler_.after(std::min(options_.heartbeat_ms, 1000), [this] { heartbeat(); });
    }
    scheduler_.after(1000, [this] { metrics_timer(); });
    if (options_.stream_symbols > 0) {
        // Integer division: a rate of 50 gives 20 ms, a rate of 30 gives 33 ms. The rate must not
        // be 0, and above 1000 the delay becomes 0.
        scheduler_.after(1000 / options_.stream_rate, [this] { stream_quotes(); });
    }
    if (options_.auto_orders > 0) {
        scheduler_.after(options_.auto_order_ms, [this] { auto_order(); });
    }
    if (options_.cut_every_seconds > 0) {
        scheduler_.after(options_.cut_every_seconds * 1000, [this] { cut_timer(); });
    }
}

namespace {

// The extra instruments of the snapshot: X00001, X00002 ...
InstrumentDef extra_instrument(int n) {
    InstrumentDef def;
    def.id = 100000 + n;
    def.symbol = fmt::format("X{:05}", n);
    def.description = fmt::format("Extra instrument {}", n);
    def.type = "STOCK";
    def.currency = "USD";
    def.exchange = "NSDQ";
    // Start prices run from 10 to 99 and repeat after 90 instruments: number 95 starts at 15. The
    // price depends on the number alone, so repeated calls for one instrument agree.
    def.start_price = 10 + n % 90;
    return def;
}

}  // namespace

// Maps a stream index to a symbol, the market's own instruments first and then the extra ones,
// which count from 1. With 40 real instruments, index 39 is the last of them and index 40 gives 40
// - 40 + 1 = 1, thus X00001.
std::string Platform::stream_symbol(int index) const {
    const auto& real = market_.instruments();
    if (static_cast<std::size_t>(index) < real.size())
        return real[static_cast<std::size_t>(index)].symbol;
    return extra_instrument(index - static_cast<int>(real.size()) + 1).symbol;
}

int Platform::extra_instrument_count() const {
    const int real = static_cast<int>(market_.instruments().size());
    // Streamed symbols beyond the real ones must also appear in the snapshot, or the client would
    // get quotes for instruments it was not told about. With 40 real instruments, 100 streamed and
    // 10 extra requested, the result is max(10, 60) = 60.
    return std::max(options_.extra_instruments, options_.stream_symbols - real);
}

// Sends one QUOTE message with all streamed symbols to each open channel, regardless of
// subscriptions. The prices are a random walk of their own in stream_prices_; they do not touch
// the market's books, so they do not decide at what price an order fills.
void Platform::stream_quotes() {
    const auto now = now_ms();
    // Filled on the first run. Entry i belongs to stream_symbol(i), so both must split real and
    // extra instruments at the same index.
    if (stream_prices_.empty()) {
        const auto& real = market_.instruments();
        for (int i = 0; i < options_.stream_symbols; ++i) {
            const auto at = static_cast<std::size_t>(i);
            stream_prices_.push_back(
                at < real.size()
                    ? real[at].start_price
                    : extra_instrument(i - static_cast<int>(real.size()) + 1).start_price);
        }
    }
    std::uniform_int_distribution<int> step(-2, 2);
    json quotes = json::array();
    for (int i = 0; i < options_.stream_symbols; ++i) {
        double& mid = stream_prices_[static_cast<std::size_t>(i)];
        // One step moves the price by -2 to +2 cents. The floor of 0.05 keeps the bid, one cent
        // lower, at 0.04 or more.
        mid = std::max(0.05, mid + step(ids_) * 0.01);
        quotes.push_back(json{{"symbol", stream_symbol(i)},
                              {"bid", std::round((mid - 0.01) * 100) / 100},
                              {"ask", std::round((mid + 0.01) * 100) / 100},
                              {"markPrice", std::round(mid * 100) / 100},
                              {"date", now}});
    }
    const std::string text = envelope("QUOTE", "", quotes);
    for (auto& [id, channel] : channels_) {
        // A channel that has not started must still get its handshake and snapshot first, so
        // quotes wait for it. One with too long a queue misses this round and may get the next.
        if (channel.started && !channel.closing && channel.sink->queued() <= kQuoteBacklog) {
            deliver(channel, text);
        }
    }
    scheduler_.after(1000 / options_.stream_rate, [this] { stream_quotes(); });
}

// Places or cancels one order per run. Even numbers are market orders, odd ones limit orders that
// the following run cancels, so two orders take three runs: with 50 ms, about 150 ms. Without an
// open channel nothing is placed or counted, and the next run tries again.
void Platform::auto_order() {
    // The account of the first open channel's session: the one the client is on.
    std::string account;
    for (auto& [id, channel] : channels_) {
        const auto* session = session_of(channel);
        if (session != nullptr && !channel.closing) {
            account = session->account;
            break;
        }
    }
    const auto now = now_ms();
    Pushes pushes;
    if (!cancel_next_.empty()) {
        (void)market_.cancel(cancel_next_account_, cancel_next_, now, pushes);
        // Cleared whatever the cancel returned, so a chain gets one cancel attempt and a failed
        // one cannot hold up the orders after it.
        cancel_next_.clear();
    } else if (!account.empty()) {
        const bool fills = auto_orders_placed_ % 2 == 0;
        json order{
            {"accountId", account},
            {"legs",
             json::array(
                 {{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", "SNDL"}}})},
            {"orderSide", "BUY"},
            {"orderType", fills ? "MARKET" : "LIMIT"},
            {"quantity", 1},
            {"requestId", fmt::format("auto-{}", auto_orders_placed_)},
            {"timeInForce", "DAY"}};
        if (!fills) order["limitPrice"] = 0.5;
        const Reply reply = market_.place(account, order, now, pushes);
        ++auto_orders_placed_;
        if (!fills && reply.status == 200 && reply.body.contains("orderId")) {
            cancel_next_ = market_.chain_id_of(reply.body["orderId"].get<std::int64_t>());
            // The account is kept with the chain because the client may have switched accounts
            // before the next run, and the cancel must name the account the order was placed on.
            cancel_next_account_ = account;
        }
    }
    route_pushes(pushes);
    // The second condition allows one more run after the last order. With auto_orders = 2 the
    // second run places the limit order and reaches the count, and the third run still cancels it.
    if (auto_orders_placed_ < options_.auto_orders || !cancel_next_.empty()) {
        scheduler_.after(options_.auto_order_ms, [this] { auto_order(); });
    }
}

void Platform::cut_timer() {
    drop_channels();
    scheduler_.after(options_.cut_every_seconds * 1000, [this] { cut_timer(); });
}

// Sets the listed switches back to their defaults in place, so later requests and messages see the
// change. What has already happened stays: a channel marked silent or closing remains so, and a
// close_after_seconds timer that is already running still closes its channel.
void Platform::lift_faults() {
    auto& o = options_;
    o.close_after_messages.reset();
    o.close_after_seconds.reset();
    o.garbage_part.reset();
    o.wrong_length.reset();
    o.split_message.reset();
    o.batch = 1;
    o.no_accounts = false;
    o.close_at_open = false;
    o.drop_after_messages.reset();
    o.truncate_message.reset();
    o.silent_after_messages.reset();
    o.huge_length.reset();
    o.fail_endpoint.clear();
    o.garbage_endpoint.clear();
    o.stall_endpoint.clear();
    o.delay_endpoint.clear();
    o.redirect_endpoint.clear();
    o.lose_answer.clear();
    o.stall_ws = false;
    o.delay_ws = 0;
    o.stall_tls = false;
    o.delay_tls = 0;
    o.refuse_switch = false;
    std::fputs("brevalto-dxsim: fault switches lifted\n", stderr);
}

void Platform::drop_channels() {
    for (auto& [id, channel] : channels_) {
        if (channel.closing) continue;
        // Sends what the batch still holds before the cut. The closing mark then makes deliver()
        // ignore the channel; its entry stays in channels_ until channel_closed() removes it.
        flush(channel);
        channel.closing = true;
        channel.sink->drop();
    }
    std::fputs("brevalto-dxsim: push channels cut\n", stderr);
}

// ---------------------------------------------------------------------------------------------
// Journal and plans

void Platform::journal(const HttpRequest& request) {
    if (!journal_.is_open()) return;
    json headers = json::array();
    // Headers are stored as an array of pairs, since a JSON object would merge repeated names and
    // lose their order.
    for (const auto& [name, value] : request.headers) headers.push_back(json::array({name, value}));
    // One JSON object per line, flushed at once, so that a reader can follow the journal while the
    // simulator runs.
    journal_ << dump(json{{"method", request.method},
                          {"path", request.path},
                          {"query", request.query},
                          {"headers", headers},
                          {"body", request.body}})
             << '\n'
             << std::flush;
}

// Strips the base path, or returns nullopt for a path outside it. With "/dxweb", the path "/dxweb"
// gives "/", "/dxweb/api/x" gives "/api/x", and "/dxwebs" is refused because the rest does not
// begin with a slash.
std::optional<std::string> Platform::local_path(const std::string& path) const {
    if (options_.base_path.empty()) return path.empty() ? "/" : path;
    if (path.rfind(options_.base_path, 0) != 0) return std::nullopt;
    std::string rest = path.substr(options_.base_path.size());
    if (rest.empty()) return "/";
    if (rest.front() != '/') return std::nullopt;
    return rest;
}

// Decides whether the answer to a request is stalled, delayed or lost, without waiting or
// answering itself. It counts the request as a side effect, so it must be called once per request
// or the `from` of lose_answer is reached too early.
Plan Platform::plan(const HttpRequest& request) {
    Plan p;
    const auto path = local_path(request.path);
    if (!path) return p;
    p.stall = options_.stall_endpoint.contains(*path);
    if (const auto it = options_.delay_endpoint.find(*path); it != options_.delay_endpoint.end()) {
        p.delay_ms = it->second;
    }
    // The count goes up for each request inside the base path, with or without a fault set. With
    // from = 2 the first request has nth = 1 and is answered, and the second and later ones lose
    // their answer.
    const int nth = ++requests_by_path_[*path];
    if (const auto it = options_.lose_answer.find(*path);
        it != options_.lose_answer.end() && nth >= it->second.from) {
        p.lose = it->second.how;
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// HTTP

std::optional<HttpResponse> Platform::redirect(const HttpRequest& request,
                                               const std::string& path) const {
    const auto it = options_.redirect_endpoint.find(path);
    if (it == options_.redirect_endpoint.end()) return std::nullopt;
    // The marker in the query ends the redirect. Without it, a Location that leads back to the
    // same path would redirect the client in a loop.
    if (request.query.find("redirected") != std::string::npos) return std::nullopt;
    std::string location = it->second;
    const std::string port = std::to_string(options_.port);
    // Replaces each "{port}", six characters long, and continues the search behind the inserted
    // number, so the text just written is not scanned again.
    for (auto at = location.find("{port}"); at != std::string::npos;
         at = location.find("{port}", at)) {
        location.replace(at, 6, port);
        at += port.size();
    }
    // Status 307 makes a client repeat the request with the same method and body, so a redirected
    // POST stays a POST.
    HttpResponse r = error_response(307, "Temporary Redirect");
    r.headers.emplace_back("Location", location);
    return r;
}

// Applies the endpoint faults in a fixed order: redirect, failure status, garbage, HTML, and then
// normal routing. The first match answers, and a request answered here does not reach the market:
// an order sent to a failing path is not made.
HttpResponse Platform::handle(const HttpRequest& request) {
    const auto path = local_path(request.path);
    if (!path) return error_response(404, "Not found");
    if (auto moved = redirect(request, *path)) return std::move(*moved);
    if (const auto it = options_.fail_endpoint.find(*path); it != options_.fail_endpoint.end()) {
        return error_response(it->second, "Simulated failure");
    }
    if (options_.garbage_endpoint.contains(*path)) {
        HttpResponse r;
        // Not UTF-8 and not JSON: a body the client cannot read.
        r.body = std::string("\xff\xfe\x00\x01{\"garb", 10) + "\xc3(\x80";
        return r;
    }
    if (options_.html_endpoint.contains(*path)) {
        // What a proxy or a maintenance page answers: text, but no JSON.
        return HttpResponse{
            200,
            "text/html;charset=UTF-8",
            {},
            "<!DOCTYPE html>\n<html><body>Service temporarily unavailable</body></html>\n"};
    }
    return route(request, *path);
}

// Serves the login page, the login itself and the plain GET of the push path without a session.
// Other paths under /api/ need a logged-in session first and a valid CSRF token second, so a
// missing session gives 401 before the token is looked at.
HttpResponse Platform::route(const HttpRequest& request, const std::string& path) {
    if (path == "/") {
        if (request.method != "GET") return error_response(405, "Method not allowed");
        return login_page(request);
    }
    if (path == "/api/auth/login") {
        if (request.method != "POST") return error_response(405, "Method not allowed");
        return login(request);
    }
    if (path == kPushPath) {
        // The browser library announces a closed channel with a plain GET.
        return HttpResponse{200, "text/plain", {}, ""};
    }
    if (path.rfind("/api/", 0) != 0) return error_response(404, "Not found");
    auto* session = authenticated_session(request);
    if (session == nullptr) return error_response(401, "Unauthorized");
    const auto token = find_header(request.headers, "X-CSRF-Token");
    // A wrong token is refused for every method, while a missing one is accepted for GET alone. A
    // client that sends the header on its reads must therefore send the current token there too.
    if ((token && *token != session->csrf) || (!token && request.method != "GET")) {
        return error_response(403, "Invalid CSRF token");
    }
    return api(request, path, *session);
}

std::string Platform::new_session_cookie(LoginSession& session) const {
    const std::string path = options_.base_path.empty() ? "/" : options_.base_path;
    // The cookie is limited to the base path. Secure is added with TLS alone, because a client
    // would not return a Secure cookie over plain HTTP.
    return fmt::format("JSESSIONID={}; Path={}; {}HttpOnly", session.id, path,
                       options_.tls ? "Secure; " : "");
}

// Serves the page that carries the CSRF token. A request with a known session cookie gets that
// session's token again and no new cookie; otherwise a session is created that is not yet
// authenticated, and login() later takes it over.
HttpResponse Platform::login_page(const HttpRequest& request) {
    LoginSession* session = nullptr;
    for (const auto& [name, value] : parse_cookies(request.headers)) {
        if (name == "JSESSIONID") {
            if (auto it = sessions_.find(value); it != sessions_.end()) session = &it->second;
        }
    }
    HttpResponse r;
    r.content_type = "text/html;charset=UTF-8";
    if (session == nullptr) {
        LoginSession fresh;
        fresh.id = random_hex(32, true) + ".jvmroute";
        fresh.csrf = options_.no_csrf_meta ? "" : random_uuid();
        fresh.account = remembered_account_;
        // The session is copied into the map, so the pointer is taken from the stored entry and
        // not from the local one, which ends with this block.
        session = &sessions_.emplace(fresh.id, fresh).first->second;
        r.headers.emplace_back("Set-Cookie", new_session_cookie(*session));
    }
    std::string meta;
    if (!options_.no_csrf_meta) {
        // Both variants hold the same token; only the order of the attributes differs, so a client
        // must not depend on id coming first.
        meta = options_.csrf_content_first
                   ? fmt::format("<meta content=\"{}\" name=\"csrf\" id=\"csrf-token\">",
                                 session->csrf)
                   : fmt::format("<meta id=\"csrf-token\" name=\"csrf\" content=\"{}\">",
                                 session->csrf);
    }
    r.body = fmt::format(
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>DXtrade simulator</title>\n{}\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "</head>\n<body><div id=\"root\">Sign in</div></body>\n</html>\n",
        meta);
    return r;
}

HttpResponse Platform::login(const HttpRequest& request) {
    const auto body = parse_json(request.body);
    if (!body || !body->is_object()) return error_response(400, "Incorrect request parameters");
    // The type is tested before the string is read, because value() with a string default throws
    // when the member has another type. A missing or non-string name becomes empty and goes
    // through the normal credential check.
    const auto user = body->value("username", json()).is_string()
                          ? body->value("username", std::string())
                          : std::string();
    const auto password = body->value("password", json()).is_string()
                              ? body->value("password", std::string())
                              : std::string();
    if (user != options_.user || password != options_.password) {
        // Wrong credentials are answered with status 200, so a client has to read "successful" in
        // the body to see the failure.
        return json_response(
            200, json{{"loginInfoTO",
                       {{"successful", false}, {"errorMessage", "Invalid username or password"}}}});
    }
    // A session from the login page keeps its CSRF token under a new id; a client that
    // skipped the page gets a session of its own.
    LoginSession session;
    for (const auto& [name, value] : parse_cookies(request.headers)) {
        if (name != "JSESSIONID") continue;
        if (auto it = sessions_.find(value); it != sessions_.end()) {
            // The copy keeps the token, the account and the subscriptions, and the old id stops
            // working once its entry is erased. Channels refer to a session by id, so a channel
            // opened under the old id no longer finds one and gets no more session messages.
            session = it->second;
            sessions_.erase(it);
        }
    }
    if (session.id.empty()) {
        session.csrf = options_.no_csrf_meta ? "" : random_uuid();
    }
    session.id = random_hex(32, true) + ".jvmroute";
    // The quotes are part of the value. It is stored with them, and authenticated_session()
    // compares the cookie's text with the stored value as a whole.
    session.dxtfid = "\"" + random_hex(16, false) + "\"";
    session.authenticated = true;
    // The account last switched to by a session is used here, so a new login starts where the
    // previous one left off.
    session.account = remembered_account_;
    auto& stored = sessions_.emplace(session.id, session).first->second;
    auto r = json_response(
        200,
        json{{"loginInfoTO",
              {{"successful", true}, {"username", options_.user}, {"sessionTimeoutMs", 1800000}}},
             {"status", "OK"}});
    r.headers.emplace_back("Set-Cookie", new_session_cookie(stored));
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("DXTFID={}; Path=/; Max-Age=31536000{}", stored.dxtfid,
                                       options_.tls ? "; Secure" : ""));
    return r;
}

// Needs both cookies and a completed login: a session that has merely loaded the login page is in
// sessions_ but is turned down here. The pointer refers to the stored entry, so a later login()
// that erases that entry invalidates it.
Platform::LoginSession* Platform::authenticated_session(const HttpRequest& request) {
    const auto cookies = parse_cookies(request.headers);
    const auto id = find_value(cookies, "JSESSIONID");
    const auto dxtfid = find_value(cookies, "DXTFID");
    if (!id || !dxtfid) return nullptr;
    const auto it = sessions_.find(*id);
    if (it == sessions_.end() || !it->second.authenticated || it->second.dxtfid != *dxtfid) {
        return nullptr;
    }
    return &it->second;
}

json Platform::accounts_body(const std::string& current) const {
    json available = json::array();
    // Stays null when no account matches `current`, so the message then has a null currentAccount.
    json current_json;
    for (const auto& def : market_.accounts()) {
        json a{{"id", def.id},
               {"accountCode", def.code},
               {"paperMoney", def.paper},
               {"cashType", "MARGIN"},
               {"tradeAssetTypes", json::array({"STOCK", "ETF", "FX"})},
               {"currency", def.currency}};
        if (def.id == current) current_json = a;
        available.push_back(std::move(a));
    }
    return json{{"currentAccount", current_json}, {"availableAccounts", available}};
}

json Platform::settings_body() const {
    return json{{"settings", settings_}};
}

// Handles the endpoints behind the login; route() has already checked session and token. The
// pattern is to check method and input, let the market act, route the pushes it returned, and then
// answer. Pushes are therefore handed to the channels before the REST answer is returned.
HttpResponse Platform::api(const HttpRequest& request, const std::string& path,
                           LoginSession& session) {
    const auto query = parse_query(request.query);
    const auto& method = request.method;
    const auto now = now_ms();
    auto body_json = [&]() -> std::optional<json> {
        auto j = parse_json(request.body);
        if (!j || !j->is_object()) return std::nullopt;
        return j;
    };
    auto reply = [](const Reply& r) { return json_response(r.status, r.body); };
    auto bad_request = [] { return error_response(400, "Incorrect request parameters"); };
    auto method_not_allowed = [] { return error_response(405, "Method not allowed"); };

    if (path == "/api/accounts/switch") {
        if (method != "POST") return method_not_allowed();
        if (options_.refuse_switch) return error_response(403, "Account switch is not allowed");
        const auto id = find_value(query, "accountId");
        if (!id || market_.find_account(*id) == nullptr) {
            return error_response(404, "Entity not found at server");
        }
        // The session must hold the new account before send_account_data() runs, since that
        // function reads the account from it. The null channel sends the data to all channels of
        // the session.
        session.account = *id;
        remembered_account_ = *id;
        send(session, envelope("ACCOUNT_SWITCHED", *id, json{{"accountId", *id}}));
        send_account_data(session, nullptr);
        return json_response(200, json{{"status", "OK"}, {"accountId", *id}});
    }
    if (path == "/api/users/settings") {
        if (method == "GET") return json_response(200, settings_body());
        if (method != "PUT" && method != "POST") return method_not_allowed();
        const auto body = body_json();
        if (!body || !body->contains("settings") || !(*body)["settings"].is_object()) {
            return bad_request();
        }
        // All values are checked before one is stored, so a request with a single non-string value
        // changes nothing.
        for (const auto& [key, value] : (*body)["settings"].items()) {
            if (!value.is_string()) return bad_request();
        }
        for (const auto& [key, value] : (*body)["settings"].items()) {
            settings_[key] = value.get<std::string>();
        }
        // The settings are common to all logins, so each authenticated session is told, including
        // the one that made the change.
        for (auto& [id, s] : sessions_) {
            if (s.authenticated) send(s, envelope("USER_SETTINGS", s.account, settings_body()));
        }
        return json_response(200, json{{"status", "OK"}});
    }
    if (path == "/api/prospectiveMetrics/orders/single") {
        if (method != "POST") return method_not_allowed();
        const auto body = body_json();
        if (!body) return bad_request();
        // A missing or non-string accountId is passed on as an empty string, and the market gives
        // the answer. The precheck is const and returns no pushes, so there is nothing to route.
        return reply(market_.precheck(body->value("accountId", json()).is_string()
                                          ? (*body)["accountId"].get<std::string>()
                                          : std::string(),
                                      *body));
    }
    if (path == "/api/orders/single") {
        if (method != "POST") return method_not_allowed();
        const auto body = body_json();
        if (!body) return bad_request();
        const auto account = body->value("accountId", json());
        if (!account.is_string() || market_.find_account(account.get<std::string>()) == nullptr) {
            return error_response(400, "Unknown account");
        }
        Pushes pushes;
        auto r = market_.place(account.get<std::string>(), *body, now, pushes);
        // Pushes are routed whatever the status of the reply, since the market reports its changes
        // through them separately from the answer.
        route_pushes(pushes);
        return reply(r);
    }
    if (path == "/api/orders/cancel") {
        if (method != "DELETE") return method_not_allowed();
        // Both values come from the query string, because this DELETE is read without a body. The
        // market judges whether account and chain exist.
        const auto account = find_value(query, "accountId");
        const auto chain = find_value(query, "orderChainId");
        if (!account || !chain) return bad_request();
        Pushes pushes;
        auto r = market_.cancel(*account, *chain, now, pushes);
        route_pushes(pushes);
        return reply(r);
    }
    if (path == "/api/positions/close") {
        if (method != "POST") return method_not_allowed();
        const auto body = body_json();
        if (!body) return bad_request();
        // The session's account is the default, and an accountId inside positionKey overrides it.
        // A position can thus be closed on an account other than the current one.
        std::string account = session.account;
        if (const auto key = body->find("positionKey"); key != body->end() && key->is_object()) {
            if (const auto a = key->find("accountId"); a != key->end() && a->is_string()) {
                account = a->get<std::string>();
            }
        }
        if (market_.find_account(account) == nullptr) return error_response(400, "Unknown account");
        Pushes pushes;
        auto r = market_.close_position(account, *body, now, pushes);
        route_pushes(pushes);
        return reply(r);
    }
    if (path == "/api/orders/historyToOrders") {
        if (method != "POST") return method_not_allowed();
        const auto from = find_value(query, "from");
        const auto to = find_value(query, "to");
        std::int64_t f = 0;
        std::int64_t t = 0;
        try {
            // A missing parameter becomes an empty string, for which stoll throws, so it ends in
            // the same 400 as text that is no number or a number out of range. Digits followed by
            // other text are accepted up to the first non-digit.
            f = std::stoll(from.value_or(""));
            t = std::stoll(to.value_or(""));
        } catch (const std::exception&) {
            return bad_request();
        }
        // The session's channels get an ORDERS message as well, while the HTTP answer holds the
        // orders of the requested range.
        send(session, envelope("ORDERS", session.account, market_.orders_json(session.account)));
        return json_response(200, market_.orders_in_range(session.account, f, t));
    }
    if (path == "/api/instruments/subscribeInstrumentSymbols") {
        if (method != "PUT") return method_not_allowed();
        const auto body = body_json();
        if (!body || !body->contains("instruments") || !(*body)["instruments"].is_array()) {
            return bad_request();
        }
        json list = json::array();
        for (const auto& s : (*body)["instruments"]) {
            if (!s.is_string()) return bad_request();
            // Unknown symbols are left out without an error. The definitions travel over the push
            // channel, and the HTTP answer confirms the request alone.
            if (const auto* def = market_.find_instrument(s.get<std::string>())) {
                list.push_back(Market::instrument_json(*def));
            }
        }
        if (!list.empty()) send(session, envelope("INSTRUMENTS", "", list));
        return json_response(200, json{{"status", "OK"}});
    }
    if (path == "/api/marketdata" || path == "/api/timeandsale" || path == "/api/marketdepth") {
        if (method != "PUT") return method_not_allowed();
        const auto body = body_json();
        if (!body) return bad_request();
        const auto add = body->value("symbolsToAdd", json::array());
        const auto remove = body->value("symbolsToRemove", json::array());
        if (!add.is_array() || !remove.is_array()) return bad_request();
        if (path == "/api/marketdepth") {
            // Both lists are checked before the subscriptions change, so a bad entry leaves them
            // as they were. The object test must come first, because value() throws on anything
            // that is not an object.
            for (const auto& list : {remove, add}) {
                for (const auto& e : list) {
                    if (!e.is_object() || !e.value("symbol", json()).is_string() ||
                        !e.value("modelFilter", json()).is_string()) {
                        return bad_request();
                    }
                }
            }
            // Removing comes before adding, so an entry named in both lists ends up subscribed and
            // is sent afresh.
            for (const auto& e : remove) {
                session.depth.erase(
                    {e["symbol"].get<std::string>(), e["modelFilter"].get<std::string>()});
            }
            json books = json::array();
            for (const auto& e : add) {
                const auto symbol = e["symbol"].get<std::string>();
                const auto model = e["modelFilter"].get<std::string>();
                // Storing known symbols alone is a rule that send_quotes() depends on: it
                // dereferences the result of find_instrument() for each subscription without a
                // check.
                if (const auto* def = market_.find_instrument(symbol)) {
                    session.depth.insert({symbol, model});
                    books.push_back(market_.ladder_json(*def, model));
                }
            }
            if (!books.empty()) send(session, envelope("LADDER", "", books));
        } else {
            // Quotes and prints share this code and differ in the set they change. The immediate
            // answer on the channel is for /api/marketdata; a subscriber to prints waits for the
            // next one.
            auto& set = path == "/api/marketdata" ? session.quotes : session.time_and_sales;
            for (const auto& list : {remove, add}) {
                for (const auto& e : list) {
                    if (!e.is_string()) return bad_request();
                }
            }
            for (const auto& e : remove) set.erase(e.get<std::string>());
            json quotes = json::array();
            for (const auto& e : add) {
                if (const auto* def = market_.find_instrument(e.get<std::string>())) {
                    // The instrument's own symbol is stored, not the text of the request, because
                    // route_pushes() and send_quotes() look it up in that form.
                    set.insert(def->symbol);
                    quotes.push_back(market_.quote_json(*def, now));
                }
            }
            if (path == "/api/marketdata") {
                if (!quotes.empty()) send(session, envelope("QUOTE", "", quotes));
                // With quote_ms at 0 no timer moves the market, so a new subscription has to start
                // the flow of quotes. From then on channel_drained() keeps it going.
                if (options_.quote_ms == 0) flood();
            }
        }
        return json_response(200, json{{"status", "OK"}});
    }
    if (path == "/api/suggest/multiasset") {
        if (method != "GET") return method_not_allowed();
        std::string text = find_value(query, "text").value_or("");
        // The lambda takes an unsigned char because toupper() is undefined for negative values,
        // which bytes above 127 have where char is signed.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // The parameter may be repeated, once for each wanted type. Without it the filter is empty
        // and instruments of every type are searched.
        std::set<std::string> types;
        for (const auto& [name, value] : query) {
            if (name == "instrumentTypes") types.insert(value);
        }
        json suggests = json::array();
        for (const auto& def : market_.instruments()) {
            if (!types.empty() && !types.contains(def.type)) continue;
            std::string desc = def.description;
            std::transform(desc.begin(), desc.end(), desc.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            // An instrument matches when its symbol starts with the text or its description
            // contains it. For "ap" the search text is "AP": a symbol beginning with AP is found,
            // and so is a description with "ap" in the middle of a word. An empty text matches
            // everything.
            if (def.symbol.rfind(text, 0) != 0 && desc.find(text) == std::string::npos) continue;
            suggests.push_back({{"id", def.id},
                                {"name", def.symbol},
                                {"description", def.description},
                                {"type", def.type},
                                {"exchange", def.exchange},
                                {"tickSize", def.tick}});
        }
        return json_response(200, json{{"root", {{"suggests", suggests}}}});
    }
    if (path == "/api/instruments/info") {
        if (method != "GET") return method_not_allowed();
        const auto symbol = find_value(query, "symbol");
        const auto* def = symbol ? market_.find_instrument(*symbol) : nullptr;
        if (def == nullptr) return error_response(404, "Entity not found at server");
        auto j = Market::instrument_json(*def);
        // The smallest order is one quantity step, and the largest is the limit that the
        // constructor also handed to the market, so the two agree.
        j["minVolume"] = def->quantity_increment;
        j["maxVolume"] = options_.max_quantity;
        j["volumeStep"] = def->quantity_increment;
        j["exDividends"] = json::array();
        // What a trader reads before trading: can it be sold short, and on what margin.
        j["additionalFields"]["shortable"] = def->hard_to_borrow ? "hard to borrow" : "yes";
        // Sent as text, so a rate of 0.25 arrives as "0.25" and not as a number.
        j["additionalFields"]["marginRate"] = fmt::format("{}", def->margin_rate);
        return json_response(200, j);
    }
    if (path == "/api/shortlocate/issue" || path == "/api/shortlocate/accept" ||
        path == "/api/shortlocate/decline") {
        if (method != "POST") return method_not_allowed();
        const auto account = find_value(query, "accountId").value_or("");
        Pushes pushes;
        Reply r;
        if (path == "/api/shortlocate/issue") {
            std::int64_t id = 0;
            r = market_.locate_issue(account, find_value(query, "symbol").value_or(""),
                                     find_value(query, "quantity").value_or(""), now, pushes, id);
            // The id stays 0 unless the market issued a request, and issued ids start at 30001, so
            // 0 safely means that there is nothing to schedule.
            if (id != 0) schedule_locate(id);
        } else if (path == "/api/shortlocate/accept") {
            r = market_.locate_accept(account, find_value(query, "shortLocateOrderId").value_or(""),
                                      now, pushes);
        } else {
            r = market_.locate_decline(account, find_value(query, "locateId").value_or(""), now,
                                       pushes);
        }
        route_pushes(pushes);
        return reply(r);
    }
    return error_response(404, "Not found");
}

// Plays the provider's side of a short locate: an offer after locate_ms, and its expiry after the
// offer's lifetime. With 300 ms the offer comes at about 0.3 s and the expiry about 60.01 s later.
// Both steps carry the id and read the time when they run.
void Platform::schedule_locate(std::int64_t id) {
    scheduler_.after(options_.locate_ms, [this, id] {
        Pushes pushes;
        market_.locate_offer(id, now_ms(), pushes);
        route_pushes(pushes);
        // The timer runs 10 ms past the lifetime, so that it does not fire before the offer has
        // ended. It is not cancelled when the offer is accepted or declined; locate_expire() is
        // called in those cases too.
        scheduler_.after(static_cast<int>(Market::offer_lifetime_ms) + 10, [this, id] {
            Pushes later;
            market_.locate_expire(id, now_ms(), later);
            route_pushes(later);
        });
    });
}

// ---------------------------------------------------------------------------------------------
// Push channel

bool Platform::is_push_path(const std::string& path) const {
    return local_path(path) == std::optional<std::string>(kPushPath);
}

// Decides on a WebSocket upgrade: the result is either the HTTP answer that refuses it or the id
// of a new channel. Faults are applied before the session is checked, as for REST. The sink is
// kept as a pointer, so it must live until channel_closed() is called with this id.
std::variant<HttpResponse, int> Platform::open_channel(const HttpRequest& upgrade, PushSink& sink) {
    if (!is_push_path(upgrade.path)) return error_response(404, "Not found");
    if (const auto it = options_.fail_endpoint.find(kPushPath);
        it != options_.fail_endpoint.end()) {
        return error_response(it->second, "Simulated failure");
    }
    if (options_.garbage_endpoint.contains(kPushPath)) return handle(upgrade);
    if (auto moved = redirect(upgrade, kPushPath)) return std::move(*moved);
    auto* session = authenticated_session(upgrade);
    if (session == nullptr) return error_response(401, "Unauthorized");
    const auto query = parse_query(upgrade.query);
    // Message size tracking is required because what deliver() sends is framed with a length
    // prefix, which a client without tracking would not expect.
    if (find_value(query, "X-Atmosphere-Transport") != std::optional<std::string>("websocket") ||
        find_value(query, "X-Atmosphere-TrackMessageSize") != std::optional<std::string>("true")) {
        return error_response(400, "Unsupported transport");
    }
    if (!framework_supported(find_value(query, "X-Atmosphere-Framework").value_or(""))) {
        auto r = error_response(501, "Atmosphere Protocol version not supported.");
        r.headers.emplace_back("X-Atmosphere-error", "Atmosphere Protocol version not supported.");
        return r;
    }
    Channel channel;
    channel.id = next_channel_++;
    channel.sink = &sink;
    // The session is held by id, not by pointer, because login() can erase it while the channel is
    // open. session_of() then returns null, and callers skip the channel.
    channel.session = session->id;
    const auto tracking = find_value(query, "X-Atmosphere-tracking-id").value_or("0");
    // A client without a tracking id that asks for the protocol gets a handshake message with a
    // new id. One that brings its id from an earlier connection keeps it and gets no handshake.
    channel.handshake =
        (tracking == "0" || tracking.empty()) && find_value(query, "X-atmo-protocol").has_value();
    channel.uuid = channel.handshake ? random_uuid() : tracking;
    channel.last_write = now_ms();
    channels_.emplace(channel.id, channel);
    return channel.id;
}

Platform::LoginSession* Platform::session_of(const Channel& channel) {
    const auto it = sessions_.find(channel.session);
    return it == sessions_.end() ? nullptr : &it->second;
}

void Platform::channel_started(int id) {
    const auto it = channels_.find(id);
    if (it == channels_.end()) return;
    auto& channel = it->second;
    channel.started = true;
    // Goes through enqueue() and not deliver(), so the handshake does not count as a message and
    // fault number 1 means the first message after it.
    if (channel.handshake) enqueue(channel, frame_message(channel.uuid + "|0|X|"));
    if (options_.close_at_open) {
        // With batching on, the handshake may still be held back, so it has to be written before
        // the close.
        flush(channel);
        channel.closing = true;
        channel.sink->close();
        return;
    }
    if (options_.close_after_seconds) {
        scheduler_.after(*options_.close_after_seconds * 1000, [this, id] {
            // The timer finds the channel by id, because the channel may have been closed and
            // erased in the meantime and a captured reference would dangle.
            if (const auto c = channels_.find(id); c != channels_.end()) {
                flush(c->second);
                c->second.closing = true;
                c->second.sink->close();
            }
        });
    }
    send_snapshot(channel);
}

void Platform::channel_text(int id, const std::string& text) {
    const auto it = channels_.find(id);
    // Texts are recorded before the channel is looked up, so one that arrives for a channel
    // already gone is still in the journal. The method "WS" tells them from HTTP requests.
    if (journal_.is_open()) {
        HttpRequest r;
        r.method = "WS";
        r.path = options_.base_path + kPushPath;
        r.body = text;
        journal(r);
    }
    if (it == channels_.end()) return;
    auto* session = session_of(it->second);
    // "X" is the text that heartbeat() sends, and a client's "X" asks for nothing.
    if (session == nullptr || text == "X") return;
    const auto message = parse_json(text);
    if (!message || !message->is_object() ||
        message->value("type", json()) != json("SAVE_USER_SETTINGS")) {
        return;
    }
    const auto body = message->value("body", json());
    if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object()) return;
    // The same all-or-nothing rule as for the settings endpoint, but a bad value is dropped
    // silently because a channel text has no answer.
    for (const auto& [key, value] : body["settings"].items()) {
        if (!value.is_string()) return;
    }
    for (const auto& [key, value] : body["settings"].items()) {
        settings_[key] = value.get<std::string>();
    }
    for (auto& [sid, s] : sessions_) {
        if (s.authenticated) send(s, envelope("USER_SETTINGS", s.account, settings_body()));
    }
}

// Restarts the quotes in the mode without a timer once a channel has sent what it had queued.
// Channels without a quote subscription do not trigger it.
void Platform::channel_drained(int id) {
    if (options_.quote_ms != 0) return;
    const auto it = channels_.find(id);
    if (it == channels_.end()) return;
    const auto* session = session_of(it->second);
    if (session != nullptr && !session->quotes.empty()) flood();
}

void Platform::channel_closed(int id) {
    channels_.erase(id);
}

void Platform::write(Channel& channel, std::string text) {
    // All channel output passes here, heartbeats included, so this check silences the channel
    // completely while the connection stays open.
    if (channel.silent) return;
    channel.last_write = now_ms();
    channel.sink->send_text(std::move(text));
}

void Platform::flush(Channel& channel) {
    if (channel.batched == 0) return;
    channel.batched = 0;
    // The exchange empties the batch as it is handed over, so the text cannot be sent twice.
    write(channel, std::exchange(channel.batch, {}));
}

// Collects framed messages until the batch is full. With batch = 3, two messages wait and the
// third sends all of them as one text; if no third comes in the current work, the timer with delay
// 0 sends the two. If the batch filled up earlier, that timer finds nothing to write.
void Platform::enqueue(Channel& channel, std::string framed) {
    if (options_.batch <= 1) {
        write(channel, std::move(framed));
        return;
    }
    channel.batch += framed;
    ++channel.batched;
    if (channel.batched >= options_.batch) {
        flush(channel);
    } else if (!channel.flush_scheduled) {
        // What is left of a batch goes out once the current work is done.
        channel.flush_scheduled = true;
        const int id = channel.id;
        scheduler_.after(0, [this, id] {
            if (const auto c = channels_.find(id); c != channels_.end()) {
                c->second.flush_scheduled = false;
                flush(c->second);
            }
        });
    }
}

// Frames a message, numbers it and applies the channel faults for that number. After a close or
// cut the remaining messages of the caller, such as the rest of a snapshot, are dropped by the
// first check.
void Platform::deliver(Channel& channel, const std::string& message) {
    if (channel.closing) return;
    const int n = ++channel.messages;
    // An unset option compares unequal to any number, so no separate test is needed. The garbage
    // part precedes message n and does not raise the count.
    if (options_.garbage_part == n) enqueue(channel, frame_message("this is no JSON"));
    std::string framed;
    if (options_.wrong_length == n) {
        // The prefix announces 7 UTF-16 units more than the message has: 100 units are sent as
        // 107, so a client that believes it takes the start of what follows as part of this
        // message.
        framed = std::to_string(utf16_length(message) + 7) + "|" + message;
    } else if (options_.huge_length == n) {
        framed = "99999999|" + message;
    } else if (options_.truncate_message == n) {
        // The JSON ends half-way, and the length prefix fits what is sent.
        auto half = message.size() / 2;
        while (half > 0 && (static_cast<unsigned char>(message[half]) & 0xC0) == 0x80) --half;
        framed = frame_message(message.substr(0, half));
    } else {
        framed = frame_message(message);
    }
    if (options_.split_message == n) {
        // Held messages must go out first, or the two halves would overtake them. The halves are
        // then written directly, because enqueue() could join them again in one batch.
        flush(channel);
        // Cut at a character boundary: each WebSocket text message must be valid UTF-8.
        auto half = framed.size() / 2;
        while (half > 0 && (static_cast<unsigned char>(framed[half]) & 0xC0) == 0x80) --half;
        write(channel, framed.substr(0, half));
        write(channel, framed.substr(half));
    } else {
        enqueue(channel, std::move(framed));
    }
    // The flush makes sure that message N itself is sent before the channel ends. If several
    // limits are reached at once, closing wins over cutting and cutting over silence. A limit of 0
    // acts after the first message, since the check follows the sending.
    if (options_.close_after_messages && n >= *options_.close_after_messages) {
        flush(channel);
        channel.closing = true;
        channel.sink->close();
    } else if (options_.drop_after_messages && n >= *options_.drop_after_messages) {
        flush(channel);
        channel.closing = true;
        channel.sink->drop();
    } else if (options_.silent_after_messages && n >= *options_.silent_after_messages) {
        flush(channel);
        // Set after the flush, because write() discards everything once the channel is silent.
        channel.silent = true;
    }
}

// Delivers to each channel of the session. With no channel open the message is gone, and a later
// channel gets the current state from its snapshot.
void Platform::send(const LoginSession& session, const std::string& message) {
    for (auto& [id, channel] : channels_) {
        if (channel.session == session.id) deliver(channel, message);
    }
}

// Chooses the receivers of the market's messages. A TIME_AND_SALE print goes to sessions
// subscribed to its symbol, and an account message to sessions whose current account it is. A
// message with neither symbol nor account goes to each channel that has a session.
void Platform::route_pushes(const Pushes& pushes) {
    for (const auto& p : pushes) {
        // Written once, and only when some channel takes it (most prints have no subscriber).
        std::string text;
        for (auto& [id, channel] : channels_) {
            const auto* session = session_of(channel);
            if (session == nullptr) continue;
            if (!p.symbol.empty()) {
                if (p.type == "TIME_AND_SALE" && !session->time_and_sales.contains(p.symbol)) {
                    continue;
                }
            } else if (!p.account.empty() && p.account != session->account) {
                continue;
            }
            if (text.empty()) text = envelope(p.type, p.account, p.body);
            deliver(channel, text);
        }
    }
}

// Builds the four account messages once and sends them in this order, to one channel for a
// snapshot or to all channels of the session after a switch.
void Platform::send_account_data(const LoginSession& session, Channel* only) {
    const auto& acc = session.account;
    const std::string messages[] = {
        envelope("ACCOUNT_METRICS", acc, market_.metrics_json(acc)),
        envelope("POSITIONS", acc, market_.positions_json(acc)),
        envelope("ORDERS", acc, market_.orders_json(acc)),
        envelope("SHORT_LOCATE_ORDER", acc, market_.locates_json(acc)),
    };
    for (const auto& m : messages) {
        if (only != nullptr) {
            deliver(*only, m);
        } else {
            send(session, m);
        }
    }
}

// Sends a new channel the full starting state. Each message counts for the fault switches:
// ACCOUNTS is number 1, USER_SETTINGS 2, routing 3, locate destinations 4, and the first
// INSTRUMENTS batch 5. With no_accounts set, each number is one lower.
void Platform::send_snapshot(Channel& channel) {
    const auto* session = session_of(channel);
    if (session == nullptr) return;
    const auto& acc = session->account;
    if (!options_.no_accounts) deliver(channel, envelope("ACCOUNTS", "", accounts_body(acc)));
    deliver(channel, envelope("USER_SETTINGS", acc, settings_body()));
    json routes = json::object();
    routes["DEMO1001"] = {{"STOCK", "SMART"}, {"ETF", "SMART"}};
    routes["LIVE2001"] = {{"STOCK", "ARCA"}};
    routes["DEMO1002"] = json::object();
    deliver(channel,
            envelope("VODO_DEFAULT_BROKERAGE_ROUTING", acc, json{{"defaultRoutes", routes}}));
    deliver(channel, envelope("SHORT_LOCATE_DESTINATIONS", acc,
                              json{{"destinationCodes", Market::locate_destinations()}}));
    const auto& instruments = market_.instruments();
    for (std::size_t i = 0; i < instruments.size(); i += kInstrumentBatch) {
        json batch = json::array();
        for (std::size_t k = i; k < std::min(instruments.size(), i + kInstrumentBatch); ++k) {
            batch.push_back(Market::instrument_json(instruments[k]));
        }
        deliver(channel, envelope("INSTRUMENTS", "", batch));
    }
    // Extra instruments come in larger batches, as a platform with many does.
    constexpr int kExtraBatch = 500;
    // With 1200 extra instruments the batches start at 1, 501 and 1001 and hold 500, 500 and 200.
    // A count of 0 or less sends none.
    for (int first = 1, count = extra_instrument_count(); first <= count; first += kExtraBatch) {
        json batch = json::array();
        for (int n = first; n < first + kExtraBatch && n <= count; ++n) {
            batch.push_back(Market::instrument_json(extra_instrument(n)));
        }
        deliver(channel, envelope("INSTRUMENTS", "", batch));
    }
    send_account_data(*session, &channel);
}

void Platform::send_quotes(Channel& channel, std::int64_t now) {
    // A reader that has fallen behind misses this round entirely, and a later round brings it the
    // current prices instead of the old ones.
    if (channel.sink->queued() > kQuoteBacklog) return;
    const auto* session = session_of(channel);
    if (session == nullptr) return;
    if (!session->quotes.empty()) {
        json quotes = json::array();
        for (const auto& symbol : session->quotes) {
            // The dereference relies on the subscription code, which stores symbols of known
            // instruments alone.
            quotes.push_back(market_.quote_json(*market_.find_instrument(symbol), now));
        }
        deliver(channel, envelope("QUOTE", "", quotes));
    }
    if (!session->depth.empty()) {
        json books = json::array();
        for (const auto& [symbol, model] : session->depth) {
            books.push_back(market_.ladder_json(*market_.find_instrument(symbol), model));
        }
        deliver(channel, envelope("LADDER", "", books));
    }
}

void Platform::market_tick() {
    const auto now = now_ms();
    Pushes pushes;
    // The market moves and matches first, and its pushes go out before the quotes, so the quotes
    // show the state after the step. The next run is scheduled at the end, so the work adds to the
    // interval.
    market_.tick(now, pushes);
    route_pushes(pushes);
    for (auto& [id, channel] : channels_) send_quotes(channel, now);
    scheduler_.after(options_.quote_ms, [this] { market_tick(); });
}

// As fast as the client reads: keep a few quote messages queued on every subscribed channel.
void Platform::flood() {
    // Many requests in a row lead to a single run. The flag is cleared at the start of that run,
    // so a channel that drains during it can ask for another.
    if (flood_pending_) return;
    flood_pending_ = true;
    scheduler_.after(0, [this] {
        flood_pending_ = false;
        // Each round moves the market once and adds a quote message to the channels that are short
        // of them. It ends when no subscribed channel is below the depth, or after 64 rounds, so
        // that other scheduled work gets its turn.
        for (std::size_t round = 0; round < kFloodDepth; ++round) {
            bool hungry = false;
            for (auto& [id, channel] : channels_) {
                const auto* session = session_of(channel);
                if (session != nullptr && !session->quotes.empty() && !channel.closing &&
                    channel.sink->queued() < kFloodDepth) {
                    hungry = true;
                }
            }
            if (!hungry) return;
            const auto now = now_ms();
            Pushes pushes;
            market_.tick(now, pushes);
            route_pushes(pushes);
            for (auto& [id, channel] : channels_) {
                // A channel with a full queue is passed over, so a slow reader does not hold back
                // a fast one; it misses the quotes of this round.
                if (channel.sink->queued() < kFloodDepth) send_quotes(channel, now);
            }
        }
    });
}

void Platform::heartbeat() {
    const auto now = now_ms();
    for (auto& [id, channel] : channels_) {
        if (!channel.closing && now - channel.last_write >= options_.heartbeat_ms) {
            // A held batch goes out first, so the heartbeat does not overtake it. The heartbeat is
            // written directly and thus neither waits in a batch nor counts as a message for the
            // faults.
            flush(channel);
            write(channel, frame_message("X"));
        }
    }
    scheduler_.after(std::min(options_.heartbeat_ms, 1000), [this] { heartbeat(); });
}

void Platform::metrics_timer() {
    for (auto& [sid, session] : sessions_) {
        // Open positions change in value as quotes move, so their metrics are refreshed each
        // second. Accounts without positions are skipped here.
        if (session.authenticated && market_.has_positions(session.account)) {
            send(session, envelope("ACCOUNT_METRICS", session.account,
                                   market_.metrics_json(session.account)));
        }
    }
    scheduler_.after(1000, [this] { metrics_timer(); });
}

}  // namespace dxsim
