// What the loop tells the session journal: one call per input event, per connection outcome, per
// drained batch of events and per turn. Each only queues a record for the "journal" thread, and
// does nothing when the session is not journaled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "brevalto/journal.hpp"
#include "brevalto/term/event.hpp"

namespace brevalto::tui {

// Starts the journal of this session (unless `[tui] journal = false`) and records its start: the
// configuration without the login, the version, the wall-clock time. A journal that cannot be
// started leaves one debug line and the session unjournaled.
void open_session_journal(App& app);

// The loop starts a turn; also tells, once, that the journal reached its limit.
bool journal_turn(App& app);
void journal_screen(App& app, std::uint16_t width, std::uint16_t height);
// A key, a paste or a new size; other input events change nothing and are not kept.
void journal_input(App& app, const term::Event& event);
void journal_connection(App& app, journal::ConnectionTaken taken);
void journal_events(App& app, std::vector<BrokerEvent> batch, std::optional<std::string> notice,
                    std::optional<std::string> stream_end);

// The broker as the loop sees it while journaling: every operation is passed on and the answers
// that reach the screen are journaled.
// `key` is the loop's key press being handled, which the order calls' moments are taken from.
std::shared_ptr<const Broker> journaled_broker(std::shared_ptr<const Broker> broker,
                                               std::shared_ptr<journal::Recorder> recorder,
                                               const KeyMoment& key);

// Queues the journal's stop and waits up to `budget` for it to write what it holds; true when
// it ended (or there was none).
bool close_session_journal(App& app, std::chrono::milliseconds budget);

journal::Key to_journal(const term::KeyEvent& key);
term::KeyEvent from_journal(const journal::Key& key);

inline constexpr const char* kJournalFullText =
    "Session journal reached 1 GiB: the rest of this session is not journaled";

}  // namespace brevalto::tui
