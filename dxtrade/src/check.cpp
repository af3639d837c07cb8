// The DXtrade set-up check: the connect's own login page, login and push channel, then the
// configured account read from the accounts the platform pushed (instead of switching to it).
#include "brevalto/dxtrade/check.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "auth.hpp"
#include "push.hpp"

namespace brevalto::dxtrade {

namespace {

using namespace std::chrono_literals;

// Runs the connect steps one after another and hands each outcome to the report callback as a
// name, a pass flag and a text, stopping at the first failure. One load of the login page answers
// four of the steps, told apart by the stage at which it failed. Jar, token and channel are
// locals, so no session outlives the check. The account step works on the state pushed while the
// channel opened and sends no request of its own. Advice on certificates is worded once and shared
// by the TLS and push channel steps; it only quotes SSL_CERT_FILE and does not test the file.
std::string tls_advice() {
    const char* ca = std::getenv("SSL_CERT_FILE");
    const std::string now = ca != nullptr && *ca != '\0' ? fmt::format(" (it is {} now)", ca)
                                                         : std::string(" (it is not set now)");
    return fmt::format(
        "if the platform uses a private certificate authority, set SSL_CERT_FILE to its PEM "
        "file{}; otherwise check the system's certificates (ca-certificates) and the clock",
        now);
}

// Accounts A1 and A2 give "A1, A2"; an empty list gives "none", so the message that quotes it
// never shows empty brackets.
std::string account_list(const std::vector<AccountEntry>& accounts) {
    std::string out;
    for (const auto& a : accounts) {
        if (!out.empty()) out += ", ";
        out += a.id;
    }
    return out.empty() ? "none" : out;
}

}  // namespace

// Fields not set here keep their Tuning defaults. The switch, drain and settings pauses are among
// them, as the check neither switches accounts nor saves a route.
Tuning check_tuning() {
    Tuning t;
    t.http_connect = 10s;
    t.http_request = 15s;
    t.ws_handshake = 10s;
    t.ws_read = 10s;
    t.initial_read = 10s;
    t.after_accounts = 0ms;
    return t;
}

// True means every step passed, the account included. Each false return has reported exactly one
// failed step just before, also when an exception ends the run.
bool check(const BrokerConfig& broker, const AccountConfig& account, const Credentials& credentials,
           const CheckReport& report, const Tuning& tuning) try {
    // Both helpers return the value check should return, so a step can end the run with "return
    // failed(...)". A detail of "A1, paper" is shown as "ok (A1, paper)", an empty one as plain
    // "ok".
    auto ok = [&](std::string name, std::string detail = {}) {
        report({std::move(name), true, detail.empty() ? "ok" : fmt::format("ok ({})", detail)});
        return true;
    };
    auto failed = [&](std::string name, std::string text) {
        report({std::move(name), false, std::move(text)});
        return false;
    };

    const std::string base_url = trim_base_url(broker.base_url);
    const bool tls = base_url.starts_with("https://");
    const std::string host(url_host(base_url));
    // Either scheme will do, but a host must follow it. The message quotes the configured text,
    // not the trimmed one, so users recognise what they entered.
    if ((!tls && !base_url.starts_with("http://")) || host.empty()) {
        return failed("name", fmt::format("base_url \"{}\" is not an http or https address: set "
                                          "[broker] base_url to the platform's web address",
                                          broker.base_url));
    }

    const HttpTimeouts http{tuning.http_connect, tuning.http_request};
    CookieJar jar;
    // The load sets the stage only for failures below HTTP. Starting from Exchange lets other
    // failures, such as a bad status, pass the three stage tests and end up as a login page
    // failure.
    HttpStage stage = HttpStage::Exchange;
    auto csrf = load_login_page(base_url, jar, http, &stage);
    // The stage tests must stay in network order, since a failure at a later stage proves the
    // earlier ones passed. With stage Tls the user sees name ok, connection ok, then TLS failed,
    // though the load itself failed.
    if (!csrf && stage == HttpStage::Name) {
        return failed("name", fmt::format("{} does not resolve ({}): check [broker] base_url and "
                                          "this machine's name service",
                                          host, csrf.error().text));
    }
    ok("name", host);
    if (!csrf && stage == HttpStage::Connect) {
        return failed("connection",
                      fmt::format("{} did not take the connection ({}): check the address and "
                                  "port of [broker] base_url and that the platform can be reached "
                                  "from here (firewall, proxy, VPN)",
                                  host, csrf.error().text));
    }
    ok("connection", host);
    if (!csrf && stage == HttpStage::Tls) {
        return failed("TLS", fmt::format("the certificate of {} did not verify ({}): {}", host,
                                         csrf.error().text, tls_advice()));
    }
    if (tls) {
        ok("TLS", "certificate verified");
    } else {
        // Plain http still gets a TLS row, so the list of steps is the same for both schemes.
        ok("TLS", "not used: base_url is http");
    }
    if (!csrf) {
        return failed("login page",
                      fmt::format("{}: check that [broker] base_url is the address of the "
                                  "platform's login page",
                                  csrf.error().text));
    }
    ok("login page");

    // Only the Login error kind means that the credentials were refused; other kinds are shown
    // with their own text, so the user is not told to retype a password that may be right.
    if (auto logged_in = login(base_url, credentials, jar, http); !logged_in) {
        if (logged_in.error().kind == ErrorKind::Login) {
            return failed("login",
                          "the platform refused the user name and password: enter them again in "
                          "the settings (Esc in the terminal)");
        }
        return failed("login", fmt::format("{}: the platform did not answer the login as expected",
                                           logged_in.error().text));
    }
    ok("login");

    auto opened = open_push_channel(base_url, cookie_header(jar), tuning);
    if (!opened) {
        // A reference into opened, which has to stay alive until the message is built.
        const std::string& why = opened.error().text;
        // The advice is picked by words in the error text: the module first, then a certificate
        // when the address is https, else a blocking proxy. Rewording those errors elsewhere
        // changes the advice without a compile error.
        const std::string advice =
            why.find("WebSocket module") != std::string::npos
                ? "the installation is incomplete: reinstall brevalto-tui"
            : tls && why.find("certificate") != std::string::npos
                ? tls_advice()
                : "check that nothing between here and the platform (a proxy) blocks WebSockets";
        return failed("push channel", fmt::format("{}: {}", opened.error().display(), advice));
    }
    OpenChannel open = std::move(*opened);
    // The steps below need only the state gathered while opening, so the channel is closed before
    // they run.
    open.channel.socket->close(1s);
    ok("push channel");

    const auto& current = open.state.current_account;
    // The same choice connect makes: the configured id, else the account the platform is on.
    const std::optional<std::string> target =
        account.id ? account.id : (current ? std::optional(current->id) : std::nullopt);
    if (!target) {
        return failed("account",
                      "the platform named no account for this login: set [account] id to the "
                      "account to trade");
    }
    std::optional<AccountEntry> entry;
    if (current && current->id == *target) entry = current;
    const auto listed = std::find_if(open.state.accounts.begin(), open.state.accounts.end(),
                                     [&](const AccountEntry& a) { return a.id == *target; });
    // The listed entry takes over when the current account is not the target or does not carry a
    // paper flag. If current A1 has no flag and the listed A1 says true, A1 counts as paper; a
    // flag on the current entry is kept.
    if (listed != open.state.accounts.end() && (!entry || !entry->paperMoney)) entry = *listed;
    if (!entry) {
        return failed("account",
                      fmt::format("the configured account {} is not among the accounts of this "
                                  "login ({}): correct [account] id",
                                  *target, account_list(open.state.accounts)));
    }
    // An unset flag counts as live, as in connect's guard, so an account that would be stopped
    // there fails here too. Only the wording tells a known live account from an unknown one.
    const bool paper = entry->paperMoney == true;
    if (!paper && !account.allow_live) {
        const std::string what = entry->paperMoney
                                     ? fmt::format("{} is a live (real-money) account", *target)
                                     : fmt::format(
                                           "the platform does not say whether {} is a paper "
                                           "account, so it counts as live",
                                           *target);
        return failed("account",
                      fmt::format("{} and allow_live is false: choose a paper account in "
                                  "[account] id, or set allow_live = true to trade real money",
                                  what));
    }
    std::string detail = fmt::format("{}, {}", *target, paper ? "paper" : "live, allow_live");
    // Being on another account is no failure, only a note: the check leaves the platform where it
    // is.
    if (current && current->id != *target) {
        detail += fmt::format("; the platform is on {} now, the terminal switches when it connects",
                              current->id);
    }
    return ok("account", detail);
} catch (const std::exception& e) {
    // Results already reported stand; this adds one last failed row under the name "broker".
    report({"broker", false, fmt::format("unexpected failure: {}", e.what())});
    return false;
}

}  // namespace brevalto::dxtrade
