// Splitting one received push-channel text message into envelopes and dispatching each.
#pragma once

#include <chrono>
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
//
// The platform writes the pieces of one message back to back, so an entry still unfinished
// kTailWait after it was kept has a length prefix that lies (one message with too large a
// length would otherwise swallow everything after it). It is given up: the text it came in is
// handed out by take_given_up(), to be split on "|" like any text without valid prefixes, and
// the texts that came after it are read again as entries, so their messages survive.
class FrameAssembler {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kTailLimit = std::size_t{16} << 20;
    static constexpr std::chrono::milliseconds kTailWait{2'000};

    // The text of the whole entries received so far (the next parse_frame input); an
    // unfinished last entry is kept for the next call. A kept tail above kTailLimit is dropped
    // with a debug line; one kept since kTailWait before `now` is given up.
    std::string feed(std::string_view text, Clock::time_point now = Clock::now());
    // At `now`, without a new text: gives up a kept entry whose wait is over, and returns the
    // whole entries among the texts that came after it.
    std::string expire(Clock::time_point now);
    // The text of the entry given up by the last feed or expire (empty when none), which came
    // before what they returned: to be split before it.
    std::string take_given_up();

    // When a kept entry is given up; none while nothing is kept.
    [[nodiscard]] std::optional<Clock::time_point> give_up_at() const;
    // Bytes kept, a given-up text not yet taken included.
    [[nodiscard]] std::size_t pending() const { return tail_.size() + given_up_.size(); }

  private:
    std::string scan(std::string joined, bool carried, Clock::time_point now);
    // Moves the kept entry's own text to given_up_ and returns the later texts.
    std::string give_up();
    void clear_tail();

    std::string tail_;
    // UTF-16 code units the kept entry still lacks, when its length digits are complete (else
    // 0): a text shorter than that only grows the tail, so that a message split into many small
    // texts is not scanned again from its start at each one.
    std::uint64_t tail_missing_ = 0;
    // When the kept entry was kept, and where in the tail each later text begins.
    Clock::time_point tail_since_{};
    std::vector<std::size_t> later_texts_;
    std::string given_up_;
};

}  // namespace brevalto::dxtrade
