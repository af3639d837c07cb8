// The TWS API client's own error type: a kind the caller can branch on and a text the user can
// act on, returned as std::expected.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace brevalto::tws {

enum class ErrorKind {
    Connect,         // the gateway could not be reached ("Connection refused", a connect timeout)
    Handshake,       // the gateway refused or broke the version handshake, or is too old
    Protocol,        // a message that does not follow the protocol
    UnknownMessage,  // a message id this client does not know (skipped by the reader)
    Timeout,         // no answer within the request's time limit
    ConnectionLost,  // the gateway closed or reset the connection
    Disconnected,    // this client was disconnected by its owner
    Ended,           // a stream that is complete: nothing more will come
    Gateway,         // the gateway answered the request with an error message (code set)
    Usage,           // a request this client cannot encode (a NUL byte in a field, ...)
};

struct Error {
    ErrorKind kind{ErrorKind::Protocol};
    std::string text;
    // The gateway's error code for ErrorKind::Gateway.
    std::optional<int> code;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text,
                                   std::optional<int> code = std::nullopt) {
    return std::unexpected<Error>(Error{kind, std::move(text), code});
}

}  // namespace brevalto::tws
