// The socket under a connection, without the protocol above its framing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "brevalto/tws/error.hpp"
#include "brevalto/tws/wire.hpp"

namespace brevalto::tws::detail {

using Clock = std::chrono::steady_clock;

inline const std::string kConnectionReset = "connection reset by the gateway";

// Milliseconds until `deadline` for poll(), 0 once it passed.
int remaining_ms(Clock::time_point deadline);

// A blocking TCP socket to host:port, connected within `timeout`, with TCP_NODELAY, keep-alive
// and a send limit of `timeout`.
Result<int> open_socket(const std::string& host, int port, std::chrono::milliseconds timeout);

// Sends every byte or fails: Timeout when the gateway does not take them in time, else
// ConnectionLost.
Result<void> send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

// Reads until one whole message is there; used for the handshake answer, before the reader
// thread exists.
Result<Fields> read_message(int fd, FrameDecoder& decoder, Clock::time_point deadline,
                            std::chrono::milliseconds timeout);

}  // namespace brevalto::tws::detail
