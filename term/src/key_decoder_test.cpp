// Tests of the key decoder: byte sequences from real terminals and malformed input.
#include "brevalto/term/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevalto::term {
namespace {

using K = KeyCode;
constexpr Modifiers shift{.shift = true};
constexpr Modifiers ctrl{.ctrl = true};
constexpr Modifiers alt{.alt = true};

std::vector<Event> drain(KeyDecoder& d) {
    std::vector<Event> out;
    while (auto e = d.next_event()) out.push_back(std::move(*e));
    return out;
}

std::vector<Event> decode(std::string_view bytes, bool flush = false) {
    KeyDecoder d;
    d.feed(bytes);
    if (flush) d.flush_timeout();
    return drain(d);
}

KeyEvent with_kind(KeyEvent k, KeyKind kind) {
    k.kind = kind;
    return k;
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<Event> events;
};

TEST(KeyDecoder, DecodesTableOfSequences) {
    const std::vector<Case> cases = {
        {"ascii letters keep their case, no Shift",
         "aZ",
         {KeyEvent::character('a'), KeyEvent::character('Z')}},
        {"utf-8 multibyte",
         "é€😀",
         {KeyEvent::character(U'é'), KeyEvent::character(U'€'), KeyEvent::character(U'😀')}},
        {"enter as CR and LF", "\r\n", {KeyEvent::key(K::Enter), KeyEvent::key(K::Enter)}},
        {"tab", "\t", {KeyEvent::key(K::Tab)}},
        {"backspace as DEL and BS",
         "\x7f\x08",
         {KeyEvent::key(K::Backspace), KeyEvent::key(K::Backspace)}},
        {"ctrl letters",
         "\x01\x11\x1a",
         {KeyEvent::character('a', ctrl), KeyEvent::character('q', ctrl),
          KeyEvent::character('z', ctrl)}},
        {"ctrl space and ctrl backslash",
         std::string("\x00\x1c", 2),
         {KeyEvent::character(' ', ctrl), KeyEvent::character('\\', ctrl)}},
        {"arrows CSI and SS3",
         "\x1b[A\x1b[B\x1bOC\x1bOD",
         {KeyEvent::key(K::Up), KeyEvent::key(K::Down), KeyEvent::key(K::Right),
          KeyEvent::key(K::Left)}},
        {"home end both forms",
         "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH",
         {KeyEvent::key(K::Home), KeyEvent::key(K::End), KeyEvent::key(K::Home),
          KeyEvent::key(K::End), KeyEvent::key(K::Home)}},
        {"editing keys",
         "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {KeyEvent::key(K::Insert), KeyEvent::key(K::Delete), KeyEvent::key(K::PageUp),
          KeyEvent::key(K::PageDown)}},
        {"function keys",
         "\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[24~",
         {KeyEvent::function(1), KeyEvent::function(4), KeyEvent::function(5),
          KeyEvent::function(10), KeyEvent::function(12)}},
        {"xterm modifiers",
         "\x1b[1;5A\x1b[1;2D\x1b[3;3~\x1b[1;6P\x1b[24;8~",
         {KeyEvent::key(K::Up, ctrl), KeyEvent::key(K::Left, shift), KeyEvent::key(K::Delete, alt),
          KeyEvent::function(1, {.shift = true, .ctrl = true}),
          KeyEvent::function(12, {.shift = true, .ctrl = true, .alt = true})}},
        {"backtab", "\x1b[Z", {KeyEvent::key(K::BackTab, shift)}},
        {"alt prefix",
         "\x1b"
         "a\x1b"
         "A\x1b\x7f\x1b\r\x1b\x01",
         {KeyEvent::character('a', alt), KeyEvent::character('A', alt),
          KeyEvent::key(K::Backspace, alt), KeyEvent::key(K::Enter, alt),
          KeyEvent::character('a', {.ctrl = true, .alt = true})}},
        {"alt with utf-8", "\x1b\xc3\xa9", {KeyEvent::character(U'é', alt)}},
        {"esc esc is esc then whatever follows",
         "\x1b\x1b[A",
         {KeyEvent::key(K::Esc), KeyEvent::key(K::Up)}},
        {"kitty keys",
         "\x1b[27u\x1b[97;5u\x1b[13;3u\x1b[127u\x1b[9;2u",
         {KeyEvent::key(K::Esc), KeyEvent::character('a', ctrl), KeyEvent::key(K::Enter, alt),
          KeyEvent::key(K::Backspace), KeyEvent::key(K::BackTab, shift)}},
        {"kitty event kinds",
         "\x1b[97;1:1u\x1b[97;1:2u\x1b[97;5:3u\x1b[1;1:3A",
         {KeyEvent::character('a'), with_kind(KeyEvent::character('a'), KeyKind::Repeat),
          with_kind(KeyEvent::character('a', ctrl), KeyKind::Release),
          with_kind(KeyEvent::key(K::Up), KeyKind::Release)}},
        {"kitty shift gives the shifted key",
         "\x1b[97;6u\x1b[49:33;4u",
         {KeyEvent::character('A', {.shift = true, .ctrl = true}),
          KeyEvent::character('!', {.shift = true, .alt = true})}},
        {"kitty ignores caps and num lock bits", "\x1b[97;197u", {KeyEvent::character('a', ctrl)}},
        {"kitty keypad and F13",
         "\x1b[57399u\x1b[57414u\x1b[57376u",
         {KeyEvent::character('0'), KeyEvent::key(K::Enter), KeyEvent::function(13)}},
        {"kitty modifier-only keys are dropped", "\x1b[57441;2ux", {KeyEvent::character('x')}},
        {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
        {"sgr mouse",
         "\x1b[<0;10;5M\x1b[<0;10;5m",
         {MouseEvent{0, 9, 4, false}, MouseEvent{0, 9, 4, true}}},
        {"bracketed paste keeps its bytes",
         "\x1b[200~ab\x1b[A\rc\x1b[201~x",
         {PasteEvent{"ab\x1b[A\rc"}, KeyEvent::character('x')}},
        {"terminal replies are dropped", "\x1b[?1u\x1b[?62;22cq", {KeyEvent::character('q')}},
        {"unknown final is dropped", "\x1b[5xq", {KeyEvent::character('q')}},
        {"cursor position report is not F3",
         "\x1b[12;40R\x1b[1;2R",
         {KeyEvent::function(3, shift)}},
        {"invalid utf-8 and C1 dropped", "\xff\xc0\xaf\xc2\x9bz", {KeyEvent::character('z')}},
        {"control byte inside CSI ends it", "\x1b[1;\x1b[B", {KeyEvent::key(K::Down)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.bytes), c.events) << c.name;
    }
}

TEST(KeyDecoder, EscWaitsForTimeout) {
    KeyDecoder d;
    d.feed("\x1b");
    EXPECT_TRUE(d.has_pending());
    EXPECT_TRUE(drain(d).empty());
    d.flush_timeout();
    EXPECT_FALSE(d.has_pending());
    EXPECT_EQ(drain(d), std::vector<Event>{KeyEvent::key(K::Esc)});

    // A cut-off sequence is dropped (Esc [ and Esc O too: they are the start of one, not Alt+[
    // or Alt+O), as is a cut-off UTF-8 character.
    EXPECT_TRUE(decode("\x1b[", true).empty());
    EXPECT_TRUE(decode("\x1bO", true).empty());
    EXPECT_TRUE(decode("\x1b[1;5", true).empty());
    EXPECT_TRUE(decode("\xe2\x82", true).empty());
    EXPECT_TRUE(decode("\x1b\xe2", true).empty());
    // Esc and a character after the time-out are still Alt with that character.
    EXPECT_EQ(decode("\x1b"
                     "a",
                     true),
              std::vector<Event>{KeyEvent::character('a', alt)});
}

// A key's sequence cut by a pause longer than the wait: the part before the pause and the part
// after it become no key, and what is typed next is read as usual.
TEST(KeyDecoder, ASequenceCutByAPauseBecomesNoKey) {
    struct Split {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::vector<Split> splits = {
        {"Right after Esc [", "\x1b[", "C"},
        {"Right after Esc O", "\x1bO", "C"},
        {"Ctrl+Up after its parameters", "\x1b[1;5", "A"},
        {"Ctrl+Up inside its parameters", "\x1b[1", ";5A"},
        {"F5 before its tilde", "\x1b[15", "~"},
        {"a kitty key", "\x1b[", "99;2u"},
    };
    for (const auto& split : splits) {
        KeyDecoder d;
        d.feed(split.before);
        EXPECT_TRUE(d.awaits_sequence()) << split.name;
        d.flush_timeout();
        EXPECT_FALSE(d.awaits_sequence()) << split.name;
        d.feed(split.after);
        d.feed("j\x1b[B");
        EXPECT_EQ(drain(d), (std::vector<Event>{KeyEvent::character('j'), KeyEvent::key(K::Down)}))
            << split.name;
    }

    // Only a begun sequence waits long: a lone Esc, Esc with another character and a cut UTF-8
    // character do not.
    for (const std::string pending : {"\x1b", "\xe2\x82", "\x1b\xe2"}) {
        KeyDecoder d;
        d.feed(pending);
        EXPECT_TRUE(d.has_pending());
        EXPECT_FALSE(d.awaits_sequence());
    }
    // The rest ends at a byte that cannot belong to it: a new key is read from there.
    KeyDecoder d;
    d.feed("\x1b[1");
    d.flush_timeout();
    d.feed("\rq");
    EXPECT_EQ(drain(d), (std::vector<Event>{KeyEvent::key(K::Enter), KeyEvent::character('q')}));
}

TEST(KeyDecoder, SequencesSplitAcrossFeeds) {
    const std::string input = "\x1b[1;5A€\x1b[97;5:3u\x1b[200~p\x1b[201~\x1bOQ";
    const std::vector<Event> whole = decode(input);
    ASSERT_EQ(whole.size(), 5u);
    KeyDecoder d;
    for (char c : input) d.feed(std::string_view(&c, 1));
    EXPECT_EQ(drain(d), whole);
}

TEST(KeyDecoder, PasteEndMarkerLookalikesStayText) {
    EXPECT_EQ(decode("\x1b[200~\x1b[201\x1b[20x\x1b[201~"),
              std::vector<Event>{PasteEvent{"\x1b[201\x1b[20x"}});
}

TEST(KeyDecoder, AnAbandonedPasteKeepsItsTextAndFreesTheKeyboard) {
    KeyDecoder d;
    d.feed("\x1b[200~qd\x1b[20");
    EXPECT_TRUE(d.in_paste());
    EXPECT_EQ(drain(d), std::vector<Event>{});
    d.abandon_paste();
    EXPECT_FALSE(d.in_paste());
    d.feed("q");
    EXPECT_EQ(drain(d), (std::vector<Event>{PasteEvent{"qd\x1b[20"}, KeyEvent::character('q')}));
    d.abandon_paste();  // nothing to abandon
    EXPECT_EQ(drain(d), std::vector<Event>{});
}

TEST(KeyDecoder, OverlongInputIsBounded) {
    // A sequence that never ends is skipped up to its final byte, however long it is.
    KeyDecoder d;
    d.feed("\x1b[");
    for (int i = 0; i < 100000; ++i) d.feed("1;");
    d.feed("Ax");
    EXPECT_EQ(drain(d), std::vector<Event>{KeyEvent::character('x')});

    // Huge numbers saturate instead of overflowing (to 0xffffff: a key number that is no
    // character, modifier bits 0xfffffe).
    EXPECT_EQ(decode("\x1b[99999999999999999999;5u\x1b[1;99999999999999A"),
              std::vector<Event>{KeyEvent::key(K::Up, {.ctrl = true, .alt = true})});

    // A paste beyond the limit is cut, and the rest up to its end still does not act as keys.
    KeyDecoder p;
    p.feed("\x1b[200~");
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent <= KeyDecoder::max_paste; sent += chunk.size()) p.feed(chunk);
    p.feed("\x1b[201~q");
    const auto events = drain(p);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<PasteEvent>(events[0]).text.size(), KeyDecoder::max_paste);
    EXPECT_EQ(events[1], Event{KeyEvent::character('q')});
}

TEST(KeyDecoder, GarbageNeverBreaksIt) {
    // Every byte value, in every position of a short sequence, after every prefix we know.
    const std::vector<std::string> prefixes = {
        "", "\x1b", "\x1b[", "\x1bO", "\x1b[1;", "\x1b[<", "\x1b[200~", "\xe2\x82", "\x1b[97:"};
    for (const auto& prefix : prefixes) {
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; b += 7) {
                KeyDecoder d;
                std::string s = prefix;
                s += static_cast<char>(a);
                s += static_cast<char>(b);
                d.feed(s);
                d.flush_timeout();
                d.feed("\x1b[201~");  // ends a paste the prefix may have started
                d.flush_timeout();
                (void)drain(d);
                EXPECT_FALSE(d.has_pending());
                d.feed("k");
                EXPECT_EQ(drain(d), std::vector<Event>{KeyEvent::character('k')})
                    << "prefix " << prefix.size() << " bytes " << a << " " << b;
            }
        }
    }
}

}  // namespace
}  // namespace brevalto::term
