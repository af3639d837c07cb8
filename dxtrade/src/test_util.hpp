// Helpers shared by the connector's tests: framing a message, capturing standard error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "frame.hpp"

namespace brevalto::dxtrade::testing {

// `message` with the platform's length prefix (UTF-16 code units; the test texts are ASCII or
// carry their own hand-counted prefix).
inline std::string framed(std::string_view message) {
    return std::to_string(message.size()) + "|" + std::string(message);
}

// The single message of a frame holding one envelope.
inline WsMessage only_message(std::string_view envelope_json) {
    auto result = parse_frame(framed(envelope_json));
    if (result.messages.size() != 1) {
        return msg::Unhandled{"<no single message>", JsonValue(result.messages.size())};
    }
    return std::move(result.messages.front());
}

// Runs `body` with standard error sent to a temporary file and returns what was written.
template <class Body>
std::string capture_stderr(Body&& body) {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    std::rewind(file);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    std::fclose(file);
    return out;
}

}  // namespace brevalto::dxtrade::testing
