// Display texts of the error kinds.
#include "brevalto/error.hpp"

#include <fmt/format.h>

#include "brevalto/repr.hpp"

namespace brevalto {

// Builds the readable line for an error by putting a prefix chosen by its kind before its text.
// Refused texts go out bare. For LiveAccountGuard the text is the account's id, and repr spells
// the paper flag, so an unset flag reads paperMoney=None.
std::string Error::display() const {
    switch (kind) {
        case ErrorKind::ConfigError:
            return fmt::format("config error: {}", text);
        case ErrorKind::Login:
            return fmt::format("login failed: {}", text);
        case ErrorKind::Http:
            return fmt::format("HTTP error: {}", text);
        case ErrorKind::WebSocket:
            return fmt::format("WebSocket error: {}", text);
        case ErrorKind::Json:
            return fmt::format("JSON error: {}", text);
        case ErrorKind::Io:
            return fmt::format("IO error: {}", text);
        case ErrorKind::OutcomeUnknown:
            return fmt::format("outcome unknown: {}", text);
        case ErrorKind::Refused:
            return text;
        case ErrorKind::LiveAccountGuard:
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). Set "
                "allow_live = true to trade on live accounts.",
                text, repr(paper_money));
    }
    // Reached when kind matches no case; without a default label, compilers can warn about an
    // unhandled kind.
    return text;
}

}  // namespace brevalto
