// The simulator program over loopback, driven by a small raw-socket client of the test's own:
// the handshake, requests, malformed messages, orders and every fault switch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Fields = std::vector<std::string>;
using namespace std::string_literals;
// Starts the simulator as a child process for each scenario, learns its port from its output, and
// talks to it over loopback with hand-built frames. Simulator owns the process and its output
// pipe; RawClient owns one socket and a buffer of bytes not yet consumed. Most tests call start()
// first, which completes the handshake and reads past the startup notices, so that later searches
// see only replies to what the test sends. Messages are matched by the id in field 0 and sometimes
// by one further field. This limit, in milliseconds, bounds each single wait and each search.
constexpr int kWaitMs = 5000;

// Most significant byte first, so 258 gives the bytes 0, 0, 1, 2. The braces build the string from
// four separate characters, which keeps zero bytes.
std::string be32(std::size_t n) {
    return {static_cast<char>((n >> 24) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
            static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

// Each field is ended, not separated, by a NUL, so an empty field is a lone NUL. For 61 and 1 the
// body is five bytes, and the prefix holds 5 without counting itself.
std::string frame(const Fields& f) {
    std::string body;
    for (const auto& x : f) body += x + '\0';
    return be32(body.size()) + body;
}

// The simulator as a child process; its first output line gives the port.
class Simulator {
  public:
    // With expect_port the constructor blocks until the first line arrives or the wait runs out,
    // and port() stays 0 if that line is not a port line. Pass false for runs that print help or
    // fail on their options.
    explicit Simulator(std::vector<std::string> args, bool expect_port = true) {
        int out[2];
        // Both pipe ends close on exec, so a simulator started later does not inherit them. The
        // copy that dup2 makes at descriptor 1 does not carry the flag, and thus survives into the
        // program.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> all = {BREVALTO_TWSSIM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        // execv needs a null-terminated array of pointers. They point into the strings of all,
        // which must stay unchanged until the fork.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The simulator must not outlive a test that crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has given up its write end, so reads here reach end of file once the child's
        // output is closed.
        out_fd_ = out[0];
        if (expect_port) {
            const std::string line = read_line();
            // Everything after the five-character prefix is converted, so the line PORT 4002 gives
            // 4002.
            if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
        }
    }
    ~Simulator() {
        // stop() clears pid_, so a test that has already stopped the program does not signal that
        // process id a second time.
        if (pid_ > 0) stop();
        if (out_fd_ >= 0) ::close(out_fd_);
    }

    int port() const { return port_; }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Everything the program writes to standard output until it closes it (bounded wait).
    std::string read_all() {
        // Reads straight from the pipe, so text that read_line() has left in buffered_ is not
        // included. An empty part ends the loop, whether it came from end of file, an error or a
        // timeout.
        std::string text;
        for (;;) {
            std::string part = read_some();
            if (part.empty()) return text;
            text += part;
        }
    }

    // A pipe read may carry part of a line or several lines, so the surplus stays in buffered_ for
    // the next call. If input ends without a newline, whatever has arrived is returned and the
    // buffer is emptied.
    std::string read_line() {
        while (buffered_.find('\n') == std::string::npos) {
            std::string part = read_some();
            if (part.empty()) break;
            buffered_ += part;
        }
        const auto nl = buffered_.find('\n');
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl == std::string::npos ? buffered_.size() : nl + 1);
        return line;
    }

    // Exit status after SIGTERM (or of a program that ends by itself), -1 on a timeout.
    int stop(bool terminate = true) {
        // Also the answer for a program that never started or was already stopped.
        if (pid_ <= 0) return -1;
        if (terminate) ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int status = 0;
        // With WNOHANG a result of 0 means that the child is still running, so this polls every 10
        // ms up to the deadline. After that the child is killed and then waited for, which leaves
        // no zombie behind.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        // Death by signal is reported as 128 plus its number, so an unhandled SIGTERM gives 143. A
        // test that expects 0 therefore requires the program to handle the signal and exit by
        // itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    // An empty string stands for a timeout, end of file or an error alike; callers treat all three
    // as the end of the output.
    std::string read_some() {
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) return {};
        char buf[4096];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::string buffered_;
};

// A bare TWS API client: raw bytes out, whole frames in, every wait bounded.
class RawClient {
  public:
    // A failed connection leaves fd_ at -1, which is what connected() tests.
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE
    // that would end the test program. The assertion leaves only this function; the calling test
    // goes on.
    void send_raw(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send(const Fields& f) { send_raw(frame(f)); }
    void greet(const std::string& range = "v100..176") {
        // The greeting is not an ordinary frame: a four-byte prefix, then the length and the range
        // with no closing NUL. The s suffix keeps the NUL inside the prefix. The default range is
        // nine bytes long.
        send_raw("API\0"s + be32(range.size()) + range);
    }

    // The next frame's fields; nullopt on end of stream or after the wait.
    std::optional<Fields> recv() {
        while (true) {
            // TCP keeps no message boundaries, so a frame is taken only once its four length bytes
            // and its whole body are buffered. Until then fill() adds more.
            if (buf_.size() >= 4) {
                std::size_t n = 0;
                for (int k = 0; k < 4; ++k) {
                    // The cast stops a length byte of 0x80 or above from being sign-extended into
                    // the upper bits.
                    n = (n << 8) | static_cast<unsigned char>(buf_[static_cast<std::size_t>(k)]);
                }
                if (buf_.size() >= 4 + n) {
                    Fields f;
                    std::string cur;
                    for (std::size_t i = 4; i < 4 + n; ++i) {
                        // A field is complete at its NUL. Bytes after the last NUL are not
                        // returned as a field.
                        if (buf_[i] == '\0') {
                            f.push_back(cur);
                            cur.clear();
                        } else {
                            cur.push_back(buf_[i]);
                        }
                    }
                    // Only this frame is removed; bytes of following frames stay for the next
                    // call.
                    buf_.erase(0, 4 + n);
                    return f;
                }
            }
            if (!fill()) return std::nullopt;
        }
    }

    // Frames until one whose id is `id` (and, when given, whose field `at` is `value`).
    std::vector<Fields> recv_until(const std::string& id, std::size_t at = 0,
                                   const std::string& value = "") {
        // The result holds all frames passed on the way, with the match last. Tests use back() for
        // the match and the rest to check what came before it. Frames consumed here cannot be
        // found by a later search.
        std::vector<Fields> seen;
        // Streams (ticks, P&L) keep the socket busy: the whole search has one deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto f = recv();
            if (!f) break;
            seen.push_back(*f);
            // With at left at 0 the id alone decides. The size test keeps a short frame with the
            // same id from being indexed past its end.
            if ((*f)[0] == id && (at == 0 || (f->size() > at && (*f)[at] == value))) return seen;
        }
        ADD_FAILURE() << "no message " << id << " arrived";
        // A blank message keeps the caller's indexing defined after the failure.
        seen.push_back(Fields(200));
        return seen;
    }

    // True when the gateway closes the connection (within the wait).
    bool closed() {
        // Pending data is read first, since end of stream appears only after it. A quiet
        // connection that stays open ends the loop through the timeout with eof_ still false.
        while (fill()) {
        }
        return eof_;
    }

    void start(int client_id) {
        // The order is fixed: greeting, version reply, then message 71 with the client id. Waiting
        // for notice 2158 matters because the farm notices are also messages with id 4, and would
        // otherwise be taken for the error a test is waiting for.
        greet();
        auto version = recv();
        ASSERT_TRUE(version);
        ASSERT_EQ((*version)[0], "176");
        send({"71", "2", std::to_string(client_id), ""});
        recv_until("9");             // NEXT_VALID_ID
        recv_until("4", 3, "2158");  // the last of the farm-status notices
    }

  private:
    // False means a timeout or the end of the stream. Only the latter sets eof_, which is how
    // closed() tells them apart. A receive error counts as the end as well.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) return false;
        char tmp[65536];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// Returns the first match, or an empty list if there is none, so comparing the whole result or its
// size also covers a missing message.
Fields find(const std::vector<Fields>& seen, const std::string& id) {
    for (const auto& f : seen) {
        if (f[0] == id) return f;
    }
    return {};
}

// A PLACE_ORDER for a plain stock order at version 176 (115 fields).
Fields place_order(int id, const std::string& symbol, const std::string& action,
                   const std::string& qty, const std::string& type, const std::string& price,
                   const std::string& tif = "DAY", const std::string& account = "DU1234567") {
    // The indexes follow the order in which read_place_order consumes fields, with the message id
    // at 0. For a plain STK order no optional group is present, so exactly 115 entries are needed
    // and one more or fewer makes the order malformed.
    Fields f(115, "");
    f[0] = "3";
    f[1] = std::to_string(id);
    f[3] = symbol;
    f[4] = "STK";
    f[9] = "SMART";
    f[11] = "USD";
    f[16] = action;
    f[17] = qty;
    f[18] = type;
    f[19] = price;
    f[21] = tif;
    f[23] = account;
    // The transmit flag, which the reader turns into a bool by comparing with zero.
    f[27] = "1";
    return f;
}

}  // namespace

// Checks the startup sequence message by message, then the position and account requests on a
// simulator with three named accounts.
TEST(TwssimProgram, HandshakeAccountsPositionsAndACleanStop) {
    Simulator sim({"--port", "0", "--accounts", "DU1,DU2,U3"});
    ASSERT_GT(sim.port(), 0);
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    // The offered range reaches beyond 176, and the reply must still name 176.
    c.greet("v100..193");
    auto version = c.recv();
    ASSERT_TRUE(version);
    ASSERT_EQ(version->size(), 2u);
    EXPECT_EQ((*version)[0], "176");
    c.send({"71", "2", "5", ""});
    auto start = c.recv_until("9");
    EXPECT_EQ(find(start, "15"), (Fields{"15", "1", "DU1,DU2,U3"}));
    // The resting orders were entered by hand: they carry order id 0 and take no id.
    EXPECT_EQ(find(start, "9"), (Fields{"9", "1", "1"}));
    EXPECT_EQ(c.recv_until("4", 3, "2158").size(), 3u);  // farm notices 2104, 2106, 2158

    c.send({"61", "1"});
    auto positions = c.recv_until("62");
    // The closing message 62 is part of the result, so at least two frames means at least one
    // position.
    ASSERT_GE(positions.size(), 2u);
    EXPECT_EQ(positions[0], (Fields{"61", "3", "DU1", "265598", "AAPL", "STK", "", "0", "", "",
                                    "NASDAQ", "USD", "AAPL", "NMS", "100", "185.5"}));
    c.send({"17", "1"});
    EXPECT_EQ(c.recv_until("15").back(), (Fields{"15", "1", "DU1,DU2,U3"}));
    EXPECT_EQ(sim.stop(), 0);
}

// Covers the read-only requests on one connection, with ticks and P&L sped up to 20 ms so that the
// streaming checks finish quickly.
TEST(TwssimProgram, ContractsSymbolsSummaryAndStreams) {
    Simulator sim({"--port", "0", "--tick-ms", "20", "--pnl-ms", "20"});
    RawClient c(sim.port());
    c.start(1);

    c.send({"9", "8", "7", "0", "MSFT", "STK", "", "", "", "", "SMART", "", "USD", "", "", "0", "",
            "", ""});
    auto details = c.recv_until("52");
    const Fields d = find(details, "10");
    // A fatal size check, because the lines below index up to field 19.
    ASSERT_EQ(d.size(), 42u);
    EXPECT_EQ(d[12], "272093");
    EXPECT_EQ(d[13], "0.01");
    EXPECT_EQ(d[19], "MICROSOFT CORP");
    c.send({"9", "8", "8", "0", "ZZZZ", "STK", "", "", "", "", "SMART", "", "USD", "", "", "0", "",
            "", ""});
    const Fields none = c.recv_until("4").back();
    // In an error message field 2 is the request id and field 3 the code, so this ties the failure
    // to request 8 and not to the earlier one.
    EXPECT_EQ(none[2], "8");
    EXPECT_EQ(none[3], "200");

    // The lower-case company name has to find the contract, not just its ticker symbol.
    c.send({"81", "9", "microsoft"});
    const Fields samples = c.recv_until("79").back();
    EXPECT_EQ(samples, (Fields{"79", "9", "1", "272093", "MSFT", "STK", "NASDAQ", "USD", "3", "CFD",
                               "OPT", "WAR", "MICROSOFT CORP", ""}));

    c.send({"62", "1", "4", "All", "NetLiquidation,$LEDGER:ALL"});
    auto summary = c.recv_until("64");
    std::vector<std::string> ledger_ccys;
    for (const auto& row : summary) {
        // Ledger rows come once per currency. Filtering by one account and one tag leaves the
        // currencies, whose order is checked too.
        if (row[0] == "63" && row[3] == "DU1234567" && row[4] == "CashBalance") {
            ledger_ccys.push_back(row[6]);
        }
    }
    EXPECT_EQ(ledger_ccys, (std::vector<std::string>{"EUR", "USD", "BASE"}));
    // Two open summaries are the gateway's limit; the third is refused until one is cancelled.
    c.send({"62", "1", "5", "All", "NetLiquidation"});
    // Summary 5 is complete before 6 is tried, so two are certainly open when the limit is tested.
    // Cancelling 4 then lets the same request id 6 succeed.
    c.recv_until("64", 2, "5");
    c.send({"62", "1", "6", "All", "NetLiquidation"});
    EXPECT_EQ(c.recv_until("4").back()[3], "322");
    c.send({"63", "1", "4"});
    c.send({"62", "1", "6", "All", "NetLiquidation"});
    c.recv_until("64", 2, "6");

    // Live ticks, then P&L keeps coming until cancelled.
    c.send({"1",     "11", "12",  "0", "SPY", "STK", "", "",  "",  "",
            "SMART", "",   "USD", "",  "",    "0",   "", "0", "0", ""});
    // Field 3 is the tick type. Searching up to the last-price tick, type 4, also collects the
    // market data type notice checked next.
    auto ticks = c.recv_until("1", 3, "4");
    EXPECT_EQ(find(ticks, "58"), (Fields{"58", "1", "12", "1"}));
    c.send({"92", "13", "DU7654321", ""});
    // Three updates for the same request show a repeating stream, not a single answer.
    c.recv_until("94", 1, "13");
    c.recv_until("94", 1, "13");
    EXPECT_EQ(c.recv_until("94", 1, "13").back().size(), 5u);
    c.send({"92", "14", "DU0000000", ""});
    // Updates for request 13 are still arriving, so the error is matched by its own request id.
    const Fields bad_account = c.recv_until("4", 2, "14").back();
    EXPECT_EQ(bad_account[3], "321");
}

// Follows orders through filling, resting, modifying and cancelling, then tries refusals. The
// simulator starts without positions and with order ids from 100.
TEST(TwssimProgram, OrdersFillRestCancelAndRefusals) {
    Simulator sim({"--port", "0", "--empty", "--first-order-id", "100"});
    RawClient c(sim.port());
    c.start(3);

    // Marketable: fills at once and shows in the position stream.
    c.send({"61", "1"});
    // Reading up to 62 finishes the initial listing, so the next message 61 must be the update
    // caused by the fill.
    c.recv_until("62");
    c.send(place_order(100, "AAPL", "BUY", "3", "LMT", "380"));
    auto fill = c.recv_until("3", 2, "Filled");
    EXPECT_EQ(find(fill, "5").size(), 128u);
    EXPECT_EQ(fill.back()[3], "3");  // filled
    EXPECT_EQ(fill.back()[4], "0");  // remaining
    EXPECT_EQ(fill.back()[9], "3");  // client id
    // Field 14 is the position size, which equals the three shares just bought because the account
    // started empty.
    auto position = c.recv_until("61");
    EXPECT_EQ(position.back()[4], "AAPL");
    EXPECT_EQ(position.back()[14], "3");

    // Resting, listed as open, cancelled with 202, then gone.
    c.send(place_order(101, "AAPL", "BUY", "1", "LMT", "95"));
    EXPECT_EQ(c.recv_until("3").back()[2], "Submitted");
    c.send({"5", "1"});
    auto open = c.recv_until("53");
    // One open order gives its order message, its status and the closing 53. A fourth frame would
    // mean that another order, such as the filled 100, was still listed.
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0][1], "101");
    EXPECT_EQ(open[0][86], "Submitted");
    c.send({"4", "1", "101", ""});
    auto cancel = c.recv_until("4");
    // The search stops at the error message, so finding the status in its result shows that
    // Cancelled is sent before code 202.
    EXPECT_EQ(find(cancel, "3")[2], "Cancelled");
    EXPECT_EQ(cancel.back()[3], "202");

    // Placing a working order's id again modifies it: a refused change leaves it as it was, a
    // marketable one fills it.
    c.send(place_order(102, "MSFT", "SELL", "2", "LMT", "800", "GTC"));
    EXPECT_EQ(c.recv_until("3").back()[2], "Submitted");
    // A price of 799.999 is off the 0.01 tick, so the change is refused with 110. The listing that
    // follows must still show 800.
    c.send(place_order(102, "MSFT", "SELL", "2", "LMT", "799.999", "GTC"));
    EXPECT_EQ(c.recv_until("4").back()[3], "110");
    c.send({"5", "1"});
    auto still = c.recv_until("53");
    ASSERT_EQ(still.size(), 3u);
    EXPECT_EQ(still[0][16], "800");
    // A sell limit of 200 is low enough to fill at once, and the fill must carry the original id
    // 102.
    c.send(place_order(102, "MSFT", "SELL", "2", "LMT", "200", "GTC"));
    EXPECT_EQ(c.recv_until("3", 2, "Filled").back()[1], "102");

    struct Refusal {
        const char* name;
        Fields order;
        std::string code;
    };
    // Rows 110 to 117 use new ids, so an id already used cannot be the cause of their refusal. The
    // last row reuses 100, which was filled above.
    const Refusal refusals[] = {
        {"off the tick", place_order(110, "AAPL", "BUY", "1", "LMT", "150.001"), "110"},
        {"zero quantity", place_order(111, "AAPL", "BUY", "0", "LMT", "150"), "201"},
        {"stop order", place_order(112, "AAPL", "SELL", "1", "STP", "150"), "201"},
        {"limit without price", place_order(113, "AAPL", "BUY", "1", "LMT", ""), "201"},
        {"unknown account", place_order(114, "AAPL", "BUY", "1", "MKT", "", "DAY", "DU9"), "201"},
        {"fill-or-kill", place_order(115, "AAPL", "BUY", "1", "MKT", "", "FOK"), "201"},
        {"unknown symbol", place_order(116, "NOPE", "BUY", "1", "MKT", ""), "200"},
        {"beyond buying power", place_order(117, "SPY", "BUY", "100000", "MKT", ""), "201"},
        {"an id already used", place_order(100, "AAPL", "BUY", "1", "MKT", ""), "103"},
    };
    for (const auto& r : refusals) {
        c.send(r.order);
        const Fields e = c.recv_until("4").back();
        // The error must name the refused order's id, which also shows that it is not left over
        // from the previous row.
        EXPECT_EQ(e[2], r.order[1]) << r.name;
        EXPECT_EQ(e[3], r.code) << r.name << ": " << e[4];
    }
    // No order with id 999 was placed, so the cancel has nothing to act on.
    c.send({"4", "1", "999", ""});
    const Fields unknown = c.recv_until("4").back();
    EXPECT_EQ(unknown[3], "10147");
    EXPECT_EQ(unknown[4], "OrderId 999 that needs to be cancelled is not found.");
}

// Sends broken messages one after another over the same connection. Each must get its own error
// 320 without disturbing the framing of the next.
TEST(TwssimProgram, MalformedMessagesAreAnsweredWithErrorsAndTheConnectionStays) {
    Simulator sim({"--port", "0"});
    RawClient c(sim.port());
    c.start(4);
    // Some cases are complete frames with wrong contents; others are built from a hand-written
    // length and body. The unterminated payload passes its length of 4 explicitly, because the
    // text contains a NUL that would otherwise cut it short.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"extra field", frame({"61", "1", "x"})},
        {"missing field", frame({"62", "1", "4", "All"})},
        {"non-numeric request id", frame({"92", "abc", "DU1234567", ""})},
        {"unknown message id", frame({"12345", "1"})},
        {"message id not a number", frame({"hello"})},
        {"payload without the final NUL", be32(4) + std::string("61\0\x31", 4)},
        {"empty payload", be32(0)},
        {"truncated PLACE_ORDER", frame({"3", "1", "0", "AAPL"})},
    };
    for (const auto& [name, bytes] : bad) {
        c.send_raw(bytes);
        const Fields e = c.recv_until("4").back();
        EXPECT_EQ(e[3], "320") << name << ": " << e[4];
    }
    // Still served afterwards.
    c.send({"49", "1"});
    // A normal reply here shows that the stream is still in step after eight bad messages.
    EXPECT_EQ(c.recv_until("49").back().size(), 3u);
    // A length beyond 16 MiB cannot be skipped: the gateway hangs up.
    c.send_raw(be32(0x7FFFFFFF));
    // The announced length is 2147483647, far above the limit of 16777216 bytes.
    EXPECT_TRUE(c.closed());
}

// Three connections that must be turned away, while the first client keeps its session.
TEST(TwssimProgram, ClientIdInUseVersionMismatchAndBadGreeting) {
    Simulator sim({"--port", "0"});
    RawClient first(sim.port());
    first.start(7);
    RawClient second(sim.port());
    second.greet();
    ASSERT_TRUE(second.recv());
    second.send({"71", "2", "7", ""});
    const Fields e = second.recv_until("4").back();
    // The id field is -1 because the error belongs to no particular request.
    EXPECT_EQ(e, (Fields{"4", "2", "-1", "326",
                         "Unable to connect as the client id is already in use. Retry with a "
                         "unique client id.",
                         ""}));
    EXPECT_TRUE(second.closed());

    RawClient old(sim.port());
    // The highest offered version, 170, is below 176, so the connection ends without a version
    // reply.
    old.greet("v100..170");
    EXPECT_FALSE(old.recv());
    EXPECT_TRUE(old.closed());

    RawClient http(sim.port());
    // The bytes do not begin with the API prefix, so this is not a valid greeting.
    http.send_raw("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(http.closed());

    // The first client is untouched by all of this.
    first.send({"49", "1"});
    // A served request shows that the refused connections did not take over or end the session
    // with client id 7.
    EXPECT_EQ(first.recv_until("49").back()[0], "49");
}

// Each block starts its own simulator with one switch, so the faults cannot influence each other.
TEST(TwssimProgram, FaultSwitches) {
    {
        // Message 71, sent by start(), counts as the first; the greeting does not count.
        Simulator sim({"--port", "0", "--drop-after", "2"});
        RawClient c(sim.port());
        c.start(1);
        c.send({"61", "1"});  // the second message: the connection drops unanswered
        while (auto f = c.recv()) EXPECT_NE((*f)[0], "62");
        EXPECT_TRUE(c.closed());
    }
    {
        // The list accepts a message name and a plain number side by side.
        Simulator sim({"--port", "0", "--stall", "REQ_POSITIONS,81"});
        RawClient c(sim.port());
        c.start(1);
        c.send({"61", "1"});
        c.send({"81", "3", "AAPL"});
        c.send({"49", "1"});  // answered in order: anything for the two above would come first
        const auto seen = c.recv_until("49");
        // Just the reply to 49 may be present. An answer to either stalled request would make the
        // count larger.
        EXPECT_EQ(seen.size(), 1u);
    }
    {
        Simulator sim({"--port", "0", "--refuse-handshake"});
        RawClient c(sim.port());
        c.greet();
        EXPECT_FALSE(c.recv());
        EXPECT_TRUE(c.closed());
    }
    {
        Simulator sim({"--port", "0", "--send-unknown"});
        RawClient c(sim.port());
        c.greet();
        ASSERT_TRUE(c.recv());
        c.send({"71", "2", "1", ""});
        // The unknown message comes ahead of the first regular reply, and below it precedes the
        // reply to 49 as well. A client has to skip it each time.
        EXPECT_EQ(c.recv().value()[0], "999");
        c.recv_until("4", 3, "2158");
        c.send({"49", "1"});
        EXPECT_EQ(c.recv().value()[0], "999");
        EXPECT_EQ(c.recv().value()[0], "49");
    }
    {
        // Uses greet() and recv() directly, since start() insists on version 176.
        Simulator sim({"--port", "0", "--server-version", "170"});
        RawClient c(sim.port());
        c.greet();
        EXPECT_EQ(c.recv().value()[0], "170");
    }
}

// SIGUSR1 lifts every fault switch for the connections that follow; SIGUSR2 cuts every client
// connection while the gateway keeps listening.
TEST(TwssimProgram, SignalsLiftTheFaultsAndCutTheConnections) {
    // Two switches are set so that both can be seen to end: the first client completes the
    // handshake and also gets an answer to its second message.
    Simulator sim({"--port", "0", "--refuse-handshake", "--drop-after", "2"});
    {
        RawClient refused(sim.port());
        refused.greet();
        EXPECT_FALSE(refused.recv());
        EXPECT_TRUE(refused.closed());
    }
    sim.signal(SIGUSR1);
    RawClient first(sim.port());
    first.start(1);
    first.send({"61", "1"});  // the second message, answered now
    first.recv_until("62");
    RawClient second(sim.port());
    second.start(2);
    sim.signal(SIGUSR2);
    // Both clients must see the end of their streams, since the signal is not aimed at one
    // connection.
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(second.closed());
    RawClient third(sim.port());
    // Client id 1 was in use until the cut, so this also shows that the id is free again and that
    // new connections are still accepted.
    third.start(1);
    EXPECT_EQ(sim.stop(), 0);
}

// A REQ_MKT_DATA for a US stock on SMART.
Fields market_data(int req, const std::string& symbol) {
    // Twenty fields with the request id at index 2. Ticks repeat that id in the same field, which
    // is how tests match them. The contract is named by its symbol, with a contract id of 0.
    Fields f(20, "");
    f[0] = "1";
    f[1] = "11";
    f[2] = std::to_string(req);
    f[3] = "0";
    f[4] = symbol;
    f[5] = "STK";
    f[10] = "SMART";
    f[12] = "USD";
    f[15] = "0";  // no delta-neutral contract
    f[17] = "0";  // not a snapshot
    f[18] = "0";  // not a regulatory snapshot
    return f;
}

// The link to IB: SIGRTMIN drops it (no ticks, no P&L), 1101 ends every subscription; a
// competing session ends market data with 10197; refusals, a missing bid and a stalled summary
// that keeps its place.
TEST(TwssimProgram, LinkOutageCompetingSessionRefusalsAndHeldSummaries) {
    {
        // At one tick every 20 ms, an outage of 300 ms would have room for about 15 updates per
        // stream, so a stream that failed to pause would show up.
        Simulator sim(
            {"--port", "0", "--tick-ms", "20", "--pnl-ms", "20", "--link-down-ms", "300"});
        RawClient c(sim.port());
        c.start(1);
        c.send(market_data(12, "SPY"));
        c.send({"92", "13", "DU1234567", ""});
        // Waits until P&L is really flowing; otherwise its absence during the outage would prove
        // nothing.
        c.recv_until("94", 1, "13");
        sim.signal(SIGRTMIN);
        c.recv_until("4", 3, "1100");
        // Since the search for 1100 has consumed everything before it, this result holds exactly
        // the messages sent during the outage.
        const auto down = c.recv_until("4", 3, "1101");
        for (const auto& f : down) {
            EXPECT_NE(f[0], "1") << "a tick while the link is down";
            EXPECT_NE(f[0], "94") << "P&L while the link is down";
        }
        EXPECT_EQ(std::count_if(down.begin(), down.end(),
                                [](const Fields& f) { return f[0] == "4" && f[3] == "2103"; }),
                  2);
        c.recv_until("4", 3, "2106");
        // The data was lost: only a new request brings ticks again.
        c.send(market_data(14, "SPY"));
        // Matched by request 14, because request 12 ended with the link.
        c.recv_until("1", 2, "14");
        sim.signal(SIGRTMIN + 1);
        // The error must name request 14, the subscription still active.
        EXPECT_EQ(c.recv_until("4", 3, "10197").back()[2], "14");
    }
    {
        Simulator sim({"--port", "0", "--no-bid", "AAPL", "--market-data-error", "10089"});
        RawClient c(sim.port());
        c.start(1);
        c.send(market_data(12, "AAPL"));
        EXPECT_EQ(c.recv_until("4").back()[3], "10089");
        // Asks for delayed data. The refusal with 10089 applies to live data, so the same contract
        // now delivers ticks, with type 66 for the delayed bid.
        c.send({"59", "1", "3"});
        c.send(market_data(13, "AAPL"));
        const Fields bid = c.recv_until("1", 3, "66").back();
        // A missing bid is sent as price -1 with size 0, not left out.
        EXPECT_EQ(bid[4], "-1");
        EXPECT_EQ(bid[5], "0");
    }
    {
        Simulator sim({"--port", "0", "--market-data-error", "10197"});
        RawClient c(sim.port());
        c.start(1);
        // Unlike 10089 above, code 10197 is expected even after switching to delayed data.
        c.send({"59", "1", "3"});
        c.send(market_data(12, "AAPL"));
        EXPECT_EQ(c.recv_until("4").back()[3], "10197");
    }
    {
        Simulator sim({"--port", "0", "--stall", "REQ_ACCOUNT_SUMMARY"});
        RawClient c(sim.port());
        c.start(1);
        c.send({"62", "1", "4", "All", "NetLiquidation"});
        c.send({"62", "1", "5", "All", "NetLiquidation"});
        c.send({"49", "1"});
        // Requests are answered in order, so this reply shows that both silent summaries have been
        // taken in before the switches are lifted.
        c.recv_until("49");
        sim.signal(SIGUSR1);
        // Answered after the signal was handled: the switches are lifted for what follows.
        c.send({"49", "1"});
        c.recv_until("49");
        // The two unanswered summaries still hold both places until one is cancelled.
        c.send({"62", "1", "6", "All", "NetLiquidation"});
        EXPECT_EQ(c.recv_until("4").back()[3], "322");
        // Cancelling one held summary frees exactly the place that request 7 needs.
        c.send({"63", "1", "4"});
        c.send({"62", "1", "7", "All", "NetLiquidation"});
        c.recv_until("64", 2, "7");
    }
}

// Writes a journal through one session and parses it afterwards, including a message whose bytes
// are not valid text.
TEST(TwssimProgram, JournalHoldsEveryReceivedMessage) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("twssim_journal_" + std::to_string(::getpid()));
    // The process id in the directory name keeps test runs that overlap from sharing a journal.
    std::filesystem::create_directories(dir);
    const auto path = dir / "journal.jsonl";
    {
        Simulator sim({"--port", "0", "--journal", path.string()});
        RawClient c(sim.port());
        c.start(2);
        c.send({"81", "3", "caf\xc3\xa9"});
        c.recv_until("79");
        c.send_raw(be32(3) + "\xff\xfe\0"s);  // not UTF-8: still one line
        c.recv_until("4");
        // Stopping first means the program has exited before its journal is read.
        EXPECT_EQ(sim.stop(), 0);
    }
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    // parse() throws on invalid JSON, including invalid UTF-8, so reaching the checks below shows
    // that every line was well formed.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    // Message 71, the search and the undecodable message make three; the greeting is not recorded.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], nlohmann::json({"71", "2", "2", ""}));
    EXPECT_EQ(lines[1], nlohmann::json({"81", "3", "caf\xc3\xa9"}));
    // Only the shape is checked, since the raw bytes cannot appear unchanged in JSON text.
    EXPECT_TRUE(lines[2].is_array());
    std::filesystem::remove_all(dir);
}

// Runs the program without a port: once to print its help and once with an argument that it must
// reject.
TEST(TwssimProgram, HelpNamesEveryOptionAndBadOptionsFail) {
    Simulator help({"--help"}, false);
    // The output is read to its end before the exit status is collected.
    const std::string text = help.read_all();
    for (const char* option :
         {"--port", "--accounts", "--seed", "--config", "--empty", "--journal", "--tick-ms",
          "--pnl-ms", "--first-order-id", "--delayed-only", "--server-version", "--drop-after",
          "--stall", "--refuse-handshake", "--send-unknown", "--stall-handshake", "--garbage-after",
          "--truncate-after", "--oversized-after"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    for (const char* option : {"--depth-error", "--tape-error", "--depth-reset-every"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    for (const char* option : {"--market-data-error", "--no-bid", "--link-down-ms",
                               "--link-lost-code", "--link-restored-code", "SIGRTMIN"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    // With false no signal is sent, so the status is the one the program chose itself.
    EXPECT_EQ(help.stop(false), 0);
    Simulator bad({"--stall", "REQ_NOTHING"}, false);
    // The option exists but its message name does not, and that must end the program with status 2
    // instead of being ignored.
    EXPECT_EQ(bad.stop(false), 2);
}
