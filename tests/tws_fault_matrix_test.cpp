// Our TWS client against every fault switch of the gateway simulator, as a table: for each row
// the error kind and the exact text the caller gets (at connect, or for the request after it),
// that the row ends instead of hanging, and whether the connection is still usable after it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brevalto/testing/threads.hpp"
#include "brevalto/testing/twssim.hpp"
#include "brevalto/tws/client.hpp"

namespace brevalto::tws {
namespace {

using namespace std::chrono_literals;

// Every wait of the client in these rows: a stalled gateway gives up after it.
constexpr auto kTimeout = 500ms;

using testing::bounded;

Result<std::shared_ptr<Client>> connect(int port, int client_id = 7) {
    ConnectOptions o;
    o.port = port;
    o.client_id = client_id;
    o.timeout = kTimeout;
    return Client::connect(std::move(o));
}

// A port on 127.0.0.1 where nothing listens.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

struct Expected {
    ErrorKind kind;
    std::string text;
    std::optional<int> code = {};
};

struct Row {
    std::string name;
    std::vector<std::string> args;
    // The outcome of connect; absent: it connects, and `request` is what the positions request
    // after it gives (absent: the positions arrive).
    std::optional<Expected> connect;
    std::optional<Expected> request = {};
    // Whether the managed accounts can still be asked afterwards.
    bool usable_after = false;
};

const std::string kReset = "connection reset by the gateway";

TEST(TwsFaultMatrix, EveryFaultSwitch) {
    // The gateway counts START_API as message 1, so message 2 is the positions request.
    const Row rows[] = {
        {"handshake refused",
         {"--refuse-handshake"},
         Expected{ErrorKind::Handshake, kReset + " during the handshake"}},
        {"handshake never answered",
         {"--stall-handshake"},
         Expected{ErrorKind::Handshake,
                  "timed out after 500 ms waiting for the gateway's handshake answer"}},
        {"gateway too old",
         {"--server-version", "170"},
         Expected{ErrorKind::Handshake,
                  "TWS / IB Gateway too old: it speaks API version 170, this client needs 176"}},
        {"no common version",
         {"--server-version", "180"},
         Expected{ErrorKind::Handshake, kReset + " during the handshake"}},
        {"dropped at START_API",
         {"--drop-after", "1"},
         Expected{ErrorKind::ConnectionLost, kReset}},
        {"dropped at the first request",
         {"--drop-after", "2"},
         std::nullopt,
         Expected{ErrorKind::ConnectionLost, kReset}},
        {"half a frame at START_API",
         {"--truncate-after", "1"},
         Expected{ErrorKind::ConnectionLost, kReset}},
        {"half a frame at the first request",
         {"--truncate-after", "2"},
         std::nullopt,
         Expected{ErrorKind::ConnectionLost, kReset}},
        {"oversized frame at the first request",
         {"--oversized-after", "2"},
         std::nullopt,
         Expected{ErrorKind::Protocol,
                  "the gateway announced a message of 2147483647 bytes (at most 16777215 are "
                  "allowed): the stream is broken"}},
        {"garbage frames at START_API", {"--garbage-after", "1"}, std::nullopt, std::nullopt, true},
        {"garbage frames at the first request",
         {"--garbage-after", "2"},
         std::nullopt,
         std::nullopt,
         true},
        {"unknown message before every answer",
         {"--send-unknown"},
         std::nullopt,
         std::nullopt,
         true},
        {"stalled request",
         {"--stall", "REQ_POSITIONS"},
         std::nullopt,
         Expected{ErrorKind::Timeout, "timed out after 500 ms waiting for positions"},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TwsSim sim(BREVALTO_TWSSIM_PATH, row.args);
        ASSERT_GT(sim.port(), 0);
        auto client = bounded(row.name, 10s, [&] { return connect(sim.port()); });
        if (row.connect) {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().kind, row.connect->kind) << client.error().text;
            EXPECT_EQ(client.error().text, row.connect->text);
            continue;
        }
        ASSERT_TRUE(client) << client.error().text;
        auto positions = bounded(row.name, 10s, [&] { return (*client)->positions(); });
        if (row.request) {
            ASSERT_FALSE(positions);
            EXPECT_EQ(positions.error().kind, row.request->kind) << positions.error().text;
            EXPECT_EQ(positions.error().text, row.request->text);
        } else {
            ASSERT_TRUE(positions) << positions.error().text;
            EXPECT_FALSE(positions->empty());
        }
        auto accounts = bounded(row.name, 10s, [&] { return (*client)->managed_accounts(); });
        EXPECT_EQ(accounts.has_value(), row.usable_after)
            << (accounts ? "usable" : accounts.error().text);
        if (!row.usable_after && !accounts) {
            // A broken connection gives every later call the reason it broke.
            EXPECT_EQ(accounts.error().text, row.request->text);
        }
    }
}

// A gateway that goes silent with the socket open (frozen, asleep, behind a dead VPN): the
// heartbeat goes unanswered, and the connection fails as lost instead of every request timing
// out one by one on a connection that looks alive.
TEST(TwsFaultMatrix, SilentGatewayIsALostConnection) {
    testing::TwsSim sim(BREVALTO_TWSSIM_PATH, {"--freeze-after", "1"});
    ConnectOptions o;
    o.port = sim.port();
    o.client_id = 7;
    o.timeout = kTimeout;
    o.heartbeat = 100ms;
    auto client = bounded("connect", 10s, [&] { return Client::connect(std::move(o)); });
    ASSERT_TRUE(client) << client.error().text;
    const Error lost{ErrorKind::ConnectionLost, "TWS/Gateway did not answer for 500 ms",
                     std::nullopt};
    std::optional<Error> failure;
    for (int i = 0; i < 500 && !failure; ++i) {
        failure = (*client)->failure();
        if (!failure) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(failure) << "the silence went unnoticed";
    EXPECT_EQ(*failure, lost);
    auto accounts = bounded("accounts", 10s, [&] { return (*client)->managed_accounts(); });
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error(), lost);

    // A gateway that answers the heartbeat keeps the connection, even while a request stalls.
    testing::TwsSim stalled(BREVALTO_TWSSIM_PATH, {"--stall", "REQ_POSITIONS"});
    ConnectOptions s;
    s.port = stalled.port();
    s.client_id = 7;
    s.timeout = kTimeout;
    s.heartbeat = 100ms;
    auto alive = bounded("connect", 10s, [&] { return Client::connect(std::move(s)); });
    ASSERT_TRUE(alive) << alive.error().text;
    for (int i = 0; i < 3; ++i) {
        auto positions = bounded("positions", 10s, [&] { return (*alive)->positions(); });
        ASSERT_FALSE(positions);
        EXPECT_EQ(positions.error().kind, ErrorKind::Timeout);
    }
    EXPECT_FALSE((*alive)->failure());
}

// Two connections with one client id: the gateway answers error 326 and closes, a refused start
// that keeps the gateway's code; the first connection goes on. Nothing listening: a refusal.
TEST(TwsFaultMatrix, ClientIdInUseAndNoGateway) {
    testing::TwsSim sim(BREVALTO_TWSSIM_PATH, {});
    auto first = bounded("first", 10s, [&] { return connect(sim.port(), 5); });
    ASSERT_TRUE(first) << first.error().text;
    auto second = bounded("second", 10s, [&] { return connect(sim.port(), 5); });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Handshake);
    EXPECT_EQ(second.error().code, 326);
    EXPECT_EQ(second.error().text,
              "Unable to connect as the client id is already in use. Retry with a unique client "
              "id. (TWS error 326)");
    EXPECT_TRUE((*first)->managed_accounts());

    auto refused = bounded("refused", 10s, [&] { return connect(unused_port()); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
    EXPECT_EQ(refused.error().text, "Connection refused");
}

}  // namespace
}  // namespace brevalto::tws
