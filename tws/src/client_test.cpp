// The client against a scripted gateway on a loopback socket: the handshake and its failures,
// timeouts, a dropped connection, disconnect, a broken stream and the routing of messages.
#include "brevalto/tws/client.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brevalto::tws {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The gateway's side of one connection, with framing written here on its own.
class Peer {
  public:
    // Takes ownership of the descriptor, which is why copying is forbidden: two copies would close
    // it twice.
    explicit Peer(int fd) : fd_(fd) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { ::close(fd_); }

    // Reads exactly n bytes; empty when the client closed or nothing came within 5 s.
    std::string read_exact(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            // The 5 s limit applies to each wait and not to the whole read, so data that trickles
            // in can take longer in total.
            if (::poll(&p, 1, 5000) <= 0) return {};
            char buffer[4096];
            // Asking for no more than is still missing leaves the bytes of the following message
            // in the socket for the next call.
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return {};
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Needs at least four bytes, which the callers check first. The bytes go through unsigned char
    // so that 0x80 and above are not sign-extended: 00 00 01 02 gives 256 + 2 = 258.
    static std::uint32_t length_of(const std::string& b) {
        return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
               std::uint32_t{static_cast<unsigned char>(b[3])};
    }
    // "API\0" and the version range text.
    std::string read_hello() {
        // The s suffix matters: it keeps the NUL in the string, making it four characters long. A
        // plain literal would be compared only up to the NUL and could not match.
        if (read_exact(4) != "API\0"s) return {};
        const std::string head = read_exact(4);
        if (head.size() != 4) return {};
        return read_exact(length_of(head));
    }
    // Returns no fields when the client has gone or stays silent, so a script that indexes into
    // the result relies on the message having come. Text after the last NUL would be dropped.
    std::vector<std::string> read_message() {
        const std::string head = read_exact(4);
        if (head.size() != 4) return {};
        const std::string payload = read_exact(length_of(head));
        std::vector<std::string> fields;
        std::string field;
        for (char c : payload) {
            if (c == '\0') {
                fields.push_back(field);
                field.clear();
            } else {
                field.push_back(c);
            }
        }
        return fields;
    }
    static std::string framed(const std::vector<std::string>& fields) {
        std::string payload;
        // Each field gets its own NUL, the last one included. {"9", "1", "1000"} becomes 2 + 2 + 5
        // = 9 payload bytes behind the prefix 00 00 00 09.
        for (const auto& f : fields) payload += f + '\0';
        const auto n = static_cast<std::uint32_t>(payload.size());
        return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                           static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)} +
               payload;
    }
    // MSG_NOSIGNAL keeps a write to a client that has already left from killing the test process
    // with SIGPIPE. The result is ignored, since scripts may well outlast the client.
    void send_raw(std::string_view bytes) {
        (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void send(const std::vector<std::string>& fields) { send_raw(framed(fields)); }
    // Shuts the connection down in both directions, which the client sees at once, but leaves the
    // descriptor open for the destructor to close exactly once.
    void close() { ::shutdown(fd_, SHUT_RDWR); }

    // The usual session start: version 176, then accounts, a farm notice and the next id.
    void start_session(const std::string& version = "176") {
        read_hello();
        send({version, "20250101 12:00:00 EST"});
        // With another version the client gives up after the handshake, so no START_API will come
        // to be read.
        if (version != "176") return;
        start_api = read_message();
        // The three messages leave in a single write, so the client may receive them in one read
        // and has to cut them apart itself.
        send_raw(framed({"15", "1", "DU111,DU222"}) +
                 framed({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}) +
                 framed({"9", "1", "1000"}));
    }

    // The START_API message as received, kept so that a test can check it from within its script.
    std::vector<std::string> start_api;

  private:
    int fd_;
};

// Listens on a free loopback port and runs one script per accepted connection on its own thread.
class FakeGateway {
  public:
    explicit FakeGateway(std::function<void(Peer&)> script) : script_(std::move(script)) {
        // The port is left at zero, which makes the system choose a free one; getsockname then
        // tells which. Tests can thus run side by side without fighting over a fixed port.
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t length = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        // Started after listen, so a client can connect as soon as the constructor returns, even
        // before accept has run. The thread serves one connection and then ends, so each
        // connection needs a gateway of its own.
        thread_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            // Without this limit a test whose client does not connect would hang in the
            // destructor's join.
            if (::poll(&p, 1, 5000) <= 0) return;
            Peer peer(::accept(listener_, nullptr, nullptr));
            script_(peer);
        });
    }
    ~FakeGateway() {
        // Waits for the script to finish before closing the listener that its thread uses.
        // Whatever a script refers to must be declared before the gateway, so that it is still
        // alive here.
        thread_.join();
        ::close(listener_);
    }
    [[nodiscard]] int port() const { return port_; }

  private:
    std::function<void(Peer&)> script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

ConnectOptions options(int port, std::chrono::milliseconds timeout = 5s) {
    ConnectOptions o;
    o.port = port;
    // This id comes back as the third field of START_API, where the first test looks for it.
    o.client_id = 7;
    o.timeout = timeout;
    return o;
}

TEST(ClientHandshake, StartsTheSessionAndWaitsForAccountsAndTheFirstOrderId) {
    // Keeps the script, and with it the connection, open until the checks are through; otherwise
    // the gateway could hang up while the client is still being examined.
    std::promise<void> done;
    FakeGateway gateway([&](Peer& peer) {
        peer.start_session();
        EXPECT_EQ(peer.start_api, (std::vector<std::string>{"71", "2", "7", ""}));
        done.get_future().wait_for(5s);
    });
    std::vector<ErrorMessage> notices;
    std::mutex notices_mutex;
    auto o = options(gateway.port());
    // The callback can run on the client's reader thread while the test runs on its own, hence the
    // mutex around the list.
    o.on_notice = [&](const ErrorMessage& m) {
        std::lock_guard lock(notices_mutex);
        notices.push_back(m);
    };
    auto client = Client::connect(o);
    ASSERT_TRUE(client) << client.error().text;
    EXPECT_EQ((*client)->server_version(), 176);
    EXPECT_EQ((*client)->connection_time(), "20250101 12:00:00 EST");
    // The first number is the one from the gateway's "9" message, and the client counts on from
    // there without asking again.
    EXPECT_EQ((*client)->next_order_id(), 1000);
    EXPECT_EQ((*client)->next_order_id(), 1001);
    done.set_value();
    // Destroying the client joins its reader, so no further notice can arrive and the count
    // checked below is final.
    client->reset();
    std::lock_guard lock(notices_mutex);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, 2104);
}

TEST(ClientHandshake, FailuresAreClearErrors) {
    // Each case pairs a script with the exact kind and text of the error that connect must return.
    struct Case {
        std::string what;
        std::function<void(Peer&)> script;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"an old gateway", [](Peer& p) { p.start_session("170"); }, ErrorKind::Handshake,
         "TWS / IB Gateway too old: it speaks API version 170, this client needs 176"},
        {"a version above the range", [](Peer& p) { p.start_session("177"); }, ErrorKind::Handshake,
         "the gateway chose API version 177, outside the offered range v100..176"},
        {"a refused handshake",
         [](Peer& p) {
             p.read_hello();
             // The hello was read in full and then the gateway hangs up, so the failure belongs to
             // the handshake and is reported as such, not as a lost connection.
             p.close();
         },
         ErrorKind::Handshake, "connection reset by the gateway during the handshake"},
        {"an answer that is not a version",
         [](Peer& p) {
             p.read_hello();
             p.send({"hello", "world"});
         },
         ErrorKind::Handshake,
         "the gateway's handshake answer is not a server version and a connection time"},
        {"a client id in use",
         [](Peer& p) {
             p.read_hello();
             p.send({"176", "20250101 12:00:00 EST"});
             p.read_message();
             // The refusal is followed at once by a close. The client has to report the reason it
             // was given and not the closed connection that comes after it.
             p.send({"4", "2", "-1", "326",
                     "Unable to connect as the client id is already in use. Retry with a unique "
                     "client id.",
                     ""});
             p.close();
         },
         ErrorKind::Handshake,
         "Unable to connect as the client id is already in use. Retry with a unique client id. "
         "(TWS error 326)"},
        {"a close after START_API",
         [](Peer& p) {
             p.read_hello();
             p.send({"176", "20250101 12:00:00 EST"});
             p.read_message();
             // The same close as in the refused handshake, but after a valid version answer: the
             // session has begun, so the kind is now ConnectionLost.
             p.close();
         },
         ErrorKind::ConnectionLost, "connection reset by the gateway"},
        {"a gateway that never answers",
         [](Peer& p) {
             p.read_hello();
             p.read_exact(1);  // waits until the client gives up
         },
         ErrorKind::Handshake, "timed out after 300 ms waiting for the gateway's handshake answer"},
        {"no first order id",
         [](Peer& p) {
             p.read_hello();
             p.send({"176", "20250101 12:00:00 EST"});
             p.read_message();
             // The account list alone must not complete the start, since the first order id is
             // still missing.
             p.send({"15", "1", "DU111"});
             p.read_exact(1);
         },
         ErrorKind::Timeout,
         "timed out after 300 ms waiting for the first order id and the account list"},
    };
    for (const auto& c : cases) {
        FakeGateway gateway(c.script);
        // The short timeout keeps the two cases that wait for silence quick; 300 ms is also the
        // figure that their expected texts name.
        auto client = Client::connect(options(gateway.port(), 300ms));
        ASSERT_FALSE(client) << c.what;
        EXPECT_EQ(client.error().kind, c.kind) << c.what << ": " << client.error().text;
        EXPECT_EQ(client.error().text, c.text) << c.what;
    }
}

TEST(ClientHandshake, RefusedPortSaysConnectionRefused) {
    // Binding without listening reserves a free port number; once the socket is closed, a
    // connection to that port is refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(s);  // nothing listens there any more
    auto client = Client::connect(options(ntohs(addr.sin_port)));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::Connect);
    EXPECT_EQ(client.error().text, "Connection refused");
}

// A connected client and its gateway; the script runs after the session start.
struct Session {
    explicit Session(std::function<void(Peer&)> script, std::chrono::milliseconds timeout = 5s)
        : gateway([script = std::move(script)](Peer& p) {
              p.start_session();
              script(p);
          }) {
        auto connected = Client::connect(options(gateway.port(), timeout));
        // A failed connect leaves the pointer null, because a constructor cannot use ASSERT to
        // stop the test. Each test therefore checks s.client first.
        if (connected) client = std::move(*connected);
    }
    // Declared before the client on purpose: the client needs its port during construction and is
    // destroyed before it. The client's leaving ends a script that waits in read_exact, so the
    // gateway's join does not have to sit out the 5 s.
    FakeGateway gateway;
    std::shared_ptr<Client> client;
};

TEST(ClientRequests, ATimeoutNamesWhatWasAwaitedAndTheNextRequestStillWorks) {
    Session s(
        [](Peer& p) {
            EXPECT_EQ(p.read_message(), (std::vector<std::string>{"61", "1"}));  // never answered
            // The subscription it opened is cancelled all the same.
            EXPECT_EQ(p.read_message(), (std::vector<std::string>{"64", "1"}));
            // Reading the next request right after the cancel shows that the client sent nothing
            // else in between and that the timeout did not end the connection.
            EXPECT_EQ(p.read_message(), (std::vector<std::string>{"17", "1"}));
            p.send({"15", "1", "DU111"});
            p.read_exact(1);
        },
        300ms);
    ASSERT_TRUE(s.client);
    auto positions = s.client->positions();
    ASSERT_FALSE(positions);
    EXPECT_EQ(positions.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(positions.error().text, "timed out after 300 ms waiting for positions");
    // Works on the same connection after the timeout: a request that runs out of time fails alone
    // and does not mark the session as dead.
    auto accounts = s.client->managed_accounts();
    ASSERT_TRUE(accounts) << accounts.error().text;
    EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111"}));
    s.client->disconnect();
}

TEST(ClientRequests, ADroppedConnectionEndsEveryWaiterAtOnce) {
    std::promise<void> both_asked;
    Session s([&](Peer& p) {
        // Two reads for the two requests, which come from different threads in either order. The
        // connection is closed only after both have arrived.
        p.read_message();
        p.read_message();
        both_asked.get_future().wait_for(5s);
        p.close();
    });
    ASSERT_TRUE(s.client);
    auto stream = s.client->order_stream();
    ASSERT_TRUE(stream);
    // Each call blocks its thread until it is answered, so both need a thread of their own to be
    // waiting at the same time.
    auto positions = std::async(std::launch::async, [&] { return s.client->positions(); });
    auto summary = std::async(std::launch::async,
                              [&] { return s.client->account_summary("All", "NetLiquidation"); });
    // This is set when the calls have been launched, not when they have been sent; it is the reads
    // in the script that make sure of the latter.
    both_asked.set_value();
    auto p = positions.get();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, ErrorKind::ConnectionLost);
    EXPECT_EQ(p.error().text, "connection reset by the gateway");
    auto r = summary.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "connection reset by the gateway");
    // The stream sent no request of its own, yet it has to end with the same error as the blocked
    // calls.
    auto end = stream->next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text, "connection reset by the gateway");
    // Later calls fail at once the same way.
    auto later = s.client->matching_symbols("AAP");
    ASSERT_FALSE(later);
    // The session keeps the error that ended it, so a later request reports the loss itself and
    // not a timeout.
    EXPECT_EQ(later.error().kind, ErrorKind::ConnectionLost);
}

TEST(ClientRequests, DisconnectReturnsEveryBlockedCall) {
    std::promise<void> asked;
    Session s([&](Peer& p) {
        p.read_message();  // REQ_PNL
        p.read_message();  // REQ_ALL_OPEN_ORDERS
        asked.set_value();
        p.read_exact(1);  // until the client goes
    });
    ASSERT_TRUE(s.client);
    auto pnl = s.client->pnl("DU111");
    ASSERT_TRUE(pnl);
    auto waiting = std::async(std::launch::async, [&] { return s.client->all_open_orders(); });
    // Waits until the gateway holds both requests, so that all_open_orders is really under way
    // when the client disconnects.
    asked.get_future().wait_for(5s);
    s.client->disconnect();
    auto r = waiting.get();
    ASSERT_FALSE(r);
    // Disconnected and not ConnectionLost: callers can tell their own hang-up from one by the
    // gateway.
    EXPECT_EQ(r.error().kind, ErrorKind::Disconnected);
    auto end = pnl->next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::Disconnected);
}

TEST(ClientRequests, AnAbsurdFrameLengthBreaksTheConnectionWithAClearError) {
    Session s([](Peer& p) {
        p.read_message();
        // Four 0xFF bytes read as a length of 4294967295, far above kMaxFrameLength, which is
        // 16777215. The error has to come at once, without waiting for a payload of that size.
        p.send_raw("\xff\xff\xff\xff"s + "junk");
        p.read_exact(1);
    });
    ASSERT_TRUE(s.client);
    auto r = s.client->positions();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    EXPECT_NE(r.error().text.find("4294967295 bytes"), std::string::npos) << r.error().text;
}

TEST(ClientRequests, ErrorsAndBadMessagesFailTheRequestTheyNameAtOnce) {
    Session s([](Peer& p) {
        auto details = p.read_message();  // REQ_CONTRACT_DATA: request id in field 2
        // Sent ahead of the real error on purpose: if the client failed whichever request was
        // open, the text "not ours" would turn up in the result.
        p.send({"4", "2", "999", "200", "not ours", ""});  // an unknown id: a notice
        p.send({"4", "2", details[2], "200",
                "No security definition has been found for the request", ""});
        auto summary = p.read_message();           // REQ_ACCOUNT_SUMMARY: request id in field 2
        // The id is intact while the fields after it are missing, so the client can still tell
        // which request the bad message belongs to and fail that one alone. The connection goes
        // on, as the P&L request below shows.
        p.send({"63", "1", summary[2], "DU111"});  // truncated
        // The summary that could not be read is still open at the gateway: it is cancelled.
        EXPECT_EQ(p.read_message(), (std::vector<std::string>{"63", "1", summary[2]}));
        auto pnl = p.read_message();                          // REQ_PNL: request id in field 1
        // An error message that names the stream's id but must not end it. The value sent next
        // proves that the stream is still open.
        p.send({"4", "2", pnl[1], "2100", "a warning", ""});  // information: the stream lives on
        p.send({"94", pnl[1], "1.5", "", ""});
        // This code, unlike 2100, does end the stream, after the value that was sent before it has
        // been delivered.
        p.send({"4", "2", pnl[1], "321", "Error validating request", ""});
        p.read_exact(1);
    });
    ASSERT_TRUE(s.client);
    auto details = s.client->contract_details(Contract::stock("NOPE"));
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().kind, ErrorKind::Gateway);
    EXPECT_EQ(details.error().code, 200);
    EXPECT_EQ(details.error().text,
              "No security definition has been found for the request (TWS error 200)");

    auto summary = s.client->account_summary("All", "NetLiquidation");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind, ErrorKind::Protocol);
    EXPECT_NE(summary.error().text.find("ACCOUNT_SUMMARY is truncated"), std::string::npos);

    auto pnl = s.client->pnl("DU111");
    ASSERT_TRUE(pnl);
    // Waiting with a limit lets a lost message fail the test instead of hanging it.
    auto first = pnl->next_for(5s);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->daily, 1.5);
    auto end = pnl->next_for(5s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::Gateway);
    EXPECT_EQ(end.error().code, 321);
    s.client->disconnect();
}

TEST(ClientRequests, DepthResetsKeepTheBookStreamAndRefusalsEndTheTapeWithoutACancel) {
    Session s([](Peer& p) {
        auto depth = p.read_message();  // REQ_MKT_DEPTH: request id in field 2
        // ASSERT leaves the script early when the request has the wrong shape, which keeps the
        // indexing below within bounds.
        ASSERT_EQ(depth.size(), 18U);
        p.send({"13", "1", depth[2], "0", "NSDQ", "0", "1", "150.25", "300", "1"});
        // Carries the book's own id but is only information. It must not appear among the three
        // events that the test reads.
        p.send({"4", "2", depth[2], "2152", "Exchanges - Depth: IEX; Top: BYX; ", ""});
        p.send({"4", "2", "999", "317", "not ours", ""});
        // The same code as the line before, this time with the book's id: only this one may become
        // a DepthReset.
        p.send({"4", "2", depth[2], "317", "Market depth data has been RESET.", ""});
        p.send({"13", "1", depth[2], "0", "IEX", "0", "0", "150.26", "100", "1"});
        auto tape = p.read_message();  // REQ_TICK_BY_TICK_DATA: request id in field 1
        ASSERT_EQ(tape.size(), 17U);
        p.send({"99", tape[1], "2", "1700000000", "150.25", "100", "0", "ARCA", ""});
        // Ends the tape from the gateway's side, so the client must not send a cancel for it
        // later.
        p.send({"4", "2", tape[1], "10189", "Failed to request tick-by-tick data.", ""});
        // The tape the gateway ended gets no cancel; the live book does, with its flag.
        EXPECT_EQ(p.read_message(), (std::vector<std::string>{"11", "1", depth[2], "1"}));
        p.read_exact(1);
    });
    ASSERT_TRUE(s.client);
    auto book = s.client->market_depth(Contract::stock("AAPL"), 10, true);
    ASSERT_TRUE(book) << book.error().text;
    std::vector<DepthEvent> got;
    // Exactly three events are expected: the first row, the reset and the second row. The notice
    // with code 2152 and the reset for id 999 would shift them if either got through.
    for (int i = 0; i < 3; ++i) {
        auto next = book->next_for(5s);
        ASSERT_TRUE(next) << next.error().text;
        got.push_back(*next);
    }
    ASSERT_TRUE(std::holds_alternative<MarketDepth>(got[0]));
    EXPECT_EQ(std::get<MarketDepth>(got[0]).market_maker, "NSDQ");
    EXPECT_TRUE(std::holds_alternative<DepthReset>(got[1]));
    ASSERT_TRUE(std::holds_alternative<MarketDepth>(got[2]));
    // Side "0" in the second row is the ask, while the first row carried "1" in that place.
    EXPECT_EQ(std::get<MarketDepth>(got[2]).side, depth::kAsk);

    auto tape = s.client->tick_by_tick(Contract::stock("AAPL"), "AllLast");
    ASSERT_TRUE(tape) << tape.error().text;
    auto print = tape->next_for(5s);
    ASSERT_TRUE(print) << print.error().text;
    EXPECT_EQ(print->price, 150.25);
    EXPECT_EQ(print->exchange, "ARCA");
    auto end = tape->next_for(5s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::Gateway);
    // The tape is dropped before the book below. A cancel wrongly sent for the tape would thus
    // reach the gateway first and fail its check for the book's cancel.
    EXPECT_EQ(end.error().code, 10189);
    *tape = Stream<TickByTick>();
    *book = Stream<DepthEvent>();
    // Called after both streams are dropped, because a cancel is sent only while the connection
    // lives and the script still expects the one for the book.
    s.client->disconnect();
}

}  // namespace
}  // namespace brevalto::tws
