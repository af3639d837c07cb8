// Command-line options of the DXtrade platform simulator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dxsim {

struct Options {
    std::uint16_t port = 0;
    std::string base_path;  // "" or "/dxweb": prefix of every path
    std::string user = "demo";
    std::string password = "demo";
    bool tls = false;
    std::string ca_out;
    std::uint64_t seed = 1;
    int quote_ms = 500;  // 0: push quotes as fast as the client reads them
    int heartbeat_ms = 60000;
    int locate_ms = 300;
    std::string journal;
    bool partial_fills = false;
    double max_quantity = 10000;
    // A long day's load (the soak benchmark): quotes of `stream_symbols` symbols, `stream_rate`
    // a second each, pushed to every channel whatever it subscribed; `extra_instruments` more
    // instruments in the snapshot; `auto_orders` orders placed on the current account of the
    // open channels, one every `auto_order_ms`, alternately filled at once and rested then
    // cancelled; every push channel cut each `cut_every_seconds`.
    int stream_symbols = 0;
    int stream_rate = 50;
    int extra_instruments = 0;
    int auto_orders = 0;
    int auto_order_ms = 50;
    int cut_every_seconds = 0;
    bool orders_changed_only = false;
    // Positions the account a new login starts on holds from the start: symbol, quantity.
    std::vector<std::pair<std::string, double>> start_positions;

    // Login page.
    bool no_csrf_meta = false;
    bool csrf_content_first = false;

    // Push channel faults (message numbers count from 1, the handshake excluded).
    std::optional<int> close_after_messages;
    std::optional<int> close_after_seconds;
    std::optional<int> garbage_part;   // a non-JSON part is sent before this message
    std::optional<int> wrong_length;   // this message gets a wrong length prefix
    std::optional<int> split_message;  // this message is split across two WebSocket messages
    int batch = 1;                     // messages per WebSocket text message
    bool no_accounts = false;
    bool close_at_open = false;              // close right after the handshake message
    std::optional<int> drop_after_messages;  // cut the connection (no Close frame) after N
    std::optional<int> truncate_message;     // this message's JSON is cut short
    // After N messages nothing more is written (no heartbeat either); the connection stays
    // open and the client's texts are still read: a link that died without a FIN or RST.
    std::optional<int> silent_after_messages;
    // This message gets a length prefix far larger than the message (99999999).
    std::optional<int> huge_length;

    // Endpoint faults, keyed by the path without the base path ("/api/orders/single").
    std::map<std::string, unsigned> fail_endpoint;
    std::set<std::string> garbage_endpoint;
    std::set<std::string> html_endpoint;
    std::set<std::string> stall_endpoint;
    std::map<std::string, int> delay_endpoint;
    // PATH to the Location of a 307 answer ("{port}" stands for the simulator's port); a request
    // whose query holds "redirected" is served as usual.
    std::map<std::string, std::string> redirect_endpoint;
    // PATH to how its answer is lost after the request was handled (an order is still made):
    // "stall" (never answered), "reset" (the connection reset), "garbage" (200, unreadable);
    // from the `from`-th request to PATH on (1: every one).
    struct LoseAnswer {
        std::string how;
        int from = 1;
    };
    std::map<std::string, LoseAnswer> lose_answer;
    bool stall_ws = false;
    int delay_ws = 0;
    bool stall_tls = false;
    int delay_tls = 0;

    bool refuse_switch = false;
    bool dedupe_request_id = false;
    bool foreign_cert = false;
    bool reject_reason_text = false;
};

}  // namespace dxsim
