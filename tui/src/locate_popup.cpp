// The short-locate popup: its keys, its calls on the worker thread and its drawing.
#include "locate_popup.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "app.hpp"
#include "brevalto/term/paragraph.hpp"
#include "debug_log.hpp"
#include "hotkeys.hpp"
#include "palette.hpp"
#include "render.hpp"

namespace brevalto::tui {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

namespace {

constexpr Style kHeader = Style{Color::Yellow, std::nullopt, true};
constexpr Style kChosen = Style{Color::Black, Color::Cyan, true};
constexpr Style kFocusedInput = Style{Color::Black, Color::White, true};

// Shift isn't checked, so the case of `ch` has to match by itself: U'l' doesn't accept a capital
// L.
bool is_plain(const term::KeyEvent& key, char32_t ch) {
    return key.code == term::KeyCode::Char && key.ch == ch && !key.modifiers.alt &&
           !key.modifiers.ctrl;
}

// What the popup shows of a failed call: the connector's text, which names the step.
std::string failure_text(const Error& error) {
    return error.kind == ErrorKind::Http ? error.text : error.display();
}

// Four decimals turn 0.25 into "0.2500". std::to_chars ignores the locale, so the decimal
// separator is a point everywhere. A number too long for the buffer gives "?" instead of a cut-off
// figure.
std::string fixed(double v, int decimals) {
    char text[48];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return "?";
    return std::string(text, end);
}

// The clock time of an ISO date-time ("2024-05-01T14:03:27Z" → "14:03:27"), else the text.
std::string expiry_text(const std::optional<std::string>& at) {
    if (!at) return "--";
    // Nineteen characters reach the end of the seconds, and the 'T' at index 10 marks the time's
    // start at 11. Checking both keeps substr in range and passes other formats through whole.
    if (at->size() >= 19 && (*at)[10] == 'T') return at->substr(11, 8);
    return *at;
}

// Starts one call on the worker; its outcome comes back as the text to show.
void start_call(App& app, std::string under_way, std::string done,
                std::move_only_function<Result<void>(const Broker&)> call) {
    LocatePopup& popup = app.locate;
    // The worker stays set until poll_locate or join_locate clears it, so at most one call runs
    // and the single outcome slot is never overwritten by a second request.
    if (popup.worker) {
        popup.message = "A short-locate request is under way — wait for its answer";
        return;
    }
    auto [sender, receiver] = oneshot<std::string>();
    auto thread = OwnedThread::start(
        "short-locate", [broker = app.broker, call = std::move(call), done = std::move(done),
                         sender = std::move(sender)]() mutable {
            // This text survives when something that isn't a std::exception is thrown, because the
            // empty catch below leaves it alone. Catching everything keeps an exception from
            // leaving the thread's body and still gives the popup an answer.
            std::string text = "Short locate: the request failed";
            try {
                auto result = call(*broker);
                text = result ? std::move(done) : failure_text(result.error());
            } catch (const std::exception& e) {
                text = fmt::format("Short locate: {}", e.what());
            } catch (...) {
            }
            // Must stay the last step: poll_locate joins the thread as soon as it has the text,
            // and work added after this would hold up the caller there.
            std::move(sender).send(std::move(text));
        });
    // When the thread can't start, worker and outcome are still unset, so the next key press can
    // try again.
    if (!thread) {
        popup.message = fmt::format("Short locate: {}", thread.error().display());
        return;
    }
    popup.worker = std::move(*thread);
    popup.outcome = std::move(receiver);
    // Watches the receiver in its lasting place in the popup; the local one has been moved from by
    // now.
    watch(app, *popup.outcome);
    popup.message = std::move(under_way);
}

// Whole shares above zero, nothing else.
std::optional<std::int64_t> quantity_of(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // The digit test comes first because std::from_chars would accept a minus sign. " 100 " passes
    // once trimmed, while "-5", "1.5" and "1 000" are refused.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The field holds up to 24 characters, more than an int64 can take, so overflow is caught here
    // through `ec`. "0" is refused and "007" gives 7.
    if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// A bad quantity leaves entry mode and the typed text as they are, so the user can correct it. A
// good one closes the field before the call starts, and start_call then sets the message, even if
// it refuses because another request is running.
void issue(App& app) {
    LocatePopup& popup = app.locate;
    const auto quantity = quantity_of(popup.quantity_text);
    if (!quantity) {
        popup.message = "Quantity must be a whole number of shares above zero";
        return;
    }
    popup.entering = false;
    const std::string symbol = popup.symbol;
    debug_log("short locate issue {} ×{}", symbol, *quantity);
    start_call(
        app, fmt::format("Asking for a locate of {} {}…", *quantity, symbol),
        fmt::format("Short locate requested: {} {} — the offer follows", *quantity, symbol),
        [symbol, q = *quantity](const Broker& b) { return b.short_locate_issue(symbol, q); });
}

// Accept (`accept`) or decline the selected offer, when it is still open.
void answer_offer(App& app, bool accept) {
    LocatePopup& popup = app.locate;
    // Built by the same function as the drawn list, so `selected` means the row the user sees.
    const auto rows = locates_of(app, popup.symbol);
    // Also covers an empty list, where index 0 is already out of range, and a list that has become
    // shorter since the selection was made.
    if (popup.selected >= rows.size()) {
        popup.message = "No offer selected — use ↑↓ to select";
        return;
    }
    const ShortLocateRequest& request = *rows[popup.selected];
    // Only a Quoted request has an offer to answer. Pending gets its own text because a price may
    // still come; the other states are named in the message.
    if (request.status != ShortLocateStatus::Quoted) {
        popup.message =
            request.status == ShortLocateStatus::Pending
                ? fmt::format("Locate {} has no offer yet — wait for its price", request.id)
                : fmt::format("Locate {} is {}: only an open offer can be {}", request.id,
                              to_string(request.status), accept ? "accepted" : "declined");
        return;
    }
    if (request.id.empty()) {
        popup.message = "This offer has no id";
        return;
    }
    // Copied because `request` refers into the app's state, which can change while the worker is
    // still using the id.
    const std::string id = request.id;
    debug_log("short locate {} {}", accept ? "accept" : "decline", id);
    if (accept) {
        start_call(app, fmt::format("Accepting offer {}…", id),
                   fmt::format("Accept sent for offer {}", id),
                   [id](const Broker& b) { return b.short_locate_accept(id); });
    } else {
        start_call(app, fmt::format("Declining offer {}…", id),
                   fmt::format("Decline sent for offer {}", id),
                   [id](const Broker& b) { return b.short_locate_decline(id); });
    }
}

}  // namespace

// The pointers lead into app.state.short_locate_requests and hold only until that list changes.
// Callers here ask for a fresh list each time and keep only an index between keys.
std::vector<const ShortLocateRequest*> locates_of(const App& app, const std::string& symbol) {
    std::vector<const ShortLocateRequest*> out;
    const auto& list = app.state.short_locate_requests;
    // The state appends new ids: from the end is newest first among equal creation times.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->symbol == symbol) out.push_back(&*it);
    }
    // Stability matters: it keeps the reversed order for equal times. Requests A, B, C created at
    // 1, 2, 2 are reversed to C, B, A and stay so, whereas an unstable sort could let B and C swap
    // between two draws.
    std::stable_sort(out.begin(), out.end(),
                     [](const ShortLocateRequest* a, const ShortLocateRequest* b) {
                         return a->created_at > b->created_at;
                     });
    return out;
}

// Returns false when the key isn't for the popup, leaving it to the caller. True means it was used
// up, even if all it did was put a reason in the status line.
bool handle_locate_key(App& app, const term::KeyEvent& key) {
    if (!is_plain(key, U'l')) return false;
    // A hotkey the user has bound to this key wins over opening the popup.
    for (const auto& binding : app.config.hotkeys) {
        if (match_hotkey(binding, key)) return false;
    }
    if (!app.broker) {
        app.status = "Not connected";
        return true;
    }
    // The IBKR connector has no short locate: its own refusal, at once, without a request.
    if (app.broker_name == "ibkr") {
        auto refused = app.broker->short_locate_accept("");
        app.status = refused ? "Short locate not supported" : refused.error().text;
        return true;
    }
    if (!app.active_symbol || app.active_symbol->empty()) {
        app.status = "No active symbol — select a position or order first";
        return true;
    }
    LocatePopup& popup = app.locate;
    // Reopening for the same symbol keeps the selected row. For another symbol the old index would
    // point into an unrelated list, so it starts again at the newest.
    if (popup.symbol != *app.active_symbol) {
        popup.symbol = *app.active_symbol;
        popup.selected = 0;
    }
    popup.entering = false;
    popup.quantity_text.clear();
    // While a call is running its progress text stays, since the answer is still to come and will
    // replace it.
    if (!popup.worker) popup.message.clear();
    app.mode = Mode::ShortLocate;
    return true;
}

namespace {

void stop_entering(App& app) {
    app.locate.entering = false;
    app.locate.message.clear();
}
void quantity_backspace(App& app) {
    // Removing one byte removes one character, because quantity_type lets in only ASCII.
    if (!app.locate.quantity_text.empty()) app.locate.quantity_text.pop_back();
}
// Takes printable ASCII, not just digits, up to 24 characters. quantity_of judges the text on
// Enter, so a wrong character shows in the field and leads to a message instead of vanishing
// silently.
bool quantity_type(App& app, const term::KeyEvent& key) {
    std::string& text = app.locate.quantity_text;
    if (key.ch >= 0x20 && key.ch < 0x7f && text.size() < 24) text += static_cast<char>(key.ch);
    return false;
}
void leave_locate(App& app) {
    // Only the mode changes. A running call goes on, and poll_locate then reports its outcome in
    // the status line.
    app.mode = Mode::Normal;
}
void locate_up(App& app) {
    const std::size_t count = locates_of(app, app.locate.symbol).size();
    std::size_t& selected = app.locate.selected;
    // Wraps at the top: with three rows, 0 goes to 2 and 2 goes to 1. An empty list leaves the
    // index alone, as there is no last row to wrap to.
    if (count > 0) selected = (selected == 0 ? count : selected) - 1;
}
void locate_down(App& app) {
    const std::size_t count = locates_of(app, app.locate.symbol).size();
    // Wraps at the bottom: with three rows, 2 goes to 0. The count test also keeps the remainder
    // from dividing by zero.
    if (count > 0) app.locate.selected = (app.locate.selected + 1) % count;
}
void start_entering(App& app) {
    LocatePopup& popup = app.locate;
    if (!app.broker) {
        popup.message = "Not connected";
        return;
    }
    popup.entering = true;
    popup.quantity_text.clear();
    popup.message.clear();
}
bool answer_key(App& app, const term::KeyEvent& key) {
    if (!app.broker) {
        app.locate.message = "Not connected";
        return false;
    }
    // The list table binds this handler to 'a' and 'n' alone, so whatever isn't 'a' declines.
    // Binding a further key to it would make that key decline offers.
    answer_offer(app, key.ch == U'a');
    return false;
}

using term::KeyCode;
constexpr KeyMatch plain(char32_t c) {
    return {KeyCode::Char, c, Held::NoCtrlAlt};
}
// These letters act as commands only while the list has the keys; during quantity entry the other
// table is used, so a typed 'a' or 'n' can't answer an offer.
const KeyBinding kListKeys[] = {
    {"↑ k", "previous locate", {KeyCode::Up}, plain(U'k'), false, key_action<locate_up>},
    {"↓ j", "next locate", {KeyCode::Down}, plain(U'j'), false, key_action<locate_down>},
    {"Enter",
     "ask for a new locate: type its quantity",
     {KeyCode::Enter},
     {},
     false,
     key_action<start_entering>},
    {"a", "accept the selected locate's offer", plain(U'a'), {}, false, answer_key},
    {"n", "decline the selected locate's offer", plain(U'n'), {}, false, answer_key},
    {"Esc q", "close the popup", {KeyCode::Esc}, plain(U'q'), false, key_action<leave_locate>},
};
// Esc steps back to the list here, while in the list table it closes the popup, so leaving from
// the quantity field takes two presses.
const KeyBinding kQuantityKeys[] = {
    {"typing",
     "the quantity to locate",
     {KeyCode::Char, 0, Held::NoCtrlAlt},
     {},
     false,
     quantity_type},
    {"Backspace",
     "delete the last character",
     {KeyCode::Backspace},
     {},
     false,
     key_action<quantity_backspace>},
    {"Enter", "send the locate request", {KeyCode::Enter}, {}, false, key_action<issue>},
    {"Esc",
     "back to the list without asking",
     {KeyCode::Esc},
     {},
     false,
     key_action<stop_entering>},
};

}  // namespace

std::span<const KeyBinding> locate_list_keys() {
    return kListKeys;
}
std::span<const KeyBinding> locate_quantity_keys() {
    return kQuantityKeys;
}

void handle_locate_popup_key(App& app, const term::KeyEvent& key) {
    // The table is picked anew for each key, so a handler that changes `entering` takes effect
    // from the next key.
    dispatch_key(app.locate.entering ? locate_quantity_keys() : locate_list_keys(), app, key);
}

// Doesn't block: returns false when no call is out or its answer hasn't come, and true once an
// outcome has been taken and its text put where the user can see it.
bool poll_locate(App& app) {
    LocatePopup& popup = app.locate;
    if (!popup.outcome) return false;
    auto outcome = popup.outcome->try_recv();
    // Only Empty means "not yet". Any other receive error means no text will come, so it falls
    // through and is reported as no answer, which also frees the popup for a new request.
    if (!outcome && outcome.error() == RecvError::Empty) return false;
    std::string text = outcome ? std::move(*outcome) : "Short locate: no answer";
    popup.outcome.reset();
    if (popup.worker) {
        popup.worker->join();  // its body has returned: it sent the outcome last
        popup.worker.reset();
    }
    debug_log("short locate: {}", text);
    // If the user has left the popup, its message row isn't on screen, so the result goes to the
    // status line.
    if (app.mode == Mode::ShortLocate) {
        popup.message = std::move(text);
    } else {
        app.status = std::move(text);
    }
    return true;
}

// Waits up to `limit` for a running call. On false, worker and outcome stay in place, so a later
// poll_locate or join_locate can still finish the job. On success the outcome is discarded unread.
bool join_locate(App& app, std::chrono::milliseconds limit) {
    LocatePopup& popup = app.locate;
    if (!popup.worker) return true;
    if (!popup.worker->join_for(limit)) return false;
    popup.worker.reset();
    popup.outcome.reset();
    return true;
}

void draw_locate_popup(term::Buffer& buf, term::Rect screen, const App& app) {
    const LocatePopup& popup = app.locate;
    // The subtraction is done in int, so a screen narrower than 4 gives a negative number that the
    // clamp raises to 0 before the cast; unsigned arithmetic would wrap to a huge width. A screen
    // 100 wide gives 74, one 60 wide gives 56.
    const auto width = static_cast<std::uint16_t>(std::clamp(screen.width - 4, 0, 74));
    const auto rows = locates_of(app, popup.symbol);
    // As tall as the list needs (the header, five rows around it), within the screen.
    const int wanted = static_cast<int>(std::clamp<std::size_t>(rows.size() + 8, 10, 18));
    // The screen limits the wanted height: five locates ask for 13 rows, but a screen of 12 leaves
    // 10.
    const auto height = static_cast<std::uint16_t>(std::clamp(screen.height - 2, 0, wanted));
    const term::Rect inner =
        draw_popup_box(buf, term::centered_rect(width, height, screen), " Short locate ");
    if (inner.height == 0 || inner.width == 0) return;
    std::vector<Line> lines(inner.height);
    const auto& destinations = app.state.short_locate_destinations;
    std::string dest_text;
    for (const auto& d : destinations) dest_text += (dest_text.empty() ? "" : ", ") + d;
    lines[0] = Line(std::vector<Span>{
        Span("  "), Span(popup.symbol, Style{Color::Cyan, std::nullopt, true}),
        Span("   destinations ", kLabel),
        Span(dest_text.empty() ? "none sent" : dest_text, dest_text.empty() ? kHint : kPlain)});
    // Rows: the header, the list, then the quantity field and two rows of message at the bottom.
    const std::size_t bottom = inner.height >= 6 ? 3 : 1;
    // Rows 0 and 1 hold the symbol line and the column titles.
    const std::size_t first = 2;
    // Compared before subtracting because the values are unsigned. An inner height of 8 leaves 8 -
    // 2 - 3 = 3 list rows; a height of 5 keeps only one bottom row and leaves 2.
    const std::size_t room = inner.height > first + bottom ? inner.height - first - bottom : 0;
    if (inner.height > first) {
        lines[1] = Line("  Status     Quantity       Price  Expires   Id", kHeader);
    }
    if (rows.empty() && room > 0) {
        lines[first] = Line("  no locates for this symbol — Enter asks for one", kHint);
    }
    // A selection past the end of a shortened list is drawn on the last row; the app is const
    // here, so the stored index isn't changed.
    const std::size_t selected = std::min(popup.selected, rows.empty() ? 0 : rows.size() - 1);
    // Scrolls just enough to keep the selected row last in view: with room for 3 and row 4
    // selected, the offset is 2 and rows 2 to 4 are shown.
    const std::size_t offset = selected >= room ? selected - room + 1 : 0;
    for (std::size_t i = 0; i < room && offset + i < rows.size(); ++i) {
        const ShortLocateRequest& r = *rows[offset + i];
        // Falls back to the requested amount while the request carries no quantity of its own.
        const std::int64_t quantity = r.quantity > 0 ? r.quantity : r.requested_quantity;
        const bool chosen = offset + i == selected;
        const bool open = r.status == ShortLocateStatus::Quoted;
        // The widths match the column titles above, so change both together. A price of zero or
        // less shows as "--". The chosen style wins over the one for open offers.
        lines[first + i] =
            Line(fmt::format("  {:<9} {:>9} {:>11}  {:<8}  {}", to_string(r.status), quantity,
                             r.price > 0 ? fixed(r.price, 4) : std::string("--"),
                             expiry_text(r.expires_at), r.id),
                 chosen ? kChosen : (open ? Style{Color::White, std::nullopt, true} : kLabel));
    }
    // With an inner height of 8 the quantity field is on row 5 and the message has rows 6 and 7.
    // With a height of 5 the message gets only the last row, 4.
    const std::size_t message_row = std::size_t{inner.height} - (bottom >= 3 ? 2u : 1u);
    if (popup.entering && bottom >= 3) {
        lines[inner.height - 3] = Line(std::vector<Span>{
            Span("  Quantity ", kLabel), Span(popup.quantity_text + "▌", kFocusedInput),
            Span("  shares   Enter:ask   Esc:back", kHint)});
    }
    // A short popup has no row of its own for the field, so it goes on the message row.
    if (popup.entering && bottom < 3) {
        lines[message_row] = Line(std::vector<Span>{
            Span("  Quantity ", kLabel), Span(popup.quantity_text + "▌", kFocusedInput)});
    }
    if (!popup.message.empty()) {
        popup_message_lines(lines, message_row, popup.message, inner.width);
    } else if (!popup.entering) {
        // The key help is held back during entry; in a short popup it would overwrite the quantity
        // field just put on this row.
        lines[message_row] =
            Line("  ↑↓:select  Enter:locate  a:accept  n:decline  Esc:close", kLabel);
    }
    term::Paragraph{std::move(lines), std::nullopt, {}}.render(inner, buf);
}

}  // namespace brevalto::tui
