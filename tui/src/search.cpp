// The symbol search popup and its worker.
#include "search.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app.hpp"
#include "brevalto/diag.hpp"
#include "brevalto/term/block.hpp"
#include "brevalto/term/clear.hpp"
#include "brevalto/term/layout.hpp"
#include "debug_log.hpp"
#include "form_text.hpp"
#include "palette.hpp"
#include "watchlist.hpp"

namespace brevalto::tui {

// ---- the worker -----------------------------------------------------------------------------

Result<std::unique_ptr<SymbolWorker>> SymbolWorker::start(std::shared_ptr<const Broker> broker,
                                                          std::shared_ptr<const WakeUp> wake_up) {
    // The worker and the thread's lambda each hold this shared state, so it lives until the last
    // of them lets go of it.
    auto shared = std::make_shared<Shared>();
    shared->wake_up = std::move(wake_up);
    std::unique_ptr<SymbolWorker> worker(new SymbolWorker(shared));
    // The lambda owns its own reference to the broker, so a call under way keeps the broker alive
    // even after the app has dropped its pointer.
    auto thread = OwnedThread::start(
        "symbols", [shared, broker = std::move(broker)] { run(*shared, *broker); });
    // The half-built worker is destroyed on this path with no thread moved into it, which is why
    // the destructor asks joinable() first.
    if (!thread) return fail(std::move(thread.error()));
    worker->thread_ = std::move(*thread);
    return worker;
}

SymbolWorker::~SymbolWorker() {
    // Stopping comes before joining: an idle thread sleeps in its wait until a request or
    // `stopped` wakes it, so a join without this could wait forever.
    stop();
    // The broker's calls have their own time limits: this waits for one at most.
    if (thread_.joinable()) thread_.join();
}

// emplace overwrites a search not yet picked up. While the broker is answering "M", asking "MU"
// and then "MUX" leaves just "MUX" to be sent. The caller picks the id and gets it back in the
// answer.
void SymbolWorker::search(std::uint64_t id, std::string text) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        shared_->search.emplace(id, std::move(text));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a mutex
    // still held here.
    shared_->wake.notify_all();
}

void SymbolWorker::details(std::string symbol) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        // Duplicates are looked for among the waiting symbols only. One under way has already left
        // the queue and one answered earlier is not remembered, so ask_details checks the
        // instrument cache before it calls this.
        if (std::find(shared_->details.begin(), shared_->details.end(), symbol) !=
            shared_->details.end()) {
            return;
        }
        shared_->details.push_back(std::move(symbol));
    }
    shared_->wake.notify_all();
}

std::vector<SymbolAnswer> SymbolWorker::take() {
    std::lock_guard lock(shared_->mutex);
    // The exchange leaves an empty vector behind, so an answer is handed out once and the lock is
    // held just for the swap.
    return std::exchange(shared_->answers, {});
}

bool SymbolWorker::busy() const {
    std::lock_guard lock(shared_->mutex);
    // Answers not yet taken count as busy too. run() stores an answer before it clears `working`,
    // both under the mutex, so there is no gap in which a request seems finished while its answer
    // is not visible.
    return shared_->working || shared_->search || !shared_->details.empty() ||
           !shared_->answers.empty();
}

// Returns without waiting for the thread and may be called again, as the destructor does for a
// worker already retired. Waiting requests are discarded.
void SymbolWorker::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        shared_->search.reset();
        shared_->details.clear();
    }
    shared_->wake.notify_all();
}

void SymbolWorker::run(Shared& shared, const Broker& broker) {
    while (true) {
        SymbolAnswer answer;
        {
            std::unique_lock lock(shared.mutex);
            // Cleared under the same lock that the wait uses, so busy() sees either the finished
            // call or its stored answer, not a moment between them.
            shared.working = false;
            // The condition is checked before sleeping as well as after waking, so a request that
            // arrived during the last broker call is found although its notification had no one to
            // wake.
            shared.wake.wait(
                lock, [&] { return shared.stopped || shared.search || !shared.details.empty(); });
            // Checked before the queues, so a stopped worker starts no further call.
            if (shared.stopped) return;
            shared.working = true;
            // The search the trader waits for goes first.
            if (shared.search) {
                answer.kind = SymbolAnswer::Kind::Search;
                answer.search_id = shared.search->first;
                answer.text = std::move(shared.search->second);
                shared.search.reset();
            } else {
                answer.kind = SymbolAnswer::Kind::Details;
                answer.text = std::move(shared.details.front());
                shared.details.pop_front();
            }
        }
        // The broker is called with the mutex released. Held here, it would make search(),
        // details() and take() on the loop's thread wait for the network.
        if (answer.kind == SymbolAnswer::Kind::Search) {
            answer.matches = broker.search_symbols(answer.text);
        } else {
            answer.details = broker.instrument_details(answer.text);
        }
        {
            std::lock_guard lock(shared.mutex);
            shared.answers.push_back(std::move(answer));
        }
        // Signalled after the answer is stored, so a loop woken by it finds the answer when it
        // calls take().
        if (shared.wake_up) shared.wake_up->signal();
    }
}

void start_symbol_worker(App& app) {
    // The old worker is retired even when there is no broker to start a new one for. The early
    // returns below then leave `app.symbol_worker` null, which its users have to check.
    retire_symbol_worker(app);
    if (!app.broker) return;
    auto worker = SymbolWorker::start(app.broker, app.wake);
    if (!worker) {
        debug_log("symbol worker failed: {}", worker.error().display());
        return;
    }
    app.symbol_worker = std::move(*worker);
    // A symbol the broker does not know is told in its watchlist row.
    for (const auto& symbol : app.config.tui.watchlist) app.symbol_worker->details(symbol);
}

void retire_symbol_worker(App& app) {
    if (!app.symbol_worker) return;
    app.symbol_worker->stop();
    // Moved to a list rather than destroyed, because the destructor joins and would hold up the
    // loop until the broker call under way ends. The move also leaves `app.symbol_worker` null.
    app.retired_symbol_workers.push_back(std::move(app.symbol_worker));
}

// The text has to begin with the phrase and the kind has to match: "HTTP 404 from …" counts, while
// a 500 or a timeout of the same kind does not.
bool names_unknown_symbol(const Error& error) {
    // DXtrade answers 404 for a symbol it does not list; the IBKR connector finds no contract.
    return (error.kind == ErrorKind::Http && error.text.starts_with("HTTP 404 ")) ||
           (error.kind == ErrorKind::ConfigError && error.text.starts_with("No contract found"));
}

// ---- the popup ------------------------------------------------------------------------------

namespace {

void text_changed(App& app) {
    // Each edit moves the start of the pause, so it is measured from the last change and not from
    // the first.
    app.search.edited = app.clock();
    app.search.message.clear();
}

// The highlighted result's symbol.
std::optional<std::string> highlighted(const App& app) {
    const auto& s = app.search;
    // Also covers an empty list, where `selected` is 0 and so is the size.
    if (s.selected >= s.results.size()) return std::nullopt;
    const auto& name = s.results[s.selected].name;
    if (!name || name->empty()) return std::nullopt;
    return name;
}

void ask_details(App& app) {
    const auto symbol = highlighted(app);
    // Failed details are cached as well, so moving back to a symbol whose request failed does not
    // ask for it again.
    if (!symbol || !app.symbol_worker || app.instrument_cache.contains(*symbol)) return;
    app.symbol_worker->details(*symbol);
}

void append_text(App& app, char32_t c) {
    // Control characters never enter the field.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return;
    // The character is tried on a copy. If it would take the text past the limit, counted in
    // bytes, it is dropped whole and the field keeps its old content, with the pause not
    // restarted.
    std::string text = app.search.text;
    append_char(text, c);
    if (text.size() > kSearchTextLimit || text == app.search.text) return;
    app.search.text = std::move(text);
    text_changed(app);
}

void choose(App& app) {
    const auto symbol = highlighted(app);
    if (!symbol) {
        // There is no symbol either because the list is empty or because the highlighted match
        // came without a name; the message tells the two apart.
        app.search.message = app.search.results.empty() ? "No match to choose" : "No symbol";
        return;
    }
    // A broker's symbol goes into the configuration file and onto every frame: refused when it
    // holds control characters or is too long for a symbol.
    if (symbol->size() > kSearchTextLimit || diag::escape_controls(*symbol) != *symbol) {
        // The message is drawn too, so it carries the escaped form. The popup stays open and
        // nothing has been changed at this point.
        app.search.message = fmt::format("Not a symbol: {}", diag::escape_controls(*symbol));
        return;
    }
    app.mode = Mode::Normal;
    // Its tick is known before a hotkey prices from it.
    if (const auto d = app.instrument_cache.find(*symbol);
        d != app.instrument_cache.end() && d->second) {
        // Reached only for details that arrived and succeeded. With none cached, or a cached
        // error, the symbol still becomes active but without this event.
        Instrument instrument = *d->second;
        // Details may come without a symbol; the chosen name is filled in so the event says which
        // instrument it describes.
        if (!instrument.symbol) instrument.symbol = *symbol;
        app.state.apply(events::Instrument{{std::move(instrument)}});
    }
    debug_log("active symbol → {} (search)", *symbol);
    app.active_symbol = *symbol;
    app.status = fmt::format("{} is the active symbol", *symbol);
    add_to_watchlist(app, *symbol);
    // Comes last, once the active symbol and the watchlist are both updated, because the wanted
    // quotes follow from them.
    subscribe_wanted_quotes(app);
}

}  // namespace

void open_symbol_search(App& app) {
    if (!app.connected()) {
        app.status = "Not connected — press c to connect";
        return;
    }
    // Searches keep counting: an answer to one asked before the popup last closed is not taken
    // for the next one.
    const std::uint64_t last_id = app.search.last_id;
    app.search = SymbolSearch{};
    app.search.last_id = last_id;
    app.mode = Mode::SymbolSearch;
}

namespace {

// The text and results are left as they are: update_symbol_search sends nothing outside this mode,
// and the next opening replaces the whole state.
void leave_search(App& app) {
    app.mode = Mode::Normal;
}
void search_up(App& app) {
    auto& s = app.search;
    // Wraps from the top to the bottom without taking 1 from an unsigned 0: with 3 results, row 0
    // becomes 3 - 1 = 2 and row 2 becomes 1.
    if (!s.results.empty()) s.selected = (s.selected == 0 ? s.results.size() : s.selected) - 1;
    ask_details(app);
}
void search_down(App& app) {
    auto& s = app.search;
    // Wraps the other way: with 3 results, row 2 becomes 3 % 3 = 0. The check for an empty list
    // also prevents a remainder by zero.
    if (!s.results.empty()) s.selected = (s.selected + 1) % s.results.size();
    ask_details(app);
}
void search_backspace(App& app) {
    // On an empty field nothing happens, so the pause is not restarted and a message stays on
    // show.
    if (!app.search.text.empty()) {
        remove_last_char(app.search.text);
        text_changed(app);
    }
}
bool search_type(App& app, const term::KeyEvent& key) {
    append_text(app, key.ch);
    return false;
}

using term::KeyCode;
// Typing has its own handler because it needs the key's character; the other handlers take just
// the app and are wrapped by key_action.
const KeyBinding kSearchKeys[] = {
    {"typing",
     "the symbol or name searched for",
     {KeyCode::Char, 0, Held::NoCtrlAlt},
     {},
     false,
     search_type},
    {"Backspace",
     "delete the last character",
     {KeyCode::Backspace},
     {},
     false,
     key_action<search_backspace>},
    {"↑",
     "the match above (its details are shown)",
     {KeyCode::Up},
     {},
     false,
     key_action<search_up>},
    {"↓", "the match below", {KeyCode::Down}, {}, false, key_action<search_down>},
    {"Enter",
     "make the match the active symbol and add it to the watchlist",
     {KeyCode::Enter},
     {},
     false,
     key_action<choose>},
    {"Esc", "close the search", {KeyCode::Esc}, {}, false, key_action<leave_search>},
};

}  // namespace

std::span<const KeyBinding> search_keys() {
    // The same table that handle_search_key dispatches from, so the listed keys and the working
    // keys cannot drift apart.
    return kSearchKeys;
}

void handle_search_key(App& app, const term::KeyEvent& key) {
    dispatch_key(kSearchKeys, app, key);
}

void paste_into_search(App& app, std::string_view text) {
    // Every character passes the same filter and limit as a typed one, so a paste of 100 letters
    // into an empty field leaves 64. The pause restarts with each, which gives one search for the
    // whole paste.
    for (const char32_t c : typable_characters(text)) append_text(app, c);
}

bool update_symbol_search(App& app) {
    bool changed = false;
    auto& s = app.search;
    // With the 150 ms pause, a text edited at 0 ms is still held at 149 ms and goes out on the
    // first turn at 150 ms or later. The app's own clock is used, so tests can set the time.
    if (app.mode == Mode::SymbolSearch && s.edited && app.clock() - *s.edited >= kSearchPause) {
        // Cleared first, so one edit leads to one search and not to one on every later turn.
        s.edited.reset();
        const std::string wanted(trim(s.text));
        // A blank field is settled here without asking the broker.
        if (wanted.empty()) {
            s.results.clear();
            s.answered_text.clear();
            s.selected = 0;
            s.waiting = false;
            changed = true;
        } else if (app.symbol_worker) {
            // Counted up before sending, so from here on only this search's answer carries the
            // number compared below.
            ++s.last_id;
            s.waiting = true;
            app.symbol_worker->search(s.last_id, wanted);
            changed = true;
        }
    }
    if (!app.symbol_worker) return changed;
    for (auto& answer : app.symbol_worker->take()) {
        if (answer.kind == SymbolAnswer::Kind::Details) {
            // Kept whatever the mode is, since details are also asked for the watchlist. The key
            // is the symbol as it was asked, which is the name later lookups use, and an error is
            // stored like a success.
            app.instrument_cache.insert_or_assign(answer.text, std::move(answer.details));
            changed = true;
            continue;
        }
        // An answer to an older text: a newer search is on its way or already shown.
        if (answer.search_id != s.last_id || app.mode != Mode::SymbolSearch) continue;
        s.waiting = false;
        changed = true;
        if (!answer.matches) {
            // Earlier results stay in the list beneath the error.
            s.message = fmt::format("Search error: {}", answer.matches.error().display());
            continue;
        }
        s.message.clear();
        s.results = std::move(*answer.matches);
        s.answered_text = answer.text;
        // The old position may lie beyond the end of the new list. It is reset before ask_details,
        // which reads the highlighted row.
        s.selected = 0;
        ask_details(app);
    }
    return changed;
}

// ---- drawing --------------------------------------------------------------------------------

namespace {

using term::Color;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

constexpr Style kInput{Color::Black, Color::White, true};
constexpr Style kChosen{Color::Black, Color::Cyan, true};
constexpr Style kMessage{Color::White, std::nullopt, true};

// A broker's text as it may be drawn: control characters escaped, at most `chars` characters,
// padded to them when `pad`.
std::string cell(std::string_view text, std::size_t chars, bool pad) {
    // Escaped before counting, because escaping lengthens the text: one escape byte turns into the
    // four characters \x1b.
    std::string out = diag::escape_controls(text);
    std::size_t count = 0;
    std::size_t end = 0;
    while (end < out.size() && count < chars) {
        // Takes one lead byte and then, below, its UTF-8 continuation bytes (10xxxxxx) as one
        // character. For "é1" and a limit of 1, `end` goes from 0 to 2, so the cut does not split
        // the é.
        ++end;
        while (end < out.size() && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) ++end;
        ++count;
    }
    out.resize(end);
    if (pad && count < chars) out.append(chars - count, ' ');
    return out;
}

std::string number_text(double v) {
    char text[48];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.01 is shown as 0.01.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    if (ec != std::errc{}) return fmt::format("{}", v);
    return std::string(text, end);
}

// "tick 0.01  lot 1  USD  STOCK  NASDAQ …": what the broker gave, in a trader's reading order.
std::vector<std::string> detail_lines(const Instrument& i, const SymbolMatch& match) {
    std::vector<std::string> parts;
    auto add = [&](const char* label, const std::optional<std::string>& v) {
        if (v && !v->empty()) parts.push_back(fmt::format("{} {}", label, *v));
    };
    auto add_number = [&](const char* label, std::optional<double> v) {
        if (v) parts.push_back(fmt::format("{} {}", label, number_text(*v)));
    };
    // The details win over the search result; the match's tick is a fallback, as its type is
    // below.
    add_number("Tick", i.priceIncrement ? i.priceIncrement : match.tickSize);
    add_number("Lot", i.lotSize);
    add_number("Qty step", i.quantityIncrement);
    add_number("Multiplier", i.multiplier);
    add("Currency", i.currency);
    add("Type", i.type ? i.type : match.type);
    add("Exchange", match.exchange);
    // An absent value adds nothing, so an unknown market state is not shown as closed.
    if (i.open) parts.push_back(i.open == true ? "Market open" : "Market closed");
    if (i.additionalFields) {
        for (const auto& [name, value] : *i.additionalFields) {
            if (name == "exchange" && match.exchange) continue;  // shown already
            parts.push_back(fmt::format("{} {}", name, value));
        }
    }
    std::vector<std::string> lines;
    std::string line;
    for (const auto& part : parts) {
        // The 3 is for the separator. A 40-byte line takes a 17-byte part (60) but not an 18-byte
        // one (61). A part longer than 60 gets a line to itself rather than being split.
        if (!line.empty() && line.size() + part.size() + 3 > 60) {
            lines.push_back(std::move(line));
            // A moved-from string has unspecified content, so it is emptied explicitly before
            // reuse.
            line.clear();
        }
        if (!line.empty()) line += "   ";
        line += part;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    if (i.tradingHours && !i.tradingHours->empty()) {
        lines.push_back(fmt::format("Hours {}", *i.tradingHours));
    }
    return lines;
}

}  // namespace

void draw_search_popup(term::Buffer& buf, Rect screen, const App& app) {
    const auto& s = app.search;
    // Limited to 0 before the cast, since a negative width would turn into a huge unsigned one. A
    // 100-column screen gives 76, a 60-column one 56.
    const auto width = static_cast<std::uint16_t>(std::min(std::max(screen.width - 4, 0), 76));
    const auto height = static_cast<std::uint16_t>(std::min(std::max(screen.height - 2, 0), 20));
    const Rect area = term::centered_rect(width, height, screen);
    term::Clear{}.render(area, buf);
    term::Block block{term::Borders::All, fg(Color::Cyan), Line(" Find symbol "), {}};
    block.render(area, buf);
    const Rect inner = block.inner(area);
    // Below this size only the frame is drawn. The row arithmetic further down relies on at least
    // 3 rows.
    if (inner.height < 3 || inner.width < 10) return;
    auto row = [&](std::uint16_t offset) { return static_cast<std::uint16_t>(inner.y + offset); };

    buf.set_line(inner.x, row(0),
                 Line(std::vector<Span>{Span("  Symbol ", kLabel), Span(s.text + "▌", kInput),
                                        Span(s.waiting ? "  searching…" : "", kHint)}),
                 inner.width);

    // The results, then the highlighted one's details, then the keys.
    const std::uint16_t last = static_cast<std::uint16_t>(inner.height - 1);
    const std::uint16_t details_rows = inner.height >= 12 ? 4 : 0;
    const std::uint16_t list_top = 2;
    // Signed, since small popups make it negative: 3 inner rows give 2 - 2 - 0 - 1 = -1, so no
    // list. With 18 inner rows it is 17 - 2 - 4 - 1 = 10: list on rows 2 to 11, counter on 12,
    // details on 13 to 16, keys on 17.
    const int room = last - list_top - details_rows - 1;
    const auto list_rows = static_cast<std::uint16_t>(std::max(room, 0));
    // Messages and "no match" share row 1, and a message wins. "No match" needs an answered text,
    // so it does not appear before the first search.
    if (!s.message.empty()) {
        buf.set_line(inner.x, row(1), Line("  " + s.message, kMessage), inner.width);
    } else if (s.results.empty() && !s.answered_text.empty() && !s.waiting) {
        buf.set_line(inner.x, row(1), Line("  no match", kHint), inner.width);
    }
    // The scroll position is worked out anew for each frame. With 10 list rows, selecting index 10
    // gives 10 - 10 + 1 = 1, which puts the highlight on the bottom row.
    const std::size_t first =
        s.selected >= list_rows && list_rows > 0 ? s.selected - list_rows + 1 : 0;
    for (std::uint16_t i = 0; i < list_rows && first + i < s.results.size(); ++i) {
        const SymbolMatch& m = s.results[first + i];
        const bool chosen = first + i == s.selected;
        const std::string text = fmt::format(" {} {} {} {}", cell(m.name.value_or("?"), 8, true),
                                             cell(m.description.value_or(""), 34, true),
                                             cell(m.type.value_or(""), 6, true),
                                             cell(m.exchange.value_or(""), 12, false));
        buf.set_line(inner.x, row(list_top + i), Line(text, chosen ? kChosen : kPlain),
                     inner.width);
    }
    // Uses the row that the final 1 in `room` kept free, so it does not cover a result or the
    // details.
    if (s.results.size() > list_rows && list_rows > 0) {
        buf.set_line(
            inner.x, row(list_top + list_rows),
            Line(fmt::format("  {} of {} — ↑↓ to see more", s.selected + 1, s.results.size()),
                 kHint),
            inner.width);
    }
    if (details_rows > 0 && s.selected < s.results.size()) {
        const SymbolMatch& m = s.results[s.selected];
        const std::uint16_t top = static_cast<std::uint16_t>(last - details_rows);
        // A match without a name cannot be looked up and is drawn like one whose details have not
        // arrived.
        const auto found = m.name ? app.instrument_cache.find(*m.name) : app.instrument_cache.end();
        std::vector<std::string> lines;
        if (found == app.instrument_cache.end()) {
            lines.push_back(fmt::format("{} — details…", m.name.value_or("?")));
        } else if (!found->second) {
            lines.push_back(fmt::format("{} — details error: {}", m.name.value_or("?"),
                                        found->second.error().display()));
        } else {
            const Instrument& i = *found->second;
            lines = detail_lines(i, m);
            // Added after the wrapping, so the heading keeps a line of its own. It counts towards
            // the detail rows, which leaves three for the rest; lines beyond that are not drawn.
            lines.insert(lines.begin(),
                         fmt::format("{} — {}", i.symbol.value_or(m.name.value_or("?")),
                                     i.description.value_or(m.description.value_or(""))));
        }
        for (std::uint16_t i = 0; i < details_rows && i < lines.size(); ++i) {
            buf.set_line(inner.x, row(top + i), Line("  " + cell(lines[i], 200, false), kLabel),
                         inner.width);
        }
    }
    buf.set_line(inner.x, row(last),
                 Line(" type to search  ↑↓:select  Enter:make active  Esc:close", kLabel),
                 inner.width);
}

}  // namespace brevalto::tui
