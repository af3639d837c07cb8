// From a hotkey's bytes arriving at the terminal to the order request's last byte leaving it,
// against the DXtrade platform simulator on loopback. A relay between the connector and the
// simulator notes when each request's last byte arrives and when each answer's last byte goes
// back, so the time splits into the pre-check round trip (the platform's) and our own time:
// decoding the key, the hotkey, building and sending both requests. The benchmark's time is our
// own time; the counter precheck_us is the pre-check round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "auth.hpp"
#include "brevalto/diag.hpp"
#include "brevalto/term/key_decoder.hpp"
#include "brevalto/testing/dxsim.hpp"
#include "broker.hpp"
#include "run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ends of complete HTTP messages (headers plus Content-Length bytes) in one direction.
class MessageEnds {
  public:
    // Adds bytes; true for each message they complete.
    int feed(const char* data, std::size_t n) {
        // Bytes pile up across calls, since one read may hold part of a message or several
        // messages; a partial one stays in the buffer and is counted by the call that completes
        // it.
        buffer_.append(data, n);
        int complete = 0;
        while (true) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) break;
            // A message without a length header counts as having no body, so it ends at its blank
            // line.
            std::size_t length = 0;
            const auto header = buffer_.find("Content-Length:");
            const auto lower = buffer_.find("content-length:");
            // A header name counts only if it lies before this message's blank line. A match
            // further on belongs to the body or to the next message, and a failed search gives
            // npos, which is never below end.
            const auto at = header < end ? header : lower < end ? lower : std::string::npos;
            if (at != std::string::npos)
                length = std::strtoul(buffer_.c_str() + at + 15, nullptr, 10);
            // With end at 80 and a length of 20, the message takes 104 bytes: at 90 buffered it
            // waits, at 110 it is counted and the 6 bytes left begin the next message.
            if (buffer_.size() < end + 4 + length) break;
            buffer_.erase(0, end + 4 + length);
            ++complete;
        }
        return complete;
    }

  private:
    std::string buffer_;
};

// A loopback relay to the simulator that stamps the end of every request and answer.
class Relay {
  public:
    explicit Relay(int target_port) : target_(target_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the system picks a free one, which getsockname then reads back
        // for port().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because run() uses the listener and target set up above.
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        // The thread sees the flag within about 50 ms, the poll timeout. The listener is closed
        // only after the join, as run() polls it until then.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    [[nodiscard]] int port() const { return port_; }

    struct Stamps {
        std::vector<Clock::time_point> requests, answers;
    };
    // Hands over the stamps gathered since the previous call and leaves both lists empty. The
    // benchmark calls it once before its loop to discard the login traffic, then once per
    // iteration.
    Stamps take() {
        std::lock_guard lock(mutex_);
        return std::exchange(stamps_, {});
    }

  private:
    static int connect_to(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Without this, small writes could be held back while earlier data is unacknowledged, and
        // that delay would enter the measured times.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

    void run() {
        // One client connection and its own connection to the simulator. Each direction has its
        // own parser, so partial messages from different streams never mix. run() owns both
        // descriptors and closes them.
        struct Pair {
            int client, server;
            MessageEnds up, down;
        };
        std::vector<Pair> pairs;
        char buf[65536];
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            // A pair accepted below has no entry in fds yet, so this turn serves only the pairs
            // that were polled; the new one is served from the next poll on.
            const std::size_t polled = pairs.size();
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(listener_, nullptr, nullptr);
                int one = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                pairs.push_back({client, connect_to(target_), {}, {}});
            }
            for (std::size_t i = 0; i < polled; ++i) {
                auto& p = pairs[i];
                bool closed = false;
                for (int side = 0; side < 2 && !closed; ++side) {
                    // Entry 0 is the listener and each pair takes two entries: for pair 1, the
                    // client is entry 3 and the server entry 4.
                    const auto& f = fds[1 + 2 * i + static_cast<std::size_t>(side)];
                    // Hang-ups and errors also go to read, whose zero or negative result then
                    // closes the pair.
                    if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const int from = side == 0 ? p.client : p.server;
                    const int to = side == 0 ? p.server : p.client;
                    const ssize_t n = ::read(from, buf, sizeof buf);
                    if (n <= 0) {
                        closed = true;
                        break;
                    }
                    const auto now = Clock::now();
                    const int ends =
                        (side == 0 ? p.up : p.down).feed(buf, static_cast<std::size_t>(n));
                    // Requests are stamped on arrival; answers once they are on their way back.
                    if (side == 0 && ends > 0) {
                        std::lock_guard lock(mutex_);
                        for (int e = 0; e < ends; ++e) stamps_.requests.push_back(now);
                    }
                    // A write may take only part of the bytes, so it repeats until all are passed
                    // on; an answer's stamp is taken after this loop.
                    for (ssize_t done = 0; done < n;) {
                        const ssize_t w =
                            ::write(to, buf + done, static_cast<std::size_t>(n - done));
                        if (w <= 0) break;
                        done += w;
                    }
                    if (side == 1 && ends > 0) {
                        const auto sent = Clock::now();
                        std::lock_guard lock(mutex_);
                        for (int e = 0; e < ends; ++e) stamps_.answers.push_back(sent);
                    }
                }
                if (closed) {
                    ::close(p.client);
                    ::close(p.server);
                    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
                    // Erasing shifts the later pairs away from their fds entries, so the pass
                    // stops here. Their unread data is reported again by the next poll.
                    break;
                }
            }
        }
        for (auto& p : pairs) {
            ::close(p.client);
            ::close(p.server);
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Guards stamps_, which the relay thread fills and the benchmark thread takes.
    std::mutex mutex_;
    Stamps stamps_;
    std::thread thread_;
};

void BM_HotkeyToOrderBytes(benchmark::State& state) {
    using namespace brevalto;
    diag::hold_output();  // the connector's "[order]" lines would flood standard error
    testing::DxSim sim(BREVALTO_DXSIM_PATH, {});
    Relay relay(sim.port());
    // The session is given the relay's address, not the simulator's, so its requests pass through
    // the stamping.
    const std::string base = "http://127.0.0.1:" + std::to_string(relay.port());

    dxtrade::CookieJar jar;
    const dxtrade::HttpTimeouts timeouts{5s, 5s};
    auto csrf = dxtrade::load_login_page(base, jar, timeouts);
    // The login uses the same jar as the page load, and the jar is then moved into the broker's
    // session.
    if (!csrf || !dxtrade::login(base, Credentials{"demo", "demo"}, jar, timeouts)) {
        state.SkipWithError("cannot log in to the simulator");
        return;
    }
    auto broker = std::make_shared<dxtrade::DxTradeBroker>(dxtrade::SessionInit{
        base, *csrf, "bench", "SMART", std::move(jar), "DEMO1001", false, timeouts, nullptr});

    tui::App app(Config{}, nullptr);
    app.broker = broker;
    app.config.hotkeys = {{"Shift+!", "limit_buy", 1, std::nullopt}};
    app.active_symbol = "AAPL";
    // A quote far below the market: the orders rest and the buying power lasts.
    app.state.quotes["AAPL"] = Quote{99.99, 100.0, 100.0, {}, {}};
    term::KeyDecoder decoder;
    (void)relay.take();

    double precheck_total = 0;
    std::int64_t measured = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        decoder.feed("!");
        while (auto event = decoder.next_event()) tui::handle_event(app, *event);
        const auto stamps = relay.take();
        // The split needs the first request, the first answer and the second request; the order's
        // own answer is not used.
        if (stamps.requests.size() < 2 || stamps.answers.empty()) {
            state.SkipWithError("the relay did not see both requests");
            break;
        }
        const auto precheck_sent = stamps.requests[0];
        const auto precheck_answered = stamps.answers[0];
        const auto order_sent = stamps.requests[1];
        // If the pre-check leaves at 80 us, is answered at 300 and the order leaves at 350, our
        // own time is 80 + 50 = 130 us and the pre-check takes 220.
        const std::chrono::duration<double> own =
            (precheck_sent - start) + (order_sent - precheck_answered);
        state.SetIterationTime(own.count());
        precheck_total +=
            std::chrono::duration<double, std::micro>(precheck_answered - precheck_sent).count();
        ++measured;
    }
    if (measured > 0)
        state.counters["precheck_us"] = precheck_total / static_cast<double>(measured);
    // Tests only the start of the status, and only as the last iteration left it.
    state.counters["status_ok"] = app.status.rfind("Buy AAPL", 0) == 0 ? 1 : 0;
    broker->disconnect();
}
// Manual time makes the reported figure the one passed to SetIterationTime, which leaves out the
// pre-check round trip.
BENCHMARK(BM_HotkeyToOrderBytes)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
