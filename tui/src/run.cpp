// The application loop: update, draw, wait for a key or a watched channel, dispatch a key by
// mode.
#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "brevalto/term/terminal.hpp"
#include "config_editor.hpp"
#include "help.hpp"
#include "keys.hpp"
#include "order_entry.hpp"
#include "panic.hpp"
#include "render.hpp"
#include "search.hpp"
#include "session_journal.hpp"

namespace brevalto::tui {

bool handle_event(App& app, const term::Event& event) {
    // A paste never acts as keys: it is text for the field that has the focus, or nothing.
    if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
        if (app.mode == Mode::OrderEntry) paste_into_order_entry(app, paste->text);
        if (app.mode == Mode::ConfigEditor) paste_into_config_editor(app, paste->text);
        if (app.mode == Mode::SymbolSearch) paste_into_search(app, paste->text);
        return false;
    }
    const auto* key = std::get_if<term::KeyEvent>(&event);
    if (key == nullptr || key->kind != term::KeyKind::Press) return false;
    // An order this key sends is timed from here.
    app.key_moment = KeyMoment::now();
    switch (app.mode) {
        case Mode::Normal:
            return handle_normal_key(app, *key);
        case Mode::AccountSwitch:
            handle_account_key(app, *key);
            break;
        case Mode::OrderEntry:
            handle_order_entry_key(app, *key);
            break;
        case Mode::ConfigEditor:
            handle_config_key(app, *key);
            break;
        case Mode::Panic:
            handle_panic_key(app, *key);
            break;
        case Mode::ShortLocate:
            handle_locate_popup_key(app, *key);
            break;
        case Mode::SymbolSearch:
            handle_search_key(app, *key);
            break;
        case Mode::Help:
            handle_help_key(app, *key);
            break;
    }
    return false;
}

Result<void> draw_changes(App& app, term::Terminal& terminal, const Changed& changed) {
    if (changed.none()) return {};
    tidy_messages(app);
    const auto whole = [&](term::Buffer& buf) { draw(buf, app); };
    const auto parts = [&](term::Buffer& buf) { draw_changed_parts(buf, app, changed); };
    auto drawn =
        !changed.anything && app.mode == Mode::Normal
            ? terminal.draw_over(changed_rows(terminal.last_frame().area(), changed), parts, whole)
            : terminal.draw(whole);
    if (!drawn) return fail(Error::io(drawn.error().message()));
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// A key, a paste or a new size: handled at once. True when it asks to quit.
bool take_input(App& app, const term::Event& event, Changed& pending) {
    // The terminal redraws in full after any of them.
    pending.anything = true;
    journal_input(app, event);
    if (!handle_event(app, event)) return false;
    disconnect(app);
    return true;
}

// The earlier design, kept for measuring against: wait up to `refresh_ms` for a key, then look at
// every channel; an event waits for the end of that wait.
Result<void> run_timed(App& app, term::Backend& console) {
    term::Terminal terminal(console);
    Changed pending{.anything = true};
    if (auto size = console.area()) journal_screen(app, size->width, size->height);
    while (true) {
        pending |= update(app);
        if (auto drawn = draw_changes(app, terminal, pending); !drawn) return drawn;
        pending = {};
        auto event = console.poll_event(key_wait(app));
        if (!event) return fail(Error::io(event.error().message()));
        if (*event && take_input(app, **event, pending)) return {};
    }
}

// The longest single wait: the console's own limit.
constexpr auto kLongestWait = std::chrono::milliseconds(86'400'000);

std::chrono::milliseconds wait_until(std::optional<Clock::time_point> until,
                                     Clock::time_point now) {
    if (!until) return kLongestWait;
    if (*until <= now) return std::chrono::milliseconds(0);
    return std::min(kLongestWait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
}

}  // namespace

Result<void> run(App& app, term::Backend& console) {
    if (app.timed_loop || !app.wake) return run_timed(app, console);
    term::Terminal terminal(console);
    if (auto size = console.area()) journal_screen(app, size->width, size->height);
    // One wait on the console's input and the wake-up every watched channel signals on its
    // empty → non-empty edge. A key is answered at once. A wake-up that brought only events is
    // taken at once unless the last such turn that drew was less than `refresh_ms` ago, and then
    // at that time: event-driven frames come at most once per `refresh_ms`, and a change waits
    // no longer.
    // Without either the loop sleeps until its next deadline (`next_deadline`), if any.
    const auto gap =
        std::chrono::milliseconds(std::clamp<std::uint64_t>(app.refresh_ms, 1, 60'000));
    const int wake_fd[] = {app.wake->fd()};
    Changed pending{.anything = true};
    bool due = true;                      // `update` runs this turn
    bool signalled = false;               // a watched channel has news the loop has not taken yet
    bool events_turn = false;             // this turn is for events alone (no key)
    Clock::time_point next_event_turn{};  // the earliest turn for events alone
    std::optional<Clock::time_point> deadline;
    while (true) {
        if (due) {
            // The channels are drained to empty here: a value sent from now on signals again.
            signalled = false;
            pending |= update(app);
            // Only a turn for events alone that draws holds the next one back: events that
            // change nothing on screen leave the next change free to be drawn at once.
            if (events_turn && !pending.none()) next_event_turn = Clock::now() + gap;
        }
        if (auto drawn = draw_changes(app, terminal, pending); !drawn) return drawn;
        pending = {};
        auto now = Clock::now();
        deadline = next_deadline(app, now);
        std::optional<Clock::time_point> until = deadline;
        if (signalled && (!until || next_event_turn < *until)) until = next_event_turn;
        auto woke = console.wait(wait_until(until, now), wake_fd);
        if (!woke) return fail(Error::io(woke.error().message()));
        // Cleared before the channels are drained, so that a value sent meanwhile wakes again.
        if (woke->extra_ready) {
            app.wake->clear();
            signalled = true;
        }
        now = Clock::now();
        due = false;
        if (woke->event) {
            if (take_input(app, *woke->event, pending)) return {};
            due = true;
        }
        events_turn = false;
        if (signalled && now >= next_event_turn) {
            events_turn = !woke->event;
            due = true;
        }
        if (deadline && now >= *deadline) due = true;
    }
}

}  // namespace brevalto::tui
