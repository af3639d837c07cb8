// KeyDecoder: turns the bytes a terminal sends into events. It does no I/O: the caller feeds
// what it read and, when no byte followed in time while bytes are pending, calls
// flush_timeout(), which is how a lone Esc is told from the start of an escape sequence. "In
// time" is short (about 25 to 50 ms) after a lone Esc, but long (hundreds of ms) once Esc [ or
// Esc O has come (awaits_sequence()): on a slow link the rest of a key's sequence may come late,
// and taken apart it would become other keys (Right, Esc [ C, would end as the letter C).
//
// Understood: UTF-8 text; control bytes (Enter as CR or LF, Tab, Backspace as DEL or BS,
// Ctrl+letter); Esc as a prefix for Alt; CSI and SS3 sequences for cursor, editing and function
// keys with xterm modifier parameters; CSI Z (BackTab); the kitty keyboard protocol's CSI u form
// with modifiers and press / repeat / release; focus reports; bracketed paste; SGR mouse reports.
// Anything else is dropped. Malformed or over-long sequences are dropped too, and the bytes kept
// between calls are bounded, so no input can make the decoder fail or grow without limit.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "brevalto/term/event.hpp"

namespace brevalto::term {

class KeyDecoder {
  public:
    // Longest escape sequence kept; longer ones are skipped up to their final byte.
    static constexpr std::size_t max_sequence = 64;
    // Longest pasted text kept; the rest up to the end of the paste is dropped.
    static constexpr std::size_t max_paste = 1 << 20;

    void feed(std::string_view bytes);
    // Bytes that may still become part of an event (an Esc, an unfinished sequence or UTF-8
    // character); a paste in progress does not count, as it waits for its end marker.
    [[nodiscard]] bool has_pending() const { return !pending_.empty(); }
    // An escape sequence has begun (Esc [ or Esc O): its rest may still be on its way, so the
    // caller waits much longer before flush_timeout() than after a lone Esc.
    [[nodiscard]] bool awaits_sequence() const;
    // No byte came in time: a lone Esc becomes the Esc key, Esc and one character become that
    // character with Alt, anything else pending is dropped. A begun escape sequence is dropped,
    // and so is its rest if it comes after all (its parameter bytes and final byte): it never
    // turns into keys.
    void flush_timeout();

    // Inside a bracketed paste, waiting for its end marker.
    [[nodiscard]] bool in_paste() const { return in_paste_; }
    // The end marker never came: the text so far becomes the paste, and the keyboard works
    // again. Nothing of it is taken as keys.
    void abandon_paste();

    // The next decoded event, in input order.
    [[nodiscard]] std::optional<Event> next_event();
    [[nodiscard]] bool has_event() const { return !events_.empty(); }

  private:
    void parse_pending(bool timed_out);
    void feed_paste(char byte);
    void end_paste();

    std::string pending_;
    std::deque<Event> events_;
    // Inside an over-long or given-up sequence: dropping bytes up to its final byte.
    bool skipping_ = false;
    // Inside a bracketed paste; `paste_matched_` bytes of the end marker have been seen.
    bool in_paste_ = false;
    std::size_t paste_matched_ = 0;
    std::string paste_;
};

}  // namespace brevalto::term
