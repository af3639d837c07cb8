// The DXtrade push reader against the simulator's faults while connected: quotes flow, and
// push message 40 (well after connect's own messages) is the fault. A channel that ends, or
// goes silent without closing, says why; a bad message loses at most itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dx_fault_support.hpp"

namespace brevalto::dxtrade {
namespace {

using namespace faults;

struct LiveRow {
    std::string name;
    std::vector<std::string> args;
    std::string stream_end;  // "" the quotes keep coming
};

// One row; its assertions end the row, not the table.
void check(const LiveRow& row) {
    auto args = row.args;
    args.insert(args.end(), {"--quote-ms", "20"});
    Sim sim(false, args);
    Tuning tuning = quick();
    // Quotes come every 20 ms: a second without any message is a dead channel.
    tuning.silence_limit = 1s;
    auto connection = sim.connect(row.name, {}, tuning);
    ASSERT_TRUE(connection) << connection.error().display();
    auto events = connection->start_events();
    ASSERT_TRUE(events) << events.error().display();
    const auto* dx = dynamic_cast<const DxTradeBroker*>(connection->broker.get());
    ASSERT_NE(dx, nullptr);
    auto subscribed = http_send({"PUT", dx->base_url() + "/api/marketdata", dx->xhr_headers(),
                                 R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})"},
                                {3s, 3s});
    ASSERT_TRUE(subscribed && subscribed->status == 200);
    // Sixty quotes reach well past message 40; an ended channel stops them.
    const int quotes = bounded(row.name, 30s, [&] {
        int seen = 0;
        while (seen < 60) {
            auto got = events->recv_for(5s);
            if (!got) break;
            if (std::holds_alternative<events::Quote>(*got)) ++seen;
        }
        return seen;
    });
    if (row.stream_end.empty()) {
        EXPECT_EQ(quotes, 60);
    } else {
        EXPECT_LT(quotes, 60);
        EXPECT_EQ(events->recv_for(1s).error(), RecvError::Closed);
    }
    EXPECT_EQ(connection->broker->event_stream_end(), row.stream_end);
    connection->broker->disconnect();
}

TEST(DxFaultMatrix, WhileConnected) {
    const LiveRow rows[] = {
        {"closed", {"--close-after-messages", "40"}, "closed by the platform"},
        {"connection cut", {"--drop-after-messages", "40"}, "broken: End of file"},
        {"garbage part", {"--garbage-part", "40"}, ""},
        {"truncated message", {"--truncate-message", "40"}, ""},
        {"length prefix too large", {"--wrong-length", "40"}, ""},
        {"message split in two", {"--split-message", "40"}, ""},
        {"length prefix far too large", {"--huge-length", "40"}, ""},
        {"silent without closing",
         {"--silent-after-messages", "40"},
         "broken: no message from the platform for 1 s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

}  // namespace
}  // namespace brevalto::dxtrade
