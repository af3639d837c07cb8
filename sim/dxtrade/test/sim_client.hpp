// A small HTTP(S) and WebSocket client of the simulator's tests, written apart from the
// connector so that the simulator is checked by something that is not the code under test.
// Every call has a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dxsim::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    unsigned status = 0;
    Headers headers;
    std::string body;
};

class SimClient {
  public:
    // `ca_file` empty: plain HTTP; else TLS, trusting only that CA and checking the host name.
    SimClient(unsigned short port, std::string ca_file);
    ~SimClient();
    SimClient(const SimClient&) = delete;
    SimClient& operator=(const SimClient&) = delete;

    // One request on a kept-alive connection (opened on first use). Headers go out in order,
    // after Host.
    std::expected<Response, std::string> request(
        const std::string& method, const std::string& target, const Headers& headers,
        const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Opens the WebSocket; a refused upgrade reports "status <n>".
    std::expected<void, std::string> ws_open(
        const std::string& target, const Headers& headers,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next text message; "timeout" or "closed" otherwise.
    std::expected<std::string, std::string> ws_read(std::chrono::milliseconds timeout);
    std::expected<void, std::string> ws_send(const std::string& text);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dxsim::testing
