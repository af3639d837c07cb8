// brevalto-dxsim: a DXtrade platform simulator for tests and the demo.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "options.hpp"
#include "server.hpp"
#include "tls.hpp"

namespace {

// "PATH=N" into its parts.
bool split_assignment(const std::string& text, std::string& path, int& value) {
    // The last equals sign divides the text, so a path may hold one itself: "/a=b=503" gives the
    // path "/a=b" and the value 503. An equals sign in first place means an empty path and is
    // refused.
    const auto eq = text.rfind('=');
    if (eq == std::string::npos || eq == 0) return false;
    // The path is written before the number is known to be good, so callers may use both results
    // only when the function returns true.
    path = text.substr(0, eq);
    // std::stoi throws when the text starts with no number or the number does not fit an int; both
    // cases end as a plain false.
    try {
        std::size_t used = 0;
        value = std::stoi(text.substr(eq + 1), &used);
        // std::stoi stops quietly at the first character it cannot use, so the count it read must
        // cover the rest of the text. For "/a=503x" it reads 3 of 4 characters and the item is
        // refused. A sign is accepted here, so the callers check the range themselves.
        return used == text.size() - eq - 1;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Declares the options, parses them, moves the ones that need checking into the Options object,
// makes the TLS material if asked and then hands over to run_server. Exit status 2 stands for an
// option value refused after parsing and 1 for TLS material or a CA file that could not be made.
int main(int argc, char** argv) {
    // CLI11 keeps references to these fields and writes them during the parse, so the object must
    // outlive the app's use of it. capture_default_str reads the field when the option is added,
    // so the help shows the value that Options starts with.
    dxsim::Options o;
    CLI::App app{
        "A DXtrade platform simulator: the browser API (login page, REST endpoints, Atmosphere "
        "push channel) of a small market on 127.0.0.1, with switches for the faults a client "
        "must survive. Paths named by the endpoint options are given without the base path, "
        "for example /api/orders/single, / (the login page) or /client/connector."};
    app.set_version_flag("--version", "brevalto-dxsim 0.1.0");

    // Raw texts of the repeatable options. They wait here because their parts are split and
    // checked after the parse, with an error message that names the bad item.
    std::vector<std::string> fail_endpoint;
    std::vector<std::string> delay_endpoint;
    std::vector<std::string> garbage_endpoint;
    std::vector<std::string> html_endpoint;
    std::vector<std::string> start_position;
    std::vector<std::string> stall_endpoint;
    // Zero means that the option was not given. The PositiveNumber checks refuse a zero on the
    // command line, so the two cases cannot be confused.
    int close_after_messages = 0;
    int close_after_seconds = 0;
    int garbage_part = 0;
    int wrong_length = 0;
    int split_message = 0;

    app.add_option("--port", o.port,
                   "Port on 127.0.0.1; 0 chooses a free one (printed as the "
                   "first line: PORT <n>)")
        ->capture_default_str();
    app.add_option("--base-path", o.base_path,
                   "Path prefix of every URL, for example /dxweb (base_url "
                   "http://127.0.0.1:PORT/dxweb)");
    app.add_option("--user", o.user, "User name that logs in")->capture_default_str();
    app.add_option("--password", o.password, "Password of that user")->capture_default_str();
    app.add_flag("--tls", o.tls,
                 "Serve HTTPS and WSS with a certificate for 127.0.0.1 and localhost from a "
                 "private CA made at start");
    app.add_option("--ca-out", o.ca_out,
                   "With --tls: write the private CA certificate (PEM) to this file, for "
                   "SSL_CERT_FILE");
    app.add_flag("--foreign-cert", o.foreign_cert,
                 "With --tls: sign the server certificate by another CA than the one written "
                 "by --ca-out (a checking client must refuse it)");
    app.add_option("--seed", o.seed, "Seed of the quotes' random walk")->capture_default_str();
    // Zero is a setting of its own here, so the check is NonNegativeNumber; the options that name
    // the N-th message use PositiveNumber instead.
    app.add_option("--quote-ms", o.quote_ms,
                   "Milliseconds between quote steps; 0 pushes quotes as fast as the client reads")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--heartbeat-ms", o.heartbeat_ms,
                   "Send the heartbeat 1|X after this long without a push message (0: never)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--locate-ms", o.locate_ms,
                   "Milliseconds from a short-locate request to its offer")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--journal", o.journal,
                   "Append every request and every WebSocket text the client sends to this file, "
                   "one JSON line each: method, path, query, headers (as received, in order), "
                   "body");
    app.add_option("--stream-symbols", o.stream_symbols,
                   "Push quotes of this many symbols to every channel, subscribed or not (the "
                   "instruments in order, then the extra ones)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--stream-rate", o.stream_rate, "Quotes a second of each streamed symbol")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--extra-instruments", o.extra_instruments,
                   "This many more instruments (X00001, X00002 ...) in the snapshot")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--auto-orders", o.auto_orders,
                   "Place this many orders (SNDL, one share) on the open channels' account, "
                   "alternately a market order that fills and a limit that rests and is "
                   "cancelled")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--auto-order-ms", o.auto_order_ms, "Milliseconds between automatic orders")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--cut-every-seconds", o.cut_every_seconds,
                   "Cut every push channel's connection (as SIGUSR2) every N seconds")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--orders-changed-only", o.orders_changed_only,
                 "ORDERS carries only the orders that changed, not the complete list");
    app.add_flag("--partial-fills", o.partial_fills,
                 "A crossing order fills half at once and the rest at the next quote step");
    app.add_option("--max-quantity", o.max_quantity, "Orders above this quantity are rejected")
        ->capture_default_str();
    app.add_flag("--no-csrf-meta", o.no_csrf_meta,
                 "The login page has no CSRF meta tag (and no CSRF token is checked)");
    app.add_flag("--csrf-content-first", o.csrf_content_first,
                 "The CSRF meta tag writes its content attribute before its name");
    app.add_option("--close-after-messages", close_after_messages,
                   "Close the push channel after N messages")
        ->check(CLI::PositiveNumber);
    app.add_option("--close-after-seconds", close_after_seconds,
                   "Close the push channel N seconds after it opened")
        ->check(CLI::PositiveNumber);
    app.add_option("--garbage-part", garbage_part,
                   "Send a part that is not JSON (15|this is no JSON) before push message N")
        ->check(CLI::PositiveNumber);
    app.add_option("--wrong-length", wrong_length,
                   "Push message N gets a length prefix 7 too large")
        ->check(CLI::PositiveNumber);
    app.add_option("--split-message", split_message,
                   "Push message N is split across two WebSocket messages")
        ->check(CLI::PositiveNumber);
    app.add_option("--batch", o.batch, "Put N push messages into each WebSocket message")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("--no-accounts", o.no_accounts, "Never send the ACCOUNTS message");
    app.add_flag("--close-at-open", o.close_at_open,
                 "Close the push channel right after its handshake message, before ACCOUNTS");
    int drop_after_messages = 0;
    app.add_option("--drop-after-messages", drop_after_messages,
                   "Cut the push channel's connection after N messages, without a Close frame")
        ->check(CLI::PositiveNumber);
    int truncate_message = 0;
    app.add_option("--truncate-message", truncate_message,
                   "Push message N ends half-way through its JSON (its length prefix fits)")
        ->check(CLI::PositiveNumber);
    int silent_after_messages = 0;
    app.add_option("--silent-after-messages", silent_after_messages,
                   "After N push messages write nothing more, not even heartbeats, and keep the "
                   "connection open (a link that died without a FIN or RST)")
        ->check(CLI::PositiveNumber);
    int huge_length = 0;
    app.add_option("--huge-length", huge_length,
                   "Push message N gets the length prefix 99999999, far beyond its text")
        ->check(CLI::PositiveNumber);
    // take_all keeps the values of every occurrence, so the option can be repeated to give several
    // paths a status each.
    app.add_option("--fail-endpoint", fail_endpoint,
                   "PATH=STATUS: answer PATH with this status (401, 403, 429, 500, 503 ...); "
                   "/client/connector refuses the WebSocket upgrade")
        ->take_all();
    app.add_option("--garbage-endpoint", garbage_endpoint,
                   "PATH: answer PATH with status 200 and a body that is neither UTF-8 nor JSON")
        ->take_all();
    app.add_option("--start-position", start_position,
                   "SYMBOL=QTY: the account a login starts on holds this position (signed "
                   "quantity, bought at the start price)")
        ->take_all();
    app.add_option("--html-endpoint", html_endpoint,
                   "PATH: answer PATH with status 200 and an HTML page (text, not JSON)")
        ->take_all();
    app.add_option("--stall-endpoint", stall_endpoint, "PATH: read the request and never answer")
        ->take_all();
    app.add_option("--delay-endpoint", delay_endpoint, "PATH=MS: answer PATH after MS ms")
        ->take_all();
    std::vector<std::string> redirect_endpoint;
    app.add_option("--redirect-endpoint", redirect_endpoint,
                   "PATH=LOCATION: answer PATH (/client/connector: the WebSocket upgrade) with 307 "
                   "and this Location, where {port} stands for the simulator's port; a request "
                   "whose query holds \"redirected\" is served as usual")
        ->take_all();
    std::vector<std::string> lose_answer;
    app.add_option("--lose-answer", lose_answer,
                   "PATH=stall|reset|garbage[:N]: handle PATH (an order is made and pushed), "
                   "then never answer, reset the connection, or answer 200 with a body that is "
                   "neither UTF-8 nor JSON; with :N from the N-th request to PATH on")
        ->take_all();
    app.add_flag("--stall-ws", o.stall_ws, "Read the WebSocket upgrade and never answer");
    app.add_option("--delay-ws", o.delay_ws, "Answer the WebSocket upgrade after MS ms")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--stall-tls", o.stall_tls, "Accept connections and never start TLS");
    app.add_option("--delay-tls", o.delay_tls, "Start TLS MS ms after accepting")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--refuse-switch", o.refuse_switch,
                 "Answer the account switch with 403 and stay on the account");
    app.add_flag("--dedupe-request-id", o.dedupe_request_id,
                 "An order with a requestId seen before gets the first answer and no new order");
    app.add_flag("--reject-reason-text", o.reject_reason_text,
                 "Trade-log rejections carry rejectReason as text instead of the platform's "
                 "object {key, parameters, errorCode}");

    // The macro returns from main when parsing throws. That covers bad input as well as --help and
    // --version, which end with status 0. The option variables can be relied on from the next line
    // on.
    CLI11_PARSE(app, argc, argv);

    // Faults that were not asked for are left untouched, so their fields in the Options object
    // keep the value they start with instead of being overwritten by the zero.
    if (close_after_messages > 0) o.close_after_messages = close_after_messages;
    if (close_after_seconds > 0) o.close_after_seconds = close_after_seconds;
    if (garbage_part > 0) o.garbage_part = garbage_part;
    if (wrong_length > 0) o.wrong_length = wrong_length;
    if (split_message > 0) o.split_message = split_message;
    if (drop_after_messages > 0) o.drop_after_messages = drop_after_messages;
    if (truncate_message > 0) o.truncate_message = truncate_message;
    if (silent_after_messages > 0) o.silent_after_messages = silent_after_messages;
    if (huge_length > 0) o.huge_length = huge_length;
    while (!o.base_path.empty() && o.base_path.back() == '/') o.base_path.pop_back();
    // The loop above has already taken off trailing slashes, so "dxweb/" becomes "/dxweb" and a
    // lone "/" becomes the empty text, which means no prefix. The order matters: with the slash
    // put in front first, an empty rest could not be told from a real prefix.
    if (!o.base_path.empty() && o.base_path.front() != '/') o.base_path.insert(0, "/");
    for (const auto& item : fail_endpoint) {
        std::string path;
        int status = 0;
        // The bounds keep the value to three-digit HTTP statuses, so "/x=0" and "/x=-5" are
        // refused and the cast to unsigned below cannot change the number.
        if (!split_assignment(item, path, status) || status < 100 || status > 599) {
            std::fprintf(stderr, "brevalto-dxsim: --fail-endpoint wants PATH=STATUS, got %s\n",
                         item.c_str());
            return 2;
        }
        // Assignment by key: when a path is given twice, the later status replaces the earlier
        // one.
        o.fail_endpoint[path] = static_cast<unsigned>(status);
    }
    for (const auto& item : delay_endpoint) {
        std::string path;
        int ms = 0;
        // A delay of 0 is accepted; a negative one has no meaning and is refused.
        if (!split_assignment(item, path, ms) || ms < 0) {
            std::fprintf(stderr, "brevalto-dxsim: --delay-endpoint wants PATH=MS, got %s\n",
                         item.c_str());
            return 2;
        }
        o.delay_endpoint[path] = ms;
    }
    for (const auto& item : redirect_endpoint) {
        // The first equals sign divides here, not the last as in split_assignment, because a
        // location may carry a query. "/api/x=/y?redirected=1" gives the path "/api/x" and the
        // location "/y?redirected=1".
        const auto eq = item.find('=');
        // Both sides must hold text: this refuses an item without an equals sign, one that starts
        // with it and one that ends with it.
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) {
            std::fprintf(stderr,
                         "brevalto-dxsim: --redirect-endpoint wants PATH=LOCATION, got %s\n",
                         item.c_str());
            return 2;
        }
        o.redirect_endpoint[item.substr(0, eq)] = item.substr(eq + 1);
    }
    for (const auto& item : lose_answer) {
        const auto eq = item.find('=');
        // Without an equals sign the text stays empty, matches none of the three words tested
        // below and is refused there, so that case needs no test of its own.
        std::string how = eq == std::string::npos ? "" : item.substr(eq + 1);
        // Without ":N" the fault starts with the first request to the path.
        int from = 1;
        if (const auto colon = how.find(':'); colon != std::string::npos) {
            // split_assignment wants a path, so a dummy "x=" goes in front to reuse its strict
            // number parsing: for "stall:3" it sees "x=3" and sets from to 3.
            std::string ignored;
            // On "3x" split_assignment returns false but has already stored 3, so from is set back
            // to 0 by hand. The test below takes 0 as the mark of a bad number.
            if (!split_assignment("x=" + how.substr(colon + 1), ignored, from) || from < 1)
                from = 0;
            // Cuts the colon and the number off, so that what remains can be compared with the
            // bare words.
            how.resize(colon);
        }
        if (eq == 0 || from < 1 || (how != "stall" && how != "reset" && how != "garbage")) {
            std::fprintf(stderr,
                         "brevalto-dxsim: --lose-answer wants PATH=stall|reset|garbage[:N], got "
                         "%s\n",
                         item.c_str());
            return 2;
        }
        // An equals sign is certain to be present at this point, so eq is a real position and
        // substr takes the path alone.
        o.lose_answer[item.substr(0, eq)] = {how, from};
    }
    // These two options carry a bare path with nothing to split, so the texts are copied as they
    // were given.
    o.garbage_endpoint.insert(garbage_endpoint.begin(), garbage_endpoint.end());
    o.html_endpoint.insert(html_endpoint.begin(), html_endpoint.end());
    for (const auto& item : start_position) {
        const auto eq = item.find('=');
        char* end = nullptr;
        // std::strtod reads a signed quantity, so "TSLA=-200" stands for a short position of 200.
        // Without an equals sign it is not called, and end stays null.
        const double quantity =
            eq == std::string::npos ? 0 : std::strtod(item.c_str() + eq + 1, &end);
        // The null test must come before end is read. "SNDL=" yields 0 and "SNDL=5x" leaves end on
        // the x, so both are refused, as is an explicit zero, which would be no position.
        if (eq == std::string::npos || end == nullptr || *end != '\0' || quantity == 0) {
            std::fprintf(stderr, "brevalto-dxsim: --start-position wants SYMBOL=QTY, got %s\n",
                         item.c_str());
            return 2;
        }
        o.start_positions.emplace_back(item.substr(0, eq), quantity);
    }
    o.stall_endpoint.insert(stall_endpoint.begin(), stall_endpoint.end());
    // Without --tls these options would have no effect. The combination stops the program with
    // status 2, so a test does not run against plain HTTP while believing that it exercises TLS.
    if ((!o.ca_out.empty() || o.foreign_cert || o.stall_tls || o.delay_tls > 0) && !o.tls) {
        std::fprintf(stderr,
                     "brevalto-dxsim: --ca-out, --foreign-cert and the TLS faults need "
                     "--tls\n");
        return 2;
    }

    // Stays empty for plain HTTP. run_server gets it either way, so its presence is what tells the
    // server that there is a certificate to use.
    std::optional<dxsim::ServerTls> tls;
    if (o.tls) {
        // Made anew at each start. With --foreign-cert the flag goes along, because the signing
        // has to differ from the CA whose certificate is written out below.
        auto material = dxsim::make_tls_material(o.foreign_cert);
        if (!material) {
            std::fprintf(stderr, "brevalto-dxsim: %s\n", material.error().c_str());
            return 1;
        }
        // The file is complete before run_server is called, so a client that waits for the server
        // to come up can read the certificate straight away.
        if (!o.ca_out.empty()) {
            // trunc replaces the CA of an earlier run, which would not match the certificate made
            // now; binary keeps the PEM text free of line-end conversion.
            std::ofstream out(o.ca_out, std::ios::binary | std::ios::trunc);
            out << material->ca_pem;
            // One test covers three failures: a stream that did not open ignores the write above
            // and still reports failure here, and flush brings out errors that buffering would
            // otherwise hide until the destructor.
            if (!out.flush()) {
                std::fprintf(stderr, "brevalto-dxsim: cannot write %s\n", o.ca_out.c_str());
                return 1;
            }
        }
        // The server receives its own certificate and key; the CA certificate goes no further than
        // the file.
        tls = dxsim::ServerTls{material->cert_pem, material->key_pem};
    }
    // The result of run_server is the exit status of the process.
    return dxsim::run_server(o, tls);
}
