// Bytes from the terminal -> key decoder -> events, fed in pieces of varying size with
// time-outs in between, as a slow or hostile terminal would deliver them.
//
// Input: the first byte seeds the piece sizes and time-outs, the rest is what the terminal sent.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "brevalto/term/key_decoder.hpp"
#include "fuzz_check.hpp"

using namespace brevalto::term;

namespace {

void check(const Event& event) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        if (key->code == KeyCode::Char) {
            // A character is never a control character and always a Unicode scalar value.
            FUZZ_CHECK(key->ch >= 0x20 && key->ch != 0x7f);
            FUZZ_CHECK(!(key->ch >= 0x80 && key->ch < 0xa0));
            FUZZ_CHECK(key->ch <= 0x10ffff && !(key->ch >= 0xd800 && key->ch <= 0xdfff));
        } else if (key->code == KeyCode::F) {
            FUZZ_CHECK(key->ch >= 1 && key->ch <= 35);
        } else {
            FUZZ_CHECK(key->ch == 0);
        }
        if (key->code == KeyCode::BackTab) FUZZ_CHECK(key->modifiers.shift);
    } else if (const auto* paste = std::get_if<PasteEvent>(&event)) {
        FUZZ_CHECK(paste->text.size() <= KeyDecoder::max_paste);
    }
}

void drain(KeyDecoder& decoder) {
    while (auto event = decoder.next_event()) check(*event);
    FUZZ_CHECK(!decoder.has_event());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint32_t state = data[0] * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    KeyDecoder decoder;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t piece = 1 + next() % 24;
        decoder.feed(bytes.substr(at, piece));
        at += piece;
        drain(decoder);
        const auto pause = next() % 8;
        if (pause == 0) {
            const bool sequence = decoder.awaits_sequence();
            decoder.flush_timeout();
            // Whatever was pending has become events or was dropped.
            FUZZ_CHECK(!decoder.has_pending());
            FUZZ_CHECK(!decoder.awaits_sequence());
            // A sequence given up on becomes no key at all.
            if (sequence) FUZZ_CHECK(!decoder.has_event());
            drain(decoder);
        } else if (pause == 1 && decoder.in_paste()) {
            decoder.abandon_paste();
            FUZZ_CHECK(!decoder.in_paste());
            drain(decoder);
        }
    }
    decoder.flush_timeout();
    FUZZ_CHECK(!decoder.has_pending());
    if (decoder.in_paste()) decoder.abandon_paste();
    drain(decoder);
    return 0;
}
