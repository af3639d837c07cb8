// The DXtrade connector: connect (login, push channel, account switch, live-account guard,
// default stock route) and the broker operations of the session.
#include "broker.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "brevalto/diag.hpp"
#include "brevalto/repr.hpp"

namespace brevalto::dxtrade {

namespace {

// Builds a session in one pass and then serves it. The connect path carries a cookie jar, a CSRF
// token and the pushed trading state as locals from step to step, and hands them over only once
// the account and the live guard have passed. The session object and the start_events closure
// share one ReaderSlot, so what the push reader learns reaches the session's methods. Reading of
// pushes begins when start_events is called, not when connect returns. In the session the jar and
// the current account change under separate mutexes, while the URL and tokens are const and need
// none.
std::optional<std::string> state_account(const TradingState& state) {
    if (!state.current_account) return std::nullopt;
    return state.current_account->id;
}

// The same text serves as lookup key in the pushed user settings and as the name that is saved, so
// both uses must go through here. Account "A1" gives "DEFAULT_ORDER_ROUTE_A1 STOCK", with a space
// before STOCK.
std::string setting_name(std::string_view account) {
    return fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", account);
}

// Looks up the account first and then its "STOCK" entry; a missing account and a missing entry
// both give nullopt.
std::optional<std::string> stock_route(const TradingState& state, const std::string& account) {
    const auto it = state.default_routes.find(account);
    if (it == state.default_routes.end()) return std::nullopt;
    const auto route = it->second.find("STOCK");
    if (route == it->second.end()) return std::nullopt;
    return route->second;
}

// Compact output with non-ASCII text kept as UTF-8. The replace handler matters: the default one
// throws on invalid UTF-8, while this one puts a replacement character in its place.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Saves the default stock route on the push channel, else through REST.
void save_stock_route(PushChannel& channel, std::string_view base_url, const std::string& csrf,
                      const CookieJar& jar, const std::string& name, const std::string& route,
                      const Tuning& tuning) {
    // A list of one string pair becomes a JSON object, not an array: {"DEFAULT_ORDER_ROUTE_A1
    // STOCK": "SMART"}. The push message wraps it in a body and a type, the REST request sends the
    // settings object without that envelope.
    const nlohmann::json settings = {{name, route}};
    const std::string message =
        dump({{"body", {{"settings", settings}}}, {"type", "SAVE_USER_SETTINGS"}});
    diag::debug("[ws] Writing user settings: {}", message);
    auto sent = channel.socket->send_text(message, tuning.ws_handshake);
    if (sent) {
        diag::debug("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
        // No reply to the message is read here, so a successful send is all that is known; this
        // pause is the only wait before connect goes on.
        std::this_thread::sleep_for(tuning.settings_pause);
        return;
    }
    diag::debug("[connect] WS settings write failed: {} — trying REST fallback",
                sent.error().display());
    // REST does not share the socket's handshake, so the request has to carry the token and the
    // jar's cookies itself.
    Headers headers = {{"Content-Type", "application/json; charset=UTF-8"},
                       {"X-CSRF-Token", csrf},
                       {"Cookie", cookie_header(jar)}};
    auto response = http_send({"PUT", fmt::format("{}/api/users/settings", base_url),
                               std::move(headers), dump({{"settings", settings}})},
                              {tuning.http_connect, tuning.http_request});
    // Failures from here on are only logged. The function returns nothing, so connect succeeds
    // even when the platform did not store the route.
    if (!response) {
        diag::line("[connect] WARNING: Could not set default stock route via REST: {}",
                   response.error().text);
        return;
    }
    if (response->status >= 400) {
        diag::line("[connect] WARNING: Could not set default stock route via REST: {}",
                   status_error(*response).text);
        return;
    }
    if (diag::debug_enabled()) {
        auto text = body_text(std::move(*response));
        const std::string body = text ? std::move(*text) : std::string();
        diag::debug("[connect] userSettings REST response: {:.200}", body);
    }
}

}  // namespace

// Missing or unreadable credentials end the call before the login page is requested.
Result<Connection> connect(const BrokerConfig& broker, const AccountConfig& account) {
    auto credentials = load_credentials();
    if (!credentials) return fail(std::move(credentials.error()));
    return connect(broker, account, *credentials);
}

// The order of the steps is fixed: the login page fills the jar and gives the token, the login
// adds its cookies, and the push channel opens with the jar as the login left it. The
// function-level try covers the whole body, so an exception comes back as an error Result.
Result<Connection> connect(const BrokerConfig& broker, const AccountConfig& account,
                           const Credentials& credentials, const Tuning& tuning) try {
    const HttpTimeouts http{tuning.http_connect, tuning.http_request};
    const std::string base_url = trim_base_url(broker.base_url);
    CookieJar jar;

    auto csrf = load_login_page(base_url, jar, http);
    if (!csrf) return fail(std::move(csrf.error()));
    if (auto logged_in = login(base_url, credentials, jar, http); !logged_in) {
        return fail(std::move(logged_in.error()));
    }

    auto opened = open_push_channel(base_url, cookie_header(jar), tuning);
    if (!opened) return fail(std::move(opened.error()));
    OpenChannel open = std::move(*opened);

    // A configured id wins over the account the platform pushed. With neither, target stays empty,
    // the switch is skipped, and the live guard below decides alone.
    const std::optional<std::string> target = account.id ? account.id : state_account(open.state);
    if (target) {
        const auto current = state_account(open.state);
        // An absent current account also differs from the target. Target A2 with current A1, or
        // with none, needs a new channel; A1 with A1 does not, yet the switch request is still
        // sent.
        const bool needs_new_ws = current != target;
        diag::line("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
                   repr(current), needs_new_ws);
        diag::line("[connect] Pre-drain short locate: {} destinations, {} requests",
                   open.state.short_locate_destinations.size(),
                   open.state.short_locate_requests.size());
        auto switched = switch_account(base_url, *csrf, *target, jar, http);
        if (!switched) return fail(std::move(switched.error()));
        // A refused switch is remembered, not returned at once: the account shown after the drain
        // decides. If the platform is already on the target, connect goes on in spite of the
        // status; otherwise the refusal is added to the error text.
        std::optional<Error> refused;
        if (switched->status >= 400) {
            diag::line("[auth] switch_account got {} for account {}: {}", switched->status, *target,
                       diag::is_valid_utf8(switched->body) ? switched->body : std::string());
            refused = status_error(*switched);
        }
        std::this_thread::sleep_for(tuning.switch_pause);
        // Applies what the old channel still pushes after the switch to the state, so the copies
        // taken below include it.
        read_for(open.channel, open.state, tuning.drain);
        diag::line("[connect] Post-drain short locate: {} destinations, {} requests",
                   open.state.short_locate_destinations.size(),
                   open.state.short_locate_requests.size());
        if (needs_new_ws) {
            // These must be copies: the whole state is replaced when the new channel is moved into
            // open, and the lists would be lost with it.
            auto destinations = open.state.short_locate_destinations;
            auto requests = open.state.short_locate_requests;
            diag::line("[connect] Saved {} destinations and {} locates before new WS",
                       destinations.size(), requests.size());
            open.channel.socket->close(std::chrono::milliseconds(1'000));
            // The cookie header is built anew because the switch request may have stored new
            // cookies in the jar.
            auto reopened = open_push_channel(base_url, cookie_header(jar), tuning);
            if (!reopened) return fail(std::move(reopened.error()));
            open = std::move(*reopened);
            diag::line("[connect] New WS handshake: {} destinations, {} requests",
                       open.state.short_locate_destinations.size(),
                       open.state.short_locate_requests.size());
            // The saved list is used only when the new channel brought none; the two are not
            // joined entry by entry. With 3 saved and 0 new the result is 3, with 3 saved and 1
            // new it is 1. The requests below follow the same rule.
            if (open.state.short_locate_destinations.empty() && !destinations.empty()) {
                diag::debug(
                    "[connect] Merging {} saved short locate destinations from pre-switch WS",
                    destinations.size());
                open.state.short_locate_destinations = std::move(destinations);
            }
            if (open.state.short_locate_requests.empty() && !requests.empty()) {
                diag::debug("[connect] Merging {} saved short locate requests from pre-switch WS",
                            requests.size());
                open.state.short_locate_requests = std::move(requests);
            }
        }
        diag::line("[connect] Final short locate: {} destinations, {} requests",
                   open.state.short_locate_destinations.size(),
                   open.state.short_locate_requests.size());
        // Orders go to the target account: it must be the one the platform now shows, or the
        // guard below would vouch for an account orders never reach.
        if (state_account(open.state) != target) {
            std::string text = fmt::format("account switch to {} did not take effect", *target);
            if (refused) text += fmt::format(" ({})", refused->text);
            return fail(Error::http(std::move(text)));
        }
    }

    // Runs after the switch, so it judges the account orders will go to. The paper flag is
    // optional and an empty one compares unequal to true: only an explicit true passes, while
    // false, unknown or no current account at all stops the connect.
    if (!account.allow_live) {
        const auto& current = open.state.current_account;
        if (!current || current->paperMoney != true) {
            return fail(Error::live_account_guard(current ? current->id : "unknown",
                                                  current ? current->paperMoney : std::nullopt));
        }
    }

    // Read again because the switch may have changed the state. Here it equals target: the check
    // above ensures that when a target is set, and without one both are empty.
    const auto state_id = state_account(open.state);
    std::optional<std::string> default_route =
        state_id ? stock_route(open.state, *state_id) : std::nullopt;
    // Tests for the user's own setting, not for a route: the platform may list a default route for
    // the account without this key being present, and then the route is still saved below.
    const bool user_has_stock_route =
        state_id && open.state.user_settings.contains(setting_name(*state_id));
    diag::debug("[connect] default_stock_route={} user_has_stock_route={}", repr(default_route),
                user_has_stock_route);
    // Writes the route the platform already lists for the account, or "SMART" when it lists none.
    // A setting the user already has is left alone.
    if (target && !user_has_stock_route) {
        const std::string route = stock_route(open.state, *target).value_or("SMART");
        const std::string name = setting_name(*target);
        diag::debug("[connect] USER_SETTINGS missing STOCK route — setting {}={}", name, route);
        save_stock_route(open.channel, base_url, *csrf, jar, name, route, tuning);
        // The session takes the route even if saving it failed, since save_stock_route reports no
        // result.
        if (!default_route) default_route = route;
    }

    auto reader = std::make_shared<ReaderSlot>();
    // The slot is seeded from the state before the state is moved into the connection below; after
    // that move these fields can no longer be relied on.
    reader->increments().note(open.state.instruments);
    reader->watch().start(open.state.accounts, open.state.current_account);
    auto session = std::make_shared<DxTradeBroker>(SessionInit{
        base_url, std::move(*csrf), std::move(open.tracking_id), std::move(default_route),
        std::move(jar), target, account.allow_live, http, reader, tuning.precheck});
    Connection connection{std::move(open.state), std::move(session), {}};
    // The closure owns the channel and is mutable because starting moves the channel out. The
    // first call leaves the socket empty, so a second call gets the error instead of a second
    // reader.
    connection.start_events =
        [reader, channel = std::move(open.channel), tick = tuning.tick,
         silence = tuning.silence_limit]() mutable -> Result<Receiver<BrokerEvent>> {
        if (!channel.socket) return fail(Error::websocket("the push channel was already started"));
        return reader->start(std::move(channel), tick, silence);
    };
    return connection;
} catch (const std::exception& e) {
    return fail(Error::io(e.what()));
}

// A missing reader is replaced by a fresh slot, so the other methods use reader_ without a null
// check. The subscriber callbacks capture this, which ties them to the object's address and
// lifetime.
DxTradeBroker::DxTradeBroker(SessionInit init)
    : base_url_(std::move(init.base_url)),
      csrf_token_(std::move(init.csrf_token)),
      tracking_id_(std::move(init.tracking_id)),
      default_stock_route_(std::move(init.default_stock_route)),
      http_(init.http),
      precheck_(init.precheck),
      allow_live_(init.allow_live),
      cookies_(std::move(init.cookies)),
      account_(std::move(init.account)),
      reader_(init.reader ? std::move(init.reader) : std::make_shared<ReaderSlot>()),
      quotes_([this](const std::vector<std::string>& symbols, const std::vector<std::string>& drop,
                     const std::atomic<bool>& cancel) {
          send_quote_subscription(symbols, drop, cancel);
      }),
      depth_(
          [this](const std::vector<std::string>& symbols, const std::vector<std::string>& drop,
                 const std::atomic<bool>& cancel) {
              put_subscription("depth", "marketdepth ",
                               fmt::format("{}/api/marketdepth", base_url_),
                               depth_body(symbols, drop), &cancel);
          },
          "dx-depth"),
      tas_(
          [this](const std::vector<std::string>& symbols, const std::vector<std::string>& drop,
                 const std::atomic<bool>& cancel) {
              put_subscription("tas", "timeandsale ", fmt::format("{}/api/timeandsale", base_url_),
                               symbols_change_body(symbols, drop), &cancel);
          },
          "dx-tas") {}

// Stops the subscribers while the members their callbacks use still exist. After disconnect each
// stop runs a second time here, so stop has to tolerate repeated calls.
DxTradeBroker::~DxTradeBroker() {
    tas_.stop();
    depth_.stop();
    quotes_.stop();
    reader_->stop();
}

// The lock covers only the copy of the cookies. The namespace in the call is needed, as the
// member's name hides the free function.
Headers DxTradeBroker::xhr_headers() const {
    std::string cookie;
    {
        std::lock_guard lock(cookies_mutex_);
        cookie = cookie_header(cookies_);
    }
    return dxtrade::xhr_headers(base_url_, &csrf_token_, &tracking_id_, std::move(cookie));
}

std::optional<std::string> DxTradeBroker::account() const {
    std::lock_guard lock(account_mutex_);
    return account_;
}

// The jar's lock is held for the whole request because the response writes cookies into it;
// xhr_headers waits meanwhile. It is released before the account lock is taken, so the two are not
// nested. On any failure account_ keeps its old value.
Result<void> DxTradeBroker::switch_account(std::string_view account_id) const {
    {
        std::lock_guard lock(cookies_mutex_);
        auto response =
            dxtrade::switch_account(base_url_, csrf_token_, account_id, cookies_, http_);
        if (!response) return fail(std::move(response.error()));
        if (response->status >= 400) {
            diag::line("[auth] switch_account got {} for account {}: {}", response->status,
                       account_id,
                       diag::is_valid_utf8(response->body) ? response->body : std::string());
            // The platform stays on its account, so orders must too.
            return fail(status_error(*response));
        }
    }
    // The platform said yes: it is on that account now, whether or not its push came yet.
    reader_->watch().switched(account_id);
    std::lock_guard lock(account_mutex_);
    account_ = std::string(account_id);
    return {};
}

std::string DxTradeBroker::name() const {
    return "dxtrade";
}

void DxTradeBroker::disconnect() const {
    reader_->stop();
    quotes_.stop();
    depth_.stop();
    tas_.stop();
}

std::string DxTradeBroker::event_stream_end() const {
    return reader_->end_reason();
}

std::optional<std::string> DxTradeBroker::take_notice() const {
    return reader_->watch().take_notice();
}

}  // namespace brevalto::dxtrade
