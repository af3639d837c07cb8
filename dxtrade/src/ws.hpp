// The push channel's WebSocket over plain TCP or TLS. The upgrade request carries exactly the
// headers the platform's browser client sends, in its order. Every wait has a deadline, and a
// read that reaches its deadline stays pending, so the socket remains usable.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "brevalto/error.hpp"

namespace brevalto::dxtrade {

using Clock = std::chrono::steady_clock;

struct WsRead {
    enum class Kind { Text, Closed, TimedOut, Failed };
    Kind kind = Kind::Failed;
    // The payload of a text message; the reason of a Close; the description of a failure.
    std::string text;
};

class PushSocket {
  public:
    // Connects (TCP, TLS for wss, the upgrade) within `timeout`; a failure is the WebSocket error
    // with the client's description. The host and Origin come from `base_url`.
    static Result<std::unique_ptr<PushSocket>> open(std::string_view base_url,
                                                    std::string_view cookie_header,
                                                    std::chrono::milliseconds timeout);
    ~PushSocket();
    PushSocket(const PushSocket&) = delete;
    PushSocket& operator=(const PushSocket&) = delete;

    // The next text message before `deadline`; binary messages are skipped and pings answered.
    WsRead read(Clock::time_point deadline);
    // One text message, the payload unchanged.
    Result<void> send_text(std::string_view text, std::chrono::milliseconds timeout);
    // Sends a Close without status code and waits at most `timeout` for the platform's answer.
    void close(std::chrono::milliseconds timeout);
    // The one call another thread may make: the read under way (or the next one) returns
    // TimedOut at once, so the reading thread looks at why it was woken.
    void interrupt();

    struct Impl;

  private:
    explicit PushSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevalto::dxtrade
