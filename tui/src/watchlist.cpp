// The watchlist panel and its upkeep.
#include "watchlist.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app.hpp"
#include "brevalto/diag.hpp"
#include "brevalto/term/table.hpp"
#include "debug_log.hpp"
#include "palette.hpp"

namespace brevalto::tui {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

namespace {

// Keeps the watchlist in app.config.tui.watchlist, the one list behind the panel's rows, the quote
// symbols and the saved configuration. Adding or removing a symbol changes that list, saves the
// configuration and reports the outcome in app.status. note_first_prices remembers the first
// usable price of each symbol, and draw_watchlist measures the Chg% column against it. The
// selection is an index into the list, so whatever shortens the list must also correct it.
constexpr Style kSelectedRow{Color::White, Color::Blue, true};

// 101.5 with two decimals gives "101.50". A number too long for the buffer, such as 1e50, makes
// to_chars report an error and is formatted by fmt instead.
std::string fixed(double v, int decimals) {
    char text[48];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return fmt::format("{:.{}f}", v, decimals);
    return std::string(text, end);
}

// The price a change is measured on: the last trade, else the middle of bid and ask.
std::optional<double> reference(const Quote& q) {
    // A bid of 10.00 and an ask of 10.10 without a last trade give 10.05; one side alone gives no
    // price.
    if (q.last) return q.last;
    if (q.bid && q.ask) return (*q.bid + *q.ask) / 2;
    return std::nullopt;
}

// `done` is the success message. On failure the error is added after it, as the change already
// stands in memory and is only missing from the file. Failing to find the default path is reported
// the same way as a failed write.
void save_watchlist(App& app, std::string done) {
    auto path = app.config_path.empty() ? default_config_path()
                                        : Result<std::filesystem::path>(app.config_path);
    const Result<void> saved = path ? save(app.config, *path) : fail(path.error());
    app.status =
        saved ? std::move(done) : fmt::format("{} — Save error: {}", done, saved.error().display());
}

void add_cell(term::Row& row, Span span) {
    row.cells.push_back(Line(std::vector<Span>{std::move(span)}));
}

}  // namespace

// `first` leads and is not repeated: TSLA with a list of AAPL, TSLA gives TSLA, AAPL. Empty
// symbols are left out.
std::vector<std::string> watched_quote_symbols(const App& app,
                                               const std::optional<std::string>& first) {
    std::vector<std::string> out;
    if (first && !first->empty()) out.push_back(*first);
    for (const auto& symbol : app.config.tui.watchlist) {
        if (symbol.empty() || std::find(out.begin(), out.end(), symbol) != out.end()) continue;
        out.push_back(symbol);
    }
    return out;
}

void add_to_watchlist(App& app, const std::string& symbol) {
    auto& list = app.config.tui.watchlist;
    // An empty or already listed symbol changes nothing: no save and no new status. The comparison
    // is exact, so case matters.
    if (symbol.empty() || std::find(list.begin(), list.end(), symbol) != list.end()) return;
    list.push_back(symbol);
    debug_log("watchlist + {}", symbol);
    save_watchlist(app, fmt::format("{} added to the watchlist", symbol));
}

void remove_selected_watchlist_row(App& app) {
    auto& list = app.config.tui.watchlist;
    const auto index = app.watchlist_table.selected;
    // The selection may be missing or lie past the end of the list, so it is checked before it is
    // used as an index.
    if (!index || *index >= list.size()) {
        app.status = "No watchlist row selected — use ↑↓ to select";
        return;
    }
    // A copy, because the erase below would invalidate a reference and the name is still needed
    // after it.
    const std::string symbol = list[*index];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*index));
    // If the symbol is added again later, its change is measured from a new first price.
    app.first_prices.erase(symbol);
    debug_log("watchlist - {}", symbol);
    // An empty list has no row to select, so the table state is reset and the focus moves to the
    // positions. Otherwise the index stays and so selects the next row, except after removing the
    // last one: index 2 of three rows becomes 1.
    if (list.empty()) {
        app.watchlist_table = {};
        app.focus = Focus::Positions;
    } else if (*index >= list.size()) {
        app.watchlist_table.selected = list.size() - 1;
    }
    // The symbol stops streaming unless it is the active one.
    subscribe_wanted_quotes(app);
    save_watchlist(app, fmt::format("{} removed from the watchlist", symbol));
}

// Fills in only what is absent, so a first price stays until its symbol is removed. A symbol
// without a usable quote is tried again on the next call.
void note_first_prices(App& app) {
    for (const auto& symbol : app.config.tui.watchlist) {
        if (app.first_prices.contains(symbol)) continue;
        const auto q = app.state.quotes.find(symbol);
        if (q == app.state.quotes.end()) continue;
        // Zero and negative prices are refused because draw_watchlist divides by this value.
        if (const auto price = reference(q->second); price && *price > 0) {
            app.first_prices.emplace(symbol, *price);
        }
    }
}

void draw_watchlist(term::Buffer& buf, term::Rect area, App& app) {
    const auto& list = app.config.tui.watchlist;
    const bool focused = app.focus == Focus::Watchlist;
    const bool is_stale = app.stream_ended.has_value() || app.state.link_down.has_value();
    term::Table table;
    table.block =
        term::Block{term::Borders::All,
                    fg(focused ? Color::Cyan : Color::Gray),
                    Line(focused ? fmt::format(" Watchlist ({}) — Del:remove ", list.size())
                                 : fmt::format(" Watchlist ({}) ", list.size())),
                    {}};
    term::Row header;
    for (const char* name : {"Symbol", "Bid", "Ask", "Last", "Chg%"})
        header.cells.emplace_back(name);
    header.style = fg_bold(Color::Yellow);
    table.header = std::move(header);
    // One width for each header name, adding up to 100 percent.
    for (const std::uint16_t w : {std::uint16_t{24}, std::uint16_t{19}, std::uint16_t{19},
                                  std::uint16_t{19}, std::uint16_t{19}}) {
        table.widths.push_back(term::Constraint::percentage(w));
    }
    table.highlight_style = kSelectedRow;
    // Must come before the loop, which builds only the rows from the table's offset on. The area
    // is clipped to the buffer first, so rows outside it are not counted.
    const std::size_t shown =
        table.scroll(area.intersection(buf.area()), app.watchlist_table, list.size());
    // The full length, although table.rows receives only the visible part.
    table.row_count = list.size();
    for (std::size_t i = app.watchlist_table.offset; i < app.watchlist_table.offset + shown; ++i) {
        const std::string& symbol = list[i];
        const bool active = app.active_symbol && symbol == *app.active_symbol;
        term::Row row;
        add_cell(row,
                 Span(diag::escape_controls(symbol), fg_bold(active ? Color::Cyan : Color::White)));
        const auto details = app.instrument_cache.find(symbol);
        // Only an error that names an unknown symbol replaces the prices with this text. Details
        // not yet cached, or failed for another reason, still show the quote.
        if (details != app.instrument_cache.end() && !details->second &&
            names_unknown_symbol(details->second.error())) {
            row.cells.push_back(Line(std::vector<Span>{Span("unknown symbol", fg(Color::Red))}));
            table.rows.push_back(std::move(row));
            continue;
        }
        const auto q = app.state.quotes.find(symbol);
        const Quote* quote = q == app.state.quotes.end() ? nullptr : &q->second;
        // Old prices stay on screen in the stale style when the whole stream is down or just this
        // symbol's feed has ended.
        const bool dim = is_stale || (quote && quote->feed == QuoteFeed::Ended);
        auto price = [&](std::optional<double> Quote::*field, Style live) {
            if (!quote || !((*quote).*field)) return Span("--", kHint);
            return Span(fixed(*((*quote).*field), 2), dim ? kStale : live);
        };
        add_cell(row, price(&Quote::bid, fg_bold(Color::Green)));
        add_cell(row, price(&Quote::ask, fg_bold(Color::Red)));
        add_cell(row, price(&Quote::last, kPlain));
        const auto first = app.first_prices.find(symbol);
        const auto now = quote ? reference(*quote) : std::nullopt;
        // Needs both a first price and a current one, else the cell shows dashes. From 50.00 to
        // 51.25 gives +2.50%. The plus is added by hand, while a negative number brings its own
        // sign.
        if (first != app.first_prices.end() && now) {
            const double change = (*now - first->second) / first->second * 100.0;
            const std::string text = fmt::format("{}{}%", change >= 0 ? "+" : "", fixed(change, 2));
            add_cell(row, Span(text, dim ? kStale : fg(change >= 0 ? Color::Green : Color::Red)));
        } else {
            add_cell(row, Span("--", kHint));
        }
        table.rows.push_back(std::move(row));
    }
    table.render(area, buf, app.watchlist_table);
}

}  // namespace brevalto::tui
