// The panic worker: cancels, then closes, one broker call after another, reporting as it goes.
#include "panic.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "debug_log.hpp"
#include "order_gate.hpp"

namespace brevalto::tui {
namespace {

// Carries a confirmed panic from the popup's key to a worker thread and brings its progress back
// to the status line. start_panic gathers the targets and gates the closes on the loop's thread;
// run_panic then makes the broker calls one at a time, cancels ahead of closes, and carries on
// past a failure. The two threads meet in PanicProgress, whose text and closes are guarded by its
// mutex once the worker runs. poll_panic has to be called on each loop turn: it takes over what
// was reported, records the closes and joins the worker when it has ended.
struct Tally {
    std::size_t cancelled = 0;
    std::size_t closed = 0;
    std::vector<std::string> failures;
};

std::string summary(const Tally& tally, const PanicTargets& targets, bool flatten) {
    std::string text =
        fmt::format("Panic: cancelled {} of {} orders", tally.cancelled, targets.order_ids.size());
    if (flatten) {
        text += fmt::format(", closed {} of {} positions", tally.closed, targets.closes.size());
    }
    if (!tally.failures.empty()) text += fmt::format(" — {}", fmt::join(tally.failures, "; "));
    return text;
}

// The lock is let go before the signal, so a loop woken by it need not wait for this thread to
// release the mutex. A new text replaces one the loop has not read yet, so the status line may
// skip steps.
void report(PanicProgress& progress, std::string text) {
    {
        std::lock_guard lock(progress.mutex);
        progress.text = std::move(text);
    }
    if (progress.wake_up) progress.wake_up->signal();
}

void run_panic(const std::shared_ptr<const Broker>& broker, const std::string& account,
               const PanicTargets& targets, bool flatten, PanicProgress& progress) {
    Tally tally;
    const std::size_t orders = targets.order_ids.size();
    for (std::size_t i = 0; i < orders; ++i) {
        const std::string& id = targets.order_ids[i];
        report(progress, fmt::format("Panic: cancelling {} of {} orders…", i + 1, orders));
        const auto cancelled = broker->cancel_order(account, id);
        debug_log("panic cancel {}: {}", id, cancelled ? *cancelled : cancelled.error().display());
        // A failed cancel is noted under its order id and the loop goes on, so one refusal does
        // not leave the remaining orders untouched.
        if (cancelled) {
            ++tally.cancelled;
        } else {
            tally.failures.push_back(fmt::format("{}: {}", id, cancelled.error().display()));
        }
    }
    if (flatten) {
        const std::size_t closes = targets.closes.size();
        for (std::size_t i = 0; i < closes; ++i) {
            const auto& close = targets.closes[i];
            // A blocked close makes no broker call but still counts in the total: with three
            // positions, one of them blocked and the others closed, the summary says closed 2 of 3
            // and gives the gate's text.
            if (!close.blocked.empty()) {
                tally.failures.push_back(fmt::format("{}: {}", close.symbol, close.blocked));
                continue;
            }
            report(progress, fmt::format("Panic: cancelled {} of {} orders, closing {} of {} "
                                         "positions…",
                                         tally.cancelled, orders, i + 1, closes));
            OrderTiming timing;
            const auto closed =
                broker->close_position_timed(timing, close.position_id, close.symbol);
            // A refused close placed nothing; one whose outcome is unknown may have.
            if (closed || closed.error().kind == ErrorKind::OutcomeUnknown) {
                std::lock_guard lock(progress.mutex);
                progress.closes.push_back({std::move(timing), close.symbol});
            }
            debug_log("panic close {}: {}", close.symbol,
                      closed ? *closed : closed.error().display());
            if (closed) {
                ++tally.closed;
            } else {
                // An unknown outcome ends up here too: its timing was handed over above, but it is
                // not counted as closed.
                tally.failures.push_back(
                    fmt::format("{}: {}", close.symbol, closed.error().display()));
            }
        }
    }
    report(progress, summary(tally, targets, flatten));
}

void start_panic(App& app, bool flatten) {
    app.mode = Mode::Normal;
    // The worker gets its own share of the broker, which keeps the object alive even if app.broker
    // is replaced while the calls run.
    const auto broker = app.broker;
    if (!broker) {
        app.status = "Not connected";
        return;
    }
    PanicTargets targets = panic_targets(app);
    if (flatten) {
        // Closes pass the gate on this thread, as every other order does; only a repeat within
        // the duplicate window stops one.
        for (auto& close : targets.closes) {
            // A target carries no quantity, so the position is looked up again by its shown symbol
            // to build the order that the gate needs.
            const Position* held = nullptr;
            for (const Position& p : app.state.positions) {
                if (shown_symbol(p).value_or("") == close.symbol) {
                    held = &p;
                    break;
                }
            }
            const auto order = held ? closing_order(*held, close.symbol) : std::nullopt;
            if (!order) continue;
            if (auto refused = gate_order(app, *order)) close.blocked = std::move(*refused);
        }
    } else {
        // panic_targets lists the closes for either key, so they are dropped here when only the
        // orders are to be cancelled.
        targets.closes.clear();
    }
    const std::string account =
        app.state.current_account ? app.state.current_account->id : std::string();
    auto progress = std::make_shared<PanicProgress>();
    progress->text = "Panic: starting…";
    progress->wake_up = app.wake;
    debug_log("panic: {} orders to cancel, {} positions to close", targets.order_ids.size(),
              targets.closes.size());
    // The lambda holds copies and shared pointers, with no reference to `app`, so the loop can go
    // on changing `app` while the worker runs.
    auto thread = OwnedThread::start(
        "panic", [broker, account, targets = std::move(targets), flatten, progress] {
            run_panic(broker, account, targets, flatten, *progress);
        });
    // app.panic is filled in only after the thread has started, so a failed start leaves no task
    // for poll_panic to follow.
    if (!thread) {
        app.status = fmt::format("Panic failed: {}", thread.error().text);
        return;
    }
    app.panic.thread = std::move(*thread);
    app.panic.progress = std::move(progress);
    // An empty `shown` differs from the starting text, so the poll just below puts a progress text
    // on the status line at once.
    app.panic.shown.clear();
    // Kept with the task because the closes are recorded on later turns, when app.key_moment may
    // belong to another key.
    app.panic.key = app.key_moment;
    (void)poll_panic(app);
}

}  // namespace

// Both the popup and start_panic call this, so the targets are worked out again at the confirming
// key, not taken from what the popup last showed.
PanicTargets panic_targets(const App& app) {
    PanicTargets targets;
    for (const Order* order : sorted_orders(app)) {
        // An order without a status is treated as working unless its finalStatus is set, so it is
        // cancelled and not passed over.
        if (order->status && is_final_status(*order->status)) continue;
        if (order->finalStatus.value_or(false)) continue;
        const std::string id = order_handle(*order).value_or("");
        if (!id.empty()) targets.order_ids.push_back(id);
    }
    for (const Position& position : app.state.positions) {
        const double held = position.quantity.value_or(0.0);
        const std::string symbol = shown_symbol(position).value_or("");
        if (!std::isfinite(held) || held == 0 || symbol.empty()) continue;
        targets.closes.push_back({close_id(position), symbol, {}});
    }
    return targets;
}

void open_panic(App& app) {
    if (!app.connected()) {
        app.status = "Not connected";
        return;
    }
    // running() stays true until poll_panic has joined the worker, which keeps a second panic from
    // replacing the thread of the first.
    if (app.panic.running()) {
        app.status = "Panic already running";
        return;
    }
    app.mode = Mode::Panic;
}

namespace {

void leave_panic(App& app) {
    app.mode = Mode::Normal;
}
void cancel_all(App& app) {
    start_panic(app, false);
}
void flatten_all(App& app) {
    start_panic(app, true);
}

using term::KeyCode;
const KeyBinding kPanicKeys[] = {
    {"y",
     "cancel every working order of the account",
     {KeyCode::Char, U'y'},
     {},
     false,
     key_action<cancel_all>},
    {"f",
     "cancel every working order and close every position",
     {KeyCode::Char, U'f'},
     {},
     false,
     key_action<flatten_all>},
    {"Esc", "do nothing", {KeyCode::Esc}, {}, false, key_action<leave_panic>},
};

}  // namespace

std::span<const KeyBinding> panic_keys() {
    return kPanicKeys;
}

void handle_panic_key(App& app, const term::KeyEvent& key) {
    dispatch_key(kPanicKeys, app, key);
}

bool poll_panic(App& app) {
    PanicTask& task = app.panic;
    if (!task.progress) return false;
    // Read before asking whether it ended: the last text is in by then.
    const bool ended = task.thread.finished();
    std::string text;
    std::vector<PanicClose> closes;
    {
        std::lock_guard lock(task.progress->mutex);
        text = task.progress->text;
        // The swap empties the shared list under the lock, so each close is recorded once and the
        // recording itself runs without holding up the worker.
        closes.swap(task.progress->closes);
    }
    for (const PanicClose& close : closes) record_order(app, task.key, close.timing, close.symbol);
    bool changed = false;
    // The comparison is with the last progress text and not with app.status, so another message
    // that has since taken the status line stays until the worker says something new.
    if (text != task.shown) {
        app.status = text;
        task.shown = std::move(text);
        changed = true;
    }
    if (ended) {
        // The join comes first, then a fresh thread object makes running() false, and dropping
        // `progress` makes later polls return at once.
        task.thread.join();
        task.thread = OwnedThread();
        task.progress.reset();
        task.shown.clear();
    }
    return changed;
}

}  // namespace brevalto::tui
