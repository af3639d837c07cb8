// The one error type of the core and the connectors, and Result<T>.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace brevalto {

enum class ErrorKind {
    ConfigError,
    Login,
    Http,
    WebSocket,
    Json,
    Io,
    LiveAccountGuard,
    // A request went out (or may have) and its answer never came or could not be read: the
    // broker may have acted on it. Never shown as a failure.
    OutcomeUnknown,
    // The terminal itself refused to send: the text says why and what to do.
    Refused,
};

struct Error {
    ErrorKind kind{ErrorKind::Io};
    // The carried text: the message of every kind but LiveAccountGuard, where it is the account id.
    std::string text;
    // Only for LiveAccountGuard: the account's paper flag as far as known.
    std::optional<bool> paper_money;

    static Error config(std::string text) { return {ErrorKind::ConfigError, std::move(text), {}}; }
    static Error login(std::string text) { return {ErrorKind::Login, std::move(text), {}}; }
    static Error http(std::string text) { return {ErrorKind::Http, std::move(text), {}}; }
    static Error websocket(std::string text) { return {ErrorKind::WebSocket, std::move(text), {}}; }
    static Error json(std::string text) { return {ErrorKind::Json, std::move(text), {}}; }
    static Error io(std::string text) { return {ErrorKind::Io, std::move(text), {}}; }
    static Error outcome_unknown(std::string text) {
        return {ErrorKind::OutcomeUnknown, std::move(text), {}};
    }
    static Error refused(std::string text) { return {ErrorKind::Refused, std::move(text), {}}; }
    static Error live_account_guard(std::string account, std::optional<bool> paper) {
        return {ErrorKind::LiveAccountGuard, std::move(account), paper};
    }

    // The text the user reads, such as "HTTP error: ..." or "JSON error: ...".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

}  // namespace brevalto
