// The screen: header, account box, quote line, positions and orders tables, status line and
// the popups drawn over them.
#include "render.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "brevalto/term/block.hpp"
#include "brevalto/term/clear.hpp"
#include "brevalto/term/layout.hpp"
#include "brevalto/term/paragraph.hpp"
#include "brevalto/term/table.hpp"
#include "brevalto/term/unicode.hpp"
#include "form_text.hpp"
#include "help.hpp"
#include "locate_popup.hpp"
#include "market_pane.hpp"
#include "palette.hpp"
#include "panic.hpp"
#include "search.hpp"
#include "watchlist.hpp"

namespace brevalto::tui {

using term::Color;
using term::Constraint;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

namespace {

// Paints the terminal screen from the application state into a buffer of cells. draw splits the
// screen into five rows, fills them from the top and lays the popup of the current mode over them
// last. draw_changed_parts repaints just the account box and the quote line, and uses the same
// screen_rows split, so both ways of drawing agree on where things lie. Text is mostly gathered as
// styled spans, joined into lines and set at a place, while the two tables first settle their
// scroll position and then build the visible rows. Those scroll positions and the kept hotkey
// legend live in App, so several functions need it writable.
constexpr Style kBadge = on(Color::Black, Color::Cyan);
constexpr Style kFocusedInput = on(Color::Black, Color::White);
constexpr Style kSelectedRow = on(Color::White, Color::Blue);

// What the broker streams has stopped moving: the event stream ended, or the market link is down.
bool stale(const App& app) {
    return app.stream_ended.has_value() || app.state.link_down.has_value();
}

// `v` with `decimals` digits after the point, as "{:.Nf}" writes it; std::to_chars is the
// cheaper of the two, and a frame writes hundreds of numbers.
std::string fixed(double v, int decimals) {
    // With two decimals the array has room for a sign, 44 digits, the point and the decimals. A
    // longer number makes to_chars report an error and goes through the slower formatter, so it is
    // never cut short.
    char text[48];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return fmt::format("{:.{}f}", v, decimals);  // too long for `text`
    return std::string(text, end);
}

// A missing value reads "--", which keeps it apart from a real zero, shown as "0.00".
std::string money(std::optional<double> v) {
    return v ? fixed(*v, 2) : "--";
}

// A profit or loss: bold green from zero up, bold red below; "--" dark gray.
Span pnl_span(std::optional<double> v, bool is_stale) {
    if (!v) return Span("--", kHint);
    // Staleness is tested before the sign, so a figure that has stopped moving loses its green or
    // red and can't be taken for a current one.
    if (is_stale) return Span(fixed(*v, 2), kStale);
    return Span(fixed(*v, 2), fg_bold(*v >= 0 ? Color::Green : Color::Red));
}

// Left-aligned and padded with spaces to `width` characters.
std::string padded(std::string_view text, std::size_t width) {
    std::size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "é" takes two
    // bytes but counts as one, so a width of 3 adds two spaces. A text already longer than `width`
    // is left whole.
    for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// Only spaces are removed, not tabs or other blanks, and a text made of nothing but spaces becomes
// empty.
std::string trim_end(std::string_view text) {
    const auto end = text.find_last_not_of(' ');
    return std::string(end == std::string_view::npos ? std::string_view()
                                                     : text.substr(0, end + 1));
}

// Bid, ask and last, then "delayed" or "ended" for a quote that is not live.
void quote_spans(std::vector<Span>& spans, const Quote& q, Style label, bool is_stale) {
    const std::pair<const char*, std::optional<double>> parts[] = {
        {"Bid ", q.bid}, {"Ask ", q.ask}, {"Last ", q.last}};
    // The styles are picked by the same index as `parts`, so the two arrays must keep the same
    // order and length.
    const Style values[] = {fg_bold(Color::Green), fg_bold(Color::Red), kPlain};
    const bool dim = is_stale || q.feed == QuoteFeed::Ended;
    for (std::size_t i = 0; i < 3; ++i) {
        // A price the quote lacks is left out together with its label, so the line has no gap or
        // "--" for it.
        if (!parts[i].second) continue;
        spans.emplace_back(parts[i].first, label);
        spans.emplace_back(fixed(*parts[i].second, 2), dim ? kStale : values[i]);
        spans.emplace_back("  ");
    }
    // The word comes from the quote's own feed. When the whole stream has stopped, a quote still
    // marked live is dimmed but gets no word after it.
    if (q.feed != QuoteFeed::Live) {
        spans.emplace_back(std::string(to_string(q.feed)), kHint);
        spans.emplace_back("  ");
    }
}

void draw_header(term::Buffer& buf, Rect area, const App& app) {
    std::vector<Span> spans;
    // A session drawn again from its journal says so first: nothing here reaches a broker.
    if (app.replay) spans.emplace_back(" REPLAY ", on(Color::Black, Color::Magenta));
    // Without a connection the badge names the configured broker, so the header is never without
    // one.
    const std::string broker =
        app.connected() ? app.broker_name
                        : (app.config.broker.broker_type == BrokerType::Ibkr ? "IBKR" : "dxTrade");
    spans.emplace_back(fmt::format(" {} ", broker), kBadge);
    if (const auto& current = app.state.current_account) {
        const std::size_t count = app.state.accounts.size();
        // Only a paperMoney equal to true gives PAPER; anything else reads LIVE, so an account is
        // not shown as paper by default. The hint about switching appears from two accounts up,
        // since with one there is nothing to switch to.
        spans.emplace_back(
            fmt::format("  {}  {}{}", current->accountCode.value_or(current->id),
                        current->paperMoney == true ? "PAPER" : "LIVE",
                        count >= 2 ? fmt::format("  ({} accounts — a:switch)", count) : ""),
            kPlain);
    } else {
        spans.emplace_back(app.connected() ? "" : "  press c to connect", kPlain);
    }
    spans.emplace_back("  ");
    // The order of the tests matters. An attempt to connect hides the other states, and the ended
    // stream has to be tested before the plain connected case, because app.connected() can still
    // be true then and the green badge would win.
    if (app.connecting) {
        spans.emplace_back(" CONNECTING… ", on(Color::Black, Color::Yellow));
    } else if (app.connected() && app.stream_ended) {
        // The stream that carried the account's updates has ended: DXtrade's push channel, or
        // the gateway connection itself.
        spans.emplace_back(app.broker_name == "ibkr" ? " GATEWAY LOST " : " PUSH CLOSED ",
                           on(Color::White, Color::Red));
    } else if (app.connected()) {
        spans.emplace_back(" CONNECTED ", on(Color::Black, Color::Green));
    } else {
        spans.emplace_back(" DISCONNECTED ", on(Color::White, Color::Red));
    }
    // Once the session has placed an order: its recent key-to-acknowledgement time.
    if (const auto ack = median_ack_ms(app.latency)) {
        // Both bounds belong to the calmer colour: 50 ms is still dark gray and 51 is yellow, 250
        // is still yellow and 251 is red.
        const Color color = *ack > 250 ? Color::Red : *ack > 50 ? Color::Yellow : Color::DarkGray;
        spans.emplace_back(fmt::format("  ack {:.1f} ms", *ack), fg(color));
    }
    buf.set_line(area.x, area.y, Line(std::move(spans)), area.width);
}

void draw_account_box(term::Buffer& buf, Rect area, const App& app) {
    const auto& m = app.state.metrics;
    // Takes a pointer to the member so that one test covers missing metrics for each figure:
    // without metrics the result is empty and the box shows "--".
    auto get = [&](std::optional<double> AccountMetrics::*field) {
        return m ? (*m).*field : std::optional<double>{};
    };
    const bool is_stale = stale(app);
    const Style value = is_stale ? kStale : kValue;
    term::Paragraph p;
    p.block = term::Block{term::Borders::All, kLabel, {}, {}};
    p.lines.emplace_back(std::vector<Span>{
        Span("  Equity ", kLabel), Span(money(get(&AccountMetrics::equity)), value),
        Span("     BP ", kLabel), Span(money(get(&AccountMetrics::stockBuyingPower)), value),
        Span("     Open P&L ", kLabel), pnl_span(get(&AccountMetrics::openPl), is_stale)});
    p.lines.emplace_back(std::vector<Span>{
        Span("  Day RPL ", kLabel), pnl_span(get(&AccountMetrics::dayClosedPl), is_stale),
        Span("     Margin ", kLabel), Span(money(get(&AccountMetrics::initialMargin)), value)});
    p.render(area, buf);
}

// "│  key:action  key:action…", kept in the app and built again when the bindings change.
const Line& hotkey_legend(App& app) {
    HotkeyLegend& legend = app.hotkey_legend;
    // While the bindings are unchanged the kept line is returned without any formatting. The
    // reference points into `app` and shows the new text once the legend is rebuilt.
    if (legend.bindings == app.config.hotkeys) return legend.line;
    std::vector<Span> spans;
    spans.emplace_back("│  ", kHint);
    bool first = true;
    for (const auto& binding : app.config.hotkeys) {
        if (!first) spans.emplace_back("  ", kHint);
        first = false;
        spans.emplace_back(
            fmt::format("{}:{}", short_key_text(binding.key), hotkey_action_label(binding)),
            fg(Color::Cyan));
    }
    // The bindings are stored beside the line they produced, since the next call compares against
    // them. Storing the line alone would give no way to tell that it is out of date.
    legend = {app.config.hotkeys, Line(std::move(spans))};
    return legend.line;
}

void draw_quote_line(term::Buffer& buf, Rect area, App& app) {
    std::vector<Span> spans;
    // Without an active symbol the hint takes the whole row, and the function returns before the
    // hotkey legend is drawn.
    if (!app.active_symbol) {
        spans.emplace_back(
            "  navigate to a position or order — that symbol becomes active for hotkeys", kHint);
        buf.set_line(area.x, area.y, Line(std::move(spans)), area.width);
        return;
    }
    spans.emplace_back("  ");
    spans.emplace_back(*app.active_symbol, kValue);
    spans.emplace_back("  ");
    if (auto q = app.state.quotes.find(*app.active_symbol); q != app.state.quotes.end()) {
        quote_spans(spans, q->second, kHint, stale(app));
    } else {
        spans.emplace_back("no quote", kHint);
        spans.emplace_back("  ");
    }
    const std::uint16_t end = buf.set_line(area.x, area.y, Line(std::move(spans)), area.width);
    // set_line returns the column after the last one written, so the legend starts right behind
    // the quote. In a row 120 wide starting at 0, a quote ending at column 34 leaves 86 columns
    // for it.
    const auto used = static_cast<std::uint16_t>(end - area.x);
    // The subtraction below is unsigned in the end, so the legend is drawn only when the quote has
    // left at least one column free.
    if (!app.config.hotkeys.empty() && used < area.width) {
        buf.set_line(end, area.y, hotkey_legend(app),
                     static_cast<std::uint16_t>(area.width - used));
    }
}

term::Block panel(std::string title, bool focused) {
    return term::Block{
        term::Borders::All, fg(focused ? Color::Cyan : Color::Gray), Line(std::move(title)), {}};
}

void add_cell(term::Row& row, Span span) {
    row.cells.push_back(Line(std::vector<Span>{std::move(span)}));
}

term::Row header_row(std::initializer_list<const char*> names) {
    term::Row row;
    for (const char* n : names) row.cells.emplace_back(n);
    row.style = fg_bold(Color::Yellow);
    return row;
}

std::vector<Constraint> percentages(std::initializer_list<std::uint16_t> widths) {
    std::vector<Constraint> out;
    for (auto w : widths) out.push_back(Constraint::percentage(w));
    return out;
}

void draw_positions(term::Buffer& buf, Rect area, App& app) {
    const bool focused = app.focus == Focus::Positions;
    const auto& positions = app.state.positions;
    term::Table table;
    table.block = panel(focused ? fmt::format(" Positions ({}) — Tab:switch ", positions.size())
                                : fmt::format(" Positions ({}) ", positions.size()),
                        focused);
    table.header = header_row({"Symbol", "Qty", "Cost", "Cost Basis", ""});
    // One width per header name, in the same order. A new column needs a name above, a width here
    // and a cell in the loop below.
    table.widths = percentages({28, 15, 20, 22, 15});
    table.highlight_style = kSelectedRow;
    // Only the rows in view are built.
    const std::size_t shown =
        table.scroll(area.intersection(buf.area()), app.positions_table, positions.size());
    // table.rows will hold just the visible rows, so the length of the whole list is given
    // separately.
    table.row_count = positions.size();
    // The offset is read after scroll has worked on app.positions_table, so the two must stay in
    // this order, or the rows built could belong to the previous scroll position.
    for (std::size_t i = app.positions_table.offset; i < app.positions_table.offset + shown; ++i) {
        const Position& p = positions[i];
        const std::string symbol = shown_symbol(p).value_or("?");
        // A missing quantity counts as 0: the row reads "0.0" in green and offers no close.
        const double qty = p.quantity.value_or(0.0);
        const bool active = app.active_symbol && symbol == *app.active_symbol;
        term::Row row;
        add_cell(row, Span(symbol, fg_bold(active ? Color::Cyan : Color::White)));
        add_cell(row, Span(fixed(qty, 1), fg_bold(qty >= 0 ? Color::Green : Color::Red)));
        add_cell(row, Span(money(p.cost), kPlain));
        add_cell(row, Span(money(p.costBasis), kPlain));
        // The hint appears only while this table has the focus, because the same key cancels an
        // order when the other table has it.
        add_cell(row, Span(focused && qty != 0 ? "x:close" : "", kLabel));
        table.rows.push_back(std::move(row));
    }
    table.render(area, buf, app.positions_table);
}

// Bytes 11 to 18 of an ISO date-time (its clock time); the whole text when shorter, or when
// those bytes would cut a character in two; "--" when the order has no time at all.
std::string time_cell(const std::optional<std::string>& time) {
    if (!time) return "--";
    const std::string_view text = *time;
    if (text.size() < 19) return std::string(text);
    // A byte of the form 10xxxxxx sits inside a character, so a cut just before it would leave
    // broken UTF-8 in the cell. The end of the text is a valid place to cut, which is why an index
    // at or past the size passes.
    auto boundary = [&](std::size_t i) {
        return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    };
    if (!boundary(11) || !boundary(19)) return std::string(text);
    return std::string(text.substr(11, 8));
}

void draw_orders(term::Buffer& buf, Rect area, App& app) {
    const bool focused = app.focus == Focus::Orders;
    const auto& orders = app.orders_seen.newest_first();
    term::Table table;
    table.block = panel(focused ? fmt::format(" Orders ({}) — Tab:switch ", orders.size())
                                : fmt::format(" Orders ({}) ", orders.size()),
                        focused);
    table.header =
        header_row({"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""});
    // Ten widths for ten header names and ten cells per row. The last cell is filled by either the
    // refusal or the cancel hint, so the count stays the same in both cases.
    table.widths = percentages({10, 7, 7, 7, 8, 8, 9, 12, 12, 10});
    table.highlight_style = kSelectedRow;
    // Only the rows in view are built; the list and the P&L are kept as orders arrive.
    const std::size_t shown =
        table.scroll(area.intersection(buf.area()), app.orders_table, orders.size());
    table.row_count = orders.size();
    for (std::size_t i = app.orders_table.offset; i < app.orders_table.offset + shown; ++i) {
        const Order& o = *orders[i];
        // An order without a status counts as still working, so it keeps its bright colours and
        // can show the cancel hint.
        const bool final = o.status && is_final_status(*o.status);
        const std::optional<double> result = app.orders_seen.realised_pnl(o);
        // fixed writes a sign only for negative numbers, so the plus is added here: 12.5 becomes
        // "+12.50", -3 becomes "-3.00" and an exact zero "+0.00". An order with no realised result
        // gets an empty cell.
        const std::string pnl_text =
            result ? (*result >= 0 ? "+" + fixed(*result, 2) : fixed(*result, 2)) : "";
        // The result is coloured only once the order is final; while it is still working the
        // number appears without a colour of its own.
        const Style pnl_style =
            result && final ? fg(*result >= 0 ? Color::Green : Color::Red) : Style{};
        // A final order's cells set no colour, which leaves them to the gray row style given at
        // the end of the loop. The P&L and a refusal reason set their own and stand out from it.
        const Style plain = final ? Style{} : kPlain;
        term::Row row;
        add_cell(row, Span(o.instrument.value_or("?"), plain));
        add_cell(row, Span(o.side.value_or("?"),
                           final ? Style{} : fg_bold(o.side == "BUY" ? Color::Green : Color::Red)));
        add_cell(row, Span(o.type.value_or("?"), plain));
        // The side column already tells the direction, so a negative quantity is shown without its
        // sign.
        add_cell(row, Span(fixed(std::abs(o.quantity.value_or(0.0)), 1), plain));
        add_cell(row, Span(money(o.limitPrice), plain));
        add_cell(row, Span(money(o.averagePrice), plain));
        add_cell(row, Span(pnl_text, pnl_style));
        add_cell(row, Span(o.status.value_or("?"), final ? Style{} : fg(Color::Cyan)));
        add_cell(row, Span(time_cell(order_time(o)), plain));
        // A refused order says why in its last cell.
        if (o.rejectReason) {
            add_cell(row, Span(*o.rejectReason, fg(Color::Red)));
        } else {
            add_cell(row, Span(focused && !final ? "x:cancel" : "", final ? Style{} : kLabel));
        }
        if (final) row.style = fg(Color::Gray);
        table.rows.push_back(std::move(row));
    }
    table.render(area, buf, app.orders_table);
}

void draw_status_line(term::Buffer& buf, Rect area, const App& app) {
    // The help offers only keys that fit the connection state; the trading keys appear once a
    // broker is connected.
    const char* help = app.connected() ? " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  "
                                         "a:accounts  r:refresh  Esc:config  q:quit"
                       : app.connecting ? " connecting…  q:quit"
                                        : " c:connect  Esc:config  q:quit";
    std::vector<Span> spans;
    if (!app.status.empty()) {
        spans.emplace_back(fmt::format(" {} ", app.status),
                           Style{Color::White, Color::DarkGray, {}});
        std::string_view trimmed(help);
        // find_first_not_of gives npos for a text of spaces alone, and the min keeps the cut
        // within the text. The leading space is removed because two others are put in front after
        // the status.
        trimmed.remove_prefix(std::min(trimmed.find_first_not_of(' '), trimmed.size()));
        spans.emplace_back(fmt::format("  {}", trimmed), kLabel);
    } else {
        spans.emplace_back(help, kLabel);
    }
    buf.set_line(area.x, area.y, Line(std::move(spans)), area.width);
    // Drawn after the help, so on a narrow screen the version overwrites the end of the line
    // instead of being pushed out of view.
    buf.set_aligned_line(
        area, Line({Span(fmt::format("v{} ", app.version), kHint)}, {}, term::Alignment::Right));
}

// A popup's message from row `first` of `lines` down: "  " and the message, white and bold,
// broken at spaces (or anywhere in a word too long) so it fits `width` columns, over as many
// rows as the popup has left; what does not fit ends in "…".
void message_lines(std::vector<Line>& lines, std::size_t first, std::string_view message,
                   std::size_t width) {
    // Two columns go to the indent, so a width of 12 leaves 10 for text. A popup of two columns or
    // fewer still gets one, so the loop below has something to fill.
    const std::size_t room = width > 2 ? width - 2 : 1;
    std::vector<std::string> rows;
    std::string_view rest = message;
    while (!rest.empty()) {
        // The longest prefix that fits, in whole characters.
        std::size_t end = 0;
        std::size_t used = 0;
        while (end < rest.size()) {
            std::string_view tail = rest.substr(end);
            const term::Utf8Char ch = term::decode_utf8(tail);
            // Taking at least one byte keeps the scan moving over malformed input, which is
            // counted as one column wide.
            const std::size_t length = std::max<std::size_t>(ch.length, 1);
            const int w =
                ch.status == term::Utf8Char::Status::Ok ? term::char_width(ch.code_point) : 1;
            // Characters without a width of their own, such as combining marks, add no columns, so
            // they stay on the row of the character they follow even when it is full.
            const std::size_t cols = w > 0 ? static_cast<std::size_t>(w) : 0;
            if (used + cols > room) break;
            used += cols;
            end += length;
        }
        // When not even the first character fits, something must still be taken, or `rest` would
        // never get shorter and the outer loop would not end.
        if (end == 0) end = std::min<std::size_t>(rest.size(), 1);
        if (end < rest.size()) {
            // Break after the last space in the part that fits, when there is one.
            const std::size_t space = rest.substr(0, end + 1).rfind(' ');
            // The search covers one byte beyond the part that fits, so a word ending exactly at
            // the edge stays whole. With 10 columns, "cannot close position" fits up to "cannot
            // clo"; its last space is at byte 6, so `end` becomes 7, the row reads "cannot" and
            // "close position" is left. A space at byte 0 is passed over, since breaking there
            // would give an empty row.
            if (space != std::string_view::npos && space > 0) end = space + 1;
        }
        rows.emplace_back(trim_end(rest.substr(0, end)));
        rest.remove_prefix(end);
    }
    // Counts the rows from `first` to the end of `lines`. It is 0 when `first` lies past the end,
    // and then nothing is written.
    const std::size_t fit = lines.size() > first ? lines.size() - first : 0;
    if (rows.size() > fit && fit > 0) {
        // The rows that don't fit are dropped, and the last one kept then gives up characters
        // until one column is free: a row filling all 10 columns loses its last narrow character
        // to the mark.
        rows.resize(fit);
        std::string& last = rows.back();
        // Room for the mark: drop whole characters from the end.
        while (!last.empty() && term::display_width(last) + 1 > room) remove_last_char(last);
        last += "…";
    }
    for (std::size_t i = 0; i < rows.size() && first + i < lines.size(); ++i) {
        lines[first + i] = Line(fmt::format("  {}", rows[i]), kValue);
    }
}

// Clears the popup's area and draws its cyan box; returns the inner area.
Rect popup(term::Buffer& buf, Rect area, const char* title) {
    // The area is cleared first so that the tables underneath don't show through where the popup
    // leaves cells unwritten.
    term::Clear{}.render(area, buf);
    term::Block block{term::Borders::All, fg(Color::Cyan), Line(title), {}};
    block.render(area, buf);
    return block.inner(area);
}

void draw_account_popup(term::Buffer& buf, Rect screen, const App& app) {
    const auto& accounts = app.state.accounts;
    // Four rows are added to the accounts: two for the border, one blank and one for the key help.
    // Three accounts ask for 7 rows, of which 5 are inside: the accounts on the first three and
    // the help on the fifth.
    const Rect area = term::centered_rect(
        50, static_cast<std::uint16_t>(std::min<std::size_t>(accounts.size() + 4, UINT16_MAX)),
        screen);
    const Rect inner = popup(buf, area, " Switch Account ");
    // The next line subtracts 1 from an unsigned height, which would wrap round to a huge number
    // at 0.
    if (inner.height == 0) return;
    // The last inner row is kept for the key help, so a long list stops above it.
    const std::size_t lines = std::min<std::size_t>(accounts.size(), inner.height - 1u);
    for (std::size_t i = 0; i < lines; ++i) {
        const auto& a = accounts[i];
        const bool current = app.state.current_account && app.state.current_account->id == a.id;
        // The highlighted choice takes precedence over the current account's style; the dot in
        // front still marks the current one when both fall on the same row.
        const Style style = i == app.account_choice ? on(Color::Black, Color::Cyan)
                            : current               ? kValue
                                                    : kPlain;
        buf.set_line(
            inner.x, static_cast<std::uint16_t>(inner.y + i),
            Line(fmt::format("{}{} · {} · {}", current ? "● " : "  ", a.id,
                             a.accountCode.value_or(a.id), a.paperMoney == true ? "PAPER" : "LIVE"),
                 style),
            inner.width);
    }
    buf.set_line(inner.x, static_cast<std::uint16_t>(inner.bottom() - 1),
                 Line(" ↑↓:select  Enter:switch  Esc:cancel", kLabel), inner.width);
}

void draw_panic_popup(term::Buffer& buf, Rect screen, const App& app) {
    const Rect inner = popup(buf, term::centered_rect(50, 8, screen), " Panic ");
    if (inner.height == 0) return;
    // Worked out afresh at each draw, so the counts follow orders that fill or arrive while the
    // popup waits for an answer.
    const PanicTargets targets = panic_targets(app);
    const std::string account =
        app.state.current_account ? app.state.current_account->id : std::string("--");
    const Line lines[] = {
        Line(fmt::format("Account {}", account), kValue),
        Line(fmt::format("{} working orders, {} open positions", targets.order_ids.size(),
                         targets.closes.size()),
             kPlain),
        Line("", kPlain),
        Line("y: cancel all working orders", kPlain),
        Line("f: cancel all and flatten every position", kPlain),
        Line("Esc: do nothing", kLabel),
    };
    // A screen too low for the whole popup shows the lines from the top and loses the key help
    // first.
    const std::size_t shown = std::min<std::size_t>(std::size(lines), inner.height);
    for (std::size_t i = 0; i < shown; ++i) {
        buf.set_line(inner.x, static_cast<std::uint16_t>(inner.y + i), lines[i], inner.width);
    }
}

// A toggle option: chosen ones black and bold on their colour; others white when the group
// has the focus and gray otherwise.
Span option(const char* text, bool chosen, Color colour, bool group_focused) {
    if (chosen) return Span(text, on(Color::Black, colour));
    return Span(text, fg(group_focused ? Color::White : Color::Gray));
}

// A text field: the focused one shows its text and a cursor block, the others are padded.
Span text_field(std::string text, bool focused, std::size_t width) {
    // The focused field is not padded, so what follows it on the row shifts as the text grows and
    // falls back into place when the focus moves on.
    if (focused) return Span(std::move(text) + "▌", kFocusedInput);
    return Span(padded(text, width), kPlain);
}

// The order form's focused field leaves out trailing spaces, so the cursor block sits right
// after the last visible character.
Span order_field(const std::string& text, bool focused, std::size_t width) {
    return text_field(focused ? trim_end(text) : text, focused, width);
}

void draw_order_popup(term::Buffer& buf, Rect screen, const App& app) {
    // The popup leaves four columns of the screen free, up to a width of 86: a screen of 120 gives
    // 86 and one of 60 gives 56. The subtraction is done in int, so a screen narrower than 4 goes
    // negative and is raised to 0 before the cast.
    const auto width = static_cast<std::uint16_t>(std::min(std::max(screen.width - 4, 0), 86));
    const Rect inner = popup(buf, term::centered_rect(width, 8, screen), " Order Entry ");
    const OrderForm& f = app.order_form;
    // Six rows match a popup 8 high without its border. Row 1 stays blank, and row 5 is there for
    // the second line of a message.
    std::vector<Line> rows(6);

    if (f.symbol_text.empty()) {
        rows[0] = Line("  type a symbol, then Tab to Qty", kLabel);
    } else {
        std::vector<Span> spans{Span("  "), Span(f.symbol_text, fg_bold(Color::Cyan)), Span("  ")};
        // The quote is looked up by the text as it stands in the field, so a half-typed symbol
        // normally reads as having no quote yet.
        if (auto q = app.state.quotes.find(f.symbol_text); q != app.state.quotes.end()) {
            quote_spans(spans, q->second, kLabel, stale(app));
        } else {
            spans.emplace_back("  no quote yet", kLabel);
        }
        rows[0] = Line(std::move(spans));
    }
    rows[2] = Line(std::vector<Span>{
        Span("  Symbol ", kLabel), order_field(f.symbol_text, f.focused_field == kOrderSymbol, 12),
        Span("   Qty ", kLabel), order_field(f.quantity_text, f.focused_field == kOrderQuantity, 8),
        Span("   Price ", kLabel), order_field(f.price_text, f.focused_field == kOrderPrice, 10)});
    rows[3] = Line(std::vector<Span>{
        Span("  Side ", kLabel),
        option(" BUY ", f.side == Side::Buy, Color::Green, f.focused_field == kOrderSide),
        Span("|", kLabel),
        option(" SELL ", f.side == Side::Sell, Color::Red, f.focused_field == kOrderSide),
        Span("    Type ", kLabel),
        option(" LIMIT ", f.order_type == OrderType::Limit, Color::Yellow,
               f.focused_field == kOrderType),
        Span("|", kLabel),
        option(" MARKET ", f.order_type == OrderType::Market, Color::Yellow,
               f.focused_field == kOrderType),
        Span("    TIF ", kLabel),
        option(" DAY ", f.time_in_force == TimeInForce::Day, Color::Blue,
               f.focused_field == kOrderTimeInForce),
        Span("|", kLabel),
        option(" GTC ", f.time_in_force == TimeInForce::Gtc, Color::Blue,
               f.focused_field == kOrderTimeInForce),
        Span("    ", kLabel), Span(" SEND ", kBadge)});
    // A message takes the place of the key help and may run over rows 4 and 5; a longer one is cut
    // with the mark that message_lines adds.
    if (f.message.empty()) {
        rows[4] = Line("  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back", kLabel);
    } else {
        message_lines(rows, 4, f.message, inner.width);
    }
    term::Paragraph{std::move(rows), std::nullopt, {}}.render(inner, buf);
}

Span config_toggle(const char* text, bool chosen, bool row_focused) {
    // The chosen value looks the same with or without the focus. The focus only brightens the
    // other one, which shows that the row can be changed.
    if (chosen) return Span(text, kBadge);
    return Span(text, row_focused ? kPlain : kHint);
}

void draw_config_popup(term::Buffer& buf, Rect screen, const App& app) {
    const Rect inner = popup(buf, term::centered_rect(66, 16, screen), " Configuration ");
    const ConfigForm& f = app.config_form;
    const bool ibkr = f.broker == BrokerType::Ibkr;
    auto field = [&](const std::string& text, int number) {
        return text_field(text, f.focused_field == number, 42);
    };
    // Twelve lines, and the rows below them for a long message.
    std::vector<Line> lines(std::max<std::size_t>(12, inner.height));
    lines[1] = Line(std::vector<Span>{
        Span("  Broker    ", kLabel),
        config_toggle(" dxTrade ", !ibkr, f.focused_field == kConfigBroker), Span(" | ", kHint),
        config_toggle(" IBKR ", ibkr, f.focused_field == kConfigBroker),
        Span("   ←→/Space:toggle", kLabel)});
    // The two brokers share rows 3 to 5, with row 5 left blank for IBKR, so the fields further
    // down keep their places when the broker is toggled.
    if (ibkr) {
        lines[3] =
            Line(std::vector<Span>{Span("  Gateway   ", kLabel), field(f.gateway, kConfigGateway)});
        lines[4] = Line(
            std::vector<Span>{Span("  Client ID ", kLabel), field(f.client_id, kConfigClientId)});
    } else {
        lines[3] = Line(std::vector<Span>{Span("  URL       ", kLabel), field(f.url, kConfigUrl)});
        lines[4] = Line(
            std::vector<Span>{Span("  Username  ", kLabel), field(f.username, kConfigUsername)});
        // Only the length of the password is used here. There is one asterisk per byte, so a
        // character stored in two bytes shows as two.
        lines[5] =
            Line(std::vector<Span>{Span("  Password  ", kLabel),
                                   field(std::string(f.password.size(), '*'), kConfigPassword)});
    }
    lines[7] = Line(std::vector<Span>{Span("  Account   ", kLabel),
                                      field(f.account, kConfigAccount), Span("  optional", kHint)});
    lines[8] = Line(std::vector<Span>{
        Span("  Allow live", kLabel),
        config_toggle(" No  ", !f.allow_live, f.focused_field == kConfigAllowLive),
        Span(" | ", kHint),
        config_toggle(" Yes ", f.allow_live, f.focused_field == kConfigAllowLive)});
    lines[9] =
        Line(std::vector<Span>{Span("  Debug log ", kLabel), field(f.debug_log, kConfigDebugLog),
                               Span("  empty = off", kHint)});
    // Row 11 exists even when the popup is cut low, as `lines` has at least twelve entries. With
    // an inner height of 14, a message has rows 11 to 13 before it is cut.
    if (f.message.empty()) {
        lines[11] = Line("  Tab:next field   Enter:save   Esc:cancel", kLabel);
    } else {
        message_lines(lines, 11, f.message, inner.width);
    }
    term::Paragraph{std::move(lines), std::nullopt, {}}.render(inner, buf);
}

}  // namespace

// popup itself can't be reached from outside, so this gives the other popups the same cleared box
// and the inner area to draw in.
Rect draw_popup_box(term::Buffer& buf, Rect area, const char* title) {
    return popup(buf, area, title);
}

void popup_message_lines(std::vector<Line>& lines, std::size_t first, std::string_view message,
                         std::size_t width) {
    message_lines(lines, first, message, width);
}

// Walks the name from left to right, replacing each modifier it meets and copying other characters
// one byte at a time. "Ctrl+Shift+F1" gives "C-", then "S-" from byte 5, then "F1": "C-S-F1".
std::string short_key_text(std::string_view key) {
    std::string out;
    std::size_t i = 0;
    while (i < key.size()) {
        const std::string_view rest = key.substr(i);
        if (rest.starts_with("Shift+")) {
            out += "S-";
            i += 6;
        } else if (rest.starts_with("Alt+")) {
            out += "M-";
            i += 4;
        } else if (rest.starts_with("Ctrl+")) {
            out += "C-";
            i += 5;
        } else {
            out += key[i++];
        }
    }
    return out;
}

std::string hotkey_action_label(const HotkeyBinding& binding) {
    // A binding without a quantity is labelled as if it were 1.
    const auto whole = [&] { return whole_number_text(binding.quantity.value_or(1.0)); };
    if (binding.action == "limit_buy") return "buy×" + whole();
    if (binding.action == "limit_sell") return "sell×" + whole();
    if (binding.action == "close_half") return "½close";
    if (binding.action == "close_position") return "close";
    // An action without a short label shows its configured name, so the legend leaves no binding
    // unlabelled.
    return binding.action;
}

namespace {

// Header, account box, quote line, the two tables, status line.
std::vector<Rect> screen_rows(Rect screen) {
    // Seven rows are fixed and the tables get the rest: 33 on a screen 40 high. The account box
    // needs its four for two lines of figures inside a border. The callers use these rows by
    // index, so a change in the order must be carried through to them.
    return term::split(screen, term::Direction::Vertical,
                       {Constraint::length(1), Constraint::length(4), Constraint::length(1),
                        Constraint::min(6), Constraint::length(1)});
}

}  // namespace

// Gives the area that draw_changed_parts repaints for the same flags. On a screen starting at row
// 0 the box covers rows 1 to 4 and the quote line is row 5, so both together are 5 rows from row
// 1. With neither flag set the quote line is returned, so the answer means something only when at
// least one is set.
Rect changed_rows(Rect screen, const Changed& changed) {
    const auto rows = screen_rows(screen);
    const Rect& box = rows[1];
    const Rect& line = rows[2];
    if (!changed.metrics) return line;
    if (!changed.quotes) return box;
    // The account box lies just above the quote line.
    return Rect(screen.x, box.y, screen.width, static_cast<std::uint16_t>(line.bottom() - box.y));
}

// No popup is drawn here, so while one reaches over these rows they need a full draw, or the box
// and the quote line would paint over it.
void draw_changed_parts(term::Buffer& buf, App& app, const Changed& changed) {
    const auto rows = screen_rows(buf.area());
    if (changed.metrics) {
        // Text sets only the cells it covers, so without clearing, the end of a longer earlier
        // line would remain behind a shorter new one.
        buf.clear(rows[1]);
        draw_account_box(buf, rows[1], app);
    }
    if (changed.quotes) {
        buf.clear(rows[2]);
        draw_quote_line(buf, rows[2], app);
    }
}

void draw(term::Buffer& buf, App& app) {
    const Rect screen = buf.area();
    const auto rows = screen_rows(screen);
    draw_header(buf, rows[0], app);
    draw_account_box(buf, rows[1], app);
    draw_quote_line(buf, rows[2], app);
    const TablesSplit split = split_tables_area(app, rows[3]);
    if (split.pane) draw_market_pane(buf, *split.pane, app);
    // A copy, because the watchlist below takes its rows from the height, and the two tables then
    // share what is left.
    Rect tables = split.tables;
    // The watchlist, when it lists anything, takes the bottom of the tables area: up to its
    // rows, never more than half.
    if (!app.config.tui.watchlist.empty() && tables.height >= 8) {
        const auto wanted = std::min<std::size_t>(app.config.tui.watchlist.size() + 3, UINT16_MAX);
        // For 5 symbols 8 rows are wanted: a tables area of 20 rows gives all 8, one of 10 only 5.
        // The test for at least 8 rows keeps the upper bound at 4 or more, which std::clamp
        // requires, since its upper bound must not lie below the lower one.
        const auto height =
            static_cast<std::uint16_t>(std::clamp<std::size_t>(wanted, 4, tables.height / 2));
        draw_watchlist(buf,
                       Rect(tables.x, static_cast<std::uint16_t>(tables.bottom() - height),
                            tables.width, height),
                       app);
        // The height is reduced only after the watchlist has been placed, because its position is
        // counted from the full area's bottom.
        tables.height = static_cast<std::uint16_t>(tables.height - height);
    }
    const auto columns = term::split(tables, term::Direction::Horizontal,
                                     {Constraint::percentage(40), Constraint::percentage(60)});
    draw_positions(buf, columns[0], app);
    draw_orders(buf, columns[1], app);
    draw_status_line(buf, rows[4], app);

    // Comes after everything else, because a popup clears its area and must not be painted over.
    // Each mode is named and there is no default, so a compiler can warn when a new one is missing
    // here.
    switch (app.mode) {
        case Mode::AccountSwitch:
            draw_account_popup(buf, screen, app);
            break;
        case Mode::OrderEntry:
            draw_order_popup(buf, screen, app);
            break;
        case Mode::ConfigEditor:
            draw_config_popup(buf, screen, app);
            break;
        case Mode::Panic:
            draw_panic_popup(buf, screen, app);
            break;
        case Mode::ShortLocate:
            draw_locate_popup(buf, screen, app);
            break;
        case Mode::SymbolSearch:
            draw_search_popup(buf, screen, app);
            break;
        case Mode::Help:
            draw_help_popup(buf, screen, app);
            break;
        case Mode::Normal:
            break;
    }
}

}  // namespace brevalto::tui
