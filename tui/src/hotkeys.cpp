// Hotkey matching and the actions limit_buy, limit_sell, close_half and close_position.
#include "hotkeys.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "brevalto/price_tick.hpp"
#include "debug_log.hpp"
#include "form_text.hpp"
#include "latency.hpp"
#include "order_entry.hpp"
#include "order_gate.hpp"

namespace brevalto::tui {
namespace {

using term::KeyCode;

// Reads configured key texts as keys, finds the first binding that fits a key press and carries
// out its action on the active symbol. A press enters through handle_hotkey, which checks the
// symbol, the action and the quantity. Buying, selling and closing half then share place_limit,
// which prices from a live quote, rounds to the tick, asks the order gate and only then sends;
// closing a whole position goes to close_through_gate instead. A step that refuses leaves its
// reason in app.status and nothing after it runs. Key texts are parsed again for each match, so
// there is no parsed copy to keep in step with the configuration.
std::optional<HotkeyKey> named_key(std::string_view name) {
    static constexpr std::pair<std::string_view, KeyCode> kNames[] = {
        {"Enter", KeyCode::Enter},         {"Esc", KeyCode::Esc},    {"Tab", KeyCode::Tab},
        {"Backspace", KeyCode::Backspace}, {"Up", KeyCode::Up},      {"Down", KeyCode::Down},
        {"Left", KeyCode::Left},           {"Right", KeyCode::Right}};
    for (const auto& [text, code] : kNames) {
        if (name == text) return HotkeyKey{code, 0, {}};
    }
    if (name == "Space") return HotkeyKey{KeyCode::Char, U' ', {}};
    // One byte is that character; in UTF-8 text that can only be ASCII.
    if (name.size() == 1 && static_cast<unsigned char>(name[0]) < 0x80) {
        // The test for a byte under 0x80 keeps this cast right even where char is signed. Case is
        // kept, so "C" and "c" are different keys.
        return HotkeyKey{KeyCode::Char, static_cast<char32_t>(name[0]), {}};
    }
    // An empty or unknown name ends here, and so does a single character beyond ASCII: é is two
    // bytes in UTF-8.
    return std::nullopt;
}

// The pressed key as a binding would name it: the back-tab key is Shift+Tab.
HotkeyKey pressed(const term::KeyEvent& key) {
    if (key.code == KeyCode::BackTab) {
        term::Modifiers m = key.modifiers;
        // Set even when the terminal leaves it out, so a back-tab fits a "Shift+Tab" binding and
        // never a plain "Tab" one.
        m.shift = true;
        return {KeyCode::Tab, 0, m};
    }
    // match_hotkey compares ch for every key, and named_key gives 0 for keys that are not
    // characters, so it has to be 0 here too.
    return {key.code, key.code == KeyCode::Char ? key.ch : 0, key.modifiers};
}

// The result points into app.state.positions, so it must not be kept across a change to that list.
// Null when no position has the symbol.
const Position* position_of(const App& app, const std::string& symbol) {
    const auto& positions = app.state.positions;
    const auto it = std::find_if(positions.begin(), positions.end(),
                                 [&](const Position& p) { return p.symbol == symbol; });
    return it == positions.end() ? nullptr : &*it;
}

// CloseHalf is separate from the side because closing a long position sells and closing a short
// one buys. In place_limit it decides only the log line and the verb of the status.
enum class LimitAction { Buy, Sell, CloseHalf };

struct LimitOrder {
    LimitAction action;
    Side side;
    double quantity;
    // Added with its sign on either side of the market; none counts as 0.
    std::optional<double> price_offset;
};

// The quantity is used as given: callers must already have made sure that it is finite and above
// zero.
void place_limit(App& app, const std::string& symbol, const LimitOrder& order) {
    const auto reference = live_reference_price(app, symbol, order.side);
    if (!reference) {
        app.status = reference.error();
        return;
    }
    const double offset = order.price_offset.value_or(0.0);
    // With a reference of 10.50 and an offset of -0.10 this is 10.40, for a buy and a sell alike.
    const double computed = *reference + offset;
    // The configuration accepts any offset, and a quote may hold any number: a limit price that
    // is not a number would go out as one.
    if (!std::isfinite(offset)) {
        app.status = fmt::format("Invalid hotkey price offset: {}", offset);
        return;
    }
    // On the instrument's tick, rounded toward the passive side: never more aggressive than
    // the binding asked for.
    const auto on_tick = to_tick(computed, price_increment(app.state.instruments, symbol),
                                 order.side == Side::Buy ? TickRounding::Down : TickRounding::Up);
    // With a tick of 0.01, a computed 10.507 becomes 10.50 for a buy and 10.51 for a sell. A large
    // negative offset can take the price to zero or below, as -11 on 10.50 does, and such an order
    // stops here.
    if (!on_tick || *on_tick <= 0) {
        app.status = fmt::format("Invalid hotkey price for {}: {}", symbol, computed);
        return;
    }
    const double price = *on_tick;
    // The gate is asked last, with the rounded price and the quantity that are sent below, so it
    // judges the very order that goes out.
    if (auto refused = gate_order(
            app,
            {{}, symbol, std::string(side_text(order.side)), "LIMIT", order.quantity, price})) {
        app.status = std::move(*refused);
        return;
    }
    // Stands for LimitAction::Buy, whose case leaves it alone.
    const char* verb = "Buy";
    switch (order.action) {
        case LimitAction::Buy:
            debug_log("hotkey limit_buy {} x{} @ {:.2f}", symbol, order.quantity, price);
            break;
        case LimitAction::Sell:
            debug_log("hotkey limit_sell {} x{} @ {:.2f}", symbol, order.quantity, price);
            verb = "Sell";
            break;
        case LimitAction::CloseHalf:
            debug_log("hotkey close_half {} x{} @ {:.2f}", symbol, order.quantity, price);
            verb = "Close ½";
            break;
    }
    const auto sent =
        place_order_recorded(app, app.key_moment, symbol, order.side == Side::Buy ? "BUY" : "SELL",
                             "LIMIT", order.quantity, price, "DAY");
    if (sent) {
        app.status = fmt::format("{} {} ×{} @ {:.2f} → {}", verb, symbol,
                                 whole_number_text(order.quantity), price, *sent);
    } else {
        app.status = send_failure_text(verb, sent.error());
    }
}

}  // namespace

std::optional<HotkeyKey> parse_hotkey_key(std::string_view text) {
    term::Modifiers modifiers;
    std::size_t start = 0;
    // Each turn takes the text up to the next "+" and moves start past it. "Ctrl+Shift+Enter" sets
    // ctrl, then shift, and leaves "Enter" for named_key.
    for (std::size_t plus; (plus = text.find('+', start)) != std::string_view::npos;
         start = plus + 1) {
        const std::string_view part = text.substr(start, plus - start);
        if (part == "Shift") modifiers.shift = true;
        if (part == "Alt") modifiers.alt = true;
        if (part == "Ctrl") modifiers.ctrl = true;
    }
    auto key = named_key(text.substr(start));
    if (key) key->modifiers = modifiers;
    return key;
}

bool match_hotkey(const HotkeyBinding& binding, const term::KeyEvent& key) {
    const auto bound = parse_hotkey_key(binding.key);
    if (!bound) return false;
    const HotkeyKey press = pressed(key);
    if (bound->code != press.code || bound->ch != press.ch) return false;
    // The allowance goes one way. A "!" reported without Shift fits both "!" and "Shift+!"; one
    // reported with Shift fits only "Shift+!".
    term::Modifiers with_shift = press.modifiers;
    with_shift.shift = true;
    return bound->modifiers == press.modifiers || bound->modifiers == with_shift;
}

void handle_hotkey(App& app, const term::KeyEvent& key) {
    if (!app.broker) return;
    const auto& bindings = app.config.hotkeys;
    // The order in the configuration decides: a second binding on the same key is not reached.
    const auto found = std::find_if(bindings.begin(), bindings.end(),
                                    [&](const HotkeyBinding& b) { return match_hotkey(b, key); });
    if (found == bindings.end()) return;
    // A copy, like the symbol below, so neither depends on app staying unchanged while the calls
    // that follow work on it.
    const HotkeyBinding binding = *found;
    if (!app.active_symbol) {
        app.status = "No active symbol — navigate to a position or order first";
        return;
    }
    const std::string symbol = *app.active_symbol;
    const std::string& action = binding.action;

    if (action == "limit_buy" || action == "limit_sell") {
        const double quantity = binding.quantity.value_or(1.0);
        // The configuration accepts any number; an order for nothing, for a negative amount or
        // for NaN is never what the binding meant.
        if (!std::isfinite(quantity) || quantity <= 0) {
            app.status = fmt::format("Invalid hotkey quantity: {}", quantity);
            return;
        }
        const bool buy = action == "limit_buy";
        place_limit(app, symbol,
                    {buy ? LimitAction::Buy : LimitAction::Sell, buy ? Side::Buy : Side::Sell,
                     quantity, binding.price_offset});
    } else if (action == "close_half" || action == "close_position") {
        const Position* position = position_of(app, symbol);
        if (position == nullptr) {
            app.status = fmt::format("No open position in {}", symbol);
            return;
        }
        if (action == "close_half") {
            // Closing half never opens a position or turns it round: nothing held, nothing sent.
            const double held = position->quantity.value_or(0.0);
            // A short position has a negative quantity, so only zero means nothing held. An
            // unknown quantity was read as 0 and ends here as well.
            if (!std::isfinite(held) || held == 0) {
                app.status = fmt::format("No open position in {}", symbol);
                return;
            }
            // Half, at least one, not made whole (5 gives 2.5), and never more than is held.
            const double quantity = std::min(std::max(std::abs(held) / 2, 1.0), std::abs(held));
            // Holding 1.5 sells 1, holding 0.5 sells 0.5, and a short of -5 buys 2.5. The
            // binding's own quantity and offset play no part.
            place_limit(app, symbol,
                        {LimitAction::CloseHalf, held > 0 ? Side::Sell : Side::Buy, quantity,
                         std::nullopt});
            return;
        }
        debug_log("hotkey close_position {}", symbol);
        app.status = close_through_gate(app, *position, symbol);
    } else {
        app.status = fmt::format("Unknown hotkey action: {}", action);
    }
}

}  // namespace brevalto::tui
