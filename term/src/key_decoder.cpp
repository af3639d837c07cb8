// Decoding terminal input bytes into key and other events.
#include "brevalto/term/key_decoder.hpp"

#include <array>
#include <cstdint>

#include "brevalto/term/unicode.hpp"

namespace brevalto::term {

namespace {

constexpr char esc = '\x1b';
constexpr std::string_view paste_end = "\x1b[201~";

struct Parsed {
    enum class Kind { Event, Drop, Incomplete, PasteStart };
    Kind kind = Kind::Drop;
    std::size_t length = 0;
    Event event{};

    static Parsed key(KeyEvent k, std::size_t length) { return {Kind::Event, length, k}; }
    static Parsed other(Event e, std::size_t length) { return {Kind::Event, length, std::move(e)}; }
    static Parsed drop(std::size_t length) { return {Kind::Drop, length, {}}; }
    static Parsed incomplete() { return {Kind::Incomplete, 0, {}}; }
};

// Numeric parameters of a sequence: up to four fields separated by ";", each with up to three
// sub-parameters separated by ":". Missing ones read as 0; extra ones are ignored.
struct Params {
    std::array<std::array<std::uint32_t, 3>, 4> v{};
    std::size_t fields = 0;

    [[nodiscard]] std::uint32_t at(std::size_t field, std::size_t sub = 0) const {
        return field < v.size() ? v[field][sub] : 0;
    }
};

// Reads "digits, ':' and ';'"; false on any other byte.
bool read_params(std::string_view s, Params& p) {
    std::size_t field = 0;
    std::size_t sub = 0;
    p.fields = s.empty() ? 0 : 1;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (field < 4 && sub < 3) {
                auto& n = p.v[field][sub];
                n = std::min<std::uint32_t>(n * 10 + static_cast<std::uint32_t>(c - '0'), 0xffffff);
            }
        } else if (c == ':') {
            ++sub;
        } else if (c == ';') {
            ++field;
            sub = 0;
            ++p.fields;
        } else {
            return false;
        }
    }
    return true;
}

// xterm and kitty encode modifiers as 1 + bits (Shift 1, Alt 2, Ctrl 4, others ignored) and the
// kitty protocol adds the event kind as a sub-parameter (1 press, 2 repeat, 3 release).
void apply_modifiers(KeyEvent& k, std::uint32_t value, std::uint32_t kind) {
    const std::uint32_t bits = value > 0 ? value - 1 : 0;
    k.modifiers.shift = k.modifiers.shift || (bits & 1u) != 0;
    k.modifiers.alt = k.modifiers.alt || (bits & 2u) != 0;
    k.modifiers.ctrl = k.modifiers.ctrl || (bits & 4u) != 0;
    if (kind == 2) k.kind = KeyKind::Repeat;
    if (kind == 3) k.kind = KeyKind::Release;
}

std::optional<KeyEvent> tilde_key(std::uint32_t n) {
    using K = KeyCode;
    switch (n) {
        case 1:
        case 7:
            return KeyEvent::key(K::Home);
        case 2:
            return KeyEvent::key(K::Insert);
        case 3:
            return KeyEvent::key(K::Delete);
        case 4:
        case 8:
            return KeyEvent::key(K::End);
        case 5:
            return KeyEvent::key(K::PageUp);
        case 6:
            return KeyEvent::key(K::PageDown);
        default:
            break;
    }
    // F1-F20 skip a number after F5, F10, F14 and F16.
    static constexpr std::array<std::uint8_t, 20> f_codes = {
        11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
    for (std::size_t i = 0; i < f_codes.size(); ++i) {
        if (f_codes[i] == n) return KeyEvent::function(static_cast<char32_t>(i + 1));
    }
    return std::nullopt;
}

// Keys ending a CSI or SS3 sequence with a letter.
std::optional<KeyEvent> letter_key(char final) {
    using K = KeyCode;
    switch (final) {
        case 'A':
            return KeyEvent::key(K::Up);
        case 'B':
            return KeyEvent::key(K::Down);
        case 'C':
            return KeyEvent::key(K::Right);
        case 'D':
            return KeyEvent::key(K::Left);
        case 'H':
            return KeyEvent::key(K::Home);
        case 'F':
            return KeyEvent::key(K::End);
        case 'P':
            return KeyEvent::function(1);
        case 'Q':
            return KeyEvent::function(2);
        case 'R':
            return KeyEvent::function(3);
        case 'S':
            return KeyEvent::function(4);
        case 'Z':
            return KeyEvent::key(K::BackTab, {.shift = true});
        default:
            return std::nullopt;
    }
}

bool is_scalar(std::uint32_t c) {
    return c <= 0x10ffff && (c < 0xd800 || c > 0xdfff);
}

// The kitty keyboard protocol's key numbers: Unicode characters, a few control keys, and keys
// without a character in the private use area.
std::optional<KeyEvent> kitty_key(std::uint32_t code, std::uint32_t shifted, bool shift) {
    using K = KeyCode;
    switch (code) {
        case 27:
            return KeyEvent::key(K::Esc);
        case 13:
        case 57414:
            return KeyEvent::key(K::Enter);
        case 9:
            return shift ? KeyEvent::key(K::BackTab) : KeyEvent::key(K::Tab);
        case 8:
        case 127:
            return KeyEvent::key(K::Backspace);
        case 57417:
            return KeyEvent::key(K::Left);
        case 57418:
            return KeyEvent::key(K::Right);
        case 57419:
            return KeyEvent::key(K::Up);
        case 57420:
            return KeyEvent::key(K::Down);
        case 57421:
            return KeyEvent::key(K::PageUp);
        case 57422:
            return KeyEvent::key(K::PageDown);
        case 57423:
            return KeyEvent::key(K::Home);
        case 57424:
            return KeyEvent::key(K::End);
        case 57425:
            return KeyEvent::key(K::Insert);
        case 57426:
            return KeyEvent::key(K::Delete);
        default:
            break;
    }
    if (code >= 57399 && code <= 57416) {  // keypad characters
        // KP_ENTER (57414) was handled above; its slot holds a placeholder.
        static constexpr std::string_view keypad = "0123456789./*-+ =,";
        return KeyEvent::character(static_cast<unsigned char>(keypad[code - 57399]));
    }
    if (code >= 57376 && code <= 57398) return KeyEvent::function(code - 57376 + 13);
    if (code < 0x20 || (code >= 0x7f && code < 0xa0) || (code >= 0xe000 && code <= 0xf8ff) ||
        !is_scalar(code)) {
        return std::nullopt;
    }
    // With Shift the character typed is the shifted key when the terminal names it; for ASCII
    // letters it is known anyway.
    char32_t ch = code;
    if (shift && shifted >= 0x20 && is_scalar(shifted) && !(shifted >= 0x7f && shifted < 0xa0)) {
        ch = shifted;
    } else if (shift && code >= 'a' && code <= 'z') {
        ch = code - 'a' + 'A';
    }
    return KeyEvent::character(ch);
}

Parsed parse_csi(std::string_view s) {
    // s starts with ESC [; find the final byte.
    std::size_t i = 2;
    bool intermediates = false;
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x40 && c <= 0x7e) break;
        if (c >= 0x20 && c <= 0x2f) {
            intermediates = true;
        } else if (c < 0x30 || c > 0x3f || intermediates) {
            // Not a sequence after all: Alt+[ if nothing followed, else drop what came.
            if (i == 2) return Parsed::key(KeyEvent::character('[', {.alt = true}), 2);
            return Parsed::drop(i);
        }
    }
    if (i >= s.size()) return Parsed::incomplete();
    const std::size_t length = i + 1;
    const char final = s[i];
    std::string_view body = s.substr(2, i - 2);
    if (intermediates) return Parsed::drop(length);

    if (!body.empty() && body[0] == '<') {  // SGR mouse report
        Params p;
        if ((final != 'M' && final != 'm') || !read_params(body.substr(1), p) || p.fields != 3) {
            return Parsed::drop(length);
        }
        auto cell = [](std::uint32_t n) {
            return static_cast<std::uint16_t>(std::min<std::uint32_t>(n > 0 ? n - 1 : 0, 0xffff));
        };
        return Parsed::other(
            MouseEvent{static_cast<std::uint16_t>(std::min<std::uint32_t>(p.at(0), 0xffff)),
                       cell(p.at(1)), cell(p.at(2)), final == 'm'},
            length);
    }
    Params p;
    if (!read_params(body, p)) return Parsed::drop(length);  // replies such as CSI ? ... c

    std::optional<KeyEvent> key;
    std::uint32_t mods = p.at(1);
    std::uint32_t kind = p.at(1, 1);
    switch (final) {
        case '~':
            if (p.at(0) == 200) return {Parsed::Kind::PasteStart, length, {}};
            key = tilde_key(p.at(0));
            break;
        case 'u':
            key = kitty_key(p.at(0), p.at(0, 1), ((p.at(1) > 0 ? p.at(1) - 1 : 0) & 1u) != 0);
            break;
        case 'I':
        case 'O':
            if (body.empty()) return Parsed::other(FocusEvent{final == 'I'}, length);
            break;
        default:
            // Keys put their modifiers after a 1; other numbers mean a report such as the
            // cursor position (CSI row;column R), which is not F3.
            if (p.at(0) <= 1) key = letter_key(final);
            break;
    }
    if (!key) return Parsed::drop(length);
    apply_modifiers(*key, mods, kind);
    return Parsed::key(*key, length);
}

Parsed parse_ss3(std::string_view s) {
    // s starts with ESC O; old terminals put modifiers between O and the letter.
    std::size_t i = 2;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || c == ';') continue;
        if (c >= 0x40 && c <= 0x7e) break;
        if (i == 2) return Parsed::key(KeyEvent::character('O', {.alt = true}), 2);
        return Parsed::drop(i);
    }
    if (i >= s.size()) return Parsed::incomplete();
    const std::size_t length = i + 1;
    const char final = s[i];
    Params p;
    read_params(s.substr(2, i - 2), p);
    std::optional<KeyEvent> key = letter_key(final);
    // Keypad keys in application mode.
    static constexpr std::string_view keypad_finals = "pqrstuvwxyjklmnoX";
    static constexpr std::string_view keypad_chars = "0123456789*+,-./=";
    if (final == 'M') key = KeyEvent::key(KeyCode::Enter);
    if (const auto k = keypad_finals.find(final); k != std::string_view::npos) {
        key = KeyEvent::character(static_cast<unsigned char>(keypad_chars[k]));
    }
    if (!key || final == 'Z') return Parsed::drop(length);
    apply_modifiers(*key, p.fields >= 2 ? p.at(1) : p.at(0), 0);
    return Parsed::key(*key, length);
}

// One key that is not an escape sequence: a control byte or a UTF-8 character.
Parsed parse_plain(std::string_view s) {
    using K = KeyCode;
    const auto b = static_cast<unsigned char>(s[0]);
    switch (b) {
        case '\r':
        case '\n':
            return Parsed::key(KeyEvent::key(K::Enter), 1);
        case '\t':
            return Parsed::key(KeyEvent::key(K::Tab), 1);
        case 0x08:
        case 0x7f:
            return Parsed::key(KeyEvent::key(K::Backspace), 1);
        case 0x00:
            return Parsed::key(KeyEvent::character(' ', {.ctrl = true}), 1);
        case 0x1b:
            return Parsed::key(KeyEvent::key(K::Esc), 1);
        default:
            break;
    }
    if (b < 0x1b) {
        return Parsed::key(KeyEvent::character(char32_t{b} - 1 + U'a', {.ctrl = true}), 1);
    }
    if (b < 0x20) {
        static constexpr std::u32string_view caret = U"\\]^_";
        return Parsed::key(KeyEvent::character(caret[b - 0x1cu], {.ctrl = true}), 1);
    }
    const Utf8Char ch = decode_utf8(s);
    if (ch.status == Utf8Char::Status::Incomplete) return Parsed::incomplete();
    if (ch.status == Utf8Char::Status::Invalid || (ch.code_point >= 0x80 && ch.code_point < 0xa0)) {
        return Parsed::drop(ch.length);
    }
    return Parsed::key(KeyEvent::character(ch.code_point), ch.length);
}

Parsed parse(std::string_view s) {
    if (s[0] != esc) return parse_plain(s);
    if (s.size() == 1) return Parsed::incomplete();
    if (s[1] == '[') return parse_csi(s);
    if (s[1] == 'O') return parse_ss3(s);
    if (s[1] == esc) return Parsed::key(KeyEvent::key(KeyCode::Esc), 1);
    // Esc before a key means Alt.
    Parsed inner = parse_plain(s.substr(1));
    if (inner.kind == Parsed::Kind::Event) {
        std::get<KeyEvent>(inner.event).modifiers.alt = true;
    }
    if (inner.kind != Parsed::Kind::Incomplete) ++inner.length;
    return inner;
}

// Esc [ or Esc O: the start of a CSI or SS3 sequence.
bool starts_sequence(std::string_view s) {
    return s.size() >= 2 && s[0] == esc && (s[1] == '[' || s[1] == 'O');
}

// What pending bytes mean when no more came in time. Only Esc followed by [ or O can be
// incomplete with a printable second byte, and that is a sequence given up, never Alt+[.
Parsed parse_timed_out(std::string_view s) {
    if (s[0] != esc) return Parsed::drop(s.size());  // a cut-off UTF-8 character
    if (s.size() == 1) return Parsed::key(KeyEvent::key(KeyCode::Esc), 1);
    return Parsed::drop(s.size());
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
    for (const char b : bytes) {
        if (in_paste_) {
            feed_paste(b);
            continue;
        }
        if (skipping_) {
            const auto c = static_cast<unsigned char>(b);
            if (c >= 0x20 && c <= 0x3f) continue;
            skipping_ = false;
            if (c >= 0x40 && c <= 0x7e) continue;
        }
        pending_ += b;
        parse_pending(false);
    }
}

bool KeyDecoder::awaits_sequence() const {
    return starts_sequence(pending_);
}

void KeyDecoder::flush_timeout() {
    // The rest of a sequence given up on may still come: its parameter bytes and final byte are
    // dropped as they arrive, as for an over-long sequence, so Right cut after Esc [ never
    // becomes the letter C.
    const bool sequence = awaits_sequence();
    parse_pending(true);
    if (sequence) skipping_ = true;
}

std::optional<Event> KeyDecoder::next_event() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void KeyDecoder::parse_pending(bool timed_out) {
    while (!pending_.empty()) {
        Parsed r = parse(pending_);
        if (r.kind == Parsed::Kind::Incomplete) {
            if (timed_out) {
                r = parse_timed_out(pending_);
            } else if (pending_.size() > max_sequence) {
                pending_.clear();
                skipping_ = true;
                return;
            } else {
                return;
            }
        }
        pending_.erase(0, r.length);
        if (r.kind == Parsed::Kind::Event) events_.push_back(std::move(r.event));
        if (r.kind == Parsed::Kind::PasteStart) {
            // Bytes are parsed one at a time, so nothing follows the marker in pending_.
            in_paste_ = true;
            return;
        }
    }
}

void KeyDecoder::feed_paste(char byte) {
    if (byte == paste_end[paste_matched_]) {
        if (++paste_matched_ == paste_end.size()) end_paste();
        return;
    }
    auto append = [this](std::string_view text) {
        paste_.append(text.substr(0, max_paste - std::min(max_paste, paste_.size())));
    };
    // The part of the end marker seen so far was text after all.
    append(paste_end.substr(0, paste_matched_));
    paste_matched_ = 0;
    if (byte == paste_end[0]) {
        paste_matched_ = 1;
    } else {
        append(std::string_view(&byte, 1));
    }
}

void KeyDecoder::abandon_paste() {
    if (!in_paste_) return;
    // A partly seen end marker was text after all.
    const std::string_view seen = paste_end.substr(0, paste_matched_);
    paste_.append(seen.substr(0, max_paste - std::min(max_paste, paste_.size())));
    end_paste();
}

void KeyDecoder::end_paste() {
    events_.push_back(PasteEvent{std::move(paste_)});
    paste_.clear();
    in_paste_ = false;
    paste_matched_ = 0;
}

}  // namespace brevalto::term
