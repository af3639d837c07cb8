// A broker for tests: records every call and answers from a script.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brevalto/broker.hpp"

namespace brevalto::tui::testing {

// Stands in for a broker: an operation passes its call as one line to `record`, which logs it and
// hands back a scripted error if one is due; otherwise the operation answers from the public
// fields. Cancels and closes first pass a gate that `hold` shuts and opens. The log and the
// scripted errors share `mutex_`, while the gate has its own lock, so a held call does not block
// the others. The public fields have no lock: set them while no other thread is calling.
class ScriptedBroker final : public Broker {
  public:
    // Every call as one line, such as "place_order AAPL BUY LIMIT 1 10.5 - DAY".
    [[nodiscard]] std::vector<std::string> calls() const {
        // Returns a copy made under the lock, so a test can look through it while other threads go
        // on calling.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear_calls() {
        // Only the log is emptied; scripted errors not used yet stay in place.
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // The next operation of any kind fails with this error (once).
    void fail_next(Error e) {
        // Errors queue up: two calls here fail the next two operations, in the order given.
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(e));
    }
    // The next call of `operation` (such as "refresh_orders") fails with this error (once).
    void fail_next(std::string operation, Error e) {
        // The name is compared with the first word of the recorded line and has to match it
        // exactly.
        std::lock_guard lock(mutex_);
        named_failures_.emplace_back(std::move(operation), std::move(e));
    }

    // While held, cancels and closes wait before they answer: a slow broker.
    void hold(bool held) {
        {
            // The inner block releases the lock before the notify, so a woken thread need not wait
            // for it again.
            std::lock_guard lock(hold_mutex_);
            held_ = held;
        }
        released_.notify_all();
    }

    // What the refresh calls return, as copies, until a test changes them.
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::string place_result = "ok";
    bool pushes = false;  // answer of pushes_positions_and_orders
    // What searches find: the matches whose name starts with the text.
    std::vector<SymbolMatch> matches;
    // Called by a search (on the caller's thread) before it answers: a test may hold it there.
    std::function<void(std::string_view)> before_search;

    // Absent values become "-", so each field keeps its place in the line. The position effect and
    // instrument come last: a plain limit order reads "place_order AAPL BUY LIMIT 1 10.5 - DAY -
    // -".
    Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                    std::string_view order_type, double quantity,
                                    std::optional<double> limit_price,
                                    std::optional<double> stop_price, std::string_view tif,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override {
        auto opt = [](std::optional<double> v) { return v ? fmt::format("{}", *v) : "-"; };
        auto opt_text = [](std::optional<std::string_view> v) {
            return v ? std::string(*v) : std::string("-");
        };
        if (auto e = record(fmt::format("place_order {} {} {} {} {} {} {} {} {}", symbol, side,
                                        order_type, quantity, opt(limit_price), opt(stop_price),
                                        tif, opt_text(position_effect), opt_text(instrument_id))))
            return fail(*e);
        return place_result;
    }
    Result<std::string> cancel_order(std::string_view account_id,
                                     std::string_view order_id) const override {
        // Waits before recording, so a held cancel is not in `calls()` until it is released, and
        // only then takes a scripted error.
        wait_while_held();
        if (auto e = record(fmt::format("cancel_order {} {}", account_id, order_id)))
            return fail(*e);
        return std::string("cancelled");
    }
    Result<std::string> close_position(std::string_view code,
                                       std::string_view symbol) const override {
        // The same gate and order as for a cancel: nothing is logged while the call is held.
        wait_while_held();
        if (auto e = record(fmt::format("close_position {} {}", code, symbol))) return fail(*e);
        return std::string("closed");
    }
    Result<std::vector<SymbolMatch>> search_symbols(std::string_view text) const override {
        if (auto e = record(fmt::format("search_symbols {}", text))) return fail(*e);
        // Runs with no lock held, so the hook may block or read `calls()` without a deadlock. The
        // search is already logged by then; one that fails by script never gets here.
        if (before_search) before_search(text);
        std::vector<SymbolMatch> found;
        for (const auto& m : matches) {
            // The comparison is case-sensitive. Matches without a name are passed over, and an
            // empty text finds all that have one.
            if (m.name && m.name->starts_with(text)) found.push_back(m);
        }
        return found;
    }
    Result<Instrument> instrument_details(std::string_view symbol) const override {
        if (auto e = record(fmt::format("instrument_details {}", symbol))) return fail(*e);
        Instrument i;
        i.symbol = std::string(symbol);
        return i;
    }
    Result<void> switch_account(std::string_view account_id) const override {
        if (auto e = record(fmt::format("switch_account {}", account_id))) return fail(*e);
        return {};
    }
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override {
        if (auto e = record(fmt::format("subscribe_quotes {}", fmt::join(symbols, ","))))
            return fail(*e);
        return {};
    }
    // "subscribe_depth +A,B -C": the symbols added and removed.
    Result<void> subscribe_depth(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override {
        // An empty list leaves its sign bare: adding A and B and removing nothing reads
        // "subscribe_depth +A,B -".
        if (auto e = record(fmt::format("subscribe_depth +{} -{}", fmt::join(add, ","),
                                        fmt::join(remove, ","))))
            return fail(*e);
        return {};
    }
    Result<void> subscribe_time_and_sales(const std::vector<std::string>& add,
                                          const std::vector<std::string>& remove) const override {
        if (auto e = record(fmt::format("subscribe_time_and_sales +{} -{}", fmt::join(add, ","),
                                        fmt::join(remove, ","))))
            return fail(*e);
        return {};
    }
    // Neither logged nor able to use up a scripted error, so asking does not disturb a test's
    // script.
    bool pushes_positions_and_orders() const override { return pushes; }
    Result<std::vector<Position>> refresh_positions() const override {
        if (auto e = record("refresh_positions")) return fail(*e);
        return positions;
    }
    Result<std::vector<Order>> refresh_orders() const override {
        if (auto e = record("refresh_orders")) return fail(*e);
        return orders;
    }
    std::string name() const override { return "scripted"; }
    // The two numbers are left out of the log; only the operation's name is recorded.
    Result<void> request_order_history(std::int64_t, std::int64_t) const override {
        if (auto e = record("request_order_history")) return fail(*e);
        return {};
    }
    Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) const override {
        if (auto e = record(fmt::format("short_locate_issue {} {}", symbol, quantity)))
            return fail(*e);
        return {};
    }
    Result<void> short_locate_accept(std::string_view id) const override {
        if (auto e = record(fmt::format("short_locate_accept {}", id))) return fail(*e);
        return {};
    }
    Result<void> short_locate_decline(std::string_view id) const override {
        if (auto e = record(fmt::format("short_locate_decline {}", id))) return fail(*e);
        return {};
    }
    // There is no result to carry an error, but the call can still use up a scripted one, which is
    // then dropped.
    void disconnect() const override { (void)record("disconnect"); }

  private:
    void wait_while_held() const {
        std::unique_lock lock(hold_mutex_);
        // Returns at once when nothing is held. While it sleeps the lock is free, so `hold(false)`
        // can get in; the condition is checked again after each wake-up.
        released_.wait(lock, [&] { return !held_; });
    }

    // Logs first, so a call that fails shows in `calls()` too. An error for this operation goes
    // before the general queue: with X queued for any call and Y for refresh_orders,
    // refresh_orders gets Y and X waits for the next call. An empty result means success.
    std::optional<Error> record(std::string call) const {
        std::lock_guard lock(mutex_);
        // Taken before `call` is moved into the log. A line without a space, such as "disconnect",
        // is the name as a whole.
        const std::string operation = call.substr(0, call.find(' '));
        calls_.push_back(std::move(call));
        for (auto it = named_failures_.begin(); it != named_failures_.end(); ++it) {
            if (it->first != operation) continue;
            // Moved out before the erase, which destroys the entry. The scan runs from the front,
            // so errors for the same operation are used in the order they were added.
            Error e = std::move(it->second);
            named_failures_.erase(it);
            return e;
        }
        if (failures_.empty()) return std::nullopt;
        Error e = std::move(failures_.front());
        failures_.pop_front();
        return e;
    }

    // Mutable because the broker's operations are const and still have to lock, log and use up
    // errors.
    mutable std::mutex mutex_;
    mutable std::mutex hold_mutex_;
    mutable std::condition_variable released_;
    bool held_ = false;
    mutable std::vector<std::string> calls_;
    mutable std::deque<Error> failures_;
    mutable std::vector<std::pair<std::string, Error>> named_failures_;
};

}  // namespace brevalto::tui::testing
