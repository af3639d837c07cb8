// The market pane: its key, its subscriptions and its drawing.
#include "market_pane.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "brevalto/price_tick.hpp"
#include "brevalto/term/block.hpp"
#include "debug_log.hpp"
#include "hotkeys.hpp"
#include "palette.hpp"

namespace brevalto::tui {

using term::Color;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

namespace {

constexpr Style kAskPrice = Style{Color::Red, std::nullopt, true};
constexpr Style kBidPrice = Style{Color::Green, std::nullopt, true};
constexpr Style kMark = Style{Color::Black, Color::Yellow, true};

// The pane's width beside tables of at least this many columns, else the narrow one, and never
// more than half the area.
constexpr std::uint16_t kPaneWidth = 40;
constexpr std::uint16_t kNarrowPaneWidth = 30;
constexpr std::uint16_t kMinTablesWidth = 48;

// Shift is not looked at, but an upper-case M arrives as another character and does not match.
bool is_plain_m(const term::KeyEvent& key) {
    return key.code == term::KeyCode::Char && key.ch == U'm' && !key.modifiers.alt &&
           !key.modifiers.ctrl;
}

// The buffer bounds the result: a number too long for 48 characters, such as 1e60, makes to_chars
// report an error and shows as "?". The text does not depend on the locale.
std::string fixed(double v, int decimals) {
    char text[48];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return "?";
    return std::string(text, end);
}

// Digits after the point of the symbol's tick: at least two, at most eight.
int price_decimals(const App& app, const std::string& symbol) {
    const double increment = price_increment(app.state.instruments, symbol);
    int decimals = 2;
    // Decimals are added until the tick times that power of ten is whole: 0.01 stops at 2, 0.005
    // at 3 (0.5, then 5), 0.0001 at 4. The tolerance absorbs binary rounding, since a product like
    // 0.01 * 100 need not be exactly 1.
    while (decimals < 8 && std::abs(increment * std::pow(10.0, decimals) -
                                    std::round(increment * std::pow(10.0, decimals))) > 1e-6) {
        ++decimals;
    }
    return decimals;
}

std::string size_text(double size) {
    // The 1e15 limit keeps the cast to long long in range, and the finite test keeps NaN and
    // infinity away from it. So 300 shows as "300" and 2.5 as "2.50".
    if (std::isfinite(size) && size == std::floor(size) && std::abs(size) < 1e15) {
        return fmt::format("{}", static_cast<long long>(size));
    }
    return fixed(size, 2);
}

std::string right(std::string text, std::size_t width) {
    // The width counts bytes, which equals columns only for the ASCII numbers passed here. A
    // longer text is returned whole, not cut.
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

// "HH:MM:SS.mmm" in local time of a time stamp in Unix milliseconds.
std::string clock_text(std::int64_t ms) {
    // Floor division without overflow at either end of the range.
    std::int64_t whole = ms / 1000;
    auto millis = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so a time before 1970 has a negative remainder. For -1 ms, 0
    // and -1 become second -1 and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --whole;
    }
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm local{};
    // A time whose year does not fit in tm gets a placeholder of the same 12 columns, so the tape
    // stays aligned.
    if (localtime_r(&seconds, &local) == nullptr) return "--:--:--.---";
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                       millis);
}

// The remaining quantity of the account's working orders at each price of the symbol.
struct WorkingLevel {
    double price = 0;
    double quantity = 0;
};

// Builds one entry per distinct limit price, adding up the orders that share it whichever side
// they are on: 100 and 50 left at 10.25 give one level of 150. The ladder looks its rows up in the
// result with working_at.
std::vector<WorkingLevel> working_levels(const App& app, const std::string& symbol) {
    std::vector<WorkingLevel> out;
    for (const Order* order : app.orders_seen.newest_first()) {
        // An order without a limit price has no row in the ladder to mark.
        if (order->instrument != symbol || !order->limitPrice) continue;
        // An order that has no status yet counts as working.
        if (order->status && is_final_status(*order->status)) continue;
        // The reported remainder is preferred; without it, ordered minus filled is used, so 300
        // with 100 filled leaves 200. Absolute values make the sign of a quantity irrelevant.
        double remaining = order->remainingQuantity
                               ? std::abs(*order->remainingQuantity)
                               : std::abs(order->quantity.value_or(0.0)) -
                                     std::abs(order->filledQuantity.value_or(0.0));
        // Written as a negation so that NaN is dropped too, along with zero and negative
        // remainders.
        if (!(remaining > 0)) continue;
        auto same = std::find_if(out.begin(), out.end(), [&](const WorkingLevel& l) {
            // Prices are doubles that may differ in their last bits, so equality has a tolerance.
            // working_at uses the same one, and the two must stay equal for a level's sum to be
            // found again.
            return std::abs(l.price - *order->limitPrice) < 1e-7;
        });
        if (same != out.end()) {
            same->quantity += remaining;
        } else {
            out.push_back({*order->limitPrice, remaining});
        }
    }
    return out;
}

std::optional<double> working_at(const std::vector<WorkingLevel>& working, double price) {
    for (const auto& l : working) {
        if (std::abs(l.price - price) < 1e-7) return l.quantity;
    }
    return std::nullopt;
}

// The best `n` levels of a side: bids from the highest, asks from the lowest.
std::vector<const DepthLevel*> best_levels(const std::vector<DepthLevel>& side, bool bids,
                                           std::size_t n) {
    // The pointers refer into `side`, so the result is good only while that book is neither
    // changed nor destroyed.
    std::vector<const DepthLevel*> out;
    out.reserve(side.size());
    for (const auto& level : side) {
        // NaN would break the strict ordering that the sort below requires.
        if (std::isfinite(level.price)) out.push_back(&level);
    }
    // The book is not assumed to arrive sorted. Levels of equal price stay separate and keep their
    // order in the book.
    std::stable_sort(out.begin(), out.end(), [bids](const DepthLevel* a, const DepthLevel* b) {
        return bids ? a->price > b->price : a->price < b->price;
    });
    if (out.size() > n) out.resize(n);
    return out;
}

void draw_hint(term::Buffer& buf, Rect inner, std::uint16_t row, const char* text) {
    // The row counts from the top of `inner`. Callers may pass one past the end, as draw_tape does
    // when only its heading fits, and nothing is drawn then.
    if (row >= inner.height) return;
    buf.set_string(inner.x, static_cast<std::uint16_t>(inner.y + row), text, kHint, inner.width);
}

struct LadderRow {
    // Null marks the spread row, which belongs to neither side.
    const DepthLevel* level = nullptr;
    bool ask = false;
};

// Asks above (the best one lowest), the spread, bids below; `rows` rows from `top`.
void draw_ladder(term::Buffer& buf, Rect inner, std::uint16_t top, std::uint16_t rows,
                 const App& app, const DepthBook& book, bool stale) {
    // One row goes to the spread and the rest is shared equally: 11 rows give 5 levels a side.
    // Under 3 rows there is no room for a level on each side, and the guard also keeps 0 - 1 from
    // wrapping.
    const std::size_t n = rows >= 3 ? (rows - 1u) / 2u : 0;
    const auto asks = best_levels(book.asks, false, n);
    const auto bids = best_levels(book.bids, true, n);
    const auto working = working_levels(app, book.symbol);
    const int decimals = price_decimals(app, book.symbol);

    std::vector<LadderRow> lines;
    // best_levels puts the best ask first; walking it backwards places that ask directly above the
    // spread.
    for (auto it = asks.rbegin(); it != asks.rend(); ++it) lines.push_back({*it, true});
    // The spread's index is the number of asks, so it moves up when the ask side is short: 3 asks
    // put it at index 3.
    const std::size_t spread_row = lines.size();
    lines.push_back({});
    for (const auto* level : bids) lines.push_back({level, false});

    // Starting at 1 keeps the bar's division below away from zero when each size is 0. Both sides
    // share this maximum, so ask and bid bars can be compared.
    std::int64_t largest = 1;
    std::size_t price_width = 1;
    std::size_t size_width = 1;
    std::size_t mark_width = 0;
    for (const auto& line : lines) {
        if (line.level == nullptr) continue;
        largest = std::max(largest, line.level->size);
        price_width = std::max(price_width, fixed(line.level->price, decimals).size());
        size_width = std::max(size_width, fmt::format("{}", line.level->size).size());
        if (auto q = working_at(working, line.level->price)) {
            // The two extra columns are the space before the mark and its arrow.
            mark_width = std::max(mark_width, size_text(*q).size() + 2);
        }
    }
    // The bar gets what the text columns leave: with 38 columns, price 6, size 4 and mark 5, 17
    // are used and 21 remain. On a pane narrower than the text the bar vanishes and the line is
    // cut at the edge.
    const std::size_t used = price_width + 1 + size_width + 1 + mark_width;
    const std::size_t bar_width = inner.width > used ? inner.width - used : 0;

    for (std::size_t i = 0; i < lines.size() && i < rows; ++i) {
        const auto y = static_cast<std::uint16_t>(inner.y + top + i);
        if (i == spread_row) {
            std::string text = "  no book yet";
            if (!asks.empty() && !bids.empty()) {
                // Both lists start with their best level, so this is lowest ask minus highest bid.
                text = fmt::format("  spread {}",
                                   fixed(asks.front()->price - bids.front()->price, decimals));
            } else if (!asks.empty() || !bids.empty()) {
                text = "  one side only";
            }
            buf.set_string(inner.x, y, text, kHint, inner.width);
            continue;
        }
        const DepthLevel& level = *lines[i].level;
        const bool ask = lines[i].ask;
        std::vector<Span> spans;
        spans.emplace_back(right(fixed(level.price, decimals), price_width),
                           stale ? kStale : (ask ? kAskPrice : kBidPrice));
        spans.emplace_back(" ");
        spans.emplace_back(right(fmt::format("{}", level.size), size_width),
                           stale ? kStale : kPlain);
        spans.emplace_back(" ");
        std::size_t bar = 0;
        if (level.size > 0 && bar_width > 0) {
            // The length is proportional to the largest size shown: 500 of 2000 over 21 columns is
            // 5.25, so 5 cells. The clamp keeps a small level visible, as 10 of 2000 would round
            // to 0 and gets 1.
            bar = static_cast<std::size_t>(
                std::llround(static_cast<double>(level.size) / static_cast<double>(largest) *
                             static_cast<double>(bar_width)));
            bar = std::clamp<std::size_t>(bar, 1, bar_width);
        }
        std::string bar_text;
        // The block character takes several bytes but one column, so cells are counted in `bar`,
        // not by the string's size. Padding to the full bar width lines up the marks that follow.
        for (std::size_t b = 0; b < bar; ++b) bar_text += "█";
        bar_text.append(bar_width - bar, ' ');
        spans.emplace_back(std::move(bar_text),
                           stale ? kStale : fg(ask ? Color::LightRed : Color::LightGreen));
        if (auto q = working_at(working, level.price)) {
            spans.emplace_back(" ");
            // The mark keeps its colours when the book is stale, because it comes from the
            // account's orders and not from the depth feed.
            spans.emplace_back(fmt::format("◀{}", size_text(*q)), kMark);
        }
        buf.set_line(inner.x, y, Line(std::move(spans)), inner.width);
    }
}

// Newest first: time, price, size, exchange; green at or above the ask, red at or below the bid.
void draw_tape(term::Buffer& buf, Rect inner, std::uint16_t top, std::uint16_t rows, const App& app,
               bool stale) {
    // Besides having nothing to draw, zero rows would make `rows - 1u` below wrap to a huge count.
    if (rows == 0) return;
    buf.set_string(inner.x, static_cast<std::uint16_t>(inner.y + top), "Time & Sales",
                   Style{Color::Yellow, std::nullopt, true}, inner.width);
    const auto& prints = app.state.prints;
    if (prints.empty()) {
        draw_hint(buf, inner, static_cast<std::uint16_t>(top + 1), "  no prints yet");
        return;
    }
    const std::string& symbol = prints.front().sale.symbol;
    // One tick serves the whole tape, which relies on the prints all being of one symbol;
    // sync_market_pane sees to that through watch_market.
    const int decimals = price_decimals(app, symbol);
    // The heading takes the first row, so 12 rows show up to 11 prints. The column widths are
    // measured over just these.
    const std::size_t shown = std::min<std::size_t>(prints.size(), rows - 1u);
    std::size_t price_width = 1;
    std::size_t size_width = 1;
    for (std::size_t i = 0; i < shown; ++i) {
        price_width = std::max(price_width, fixed(prints[i].sale.price, decimals).size());
        size_width = std::max(size_width, size_text(prints[i].sale.size).size());
    }
    for (std::size_t i = 0; i < shown; ++i) {
        const MarketPrint& p = prints[i];
        Style style = kPlain;
        if (stale) {
            style = kStale;
        } else if (p.side == PrintSide::AtAsk) {
            style = fg(Color::Green);
        } else if (p.side == PrintSide::AtBid) {
            style = fg(Color::Red);
        }
        const std::string text =
            fmt::format("{} {} {} {}", clock_text(p.sale.time),
                        right(fixed(p.sale.price, decimals), price_width),
                        right(size_text(p.sale.size), size_width), p.sale.exchange);
        buf.set_string(inner.x, static_cast<std::uint16_t>(inner.y + top + 1u + i), text, style,
                       inner.width);
    }
}

}  // namespace

bool handle_market_key(App& app, const term::KeyEvent& key) {
    if (!is_plain_m(key)) return false;
    // A configured hotkey on the same key wins.
    for (const auto& binding : app.config.hotkeys) {
        if (match_hotkey(binding, key)) return false;
    }
    // Only the flag changes here; subscribing and unsubscribing follow in the next
    // sync_market_pane.
    app.market.shown = !app.market.shown;
    debug_log("market pane {}", app.market.shown ? "shown" : "hidden");
    return true;
}

// Brings the subscriptions in line with the pane, the active symbol and the connection, and
// returns true when the subscription or the staleness changed. Calling it again with nothing
// changed sends no request.
bool sync_market_pane(App& app, std::chrono::steady_clock::time_point now) {
    MarketPane& pane = app.market;
    bool changed = false;
    // This must come before the comparison with `wanted`: clearing the old symbol makes it count
    // as new on the new connection, with nothing to remove there.
    if (pane.subscribed_on != app.broker.get()) {
        // Another connection (or none): nothing of the old one is subscribed on this one.
        pane.subscribed.reset();
        pane.subscribed_on = app.broker.get();
    }
    std::optional<std::string> wanted;
    if (pane.shown && app.broker && app.active_symbol) wanted = app.active_symbol;
    if (wanted != pane.subscribed) {
        if (app.broker) {
            // Going from symbol A to B adds B and removes A in one call; hiding the pane adds
            // nothing and removes A.
            const std::vector<std::string> add =
                wanted ? std::vector<std::string>{*wanted} : std::vector<std::string>{};
            const std::vector<std::string> remove = pane.subscribed
                                                        ? std::vector<std::string>{*pane.subscribed}
                                                        : std::vector<std::string>{};
            auto depth = app.broker->subscribe_depth(add, remove);
            // Both requests are sent before either result is looked at, so a failed depth request
            // does not hold back the tape. If both fail, the status line shows the depth error.
            auto tas = app.broker->subscribe_time_and_sales(add, remove);
            if (!depth || !tas) {
                const Error& e = !depth ? depth.error() : tas.error();
                app.status = fmt::format("Market data error: {}", e.display());
            }
            debug_log("market data → {}", wanted.value_or("(none)"));
        }
        // Recorded even after an error, so a refused request is not sent again on each pass. The
        // next attempt comes with a change of symbol, visibility or connection.
        pane.subscribed = wanted;
        pane.subscribed_at = now;
        changed = true;
    }
    // The state keeps the shown symbol's book and prints only; hidden, nothing.
    app.state.watch_market(pane.shown ? app.active_symbol : std::nullopt);
    // A book goes stale by time passing alone, with no event to cause a redraw, so the state last
    // seen is compared here. A hidden pane never counts as stale.
    const bool stale = pane.shown && market_pane_stale(app, now);
    if (stale != pane.drawn_stale) {
        pane.drawn_stale = stale;
        changed = true;
    }
    return changed;
}

bool market_pane_stale(const App& app, std::chrono::steady_clock::time_point now) {
    if (app.stream_ended || app.state.link_down) return true;
    if (!app.active_symbol) return false;
    // Until the first book arrives the wait is measured from the subscription, so a symbol that
    // never gets depth turns stale as well.
    const auto since = app.state.depth_at.value_or(app.market.subscribed_at);
    return now - since > kBookStaleAfter;
}

TablesSplit split_tables_area(const App& app, Rect area) {
    if (!app.market.shown) return {area, std::nullopt};
    // An area of 100 columns gives 60 and 40, one of 80 gives 50 and 30, and one of 50 is halved
    // to 25 and 25.
    std::uint16_t width =
        area.width >= kMinTablesWidth + kPaneWidth ? kPaneWidth : kNarrowPaneWidth;
    // Never more than half of a screen narrower still.
    width = std::min(width, static_cast<std::uint16_t>(area.width / 2));
    const auto tables_width = static_cast<std::uint16_t>(area.width - width);
    return {Rect(area.x, area.y, tables_width, area.height),
            Rect(static_cast<std::uint16_t>(area.x + tables_width), area.y, width, area.height)};
}

void draw_market_pane(term::Buffer& buf, Rect area, const App& app) {
    const auto now = std::chrono::steady_clock::now();
    const bool stale = market_pane_stale(app, now);
    const std::string title =
        app.active_symbol ? fmt::format(" Market {} ", *app.active_symbol) : " Market ";
    term::Block block{term::Borders::All,
                      fg(Color::Gray),
                      Line(title, stale ? kStale : Style{Color::White, std::nullopt, true}),
                      {}};
    block.render(area, buf);
    // Clipping to the buffer keeps the row and column arithmetic below inside it when the area
    // reaches past the screen.
    const Rect inner = block.inner(area).intersection(buf.area());
    if (inner.width == 0 || inner.height == 0) return;
    if (!app.active_symbol) {
        draw_hint(buf, inner, 0, "select a position or order");
        return;
    }
    if (!app.state.depth) {
        // There is no return here: prints may arrive before any depth, and the tape is still drawn
        // below.
        draw_hint(buf, inner, 0, "waiting for depth…");
    }
    // The ladder takes about three fifths of the rows (an odd number: the spread in the middle),
    // the tape the rest; a pane too low for both keeps the ladder and says so.
    std::uint16_t ladder_rows = inner.height;
    std::uint16_t tape_rows = 0;
    if (inner.height >= 7) {
        // With 20 rows, three fifths are 12, made odd as 11. A book 3 levels deep needs only 7,
        // and the tape gets the other 13.
        ladder_rows = static_cast<std::uint16_t>(inner.height * 3 / 5);
        if (ladder_rows % 2 == 0) --ladder_rows;
        if (app.state.depth) {
            // No more rows than the book has levels.
            const std::size_t levels =
                std::max(app.state.depth->asks.size(), app.state.depth->bids.size());
            // Counting at least one level leaves an empty book 3 rows, enough to pass the check
            // below and show its "no book yet" line.
            ladder_rows = static_cast<std::uint16_t>(
                std::min<std::size_t>(ladder_rows, 2 * std::max<std::size_t>(levels, 1) + 1));
        }
        tape_rows = static_cast<std::uint16_t>(inner.height - ladder_rows);
    } else if (inner.height >= 2) {
        // With 2 to 6 rows the last one holds the hint and the tape gets none. At 2 or 3 rows the
        // ladder is left with fewer than 3 and is replaced by its own hint.
        ladder_rows = static_cast<std::uint16_t>(inner.height - 1);
        draw_hint(buf, inner, ladder_rows, "taller window: tape");
    }
    if (app.state.depth && ladder_rows < 3) {
        draw_hint(buf, inner, 0, "taller window: ladder");
    } else if (app.state.depth) {
        draw_ladder(buf, inner, 0, ladder_rows, app, *app.state.depth, stale);
    }
    // The tape starts right below the ladder's share; with `tape_rows` at 0 the call draws
    // nothing.
    draw_tape(buf, inner, ladder_rows, tape_rows, app, stale);
}

}  // namespace brevalto::tui
