// The IBKR connector (connect, snapshot, streams) through the gateway simulator's fault switches,
// as tables: for each row the exact text the user is shown (the display text of connect's error,
// shown after "Connection failed: ", or why the event stream ended), that the row ends instead
// of hanging, and that disconnect still joins every connector thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brevalto/ibkr/connect.hpp"
#include "brevalto/testing/gateway_sim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "brevalto/testing/threads.hpp"
#include "brevalto/tws/client.hpp"

namespace brevalto::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::bounded;
using testing::GatewaySim;

constexpr std::int32_t kClientId = 100;

// Every wait of the connector: a stalled gateway gives up after half a second.
Tuning quick() {
    Tuning t;
    t.request = 500ms;
    t.position_poll = 100ms;
    t.summary_min = 200ms;
    t.cancel_wait = 1s;
    t.join = 1s;
    return t;
}

// The connector counts its attempts in the process and adds the count to the configured client
// id; every attempt of this test goes through `connect` below, which counts along.
std::int32_t g_attempts = 0;

class Gateway {
  public:
    explicit Gateway(std::vector<std::string> args) {
        args.insert(args.end(), {"--pnl-ms", "50", "--tick-ms", "50"});
        sim_ = std::make_unique<GatewaySim>(BREVALTO_TWSSIM_PATH, std::move(args),
                                            (dir_.path() / "journal.jsonl").string());
    }
    GatewaySim& operator*() { return *sim_; }
    GatewaySim* operator->() { return sim_.get(); }

    // The client id of the next attempt.
    static std::int32_t next_client_id() { return kClientId + g_attempts; }

    Result<Connection> connect(const std::string& row) {
        BrokerConfig broker;
        broker.broker_type = BrokerType::Ibkr;
        broker.gateway_address = sim_->address();
        broker.client_id = kClientId;
        ++g_attempts;
        return bounded(row, 20s, [&] { return ibkr::connect(broker, {}, quick()); });
    }

    // "{gw}" is the gateway's address, "{id}" the client id of the attempt that was made last.
    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> names[] = {
            {"{gw}", sim_->address()}, {"{id}", std::to_string(kClientId + g_attempts - 1)}};
        for (const auto& [key, value] : names) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
                text.replace(at, key.size(), value);
                at += value.size();
            }
        }
        return text;
    }

  private:
    testing::TempDir dir_{"ibkr-fault"};
    std::unique_ptr<GatewaySim> sim_;
};

const std::string kFailed =
    "config error: Failed to connect to TWS/Gateway at {gw} (client_id={id}): ";
const std::string kRejectedHint =
    " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
    "Check that TWS is running and API connections are enabled.";
const std::string kUnansweredHint =
    " — TWS/Gateway took the connection but did not answer: is this its API port, and is TWS "
    "waiting for you to accept the connection?";
const std::string kReset = "connection reset by the gateway";
const std::string kOversized =
    "the gateway announced a message of 2147483647 bytes (at most 16777215 are allowed): the "
    "stream is broken";
const std::string kLost = "lost (" + kReset + ")";

// Waits for `count` events of type T on a started connection; false when the stream closed (or
// 10 s passed) first.
template <class T>
bool events_come(Receiver<BrokerEvent>& events, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count > 0 && std::chrono::steady_clock::now() < deadline) {
        auto got = events.recv_for(50ms);
        if (!got && got.error() == RecvError::Closed) return false;
        if (got && std::holds_alternative<T>(*got)) --count;
    }
    return count == 0;
}

// True once every sender of the channel is gone (the connector's threads ended), within 10 s.
bool stream_closes(Receiver<BrokerEvent>& events) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = events.recv_for(50ms);
        if (!got && got.error() == RecvError::Closed) return true;
    }
    return false;
}

// True once the gateway has received `count` messages, within 10 s.
bool journal_reaches(const GatewaySim& sim, std::size_t count) {
    for (int i = 0; i < 500 && sim.journal().size() < count; ++i) ::usleep(20'000);
    return sim.journal().size() >= count;
}

// ---------------------------------------------------------------------------------------------
// Connect: the gateway refusing, breaking or stalling the handshake, the start of the session,
// the account list and the snapshot.

enum class Setup {
    Plain,
    NothingListening,  // the simulator is gone before the attempt
    ClientIdTaken,     // another client holds the client id of the attempt
};

struct Snapshot {
    bool positions = true;
    bool orders = true;
    bool metrics = true;
};

struct ConnectRow {
    std::string name;
    std::vector<std::string> args;
    // The display text of connect's error ({gw}, {id} expanded); empty: connect succeeds, the
    // snapshot holds what `snapshot` says and the streams run.
    std::string error;
    Snapshot snapshot = {};
    Setup setup = Setup::Plain;
};

// The simulator counts START_API as message 1; the connector then sends REQ_MANAGED_ACCTS (2),
// REQ_POSITIONS (3), CANCEL_POSITIONS (4), REQ_ALL_OPEN_ORDERS (5), REQ_ACCOUNT_SUMMARY (6),
// CANCEL_ACCOUNT_SUMMARY (7) and REQ_PNL (8).
std::vector<ConnectRow> connect_rows() {
    const std::string lost_in_snapshot = "config error: Failed to start P&L stream: " + kReset;
    return {
        {"nothing listening",
         {},
         kFailed + "Connection refused — is TWS/Gateway running and accepting API connections?",
         {},
         Setup::NothingListening},
        {"handshake refused",
         {"--refuse-handshake"},
         kFailed + kReset + " during the handshake" + kRejectedHint},
        {"handshake never answered",
         {"--stall-handshake"},
         kFailed + "timed out after 500 ms waiting for the gateway's handshake answer" +
             kUnansweredHint},
        {"gateway too old",
         {"--server-version", "170"},
         kFailed + "TWS / IB Gateway too old: it speaks API version 170, this client needs 176"},
        {"gateway too new (no common version)",
         {"--server-version", "180"},
         kFailed + kReset + " during the handshake" + kRejectedHint},
        {"client id in use (326)",
         {},
         kFailed +
             "Unable to connect as the client id is already in use. Retry with a unique client "
             "id. (TWS error 326)" +
             kRejectedHint,
         {},
         Setup::ClientIdTaken},
        {"dropped at START_API", {"--drop-after", "1"}, kFailed + kReset + kRejectedHint},
        {"half a frame at START_API", {"--truncate-after", "1"}, kFailed + kReset + kRejectedHint},
        {"oversized length at START_API", {"--oversized-after", "1"}, kFailed + kOversized},
        {"dropped at the account list (three reconnects)",
         {"--drop-after", "2"},
         "config error: Failed to get managed accounts: " + kReset},
        {"account list never answered",
         {"--stall", "REQ_MANAGED_ACCTS"},
         "config error: Failed to get managed accounts: timed out after 500 ms waiting for "
         "managed accounts"},
        {"no accounts", {"--accounts", ""}, "config error: No managed accounts returned by TWS"},
        // The connection goes during the snapshot: the fetches fail quietly, the P&L cannot.
        {"dropped at the positions", {"--drop-after", "3"}, lost_in_snapshot},
        {"dropped at the open orders", {"--drop-after", "5"}, lost_in_snapshot},
        {"dropped at the summary", {"--drop-after", "6"}, lost_in_snapshot},
        {"half a frame at the positions", {"--truncate-after", "3"}, lost_in_snapshot},
        {"oversized length at the open orders",
         {"--oversized-after", "5"},
         "config error: Failed to start P&L stream: " + kOversized},
        // What the connector can read past.
        {"garbage frames at START_API", {"--garbage-after", "1"}, ""},
        {"garbage frames at the positions", {"--garbage-after", "3"}, ""},
        {"unknown message before every answer", {"--send-unknown"}, ""},
        // A stalled fetch gives up after its time-out and leaves its part out.
        {"positions never answered", {"--stall", "REQ_POSITIONS"}, "", {false, true, true}},
        {"open orders never answered", {"--stall", "REQ_ALL_OPEN_ORDERS"}, "", {true, false, true}},
        {"summary never answered", {"--stall", "REQ_ACCOUNT_SUMMARY"}, "", {true, true, false}},
    };
}

TEST(IbkrFaultMatrix, Connect) {
    for (const auto& row : connect_rows()) {
        SCOPED_TRACE(row.name);
        Gateway gw(row.args);
        ASSERT_GT(gw->port(), 0);
        std::shared_ptr<tws::Client> holder;
        if (row.setup == Setup::NothingListening) gw->stop();
        if (row.setup == Setup::ClientIdTaken) {
            tws::ConnectOptions o;
            o.port = gw->port();
            o.client_id = Gateway::next_client_id();
            o.timeout = 3s;
            auto taken = tws::Client::connect(std::move(o));
            ASSERT_TRUE(taken) << taken.error().text;
            holder = *taken;
        }
        auto connection = gw.connect(row.name);
        if (!row.error.empty()) {
            ASSERT_FALSE(connection) << "connected";
            EXPECT_EQ(connection.error().display(), gw.expand(row.error));
            EXPECT_TRUE(testing::threads_named("ibkr-").empty());
            continue;
        }
        ASSERT_TRUE(connection) << connection.error().display();
        const TradingState& state = connection->initial_state;
        ASSERT_TRUE(state.current_account);
        EXPECT_EQ(state.current_account->id, "DU1234567");
        EXPECT_EQ(state.positions.size(), row.snapshot.positions ? 2u : 0u);
        EXPECT_EQ(state.orders.size(), row.snapshot.orders ? 1u : 0u);
        EXPECT_EQ(state.metrics.has_value(), row.snapshot.metrics);
        // The streams run: positions are polled and P&L comes.
        auto events = connection->start_events();
        ASSERT_TRUE(events) << events.error().display();
        if (row.snapshot.positions) {
            EXPECT_TRUE(events_come<events::Positions>(*events, 3));
        }
        EXPECT_TRUE(events_come<events::AccountMetrics>(*events, 3));
        EXPECT_EQ(connection->broker->event_stream_end(), "");
        bounded(row.name, 10s, [&] {
            connection->broker->disconnect();
            return 0;
        });
        EXPECT_TRUE(testing::threads_named("ibkr-").empty()) << "joined by disconnect";
        EXPECT_TRUE(stream_closes(*events));
    }
}

// ---------------------------------------------------------------------------------------------
// While trading: connected and streaming, then the fault. A connection that ends ends the event
// stream and says why; what can be read past changes nothing.

struct LiveRow {
    std::string name;
    std::vector<std::string> args;
    // Done once the streams run (nothing: the fault switch in `args` does it).
    void (*fault)(GatewaySim&) = nullptr;
    // Why the event stream ended; "" it keeps running.
    std::string stream_end = {};
    // What `r` then shows (the display text of refresh_positions' error; "" it succeeds).
    std::string refresh = {};
};

// The connector sends eight messages to connect; message 12 comes from the threads (a position
// poll, or the summary that follows a P&L message).
std::vector<LiveRow> live_rows() {
    const std::string refresh_lost = "config error: Failed to fetch positions: " + kReset;
    return {
        {"dropped at the P&L request", {"--drop-after", "8"}, nullptr, kLost, refresh_lost},
        {"dropped while trading", {"--drop-after", "12"}, nullptr, kLost, refresh_lost},
        {"cut by the gateway",
         {},
         [](GatewaySim& sim) { sim.signal(SIGUSR2); },
         kLost,
         refresh_lost},
        {"gateway process gone", {}, [](GatewaySim& sim) { sim.stop(); }, kLost, refresh_lost},
        {"half a frame while trading", {"--truncate-after", "12"}, nullptr, kLost, refresh_lost},
        {"oversized length while trading",
         {"--oversized-after", "12"},
         nullptr,
         "broken: " + kOversized,
         "config error: Failed to fetch positions: " + kOversized},
        {"garbage frames while trading", {"--garbage-after", "12"}},
        {"unknown message before every answer", {"--send-unknown"}},
        // A stalled request gives up; the rest goes on.
        {"positions never answered",
         {"--stall", "REQ_POSITIONS"},
         nullptr,
         "",
         "config error: Failed to fetch positions: timed out after 500 ms waiting for positions"},
    };
}

TEST(IbkrFaultMatrix, WhileTrading) {
    for (const auto& row : live_rows()) {
        SCOPED_TRACE(row.name);
        Gateway gw(row.args);
        auto connection = gw.connect(row.name);
        ASSERT_TRUE(connection) << connection.error().display();
        auto events = connection->start_events();
        ASSERT_TRUE(events) << events.error().display();
        const auto& broker = *connection->broker;
        if (row.fault) {
            ASSERT_TRUE(events_come<events::AccountMetrics>(*events, 1));
            row.fault(*gw);
        }
        if (row.stream_end.empty()) {
            // Well past message 12, fresh events still come.
            EXPECT_TRUE(journal_reaches(*gw, 16));
            while (events->try_recv()) {
            }
            EXPECT_TRUE(events_come<events::AccountMetrics>(*events, 3));
            EXPECT_EQ(broker.event_stream_end(), "");
            auto refreshed = bounded(row.name, 10s, [&] { return broker.refresh_positions(); });
            if (row.refresh.empty()) {
                EXPECT_TRUE(refreshed) << refreshed.error().display();
            } else {
                EXPECT_EQ(refreshed.error().display(), row.refresh);
            }
        } else {
            EXPECT_TRUE(bounded(row.name, 15s, [&] { return stream_closes(*events); }));
            EXPECT_EQ(broker.event_stream_end(), row.stream_end);
            EXPECT_EQ(broker.refresh_positions().error().display(), row.refresh);
        }
        bounded(row.name, 10s, [&] {
            broker.disconnect();
            return 0;
        });
        EXPECT_TRUE(testing::threads_named("ibkr-").empty()) << "joined by disconnect";
        EXPECT_EQ(broker.refresh_positions().error().display(),
                  "config error: IBKR client disconnected");
    }
}

}  // namespace
}  // namespace brevalto::ibkr
