// The DXtrade connector against every fault switch of the platform simulator, as tables: for
// each row the exact text the user is shown (the error's display text after "Connection
// failed: ", or why the push channel ended), and that the row ends instead of hanging.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dx_fault_support.hpp"

namespace brevalto::dxtrade {
namespace {

using namespace faults;

// ---------------------------------------------------------------------------------------------
// Connect: every endpoint class the connector uses, every status, unreadable bodies, stalls.

struct ConnectRow {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> account;  // the configured account
    // The display text of connect's error, or empty when connect succeeds.
    std::string error;
    // With a connection: why the push channel ends once started ("" it keeps running).
    std::string stream_end = {};
    bool tls = false;
    // A path the client must have asked exactly once (a refused redirect is not followed).
    std::string asked_once = {};
};

std::vector<ConnectRow> connect_rows() {
    std::vector<ConnectRow> rows;
    for (const unsigned status : {401u, 403u, 429u, 500u, 503u}) {
        const std::string s = std::to_string(status);
        rows.push_back({"login page " + s,
                        {"--fail-endpoint", "/=" + s},
                        {},
                        "HTTP error: HTTP " + s + " from {base}/: " + simulated(status)});
        rows.push_back(
            {"login " + s,
             {"--fail-endpoint", "/api/auth/login=" + s},
             {},
             "HTTP error: HTTP " + s + " from {base}/api/auth/login: " + simulated(status)});
        rows.push_back({"push upgrade " + s,
                        {"--fail-endpoint", "/client/connector=" + s},
                        {},
                        "WebSocket error: {push}: upgrade declined with HTTP " + s});
        // The platform already shows the account: a refused switch changes nothing.
        rows.push_back({"switch " + s + ", same account",
                        {"--fail-endpoint", "/api/accounts/switch=" + s},
                        {},
                        ""});
        rows.push_back({"switch " + s + ", other account",
                        {"--fail-endpoint", "/api/accounts/switch=" + s},
                        "DEMO1002",
                        "HTTP error: account switch to DEMO1002 did not take effect (HTTP " + s +
                            " from {base}/api/accounts/switch?accountId=DEMO1002: " +
                            simulated(status) + ")"});
    }
    const std::vector<ConnectRow> more = {
        // Bodies that cannot be read.
        {"login page unreadable",
         {"--garbage-endpoint", "/"},
         {},
         "IO error: {base}/: response body is not valid UTF-8"},
        {"login unreadable",
         {"--garbage-endpoint", "/api/auth/login"},
         {},
         "IO error: Failed to read JSON: [json.exception.parse_error.101] parse error at line 1, "
         "column 1: syntax error while parsing value - invalid literal; last read: '\xFF'"},
        {"push upgrade answered with a page",
         {"--garbage-endpoint", "/client/connector"},
         {},
         "WebSocket error: {push}: upgrade declined with HTTP 200"},
        {"switch unreadable, same account", {"--garbage-endpoint", "/api/accounts/switch"}, {}, ""},
        {"switch unreadable, other account",
         {"--garbage-endpoint", "/api/accounts/switch"},
         "DEMO1002",
         "HTTP error: account switch to DEMO1002 did not take effect"},
        // Stalled endpoints and requests answered too late give up after their time-out.
        {"login page stalls",
         {"--stall-endpoint", "/"},
         {},
         "HTTP error: {base}: timed out after 3 s"},
        {"login stalls",
         {"--stall-endpoint", "/api/auth/login"},
         {},
         "HTTP error: {base}/api/auth/login: timed out after 3 s"},
        {"login answered after the time-out",
         {"--delay-endpoint", "/api/auth/login=5000"},
         {},
         "HTTP error: {base}/api/auth/login: timed out after 3 s"},
        {"login slow but in time", {"--delay-endpoint", "/api/auth/login=700"}, {}, ""},
        {"switch stalls",
         {"--stall-endpoint", "/api/accounts/switch"},
         {},
         "HTTP error: {base}/api/accounts/switch?accountId=DEMO1001: timed out after 3 s"},
        {"push upgrade stalls", {"--stall-ws"}, {}, "WebSocket error: {push}: timed out after 3 s"},
        {"push upgrade answered after the time-out",
         {"--delay-ws", "5000"},
         {},
         "WebSocket error: {push}: timed out after 3 s"},
        {"TLS never starts",
         {"--stall-tls"},
         {},
         "HTTP error: {base}: timed out after 3 s",
         "",
         true},
        {"certificate from another CA",
         {"--foreign-cert"},
         {},
         "HTTP error: {base}: SSL peer certificate or SSH remote key was not OK: SSL "
         "certificate problem: unable to get local issuer certificate",
         "",
         true},
        // Redirects: followed within the platform's origin only, so the password and the
        // session cookie never go to another host or over plain HTTP.
        {"login redirected within the platform",
         {"--redirect-endpoint", "/api/auth/login=/api/auth/login?redirected"},
         {},
         ""},
        {"login redirected to another host",
         {"--redirect-endpoint", "/api/auth/login=http://localhost:{port}/api/auth/login"},
         {},
         "HTTP error: {base}/api/auth/login: redirect refused: it points to "
         "http://localhost:{port}/api/auth/login, outside http://127.0.0.1:{port}",
         "",
         false,
         "/api/auth/login"},
        {"login redirected to plain HTTP",
         {"--redirect-endpoint", "/api/auth/login=http://127.0.0.1:{port}/api/auth/login"},
         {},
         "HTTP error: {base}/api/auth/login: redirect refused: it points to "
         "http://127.0.0.1:{port}/api/auth/login, outside https://127.0.0.1:{port}",
         "",
         true,
         "/api/auth/login"},
        {"push upgrade redirected to another host",
         {"--redirect-endpoint", "/client/connector=ws://localhost:{port}/client/connector"},
         {},
         "WebSocket error: {push}: redirect refused: it points to "
         "ws://localhost:{port}/client/connector, outside ws://127.0.0.1:{port}",
         "",
         false,
         "/client/connector"},
        {"push upgrade redirected to plain TCP",
         {"--redirect-endpoint", "/client/connector=ws://127.0.0.1:{port}/client/connector"},
         {},
         "WebSocket error: {push}: redirect refused: it points to "
         "ws://127.0.0.1:{port}/client/connector, outside wss://127.0.0.1:{port}",
         "",
         true,
         "/client/connector"},
        // The push channel ending around connect.
        {"push channel closed at open",
         {"--close-at-open"},
         {},
         "WebSocket error: the push channel ended before the accounts message (closed by the "
         "platform)"},
        {"push channel closed right after the accounts",
         {"--close-after-messages", "1"},
         {},
         "",
         "closed by the platform"},
        {"push channel closed during the snapshot",
         {"--close-after-messages", "5"},
         {},
         "",
         "closed by the platform"},
        {"push connection cut during the snapshot",
         {"--drop-after-messages", "5"},
         {},
         "",
         "broken: End of file"},
        {"push channel closed during the snapshot, settings by REST refused",
         {"--close-after-messages", "5", "--fail-endpoint", "/api/users/settings=500"},
         {},
         "",
         "closed by the platform"},
        {"both push channels closed during the snapshot, other account",
         {"--close-after-messages", "5"},
         "DEMO1002",
         "",
         "closed by the platform"},
        // Garbage and truncated messages in the snapshot lose only themselves.
        {"garbage before the accounts", {"--garbage-part", "1"}, {}, ""},
        {"truncated user settings", {"--truncate-message", "2"}, {}, ""},
        {"truncated instruments", {"--truncate-message", "5"}, {}, ""},
        {"accounts message truncated",
         {"--truncate-message", "1"},
         {},
         "live account guard: account unknown is not a paper account (paperMoney=None). Set "
         "allow_live = true to trade on live accounts."},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// One row; its assertions end the row, not the table.
void check(const ConnectRow& row) {
    Sim sim(row.tls, row.args);
    ASSERT_GT(sim->port(), 0);
    auto connection = sim.connect(row.name, row.account);
    if (!row.asked_once.empty()) {
        EXPECT_EQ(sim->requests_to(row.asked_once).size(), 1u);
    }
    if (!row.error.empty()) {
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().display(), expand(row.error, sim));
        return;
    }
    ASSERT_TRUE(connection) << connection.error().display();
    const TradingState& state = connection->initial_state;
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, row.account.value_or("DEMO1001"));
    auto events = connection->start_events();
    ASSERT_TRUE(events) << events.error().display();
    // A healthy channel ticks; an ended one closes the event channel.
    const bool ended = bounded(row.name, 20s, [&] {
        while (true) {
            auto got = events->recv_for(5s);
            if (!got) return got.error() == RecvError::Closed;
            if (std::holds_alternative<events::Tick>(*got)) return false;
        }
    });
    EXPECT_EQ(ended, !row.stream_end.empty());
    EXPECT_EQ(connection->broker->event_stream_end(), row.stream_end);
    connection->broker->disconnect();
}

TEST(DxFaultMatrix, Connect) {
    for (const auto& row : connect_rows()) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

}  // namespace
}  // namespace brevalto::dxtrade
