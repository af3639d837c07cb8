// Splitting one received push-channel text message into envelopes and dispatching each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.hpp"

namespace brevalto::dxtrade {

struct FrameResult {
    // The server-assigned tracking id (36 characters), when the text message carried one.
    std::optional<std::string> tracking_id;
    // One message per envelope that parsed, in order.
    std::vector<WsMessage> messages;
};

// Never fails: parts that are neither length digits, a tracking id nor an envelope are logged
// (debug) and dropped.
//
// The platform writes every message as its length, "|" and the message, the length counted in
// UTF-16 code units. A text that is exactly such a sequence is cut by those lengths, so that a
// JSON message containing "|" and messages written back to back all survive: an entry starting
// with "{" is one envelope (split on "|" after all if it is not JSON), any other entry (the
// handshake "<id>|0|X|", a heartbeat "X") is split on "|". A text that does not follow that
// grammar is split on every "|". Within a split, empty and all-digit parts are skipped and the
// first 36-character part of hexadecimal digits and "-" is the tracking id.
FrameResult parse_frame(std::string_view text);

// Joins messages that the platform split across text messages. A large message (an ORDERS or
// INSTRUMENTS snapshot) can be longer than one text message: the text after the last whole
// "<length>|<message>" entry is kept and completed by the next text, as the platform's browser
// client does. A text that does not follow the length grammar is passed on whole.
class FrameAssembler {
  public:
    static constexpr std::size_t kTailLimit = std::size_t{16} << 20;

    // The text of the whole entries received so far (the next parse_frame input); an
    // unfinished last entry is kept for the next call. A kept tail above kTailLimit is dropped
    // with a debug line.
    std::string feed(std::string_view text);

    [[nodiscard]] std::size_t pending() const { return tail_.size(); }

  private:
    std::string tail_;
    // UTF-16 code units the kept entry still lacks, when its length digits are complete (else
    // 0): a text shorter than that only grows the tail, so that a message split into many small
    // texts is not scanned again from its start at each one.
    std::uint64_t tail_missing_ = 0;
};

}  // namespace brevalto::dxtrade
