// Drawing a journaled session again: the same application code is fed what the session took in,
// at the moments it took it, with a broker that answers from the journal and sends nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "app.hpp"
#include "brevalto/journal.hpp"
#include "brevalto/term/backend.hpp"

namespace brevalto::tui {

// A journal read and checked before anything is drawn: the session's start and its records.
struct ReplaySession {
    journal::SessionStart start;
    Config config;
    std::vector<journal::Record> records;
    bool truncated = false;
};

// Reads a journal's bytes; garbage, a journal without its start or with a configuration that
// does not read are errors (the text names the offset where it can).
Result<ReplaySession> read_replay(std::string_view bytes);

// Replays on `console` (already in full-screen mode) at `speed` (1 is as it happened, 0 as fast
// as possible) until the user presses q. Keys: space pauses and resumes, + and - double and halve
// the speed. The session's last frame stays on screen once its records are done.
Result<void> replay(ReplaySession session, term::Backend& console, double speed);

// The program's --replay: reads `path`, takes the console, replays, gives the console back.
// Returns the exit status; errors go to standard error as "Replay error: {}".
int run_replay_file(const std::filesystem::path& path, double speed);

}  // namespace brevalto::tui
