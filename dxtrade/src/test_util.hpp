// Helpers shared by the connector's tests: framing a message, capturing standard error.
#pragma once

#include <string>
#include <string_view>

#include "brevalto/testing/stderr.hpp"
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

using brevalto::testing::capture_stderr;

}  // namespace brevalto::dxtrade::testing
