// The application loop: update, draw, wait for one key, dispatch it by mode.
#include "run.hpp"

#include <chrono>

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

Result<void> run(App& app, term::Backend& console) {
    term::Terminal terminal(console);
    // The screen shows only `App`, which changes through `update` and the input events: a turn
    // with neither builds no frame. Nothing on it depends on the clock.
    Changed pending{.anything = true};
    if (auto size = console.area()) journal_screen(app, size->width, size->height);
    while (true) {
        pending |= update(app);
        if (auto drawn = draw_changes(app, terminal, pending); !drawn) return drawn;
        pending = {};
        auto event = console.poll_event(key_wait(app));
        if (!event) return fail(Error::io(event.error().message()));
        if (*event) {
            // A key, a paste or a new size (the terminal redraws in full after one).
            pending.anything = true;
            journal_input(app, **event);
            if (handle_event(app, **event)) {
                disconnect(app);
                return {};
            }
        }
    }
}

}  // namespace brevalto::tui
