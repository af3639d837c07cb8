// Reading a journal for a replay: what refuses it, and what it starts from.
#include "replay.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "brevalto/testing/scratch.hpp"
#include "session_journal.hpp"

namespace brevalto::tui {
namespace {

// Builds a journal in memory: the header, then one record per payload at times 10, 20, 30 and so
// on, so the times rise. The payloads come by value because each one is moved into its record.
std::string journal_of(std::vector<journal::Payload> payloads) {
    std::string bytes = journal::encode_header();
    std::int64_t t = 0;
    for (auto& p : payloads) journal::encode_record({t += 10, 0, std::move(p)}, bytes);
    return bytes;
}

TEST(ReadReplay, NeedsTheSessionStartAndAConfigurationThatReads) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;  // empty: reads
    };
    // Offset 12 is where the first record stands, right behind the header, so an empty file and a
    // bare header get the same answer. The garbage configuration sits in a well-formed record, so
    // reading gets past the journal's framing and stops at the configuration.
    const Case cases[] = {
        {"empty file", "", "does not begin with its session start at offset 12"},
        {"header only", journal::encode_header(),
         "does not begin with its session start at offset 12"},
        {"a key first", journal_of({journal::Key{}}), "does not begin with its session start"},
        {"configuration garbage", journal_of({journal::SessionStart{1, "v", "[broker\n"}}),
         "the journal's configuration at offset 12 does not read"},
        {"not a journal", "hello world, no journal", "no journal header at offset 0"},
        {"a good start",
         journal_of({journal::SessionStart{1, "v 1",
                                           "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 7\n"},
                     journal::Screen{80, 24}}),
         ""},
    };
    for (const Case& c : cases) {
        auto session = read_replay(c.bytes);
        if (*c.error == '\0') {
            ASSERT_TRUE(session) << c.what << ": " << session.error().text;
            EXPECT_EQ(session->start.version, "v 1");
            EXPECT_EQ(session->config.tui.refresh_ms, 7u);
            // The session start counts as a record of its own, next to the screen.
            EXPECT_EQ(session->records.size(), 2u);
            EXPECT_FALSE(session->truncated);
        } else {
            ASSERT_FALSE(session) << c.what;
            EXPECT_NE(session.error().text.find(c.error), std::string::npos)
                << c.what << ": " << session.error().text;
        }
    }
}

TEST(ReadReplay, KeysComeBackAsTheTerminalDecodedThem) {
    // Between them the keys carry characters, a named key, a numbered function key, three
    // different modifiers and a release, so a field lost in either direction makes the comparison
    // fail.
    const term::KeyEvent keys[] = {
        term::KeyEvent::character(U'!', {true, false, false}),
        term::KeyEvent::character(U'1', {false, false, true}),
        term::KeyEvent::key(term::KeyCode::BackTab, {true, false, false}),
        term::KeyEvent::function(12, {false, true, false}),
        {term::KeyCode::Down, 0, {}, term::KeyKind::Release},
    };
    for (const auto& key : keys) EXPECT_EQ(from_journal(to_journal(key)), key);
    // Numbers no terminal gave are keys nothing acts on.
    const auto odd = from_journal(journal::Key{200, 0, 0, 9});
    // Code 200 falls back to Insert and kind 9 to Release instead of being refused.
    EXPECT_EQ(odd.code, term::KeyCode::Insert);
    EXPECT_EQ(odd.kind, term::KeyKind::Release);
}

}  // namespace
}  // namespace brevalto::tui

namespace brevalto::tui {
namespace {

// A journal that reaches its limit says so once in the status line, and the session goes on.
TEST(SessionJournal, AFullJournalSaysSoOnce) {
    testing::TempDir dir;
    App app(Config{}, nullptr);
    // The limit of 200 leaves room for the screen record but not for a setting of 400 characters.
    auto writer = journal::Writer::start(dir.path(), 200);
    ASSERT_TRUE(writer) << writer.error().text;
    const auto path = writer->path();
    app.journal = std::move(*writer);
    journal_screen(app, 80, 24);
    journal_events(app, {events::UserSettings{{{"key", std::string(400, 'x')}}}}, std::nullopt,
                   std::nullopt);
    // The news arrives through update, so the loop keeps calling it; the deadline turns a missing
    // message into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.status != kJournalFullText && std::chrono::steady_clock::now() < deadline) {
        (void)update(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(app.status, kJournalFullText);
    // With the status emptied, a second announcement would show up again after the next update.
    app.status.clear();
    (void)update(app);
    EXPECT_EQ(app.status, "");
    // Closed before the file is read back, so nothing is still being written.
    EXPECT_TRUE(close_session_journal(app, std::chrono::seconds(20)));
    // What fitted is there and reads.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto records = journal::read_all(bytes);
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<journal::Screen>((*records)[0].payload));
}

}  // namespace
}  // namespace brevalto::tui
