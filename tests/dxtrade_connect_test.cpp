// The DXtrade connector against the platform simulator over loopback, plain and TLS: login,
// push channel, account switch, the failure table of connect, time-outs and the push reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "brevalto/dxtrade/connect.hpp"
#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "brevalto/testing/threads.hpp"
#include "broker.hpp"
#include "ws.hpp"
#include "ws_module.hpp"

namespace brevalto::dxtrade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DxSim;
using testing::EnvGuard;
using testing::header_names;
using testing::kXhrHeaderNames;
using testing::our_header_names;

const Credentials kDemo{"demo", "demo"};

// Short waits: the simulator answers at once.
Tuning quick() {
    Tuning t;
    t.http_request = 3s;
    t.ws_handshake = 3s;
    t.ws_read = 1s;
    t.initial_read = 3s;
    t.after_accounts = 400ms;
    t.switch_pause = 200ms;
    t.drain = 600ms;
    t.settings_pause = 50ms;
    t.tick = 300ms;
    return t;
}

struct Target {
    bool tls;
};

class Sim {
  public:
    explicit Sim(bool tls, std::vector<std::string> args = {})
        : sim_(BREVALTO_DXSIM_PATH, std::move(args), tls),
          ca_("SSL_CERT_FILE", tls ? sim_.ca_file().c_str() : nullptr) {}
    DxSim& operator*() { return sim_; }
    DxSim* operator->() { return &sim_; }

    Result<Connection> connect(std::optional<std::string> account = {}, bool allow_live = false,
                               const Credentials& credentials = kDemo,
                               const Tuning& tuning = quick()) {
        BrokerConfig broker;
        broker.base_url = sim_.base_url() + "/";
        AccountConfig acc;
        acc.id = std::move(account);
        acc.allow_live = allow_live;
        return dxtrade::connect(broker, acc, credentials, tuning);
    }

  private:
    DxSim sim_;
    EnvGuard ca_;
};

std::string header(const json& request, std::string_view name) {
    for (const auto& h : request["headers"]) {
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    }
    return "<absent>";
}

// Waits for an event the predicate accepts; false when the channel ends or time runs out.
template <class Pred>
bool wait_for(Receiver<BrokerEvent>& events, Pred&& pred, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = events.recv_for(200ms);
        if (!got && got.error() == RecvError::Closed) return false;
        if (got && pred(*got)) return true;
    }
    return false;
}

class DxConnect : public ::testing::TestWithParam<Target> {};

std::vector<std::string> without(std::vector<std::string> list,
                                 std::initializer_list<std::string_view> drop) {
    std::erase_if(list, [&](const std::string& n) {
        return std::find(drop.begin(), drop.end(), n) != drop.end();
    });
    return list;
}

TEST_P(DxConnect, PaperAccountLoginPushChannelAndSwitch) {
    Sim sim(GetParam().tls);
    ASSERT_GT(sim->port(), 0);
    auto connection = sim.connect();
    ASSERT_TRUE(connection) << connection.error().display();

    const TradingState& state = connection->initial_state;
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.status, "Connected");
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->paperMoney, true);
    EXPECT_GE(state.accounts.size(), 2u);
    EXPECT_TRUE(state.metrics);
    EXPECT_FALSE(state.instruments.empty());
    const std::string account = state.current_account->id;

    const auto journal = sim->journal();
    ASSERT_GE(journal.size(), 4u);
    const json& page = journal[0];
    EXPECT_EQ(page["method"], "GET");
    EXPECT_EQ(our_header_names(page),
              (std::vector<std::string>{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                                        "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                                        "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User",
                                        "Upgrade-Insecure-Requests"}));
    EXPECT_EQ(header_names(page)[0], "Host");
    EXPECT_NE(header(page, "User-Agent").find("Chrome/133.0.0.0"), std::string::npos);

    const auto logins = sim->requests_to("/api/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(our_header_names(logins[0]),
              without(kXhrHeaderNames, {"X-CSRF-Token", "X-Atmosphere-tracking-id"}));
    EXPECT_EQ(logins[0]["body"], R"({"password":"demo","username":"demo"})");
    const std::string login_cookie = header(logins[0], "Cookie");
    EXPECT_NE(login_cookie.find("JSESSIONID="), std::string::npos) << login_cookie;
    EXPECT_NE(header(logins[0], "Origin").find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(header(logins[0], "Referer"), header(logins[0], "Origin") + "/");

    const auto upgrades = sim->requests_to("/client/connector");
    ASSERT_GE(upgrades.size(), 1u);
    EXPECT_EQ(header_names(upgrades[0]),
              (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                        "Sec-WebSocket-Key", "Cookie", "Origin"}));
    EXPECT_EQ(header(upgrades[0], "Host"), "127.0.0.1:" + std::to_string(sim->port()));
    EXPECT_NE(header(upgrades[0], "Cookie").find("DXTFID="), std::string::npos);

    auto switches = sim->requests_to("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0]["query"], "accountId=" + account);
    EXPECT_EQ(our_header_names(switches[0]),
              without(kXhrHeaderNames, {"X-Atmosphere-tracking-id"}));
    EXPECT_NE(header(switches[0], "X-CSRF-Token"), "");

    // The push reader delivers live events; the broker's own switch goes through it.
    auto events = connection->start_events();
    ASSERT_TRUE(events) << events.error().display();
    EXPECT_TRUE(wait_for(*events, [](const BrokerEvent& e) {
        return std::holds_alternative<events::Tick>(e) ||
               std::holds_alternative<events::AccountMetrics>(e) ||
               std::holds_alternative<events::Quote>(e);
    }));
    const auto other = std::find_if(
        state.accounts.begin(), state.accounts.end(),
        [&](const AccountEntry& a) { return a.id != account && a.paperMoney == true; });
    ASSERT_NE(other, state.accounts.end());
    ASSERT_TRUE(connection->broker->switch_account(other->id));
    const auto* dx = dynamic_cast<const DxTradeBroker*>(connection->broker.get());
    ASSERT_NE(dx, nullptr);
    EXPECT_EQ(dx->account(), other->id);
    EXPECT_TRUE(wait_for(*events, [&](const BrokerEvent& e) {
        const auto* s = std::get_if<events::AccountSwitched>(&e);
        return s && s->account_id == other->id;
    }));
    switches = sim->requests_to("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(our_header_names(switches[1]),
              without(kXhrHeaderNames, {"X-Atmosphere-tracking-id"}));
    connection->broker->disconnect();
}

TEST_P(DxConnect, ConfiguredSecondAccountSwitchesDrainsAndOpensASecondChannel) {
    Sim sim(GetParam().tls);
    auto connection = sim.connect("DEMO1002");
    ASSERT_TRUE(connection) << connection.error().display();
    ASSERT_TRUE(connection->initial_state.current_account);
    EXPECT_EQ(connection->initial_state.current_account->id, "DEMO1002");
    const auto* dx = dynamic_cast<const DxTradeBroker*>(connection->broker.get());
    EXPECT_EQ(dx->account(), "DEMO1002");
    const auto channel = sim->requests_to("/client/connector");
    EXPECT_EQ(std::count_if(channel.begin(), channel.end(),
                            [](const json& r) { return r["method"] == "GET"; }),
              2);
    // The default stock route goes to the configured account on the push channel.
    const auto texts = std::find_if(channel.begin(), channel.end(),
                                    [](const json& r) { return r["method"] == "WS"; });
    ASSERT_NE(texts, channel.end());
    EXPECT_EQ((*texts)["body"],
              R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_DEMO1002 STOCK":"SMART"}},)"
              R"("type":"SAVE_USER_SETTINGS"})");
    const auto switches = sim->requests_to("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0]["query"], "accountId=DEMO1002");
}

// The push reader has no periodic wake-up of its own between ticks: a disconnect wakes its read.
// With a tick an hour away, a reader that were not woken would hold its owner that long.
TEST_P(DxConnect, DisconnectWakesTheWaitingPushReader) {
    Sim sim(GetParam().tls);
    Tuning tuning = quick();
    tuning.tick = std::chrono::hours(1);
    auto connection = sim.connect({}, false, kDemo, tuning);
    ASSERT_TRUE(connection) << connection.error().display();
    auto events = connection->start_events();
    ASSERT_TRUE(events) << events.error().display();
    // Let the reader reach its read (a stop before it is taken by the read as well).
    std::this_thread::sleep_for(300ms);
    testing::bounded("disconnect", 30s, [&] {
        connection->broker->disconnect();
        *connection = Connection{};  // the broker goes, and joins its reader
        return true;
    });
    EXPECT_TRUE(testing::threads_named("dx-push").empty());
}

INSTANTIATE_TEST_SUITE_P(Loopback, DxConnect, ::testing::Values(Target{false}, Target{true}),
                         [](const auto& p) { return p.param.tls ? "Tls" : "Plain"; });

// Every way connect fails, with the error it gives.
TEST(DxConnectFailures, EachStepFailsWithItsError) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> account;
        Credentials credentials;
        ErrorKind kind;
        std::string text;  // a part of the display text
    };
    const Case cases[] = {
        {"login page status",
         {"--fail-endpoint", "/=503"},
         {},
         kDemo,
         ErrorKind::Http,
         "HTTP error: HTTP 503 from http://127.0.0.1:"},
        {"login page body", {"--garbage-endpoint", "/"}, {}, kDemo, ErrorKind::Io, "UTF-8"},
        {"login status",
         {"--fail-endpoint", "/api/auth/login=403"},
         {},
         kDemo,
         ErrorKind::Http,
         "HTTP 403 from"},
        {"login body",
         {"--garbage-endpoint", "/api/auth/login"},
         {},
         kDemo,
         ErrorKind::Io,
         "Failed to read JSON: "},
        {"wrong password",
         {},
         {},
         Credentials{"demo", "nope"},
         ErrorKind::Login,
         "login failed: Login failed: {"},
        {"push channel refused",
         {"--fail-endpoint", "/client/connector=503"},
         {},
         kDemo,
         ErrorKind::WebSocket,
         "WebSocket error: "},
        {"live account",
         {},
         "LIVE2001",
         kDemo,
         ErrorKind::LiveAccountGuard,
         "account LIVE2001 is not a paper account (paperMoney=Some(false))"},
        {"no account at all",
         {"--no-accounts"},
         {},
         kDemo,
         ErrorKind::LiveAccountGuard,
         "account unknown is not a paper account (paperMoney=None)"},
        {"switch stalls",
         {"--stall-endpoint", "/api/accounts/switch"},
         {},
         kDemo,
         ErrorKind::Http,
         "/api/accounts/switch?accountId=DEMO1001: timed out after 3 s"},
        {"refused switch",
         {"--refuse-switch"},
         "DEMO1002",
         kDemo,
         ErrorKind::Http,
         "account switch to DEMO1002 did not take effect (HTTP 403 from"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(false, c.args);
        auto connection = sim.connect(c.account, false, c.credentials);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().kind, c.kind) << connection.error().display();
        EXPECT_NE(connection.error().display().find(c.text), std::string::npos)
            << connection.error().display();
    }
    // Nothing listens: a transport failure.
    BrokerConfig broker;
    broker.base_url = "http://127.0.0.1:1";
    auto refused = dxtrade::connect(broker, {}, kDemo, quick());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Http);
    EXPECT_NE(refused.error().text.find("http://127.0.0.1:1: "), std::string::npos);
}

// A platform that accepts and never answers ends in a time-out on every road.
TEST(DxConnectFailures, StalledEndpointsTimeOut) {
    {
        Sim sim(false, {"--stall-endpoint", "/api/auth/login"});
        auto c = sim.connect();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().display(),
                  "HTTP error: " + sim->base_url() + "/api/auth/login: timed out after 3 s");
    }
    {
        Sim sim(false, {"--stall-ws"});
        auto c = sim.connect();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind, ErrorKind::WebSocket);
        EXPECT_NE(c.error().text.find("timed out after 3 s"), std::string::npos) << c.error().text;
    }
    {
        Sim sim(true, {"--stall-tls"});
        auto c = sim.connect();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind, ErrorKind::Http);
        EXPECT_NE(c.error().text.find("timed out after 3 s"), std::string::npos) << c.error().text;
    }
}

// A certificate from another CA is refused on HTTPS and on WSS.
TEST(DxConnectFailures, ForeignCertificateIsRefused) {
    Sim sim(true, {"--foreign-cert"});
    auto c = sim.connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::Http);
    auto socket = PushSocket::open(sim->base_url(), "", 3s);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().kind, ErrorKind::WebSocket);
    EXPECT_NE(socket.error().text.find("TLS handshake failed"), std::string::npos)
        << socket.error().text;
}

// The WebSocket module that the program loads on connect is found; a file that is missing or
// lacks the module's entry point is the WebSocket error that names it, not a crash.
TEST(DxConnectFailures, WebSocketModuleThatCannotBeLoadedIsAnError) {
    auto loaded = load_ws_module(kWsModuleFile);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ((*loaded)->version, kWsModuleVersion);

    const struct {
        const char* file;
        const char* why;
    } cases[] = {{"libbrevalto_dxtrade_ws_absent.so", "cannot open shared object file"},
                 {"libm.so.6", "undefined symbol: brevalto_dxtrade_ws_module"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto got = load_ws_module(c.file);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::WebSocket);
        EXPECT_TRUE(got.error().text.starts_with(
            fmt::format("the WebSocket module {} could not be loaded: ", c.file)))
            << got.error().text;
        EXPECT_NE(got.error().text.find(c.why), std::string::npos) << got.error().text;
    }
}

// The CSRF token is read whatever the order of the meta tag's attributes; a page without one
// still logs in, and the requests then carry an empty X-CSRF-Token. A base URL with a path works.
TEST(DxConnectCsrf, TokenFromThePageOrEmpty) {
    const struct {
        std::vector<std::string> args;
        bool token;
    } cases[] = {{{"--csrf-content-first", "--base-path=/dxweb"}, true},
                 {{"--no-csrf-meta"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sim sim(false, c.args);
        auto connection = sim.connect();
        ASSERT_TRUE(connection) << connection.error().display();
        const auto switches = sim->requests_to("/api/accounts/switch");
        ASSERT_EQ(switches.size(), 1u);
        const std::string token = header(switches[0], "X-CSRF-Token");
        EXPECT_NE(token, "<absent>");
        EXPECT_EQ(!token.empty(), c.token) << token;
        EXPECT_EQ(switches[0]["path"].get<std::string>().starts_with("/dxweb"), c.args.size() == 2);
    }
}

// The platform refusing the broker's switch: an error, and the session stays on its account.
TEST(DxConnectMends, RefusedSwitchLeavesTheAccount) {
    Sim sim(false, {"--refuse-switch"});
    auto connection = sim.connect();  // no account configured: the platform's own account
    ASSERT_TRUE(connection) << connection.error().display();
    const auto* dx = dynamic_cast<const DxTradeBroker*>(connection->broker.get());
    const auto before = dx->account();
    auto switched = connection->broker->switch_account("DEMO1002");
    ASSERT_FALSE(switched);
    EXPECT_NE(switched.error().display().find("HTTP error: HTTP 403 from"), std::string::npos);
    EXPECT_EQ(dx->account(), before);
}

// Messages split across WebSocket messages or batched into one all arrive; a part that is no
// JSON, or a length prefix that is too large, loses nothing around it.
TEST(DxConnectMends, SplitAndBatchedMessagesSurvive) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--split-message", "1"},
                                                                  {"--split-message", "4"},
                                                                  {"--batch", "3"},
                                                                  {"--garbage-part", "2"},
                                                                  {"--wrong-length", "3"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Sim sim(false, args);
        auto connection = sim.connect();
        ASSERT_TRUE(connection) << connection.error().display();
        const TradingState& state = connection->initial_state;
        ASSERT_TRUE(state.current_account);  // ACCOUNTS, message 1
        EXPECT_FALSE(state.instruments.empty());
        EXPECT_TRUE(state.metrics);
    }
}

// The push channel closing ends the reader, and the broker tells why.
TEST(DxConnectMends, ClosedPushChannelEndsTheStreamWithItsReason) {
    Sim sim(false, {"--close-after-seconds", "2"});
    auto connection = sim.connect();
    ASSERT_TRUE(connection) << connection.error().display();
    auto events = connection->start_events();
    ASSERT_TRUE(events);
    EXPECT_FALSE(wait_for(
        *events, [](const BrokerEvent&) { return false; }, 15s));
    EXPECT_EQ(events->try_recv().error(), RecvError::Closed);
    EXPECT_NE(connection->broker->event_stream_end().find("closed"), std::string::npos)
        << connection->broker->event_stream_end();
}

// The platform's heartbeat keeps a quiet channel open; a channel with nothing at all for longer
// than the silence limit (a link that died without a FIN or RST) ends as broken, saying so.
TEST(DxConnectMends, SilenceBeyondTheLimitEndsTheChannel) {
    struct Row {
        std::string heartbeat_ms;
        std::string stream_end;  // "" it stays open
    };
    const Row rows[] = {
        {"200", ""},
        {"0", "broken: no message from the platform for 1500 ms"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.heartbeat_ms);
        Sim sim(false, {"--heartbeat-ms", row.heartbeat_ms});
        Tuning tuning = quick();
        tuning.silence_limit = 1500ms;
        auto connection = sim.connect({}, false, kDemo, tuning);
        ASSERT_TRUE(connection) << connection.error().display();
        auto events = connection->start_events();
        ASSERT_TRUE(events);
        EXPECT_FALSE(wait_for(
            *events, [](const BrokerEvent&) { return false; }, 5s));
        const auto last = events->try_recv();
        EXPECT_EQ(!last && last.error() == RecvError::Closed, !row.stream_end.empty());
        EXPECT_EQ(connection->broker->event_stream_end(), row.stream_end);
        connection->broker->disconnect();
    }
}

// The push connection has TCP keep-alive on with a short idle time, so a link that died without
// a FIN or RST fails the read: the kernel's socket table shows its keep-alive timer armed (timer
// kind 2, due within 20 s, in hundredths of a second).
TEST(DxConnectMends, ThePushConnectionHasTcpKeepAlive) {
    Sim sim(false);
    auto connection = sim.connect();
    ASSERT_TRUE(connection) << connection.error().display();
    auto events = connection->start_events();
    ASSERT_TRUE(events);
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(sim->port()));
    bool armed = false;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        if (!remote.ends_with(port) || state != "01") continue;
        const auto colon = timer.find(':');
        if (colon == std::string::npos || timer.substr(0, colon) != "02") continue;
        armed = armed || std::stoul(timer.substr(colon + 1), nullptr, 16) <= 2000;
    }
    EXPECT_TRUE(armed);
    connection->broker->disconnect();
}

}  // namespace
}  // namespace brevalto::dxtrade
