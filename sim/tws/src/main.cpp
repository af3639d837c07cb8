// brevalto-twssim: a TWS gateway simulator on 127.0.0.1 for tests and the demo.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "gateway.hpp"
#include "messages.hpp"
#include "wire.hpp"

namespace {

// Runs the simulator as a process: the command line becomes an Options record and a starting book,
// both go to one Gateway, and run then holds the main thread until it is told to stop. Signals
// reach the gateway only as bytes through this pipe, with the handler writing to end 1 and run
// reading end 0. The order in main matters: options are parsed before the book is built, the pipe
// exists before any handler is installed, and listen comes before the port is printed. Bad names
// or a bad configuration end with status 2, a failed pipe or listen with 1.
int g_stop_pipe[2] = {-1, -1};
int g_link_signal = 0;  // SIGRTMIN, read once outside the handler

// Each signal becomes one byte on the pipe the gateway polls: SIGUSR1 lifts the fault switches,
// SIGUSR2 cuts every client connection, SIGRTMIN drops the link to IB for a while, SIGRTMIN+1
// plays a competing live session, anything else stops.
extern "C" void on_signal(int signal) {
    // The handler only picks a byte and calls write, which is allowed inside a signal handler;
    // logging, allocating or calling the gateway from here is not. SIGINT and SIGTERM match none
    // of the cases and fall through to '\1', which is not a control byte and so stops run.
    const char byte = signal == SIGUSR1             ? twssim::kLiftFaults
                      : signal == SIGUSR2           ? twssim::kCutConnections
                      : signal == g_link_signal     ? twssim::kLinkOutage
                      : signal == g_link_signal + 1 ? twssim::kCompetingSession
                                                    : '\1';
    // Nothing useful can be done if the pipe is full: bytes are already waiting.
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
}

// Splits at commas and drops empty pieces, so "A,,B," gives A and B, and an empty text gives an
// empty list. Spaces are kept: "A, B" gives "A" and " B".
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is <= so that start may equal the size after a trailing comma; find then returns
    // npos and the empty rest is skipped. After the last piece, start becomes size + 1, which ends
    // the loop.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    twssim::Options opt;
    // This text, not the default in Options, decides the accounts when the option is absent,
    // because opt.accounts is always overwritten from it after parsing. It is also the default
    // that the help shows.
    std::string accounts = "DU1234567,DU7654321";
    std::vector<std::string> stall;
    std::vector<std::string> freeze_on;

    // The options below are bound by reference to opt and to local variables, which are filled
    // when parse runs, so these must outlive the app's use. capture_default_str copies the value
    // held at that moment into the help text, so a default has to be set before its option is
    // added.
    CLI::App app{
        "brevalto-twssim: a TWS / IB Gateway simulator speaking the TWS API socket protocol at "
        "server version 176 on 127.0.0.1. It serves several clients at once from one shared "
        "book: managed accounts, positions, open orders, account summary (with $LEDGER rows), "
        "P&L about once a second, market data ticks, contract details, matching symbols and a "
        "matching engine over seeded random-walk quotes. The first line on standard output is "
        "\"PORT <n>\". SIGINT or SIGTERM end it cleanly; SIGUSR1 lifts every fault switch (new "
        "connections are served normally); SIGUSR2 cuts every client connection at once; "
        "SIGRTMIN drops the gateway's link to IB for --link-down-ms (the connections stay); "
        "SIGRTMIN+1 plays a competing live session (every market data stream ends with 10197)."};
    app.add_option("--port", opt.port, "TCP port on 127.0.0.1; 0 chooses a free one")
        ->capture_default_str();
    app.add_option(
           "--accounts", accounts,
           "managed accounts, comma-separated (paper accounts begin with \"DU\"; empty: none)")
        ->capture_default_str();
    app.add_option("--seed", opt.seed, "seed of the random-walk quotes")->capture_default_str();
    app.add_option("--config", opt.config_file,
                   "JSON file with starting cash, positions, resting orders and account-summary "
                   "overrides per account (see README.md)");
    app.add_flag("--empty", opt.empty, "start with cash only: no positions and no resting orders");
    app.add_option("--journal", opt.journal_file,
                   "write every message received from a client as one JSON array of its fields "
                   "per line");
    // The range refuses a period of 0; the upper bound, 3600000 ms, is one hour.
    app.add_option("--tick-ms", opt.tick_ms,
                   "milliseconds between quote moves (ticks to subscribers, resting orders "
                   "checked)")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600000));
    app.add_option("--pnl-ms", opt.pnl_ms, "milliseconds between P&L messages")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600000));
    // Both bounds are spelled as int64 because Range deduces a single type from its two arguments.
    app.add_option("--first-order-id", opt.first_order_id,
                   "first order id handed out (the built-in resting orders take the first ids)")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{1000000000}));
    app.add_option("--max-summary-subscriptions", opt.max_summary_subscriptions,
                   "account-summary requests a connection may keep open at once, as the "
                   "gateway allows (0: no limit)")
        ->capture_default_str();
    app.add_flag("--delayed-only", opt.delayed_only,
                 "no live market data permission: live requests get error 354, delayed ones "
                 "(market data type 3 or 4) work with the 10167 notice");
    // 0 is the field's default and lies outside the range, so it can only mean that the option was
    // not given; the depth, tape and depth reset options below work alike.
    app.add_option("--market-data-error", opt.market_data_error,
                   "live market data refused with this error code (354 and 10089 leave delayed "
                   "data working; 10197, 200 or any other code refuse it too)")
        ->check(CLI::Range(1, 100000));
    app.add_option("--depth-error", opt.depth_error,
                   "market depth refused with this error code (10089 no permission, 309 too many "
                   "books, 354, ...): no rows follow")
        ->check(CLI::Range(1, 100000));
    app.add_option("--tape-error", opt.tape_error,
                   "tick-by-tick data refused with this error code (10189, 10190, ...)")
        ->check(CLI::Range(1, 100000));
    app.add_option("--depth-reset-every", opt.depth_reset_every,
                   "every N moves of the walk each depth book is reset: error 317, then the "
                   "whole book as inserts")
        ->check(CLI::Range(1, 1000000));
    // Collected in a vector first, then copied into the set in opt after parsing, where repeated
    // symbols collapse into one.
    std::vector<std::string> no_bid;
    app.add_option("--no-bid", no_bid,
                   "symbols without a bid: their bid goes out as the price -1 with size 0 (repeat "
                   "or comma-separate)")
        ->delimiter(',');
    app.add_option("--link-down-ms", opt.link_down_ms,
                   "how long the link to IB stays down after SIGRTMIN (no ticks, no P&L)")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600000));
    app.add_option("--link-lost-code", opt.link_lost_code,
                   "the notice that tells the link is down: 1100 (lost) or 2110 (broken, will be "
                   "restored)")
        ->capture_default_str()
        ->check(CLI::IsMember({1100, 2110}));
    app.add_option("--link-restored-code", opt.link_restored_code,
                   "the notice that tells the link is back: 1101 (data lost: every subscription "
                   "ends and must be asked for again) or 1102 (data kept)")
        ->capture_default_str()
        ->check(CLI::IsMember({1101, 1102}));
    app.add_option("--server-version", opt.server_version,
                   "fault: the version answered in the handshake (the messages keep the "
                   "176 layouts); the connection closes if the client's range excludes it")
        ->capture_default_str();
    // Unlike the error codes above, 0 is accepted here, so a script may pass the default
    // explicitly.
    app.add_option("--drop-after", opt.drop_after,
                   "fault: close a connection right after its N-th received message (START_API "
                   "counts), without answering it")
        ->check(CLI::NonNegativeNumber);
    // Kept as raw text while parsing; names and numbers are turned into message ids further down,
    // where an unknown one ends the program.
    app.add_option("--stall", stall,
                   "fault: never answer this request, by name (REQ_POSITIONS) or message id "
                   "(61); repeat or comma-separate for several. A stalled account summary still "
                   "counts against the open ones until cancelled; stalled positions still stream")
        ->delimiter(',');
    app.add_flag("--refuse-handshake", opt.refuse_handshake,
                 "fault: close every connection after the version range, without answering");
    app.add_flag("--send-unknown", opt.send_unknown,
                 "fault: send a message with the unknown id 999 before every answer");
    app.add_flag("--stall-handshake", opt.stall_handshake,
                 "fault: read the version range and never answer it");
    app.add_option("--garbage-after", opt.garbage_after,
                   "fault: after the N-th received message send a frame that is no field list "
                   "and one whose message id is no number, then go on")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--truncate-after", opt.truncate_after,
                   "fault: after the N-th received message send half a frame and close")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--oversized-after", opt.oversized_after,
                   "fault: after the N-th received message send a length prefix above 16 MiB "
                   "and close")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--freeze-after", opt.freeze_after,
                   "fault: after the N-th received message of a connection, go silent on it: "
                   "the socket stays open and is read, but nothing more is answered or streamed "
                   "(a frozen or sleeping gateway)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--freeze-on", freeze_on,
                   "fault: go silent on a connection once it sends this request, by name "
                   "(PLACE_ORDER) or message id (3), as --freeze-after does; repeat or "
                   "comma-separate for several")
        ->delimiter(',');
    app.add_flag("--cancel-pending", opt.cancel_pending,
                 "answer a cancel with PendingCancel only; the order is Cancelled (with 202) on "
                 "the next quote move");
    app.add_flag("--verbose", opt.verbose, "log every received message to standard error");

    try {
        // A request for help also arrives as a ParseError; app.exit prints the fitting text and
        // gives the status, 0 for help and nonzero for a real error.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    // An empty list plays a login without accounts: MANAGED_ACCTS then carries nothing.
    opt.accounts = split_list(accounts);
    opt.no_bid.insert(no_bid.begin(), no_bid.end());
    // One loop serves both lists. The tuples hold pointers, so although each is copied into the
    // loop variables, the inserts reach the sets in opt.
    for (auto [names, into, option] : {std::tuple{&stall, &opt.stall, "--stall"},
                                       std::tuple{&freeze_on, &opt.freeze_on, "--freeze-on"}}) {
        for (const auto& name : *names) {
            int id = twssim::incoming_id(name);
            // A negative id means the text is no known request name, so it is tried as a number:
            // "61" becomes 61.
            if (id < 0) {
                const auto number = twssim::parse_int(name);
                // Empty text is refused by its own test, whatever parse_int makes of it. The limit
                // of 100000 also ensures that the cast to int below keeps the value.
                if (!number || name.empty() || *number < 0 || *number > 100000) {
                    std::fprintf(stderr, "brevalto-twssim: %s: unknown request %s\n", option,
                                 name.c_str());
                    return 2;
                }
                id = static_cast<int>(*number);
            }
            into->insert(id);
        }
    }

    // Built from the accounts already split above. The configuration is then applied to this same
    // book by reference; if that fails the program ends, so a half-changed book is never served.
    twssim::StartingBook book = twssim::default_book(opt.accounts, opt.empty);
    if (!opt.config_file.empty()) {
        if (auto err = twssim::load_book(opt.config_file, book)) {
            std::fprintf(stderr, "brevalto-twssim: --config: %s\n", err->c_str());
            return 2;
        }
    }

    // Nonblocking, so that a write to a full pipe fails at once instead of hanging the process
    // inside its signal handler.
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("brevalto-twssim: pipe");
        return 1;
    }
    // The braces zero the structure, so sa_flags has no SA_RESTART and a blocking call that a
    // signal interrupts may return EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::sigaction(SIGUSR2, &sa, nullptr);
    // Set before the two real-time handlers are installed, since on_signal compares against it.
    // Until then it is 0, which matches none of the signals already handled.
    g_link_signal = SIGRTMIN;
    ::sigaction(g_link_signal, &sa, nullptr);
    ::sigaction(g_link_signal + 1, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The gateway gets its own copy of opt, so later changes to opt would not reach it. The book
    // is moved in and must not be read afterwards.
    twssim::Gateway gateway(opt, std::move(book));
    if (auto err = gateway.listen()) {
        std::fprintf(stderr, "brevalto-twssim: %s\n", err->c_str());
        return 1;
    }
    // Printed only after listen has succeeded, so whoever reads the line can connect, and with
    // --port 0 it is how the chosen port becomes known.
    std::printf("PORT %u\n", static_cast<unsigned>(gateway.port()));
    // Standard output is fully buffered when it goes to a pipe; without the flush a parent process
    // waiting for the port would see nothing while run is serving.
    std::fflush(stdout);
    // Blocks until a stop byte arrives; the lines after it are the normal end of the program.
    gateway.run(g_stop_pipe[0]);
    std::fputs("twssim: stopped\n", stderr);
    return 0;
}
