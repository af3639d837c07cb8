// The order entry form: typing, toggles, focus, the price taken from the quote, and sending.
#include "order_entry.hpp"

#include <fmt/format.h>

#include "brevalto/price_tick.hpp"
#include "form_text.hpp"

namespace brevalto::tui {
namespace {

// Turns keys and pasted text into an order form, and the form into an order.
// `handle_order_entry_key` finds the key in a table; the editing handlers change the form and then
// let `fill_price` put the quote's price into an empty price field. Enter runs `send_order`, which
// checks the texts, passes the order through the gate and places it, reporting each result in
// `form.message`. Opening the form resets it, and leaving it gives the quote subscription back to
// the active symbol.
std::string price_text(double price) {
    return fmt::format("{:.2f}", price);
}

// Null when the focus is on a choice instead of a text, so callers must check for it unless they
// already know the field.
std::string* text_field(OrderForm& form) {
    switch (form.focused_field) {
        case kOrderSymbol:
            return &form.symbol_text;
        case kOrderQuantity:
            return &form.quantity_text;
        case kOrderPrice:
            return &form.price_text;
        default:
            return nullptr;
    }
}

// Each choice has two values, so Left, Right and Space all do the same. On a text field nothing
// happens.
void flip_toggle(OrderForm& form) {
    switch (form.focused_field) {
        case kOrderSide:
            form.side = form.side == Side::Buy ? Side::Sell : Side::Buy;
            break;
        case kOrderType:
            form.order_type =
                form.order_type == OrderType::Limit ? OrderType::Market : OrderType::Limit;
            break;
        case kOrderTimeInForce:
            form.time_in_force =
                form.time_in_force == TimeInForce::Day ? TimeInForce::Gtc : TimeInForce::Day;
            break;
        default:
            break;
    }
}

void type_character(OrderForm& form, char32_t c) {
    switch (form.focused_field) {
        case kOrderSymbol:
            // Only ASCII letters are raised, as 'a' to 'A'; other characters go in as typed.
            append_char(form.symbol_text, c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
            break;
        case kOrderQuantity:
        case kOrderPrice:
            // Anything but digits and points is dropped without a message, which is why pasted
            // numbers do not come this way.
            if ((c >= U'0' && c <= U'9') || c == U'.') append_char(*text_field(form), c);
            break;
        default:
            if (c == U' ') flip_toggle(form);
            break;
    }
}

void move_focus(App& app, bool backwards) {
    OrderForm& form = app.order_form;
    // Quotes are asked for when the focus leaves the symbol, not at each letter, so half-typed
    // symbols are not subscribed.
    if (form.focused_field == kOrderSymbol && !form.symbol_text.empty()) {
        subscribe_quotes(app, form.symbol_text);
    }
    // A step back is written as count - 1 forward, which keeps the sum from going negative: from
    // field 0 it gives count - 1, the last field.
    const int step = backwards ? kOrderFieldCount - 1 : 1;
    form.focused_field =
        ((form.focused_field % kOrderFieldCount + kOrderFieldCount) + step) % kOrderFieldCount;
}

// Shows the quote's price as soon as there is one, and again after the field was cleared.
void fill_price(App& app) {
    OrderForm& form = app.order_form;
    // Text already in the price field is left alone, so a later quote cannot replace what the
    // trader typed.
    if (!form.price_text.empty() || form.symbol_text.empty()) return;
    if (auto price = live_reference_price(app, form.symbol_text, form.side)) {
        form.price_text = price_text(*price);
    }
}

const char* side_verb(Side side) {
    return side == Side::Buy ? "Buy" : "Sell";
}

// Digits with at most one point among them: what typing can put into a quantity or price.
bool is_decimal_text(std::string_view text) {
    bool digit = false;
    bool point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // A lone "." or an empty text is refused, while "5." and ".5" pass.
    return digit;
}

// The checks run in order and the first failure ends the attempt with its message. The form stays
// open with its texts, so the trader can correct them and press Enter again.
void send_order(App& app) {
    OrderForm& form = app.order_form;
    const auto broker = app.broker;
    if (!broker) {
        form.message = "Not connected";
        return;
    }
    const std::string symbol = ascii_upper(trim(form.symbol_text));
    if (symbol.empty()) {
        form.message = "Enter symbol";
        return;
    }
    const auto quantity = read_decimal(form.quantity_text);
    if (!quantity || *quantity <= 0) {
        form.message = "Enter valid quantity";
        return;
    }
    // Stays empty for a market order, whatever the price field holds.
    std::optional<double> limit_price;
    if (form.order_type == OrderType::Limit) {
        limit_price = read_decimal(form.price_text);
        if (!limit_price || *limit_price <= 0) {
            form.message = "Enter valid price";
            return;
        }
        // A typed price is what the trader means: one off the tick is refused, not moved.
        const double tick = price_increment(app.state.instruments, symbol);
        const auto on_tick = to_tick(*limit_price, tick, TickRounding::Exact);
        if (!on_tick) {
            form.message = fmt::format("Price {} is not on the tick {} of {}",
                                       trim(form.price_text), tick, symbol);
            return;
        }
        // The gate and the broker both get the value that `to_tick` returned. With a tick of 0.01,
        // 10.01 goes on, while 10.005 was refused above.
        limit_price = on_tick;
    }
    const char* type = form.order_type == OrderType::Limit ? "LIMIT" : "MARKET";
    // The gate must come before the order is placed: a text from it is the reason for refusal, and
    // nothing is sent.
    if (auto refused = gate_order(
            app, {{}, symbol, std::string(side_text(form.side)), type, *quantity, limit_price})) {
        form.message = std::move(*refused);
        return;
    }
    form.message = "Sending…";
    const auto sent =
        place_order_recorded(app, app.key_moment, symbol, side_text(form.side), type, *quantity,
                             limit_price, form.time_in_force == TimeInForce::Day ? "DAY" : "GTC");
    if (sent) {
        form.message = fmt::format("Sent: {}", *sent);
    } else if (sent.error().kind == ErrorKind::OutcomeUnknown) {
        // Kept apart from a plain error because the order may exist; "Error" alone would invite
        // sending it twice.
        form.message = send_failure_text(side_verb(form.side), sent.error());
    } else {
        form.message = fmt::format("Error: {}", sent.error().display());
    }
}

}  // namespace

std::string send_failure_text(std::string_view verb, const Error& error) {
    if (error.kind == ErrorKind::OutcomeUnknown) {
        return fmt::format("{}: outcome unknown — check Orders before sending again", verb);
    }
    return fmt::format("{} error: {}", verb, error.display());
}

void open_order_entry(App& app, Side side) {
    if (!app.broker) {
        app.status = "Not connected — press c to connect";
        return;
    }
    // The selected row comes before the active symbol, so the form opens on what the trader is
    // pointing at.
    std::string symbol = selected_row_symbol(app).value_or("");
    if (symbol.empty()) symbol = app.active_symbol.value_or("");

    OrderForm& form = app.order_form;
    // A full reset, so that no quantity, price or choice from an earlier order carries over.
    form = OrderForm{};
    form.side = side;
    if (!symbol.empty()) {
        form.symbol_text = symbol;
        // With the symbol known, typing starts at the quantity.
        form.focused_field = kOrderQuantity;
        subscribe_quotes(app, symbol);
        // Without a quote yet the price stays empty, and `fill_price` tries again on later keys.
        if (auto price = live_reference_price(app, symbol, side))
            form.price_text = price_text(*price);
    }
    app.mode = Mode::OrderEntry;
}

namespace {

void leave_order_entry(App& app) {
    app.mode = Mode::Normal;
    // The form may have moved the quote subscription to its own symbol: the active symbol's
    // quotes are what the screen and the hotkeys go on.
    if (app.active_symbol &&
        (app.quotes_symbols.empty() || app.quotes_symbols.front() != *app.active_symbol)) {
        subscribe_quotes(app, *app.active_symbol);
    }
}

// The editing keys fill the price from the quote afterwards, as any key but Enter and Esc does.
bool type_key(App& app, const term::KeyEvent& key) {
    type_character(app.order_form, key.ch);
    fill_price(app);
    return false;
}
bool toggle_key(App& app, const term::KeyEvent&) {
    flip_toggle(app.order_form);
    fill_price(app);
    return false;
}
bool backspace_key(App& app, const term::KeyEvent&) {
    // Deleting the price's last character empties the field, so the quote's price comes straight
    // back if there is one.
    if (std::string* text = text_field(app.order_form)) remove_last_char(*text);
    fill_price(app);
    return false;
}
// Terminals report Shift+Tab as a key of its own.
bool focus_key(App& app, const term::KeyEvent& key) {
    // Accepts both forms of Shift+Tab: the separate key code, and Tab with the shift modifier.
    move_focus(app, key.code == term::KeyCode::BackTab || key.modifiers.shift);
    fill_price(app);
    return false;
}

using term::KeyCode;
// `handle_order_entry_key` acts on this same table that `order_entry_keys` hands out, so a listed
// binding and its action change together.
const KeyBinding kOrderEntryKeys[] = {
    {"Enter", "send the order", {KeyCode::Enter}, {}, false, key_action<send_order>},
    {"Esc",
     "close the form without sending",
     {KeyCode::Esc},
     {},
     false,
     key_action<leave_order_entry>},
    {"Tab Shift+Tab",
     "next or previous field",
     {KeyCode::Tab},
     KeyMatch{KeyCode::BackTab},
     false,
     focus_key},
    {"← →",
     "change side, type or time in force",
     {KeyCode::Left},
     KeyMatch{KeyCode::Right},
     false,
     toggle_key},
    {"Backspace", "delete the last character", {KeyCode::Backspace}, {}, false, backspace_key},
    {"typing", "the symbol, quantity or price; Space changes a choice", {KeyCode::Char}, {}, false, type_key},
};

}  // namespace

std::span<const KeyBinding> order_entry_keys() {
    return kOrderEntryKeys;
}

void handle_order_entry_key(App& app, const term::KeyEvent& key) {
    // An extra `fill_price` does no harm, since it stops at a price already there.
    if (!dispatch_key(kOrderEntryKeys, app, key)) fill_price(app);
}

void paste_into_order_entry(App& app, std::string_view text) {
    OrderForm& form = app.order_form;
    std::string* field = text_field(form);
    if (field == nullptr) return;
    if (form.focused_field == kOrderSymbol) {
        // Goes through `type_character`, so a pasted "aapl" becomes "AAPL" just as if typed.
        for (const char32_t c : typable_characters(text)) type_character(form, c);
        fill_price(app);
        return;
    }
    // Typed one character at a time, "1,5" would be 15 and "-0.5" 0.5: a number is taken whole
    // or not at all.
    const std::string_view pasted = trim(text);
    // Refuses "1,5", "-0.5" and "1.2.3" before the field is touched, so the old text stays. Zero
    // passes here and is caught when sending.
    if (!is_decimal_text(pasted)) {
        form.message =
            fmt::format("Pasted text is not a {}: {}",
                        form.focused_field == kOrderQuantity ? "quantity" : "price", pasted);
        return;
    }
    *field = std::string(pasted);
    // Removes an earlier complaint, which no longer fits the field.
    form.message.clear();
    fill_price(app);
}

}  // namespace brevalto::tui
