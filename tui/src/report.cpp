// The day report: the order log read back for one local day, FIFO-matched fills, latency
// percentiles, and the same as text with block characters or as an XHTML page with SVG.
#include "report.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <set>

#include <sqlite3.h>

#include <fmt/format.h>

#include "brevalto/diag.hpp"

namespace brevalto::tui {

namespace {

namespace fs = std::filesystem;

// Closes the connection when its owner goes out of scope. The v2 call puts the real close off
// until the last statement is finalized, so the order in which owners are destroyed does not
// matter.
struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Two quantities closer than this count as equal. It keeps rounding in sums of doubles from
// showing up as a new fill, a leftover lot or a fractional share count.
constexpr double kEpsilon = 1e-9;

// Gives an empty Statement when the SQL does not compile; the reason then stays on the connection
// for sqlite3_errmsg until the next call on it, so a caller that reports it must do so at once.
Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return {};
    }
    return Statement(raw);
}

// The columns a table has; empty when there is no such table.
std::set<std::string> columns_of(sqlite3* db, std::string_view table) {
    std::set<std::string> names;
    const auto statement = prepare(db, fmt::format("PRAGMA table_info({})", table));
    if (!statement) return names;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        if (const auto* name = sqlite3_column_text(statement.get(), 1)) {
            names.emplace(reinterpret_cast<const char*>(name));
        }
    }
    return names;
}

// The column itself when the table has it, else NULL: a log of another layout is read as far as
// it goes.
std::string column_or_null(const std::set<std::string>& columns, std::string_view name) {
    // The result is pasted into a SELECT list. NULL holds the place of an absent column, so the
    // positions of the others do not shift and the readers below return nullopt for it.
    return columns.contains(std::string(name)) ? std::string(name) : std::string("NULL");
}

// Numbers come back as their text, so an account or order id stored as an integer still works as a
// key. The type is asked first because sqlite3_column_text may convert the value in place.
std::optional<std::string> text_at(sqlite3_stmt* s, int index) {
    if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
    const auto* text = sqlite3_column_text(s, index);
    if (text == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text));
}

// A number stored as text gives nullopt and is not converted. Infinities are dropped too, since a
// single one would spoil the sums built from these values.
std::optional<double> real_at(sqlite3_stmt* s, int index) {
    const int type = sqlite3_column_type(s, index);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
    const double value = sqlite3_column_double(s, index);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> int_at(sqlite3_stmt* s, int index) {
    const int type = sqlite3_column_type(s, index);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
    return sqlite3_column_int64(s, index);
}

// The length is tested first so that the fixed positions can be indexed. Shape and ranges are
// checked, not the length of the month: 2026-02-31 passes.
bool valid_date(std::string_view date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
    for (const std::size_t i : {0UL, 1UL, 2UL, 3UL, 5UL, 6UL, 8UL, 9UL}) {
        if (date[i] < '0' || date[i] > '9') return false;
    }
    const int month = (date[5] - '0') * 10 + (date[6] - '0');
    const int day = (date[8] - '0') * 10 + (date[9] - '0');
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// What the orders of one account and key did over the day.
struct OrderTrack {
    std::string account;
    std::string symbol;
    // Side and status stay optional so that a row without them leaves what an earlier row said.
    std::optional<std::string> side;
    std::optional<std::string> status;
    // The largest cumulative quantity seen so far. With cost, which is that quantity times its
    // average price, it lets the next row be turned into the part that is new.
    double filled = 0;
    double cost = 0;
};

// Creates the entry on first use, which is what makes an account appear in the report. The name is
// stored inside as well because the entries later leave the map for a plain vector.
AccountReport& account_entry(std::map<std::string, AccountReport>& accounts,
                             const std::string& account) {
    auto& entry = accounts[account];
    entry.account = account;
    return entry;
}

// Reads the rows as successive states of orders, with cumulative fills, and turns them into two
// things: the separate fills by account, in log order, for match_fifo, and the counts per account,
// taken from the last status of each order. Whatever the table lacks becomes a note, not a
// failure.
void read_orders(sqlite3* db, std::string_view date, std::map<std::string, AccountReport>& accounts,
                 std::map<std::string, std::vector<ReportFill>>& fills,
                 std::vector<std::string>& notes) {
    const auto columns = columns_of(db, "orders");
    const bool dated = columns.contains("logged_at");
    if (!dated) notes.emplace_back("the orders table has no logged_at column: every row is read");
    for (const char* needed : {"filled_quantity", "average_price", "status"}) {
        if (!columns.contains(needed)) {
            notes.push_back(fmt::format("the orders table has no {} column", needed));
        }
    }
    // Nine positions in a fixed order, which the indices 0 to 8 in the loop rely on. Sorting by id
    // or rowid matters: the increments and the last status are right only if the rows come in the
    // order they were logged. strftime gives whole seconds, hence the factor 1000; without
    // logged_at the time is NULL and becomes 0.
    const std::string sql = fmt::format(
        "SELECT {}, {}, {}, {}, {}, {}, {}, {}, {} FROM orders WHERE {} ORDER BY {}",
        column_or_null(columns, "account_id"), column_or_null(columns, "order_id"),
        column_or_null(columns, "order_chain_id"), column_or_null(columns, "instrument"),
        column_or_null(columns, "side"), column_or_null(columns, "status"),
        column_or_null(columns, "filled_quantity"), column_or_null(columns, "average_price"),
        dated ? "CAST(strftime('%s', logged_at) AS INTEGER) * 1000" : "NULL",
        dated ? "date(logged_at, 'localtime') = ?1" : "1", columns.contains("id") ? "id" : "rowid");
    const auto statement = prepare(db, sql);
    if (!statement) {
        notes.push_back(fmt::format("the orders table could not be read: {}", sqlite3_errmsg(db)));
        return;
    }
    // Without logged_at the SQL has no ?1 to bind. The length is passed because a string_view need
    // not end in a null byte, and SQLITE_TRANSIENT makes SQLite keep its own copy.
    if (dated) {
        sqlite3_bind_text(statement.get(), 1, date.data(), static_cast<int>(date.size()),
                          SQLITE_TRANSIENT);
    }
    std::map<std::string, OrderTrack> tracks;
    std::vector<std::string> track_order;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        sqlite3_stmt* s = statement.get();
        const std::string account = text_at(s, 0).value_or("");
        // Orders that share a chain id are followed as one order, so a replaced order is not
        // counted twice; the order id serves when there is no chain. A row with neither cannot be
        // tied to anything and is skipped.
        auto key = text_at(s, 2);
        if (!key || key->empty()) key = text_at(s, 1);
        if (!key || key->empty()) continue;
        // The separator keeps the two parts apart: account A1 with key 2 and account A with key 12
        // would otherwise share one track.
        const std::string track_key = account + '\x1f' + *key;
        auto [it, inserted] = tracks.try_emplace(track_key);
        OrderTrack& track = it->second;
        if (inserted) {
            track.account = account;
            track_order.push_back(track_key);
        }
        // These are taken before the fill figures are looked at, so a row that brings nothing but
        // a new status, such as a cancellation, still counts.
        if (auto symbol = text_at(s, 3)) track.symbol = std::move(*symbol);
        if (auto side = text_at(s, 4)) track.side = std::move(side);
        if (auto status = text_at(s, 5)) track.status = std::move(status);
        const auto filled = real_at(s, 6);
        const auto average = real_at(s, 7);
        const std::int64_t time_ms = int_at(s, 8).value_or(0);
        if (!filled || !average || *average <= 0) continue;
        // The filled quantity only grows; a revision logged again later says nothing new.
        const double now_filled = std::abs(*filled);
        if (now_filled <= track.filled + kEpsilon) continue;
        // The log gives the average over the whole filled quantity, so the price of the new part
        // comes from the difference in cost. After 100 at 10.00, a row with 150 at 10.20 means
        // 1530 - 1000 = 530 for 50 shares, a price of 10.60.
        const double quantity = now_filled - track.filled;
        const double cost = *average * now_filled;
        double price = (cost - track.cost) / quantity;
        // Rounded averages can push the difference to zero or below when the new part is small;
        // the average is then the nearest usable price.
        if (!std::isfinite(price) || price <= 0) price = *average;
        track.filled = now_filled;
        track.cost = cost;
        // The fills are matched by symbol, so one without a symbol is left out of them. The track
        // has already moved on by then, and a later row yields just its own increment.
        if (track.symbol.empty()) continue;
        fills[account].push_back(ReportFill{track.symbol, track.side.value_or("BUY") == "BUY",
                                            quantity, price, time_ms});
    }
    // Counted per track and not per row: an order logged three times is placed once, under its
    // last status. A status not named here adds to placed alone.
    for (const auto& key : track_order) {
        const OrderTrack& track = tracks[key];
        AccountReport& entry = account_entry(accounts, track.account);
        ++entry.placed;
        const std::string status = track.status.value_or("");
        if (status == "FILLED" || status == "COMPLETED") ++entry.filled;
        if (status == "CANCELLED" || status == "CANCELED") ++entry.cancelled;
        if (status == "REJECTED") ++entry.rejected;
    }
}

// True when the log has a risk_blocks table.
bool read_risk_blocks(sqlite3* db, std::string_view date,
                      std::map<std::string, AccountReport>& accounts) {
    const auto columns = columns_of(db, "risk_blocks");
    // The result decides how the absence of blocks is shown. With false, blocked stays unset and
    // the reports leave the figure out; with true, read_day_report fills in 0 for accounts that
    // had none.
    if (!columns.contains("time_ms")) return false;
    // GROUP BY 1 means the first selected column. If the table has no account column, the rows
    // fall into one NULL group, which goes to the account with the empty name. Dividing by 1000
    // gives the seconds that unixepoch expects.
    const auto statement =
        prepare(db, fmt::format("SELECT {}, COUNT(*) FROM risk_blocks WHERE date(time_ms / 1000, "
                                "'unixepoch', 'localtime') = ?1 GROUP BY 1",
                                column_or_null(columns, "account")));
    if (!statement) return true;
    sqlite3_bind_text(statement.get(), 1, date.data(), static_cast<int>(date.size()),
                      SQLITE_TRANSIENT);
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        AccountReport& entry = account_entry(accounts, text_at(statement.get(), 0).value_or(""));
        entry.blocked = static_cast<std::size_t>(
            std::max<std::int64_t>(0, int_at(statement.get(), 1).value_or(0)));
    }
    return true;
}

void read_latency(sqlite3* db, std::string_view date,
                  std::map<std::string, AccountReport>& accounts, std::vector<std::string>& notes) {
    const auto columns = columns_of(db, "order_latency");
    // A log without the table passes silently, since the reports have their own wording for no
    // timings; a table with an unexpected layout earns a note.
    if (columns.empty()) return;
    if (!columns.contains("ack_us") || !columns.contains("key_time_ms")) {
        notes.emplace_back("the order_latency table has no ack_us or key_time_ms column");
        return;
    }
    const auto statement =
        prepare(db, fmt::format("SELECT {}, ack_us FROM order_latency WHERE ack_us IS NOT NULL AND "
                                "date(key_time_ms / 1000, 'unixepoch', 'localtime') = ?1",
                                column_or_null(columns, "account")));
    if (!statement) return;
    sqlite3_bind_text(statement.get(), 1, date.data(), static_cast<int>(date.size()),
                      SQLITE_TRANSIENT);
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const auto ack = int_at(statement.get(), 1);
        if (!ack || *ack < 0) continue;
        account_entry(accounts, text_at(statement.get(), 0).value_or("")).ack_us.push_back(*ack);
    }
    // The sort is a promise to the code below: percentile picks by rank, and the maximum is read
    // with back(). Samples added after this point would break both.
    for (auto& [name, entry] : accounts) std::sort(entry.ack_us.begin(), entry.ack_us.end());
}

// ---------------------------------------------------------------------------------------------
// Figures shared by both forms

// A name from the broker (account, symbol) as it may be shown: control characters and bytes
// that are not UTF-8 become "?".
std::string shown_name(std::string_view text) {
    const bool utf8 = diag::is_valid_utf8(text);
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f || (!utf8 && byte >= 0x80) ? '?' : c;
    }
    return out.empty() ? std::string("(none)") : out;
}

std::string signed_money(double value) {
    // Without this, -0.004 would print as -0.00; it now gives +0.00. Negative values bring their
    // own sign from the format.
    if (std::abs(value) < 0.005) value = 0;
    return value >= 0 ? fmt::format("+{:.2f}", value) : fmt::format("{:.2f}", value);
}

std::string quantity_text(double value) {
    // Whole counts get a branch of their own because four significant digits would print 12346 as
    // 1.235e+04. A fraction such as 0.333333 becomes 0.3333.
    if (std::abs(value - std::round(value)) < kEpsilon) return fmt::format("{:.0f}", value);
    return fmt::format("{:.4g}", value);
}

std::string local_clock(std::int64_t time_ms) {
    const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "--:--";
    return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

// Nearest rank.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
    // Needs a sorted and non-empty vector; the callers test for empty first. The rank counts from
    // 1: with 10 samples, p90 gives rank 9 and so index 8, while p99 gives ceil(9.9) = 10, the
    // largest sample.
    const auto n = sorted.size();
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(n)));
    rank = std::clamp<std::size_t>(rank, 1, n);
    return sorted[rank - 1];
}

std::string millis(std::int64_t us) {
    return fmt::format("{:.1f}", static_cast<double>(us) / 1000.0);
}

// The cumulative realised P&L at the end of each of `buckets` equal spans of the day's fills.
struct PnlSeries {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::vector<double> values;
    // Both start at 0 and can just widen, so the zero level is always inside the range that is
    // drawn.
    double low = 0;
    double high = 0;
};

PnlSeries pnl_series(const std::vector<RealisedStep>& steps, std::size_t buckets) {
    PnlSeries series;
    if (steps.empty()) return series;
    series.start_ms = steps.front().time_ms;
    series.end_ms = steps.front().time_ms;
    // The steps stand in log order, which need not be time order, so the ends are searched for
    // instead of taken from the front and back.
    for (const auto& step : steps) {
        series.start_ms = std::min(series.start_ms, step.time_ms);
        series.end_ms = std::max(series.end_ms, step.time_ms);
    }
    const std::int64_t span = series.end_ms - series.start_ms;
    // When all steps share one time, as in a log without logged_at, there is nothing to spread out
    // and a single bucket holds the total.
    if (span == 0) buckets = 1;
    std::vector<double> per_bucket(buckets, 0.0);
    for (const auto& step : steps) {
        // Dividing by span + 1 keeps the last step inside the last bucket. With a span of 999 ms
        // and 48 buckets, offset 0 gives 0, offset 500 gives 24 and offset 999 gives 47; dividing
        // by 999 would give 48, one too many.
        std::size_t index =
            span == 0 ? 0
                      : static_cast<std::size_t>((step.time_ms - series.start_ms) *
                                                 static_cast<std::int64_t>(buckets) / (span + 1));
        per_bucket[std::min(index, buckets - 1)] += step.amount;
    }
    double total = 0;
    // A bucket without steps repeats the total before it, so the curve stays level there. Low and
    // high are taken at bucket ends: a loss of 50 and a gain of 60 in the same bucket show as +10.
    for (const double amount : per_bucket) {
        total += amount;
        series.values.push_back(total);
        series.low = std::min(series.low, total);
        series.high = std::max(series.high, total);
    }
    return series;
}

// Latency histogram buckets: upper bounds in milliseconds, the last one open.
constexpr std::array<double, 10> kLatencyBounds = {1, 2, 5, 10, 20, 50, 100, 250, 500, 1000};

// Ten bounds make eleven buckets, so i runs from 0 to 10. Index 3, for example, lies between the
// bounds 5 and 10.
std::string bucket_label(std::size_t i) {
    if (i == 0) return "<1 ms";
    if (i == kLatencyBounds.size()) return fmt::format("≥{:.0f} ms", kLatencyBounds.back());
    return fmt::format("{:.0f}–{:.0f} ms", kLatencyBounds[i - 1], kLatencyBounds[i]);
}

std::vector<std::size_t> histogram(const std::vector<std::int64_t>& ack_us) {
    std::vector<std::size_t> counts(kLatencyBounds.size() + 1, 0);
    for (const auto us : ack_us) {
        // A bound belongs to the bucket above it: exactly 2 ms passes the bounds 1 and 2 and lands
        // in the bucket from 2 to 5, while 1.999 ms stays in the one from 1 to 2.
        const double ms = static_cast<double>(us) / 1000.0;
        std::size_t i = 0;
        while (i < kLatencyBounds.size() && ms >= kLatencyBounds[i]) ++i;
        ++counts[i];
    }
    return counts;
}

// The non-empty range of the histogram: [first, last].
std::pair<std::size_t, std::size_t> used_range(const std::vector<std::size_t>& counts) {
    // If all counts are zero, first stays beyond last. The text loop then does nothing, but
    // latency_svg subtracts the two and needs at least one sample.
    std::size_t first = counts.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        first = std::min(first, i);
        last = i;
    }
    return {first, last};
}

// ---------------------------------------------------------------------------------------------
// Text

constexpr std::array<std::string_view, 8> kVerticalEighths = {"▁", "▂", "▃", "▄",
                                                              "▅", "▆", "▇", "█"};
// Index k stands for k + 1 eighths of a cell, which is why bar subtracts 1 from the remainder.
constexpr std::array<std::string_view, 8> kHorizontalEighths = {"▏", "▎", "▍", "▌",
                                                                "▋", "▊", "▉", "█"};

std::string sparkline(const PnlSeries& series) {
    std::string line;
    const double range = series.high - series.low;
    for (const double value : series.values) {
        // Scales low to level 0 and high to level 7. With low -50 and high 150, a total of 50
        // gives 3.5, rounded to level 4. A flat series would divide by zero and gets the lowest
        // block instead.
        const int level =
            range <= 0 ? 0 : static_cast<int>(std::lround((value - series.low) / range * 7.0));
        line += kVerticalEighths[static_cast<std::size_t>(std::clamp(level, 0, 7))];
    }
    return line;
}

std::string bar(std::size_t count, std::size_t most, std::size_t width) {
    if (count == 0 || most == 0) return {};
    // Multiplying before dividing keeps the fraction of a cell. A count of 5 with a largest count
    // of 8 and width 30 gives 150 eighths: 18 full blocks and one of 6 eighths. The minimum of 1
    // keeps a rare bucket visible beside a very full one.
    const std::size_t eighths = std::max<std::size_t>(1, count * width * 8 / most);
    std::string text;
    for (std::size_t i = 0; i < eighths / 8; ++i) text += kHorizontalEighths[7];
    if (eighths % 8 != 0) text += kHorizontalEighths[eighths % 8 - 1];
    return text;
}

void append_account_text(std::string& out, const AccountReport& a) {
    out += fmt::format("\nAccount {}\n", shown_name(a.account));
    out += fmt::format("  Orders    placed {}  filled {}  cancelled {}  rejected {}", a.placed,
                       a.filled, a.cancelled, a.rejected);
    if (a.blocked) out += fmt::format("  blocked by the risk gate {}", *a.blocked);
    out += '\n';
    out += fmt::format("  Traded    {} shares  notional {:.2f}\n", quantity_text(a.shares),
                       a.notional);
    if (!a.symbols.empty()) {
        out += "  Realised P&L by symbol (first in, first out)\n";
        double total = 0;
        // Two dashes mean that no lot of the symbol was closed, which differs from +0.00, a close
        // without gain or loss. Such a symbol adds 0 to the total.
        for (const auto& [symbol, s] : a.symbols) {
            total += s.realised.value_or(0);
            out +=
                fmt::format("    {:<10} {:>12}   {} shares, notional {:.2f}\n", shown_name(symbol),
                            s.realised ? signed_money(*s.realised) : std::string("--"),
                            quantity_text(s.shares), s.notional);
        }
        out += fmt::format("    {:<10} {:>12}\n", "Total", signed_money(total));
    }
    if (!a.pnl_steps.empty()) {
        const PnlSeries series = pnl_series(a.pnl_steps, 48);
        out += fmt::format("  Realised P&L through the day  {} → {}  low {}  high {}\n",
                           local_clock(series.start_ms), local_clock(series.end_ms),
                           signed_money(series.low), signed_money(series.high));
        out += fmt::format("    {}\n", sparkline(series));
    }
    // The return also protects what follows, as percentile and back() need at least one sample.
    if (a.ack_us.empty()) {
        out += "  Key to acknowledgement: no orders timed\n";
        return;
    }
    out += fmt::format(
        "  Key to acknowledgement  p50 {} ms  p90 {} ms  p99 {} ms  max {} ms  ({} orders)\n",
        millis(percentile(a.ack_us, 50)), millis(percentile(a.ack_us, 90)),
        millis(percentile(a.ack_us, 99)), millis(a.ack_us.back()), a.ack_us.size());
    const auto counts = histogram(a.ack_us);
    const std::size_t most = *std::max_element(counts.begin(), counts.end());
    const auto [first, last] = used_range(counts);
    // Empty buckets at both ends are left out; those in between keep their line with a count of 0,
    // so gaps in the distribution can be seen.
    for (std::size_t i = first; i <= last && i < counts.size(); ++i) {
        out += fmt::format("    {:>12}  {} {}\n", bucket_label(i), bar(counts[i], most, 30),
                           counts[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// HTML

std::string escape(std::string_view text) {
    // Serves for element text. It works character by character, so the ampersands it writes are
    // not escaped again. It does not check the encoding; names from the broker go through
    // shown_name first for that.
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Control characters are not allowed in XML at all.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
                    out += ' ';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string pnl_svg(const PnlSeries& series) {
    constexpr double width = 600;
    constexpr double height = 160;
    constexpr double pad = 10;
    const double range = series.high - series.low;
    // The curve must have at least one value, because x_of divides by n. There are n buckets but n
    // + 1 edges, so i runs up to and including n, which lands on the right margin.
    const auto n = series.values.size();
    auto x_of = [&](std::size_t i) {
        return pad + (width - 2 * pad) * static_cast<double>(i) / static_cast<double>(n);
    };
    // SVG counts y downwards, so the high value lies at the top margin. With low -50 and high 150,
    // zero is at 10 + 140 * 150 / 200 = 115. A series that never leaves zero runs along the
    // middle.
    auto y_of = [&](double value) {
        if (range <= 0) return height / 2;
        return pad + (height - 2 * pad) * (series.high - value) / range;
    };
    // Starts at zero on the left edge. Two points per bucket, at its left and right edge, make a
    // level piece, and the jump to the next bucket becomes a vertical line.
    std::string points = fmt::format("{:.1f},{:.1f}", x_of(0), y_of(0));
    for (std::size_t i = 0; i < n; ++i) {
        points += fmt::format(" {:.1f},{:.1f} {:.1f},{:.1f}", x_of(i), y_of(series.values[i]),
                              x_of(i + 1), y_of(series.values[i]));
    }
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0:.0f}\" height=\"{1:.0f}\" "
        "viewBox=\"0 0 {0:.0f} {1:.0f}\" role=\"img\" aria-label=\"Realised P&amp;L through the "
        "day\">\n",
        width, height);
    svg +=
        fmt::format("<rect x=\"0\" y=\"0\" width=\"{:.0f}\" height=\"{:.0f}\" fill=\"#f7f7f7\"/>\n",
                    width, height);
    // The dashed zero line; it always falls inside the picture because low is at most 0 and high
    // at least 0.
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#999\" "
        "stroke-dasharray=\"4 3\"/>\n",
        pad, y_of(0), width - pad);
    svg += fmt::format("<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"2\"/>\n",
                       points,
                       series.values.empty() || series.values.back() >= 0 ? "#1a7f37" : "#cf222e");
    svg += fmt::format(
        "<text x=\"{:.0f}\" y=\"{:.0f}\" font-size=\"11\" fill=\"#555\">{} → {}, low {}, high "
        "{}</text>\n",
        pad, height - 1, escape(local_clock(series.start_ms)), escape(local_clock(series.end_ms)),
        escape(signed_money(series.low)), escape(signed_money(series.high)));
    svg += "</svg>\n";
    return svg;
}

std::string latency_svg(const std::vector<std::int64_t>& ack_us) {
    const auto counts = histogram(ack_us);
    const std::size_t most = *std::max_element(counts.begin(), counts.end());
    const auto [first, last] = used_range(counts);
    // Both ends are included. The caller has made sure there are samples, so first is not beyond
    // last.
    const std::size_t rows = last - first + 1;
    constexpr double row_height = 22;
    constexpr double label_width = 110;
    constexpr double bar_width = 400;
    const double height = static_cast<double>(rows) * row_height + 4;
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0:.0f}\" height=\"{1:.0f}\" "
        "viewBox=\"0 0 {0:.0f} {1:.0f}\" role=\"img\" aria-label=\"Key to acknowledgement "
        "histogram\">\n",
        label_width + bar_width + 60, height);
    // The fullest bucket gets the whole bar width and the others their share of it. Labels end 6
    // units left of the bars, and the count follows 6 units after the bar; the extra 60 in the
    // total width is room for it.
    for (std::size_t i = first; i <= last; ++i) {
        const double y = static_cast<double>(i - first) * row_height + 2;
        const double w =
            most == 0 ? 0 : bar_width * static_cast<double>(counts[i]) / static_cast<double>(most);
        // The label of the lowest bucket contains a less-than sign, which would break the page if
        // it were not escaped.
        svg += fmt::format(
            "<text x=\"{:.0f}\" y=\"{:.0f}\" font-size=\"12\" text-anchor=\"end\">{}</text>\n",
            label_width - 6, y + 15, escape(bucket_label(i)));
        svg += fmt::format(
            "<rect x=\"{:.0f}\" y=\"{:.0f}\" width=\"{:.1f}\" height=\"{:.0f}\" "
            "fill=\"#0969da\"/>\n",
            label_width, y + 3, w, row_height - 6);
        svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.0f}\" font-size=\"12\">{}</text>\n",
                           label_width + w + 6, y + 15, counts[i]);
    }
    svg += "</svg>\n";
    return svg;
}

void append_account_html(std::string& out, const AccountReport& a) {
    out += fmt::format("<section>\n<h2>Account {}</h2>\n", escape(shown_name(a.account)));
    out += "<table>\n<tr><th>Placed</th><th>Filled</th><th>Cancelled</th><th>Rejected</th>";
    // The heading and the cell further down hang on the same condition; changing one alone would
    // shift the columns of the table.
    if (a.blocked) out += "<th>Blocked by the risk gate</th>";
    out += "<th>Shares</th><th>Notional</th></tr>\n";
    out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td>", a.placed, a.filled,
                       a.cancelled, a.rejected);
    if (a.blocked) out += fmt::format("<td>{}</td>", *a.blocked);
    out += fmt::format("<td>{}</td><td>{:.2f}</td></tr>\n</table>\n",
                       escape(quantity_text(a.shares)), a.notional);
    if (!a.symbols.empty()) {
        out +=
            "<h3>Realised P&amp;L by symbol (first in, first out)</h3>\n<table>\n"
            "<tr><th>Symbol</th><th>Realised</th><th>Shares</th><th>Notional</th></tr>\n";
        double total = 0;
        for (const auto& [symbol, s] : a.symbols) {
            total += s.realised.value_or(0);
            out += fmt::format(
                "<tr><td>{}</td><td class=\"{}\">{}</td><td>{}</td><td>{:.2f}</td></tr>\n",
                escape(shown_name(symbol)), s.realised.value_or(0) < 0 ? "loss" : "gain",
                s.realised ? escape(signed_money(*s.realised)) : std::string("--"),
                escape(quantity_text(s.shares)), s.notional);
        }
        out += fmt::format(
            "<tr><th>Total</th><th class=\"{}\">{}</th><th></th><th></th></tr>\n</table>\n",
            total < 0 ? "loss" : "gain", escape(signed_money(total)));
    }
    if (!a.pnl_steps.empty()) {
        out += "<h3>Realised P&amp;L through the day</h3>\n";
        // The same 48 buckets as in the text form, so both reports show the same curve, low and
        // high.
        out += pnl_svg(pnl_series(a.pnl_steps, 48));
    }
    out += "<h3>Key to acknowledgement</h3>\n";
    if (a.ack_us.empty()) {
        out += "<p>No orders timed.</p>\n";
    } else {
        out +=
            fmt::format("<p>p50 {} ms, p90 {} ms, p99 {} ms, max {} ms ({} orders)</p>\n",
                        millis(percentile(a.ack_us, 50)), millis(percentile(a.ack_us, 90)),
                        millis(percentile(a.ack_us, 99)), millis(a.ack_us.back()), a.ack_us.size());
        out += latency_svg(a.ack_us);
    }
    out += "</section>\n";
}

}  // namespace

// Matches the fills in the order given, per symbol. Buying 100 at 10 and 50 at 12, then selling
// 120 at 11, closes the first lot for +100 and 20 of the second for -20: one step of +80, with 30
// at 12 still open.
FifoResult match_fifo(std::span<const ReportFill> fills) {
    struct Lot {
        double quantity;  // signed: above zero long, below zero short
        double price;
    };
    // The open lots of one symbol all have the same sign, because a fill in the other direction
    // uses them up before its rest is added. The matching starts flat: a sale with no earlier buy
    // among the fills opens a short.
    std::map<std::string, std::deque<Lot>> lots;
    FifoResult result;
    for (const ReportFill& fill : fills) {
        // Written as a negation so that a NaN quantity is refused as well.
        if (!(fill.quantity > 0) || !std::isfinite(fill.price)) continue;
        auto& open = lots[fill.symbol];
        double left = fill.quantity;
        double realised = 0;
        bool matched = false;
        // A buy closes shorts, a sell closes longs, oldest first.
        while (left > kEpsilon && !open.empty() && (open.front().quantity < 0) == fill.buy) {
            Lot& lot = open.front();
            const double take = std::min(left, std::abs(lot.quantity));
            realised +=
                fill.buy ? (lot.price - fill.price) * take : (fill.price - lot.price) * take;
            matched = true;
            left -= take;
            // Moves the lot towards zero from either side: a buy raises a short, a sell lowers a
            // long. Once the lot is popped, the reference to it must not be used again.
            lot.quantity += fill.buy ? take : -take;
            if (std::abs(lot.quantity) < kEpsilon) open.pop_front();
        }
        // What is left after closing opens a lot in the fill's own direction, so one large sale
        // can close a long and begin a short.
        if (left > kEpsilon) open.push_back(Lot{fill.buy ? left : -left, fill.price});
        // The flag, not the amount, decides: a close at cost realises 0 but still gets its entry,
        // and a fill that just opens a lot gets none.
        if (matched) {
            result.realised[fill.symbol] += realised;
            result.steps.push_back(RealisedStep{fill.time_ms, realised});
        }
    }
    return result;
}

std::string today_local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return "1970-01-01";
    // The same form that valid_date asks for and SQLite's date() returns. tm_year counts from 1900
    // and tm_mon from 0, so 125 and 0 give 2025-01.
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Checks the date and the file, opens the log, lets the three readers fill the accounts and then
// adds the figures that come from the fills. Missing parts of the log become notes; an unusable
// log or a day without any entry is an error.
Result<DayReport> read_day_report(const fs::path& db_path, std::string_view date) {
    if (!valid_date(date)) {
        return fail(Error::config(fmt::format("Invalid date {}: expected YYYY-MM-DD", date)));
    }
    std::error_code ec;
    if (!fs::is_regular_file(db_path, ec)) {
        return fail(Error::io(fmt::format("No order log at {}", db_path.string())));
    }
    sqlite3* raw = nullptr;
    // Opening read-only leaves the log untouched and never creates a file.
    const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Ownership is taken before the result is looked at, since SQLite usually hands out a handle
    // even when opening fails, and it must be closed too. The null case below is when it could not
    // allocate one.
    const Db db(raw);
    if (rc != SQLITE_OK) {
        return fail(Error::io(fmt::format("Cannot open the order log {}: {}", db_path.string(),
                                          db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc))));
    }
    // A terminal writing the log holds its lock only for a moment.
    sqlite3_busy_timeout(db.get(), 2000);
    // SQLite does not read the file until the first statement, so a file that is not a database
    // shows up here and not at the open. The second query tells the two cases apart: it compiles
    // if the schema can be read and just the table is missing.
    const auto columns = columns_of(db.get(), "orders");
    if (columns.empty()) {
        const auto check = prepare(db.get(), "SELECT 1 FROM sqlite_master LIMIT 1");
        const std::string why = check ? "has no orders table"
                                      : fmt::format("cannot be read: {}", sqlite3_errmsg(db.get()));
        return fail(Error::io(fmt::format("The order log {} {}", db_path.string(), why)));
    }

    DayReport report;
    report.date = std::string(date);
    report.path = db_path.string();
    std::map<std::string, AccountReport> accounts;
    std::map<std::string, std::vector<ReportFill>> fills;
    read_orders(db.get(), date, accounts, fills, report.notes);
    const bool has_risk_blocks = read_risk_blocks(db.get(), date, accounts);
    read_latency(db.get(), date, accounts, report.notes);
    // Done after all three readers, so that an account known from its orders or timings alone also
    // shows 0 blocked.
    if (has_risk_blocks) {
        for (auto& [name, entry] : accounts) entry.blocked = entry.blocked.value_or(0);
    }
    if (accounts.empty()) {
        return fail(
            Error::io(fmt::format("No orders logged on {} in {}", report.date, db_path.string())));
    }
    for (auto& [account, account_fills] : fills) {
        AccountReport& entry = account_entry(accounts, account);
        // Shares and notional count buys and sells alike: buying 100 and selling 100 makes 200
        // shares traded.
        for (const ReportFill& fill : account_fills) {
            SymbolSummary& symbol = entry.symbols[fill.symbol];
            symbol.shares += fill.quantity;
            symbol.notional += fill.quantity * fill.price;
            entry.shares += fill.quantity;
            entry.notional += fill.quantity * fill.price;
        }
        FifoResult matched = match_fifo(account_fills);
        for (const auto& [symbol, amount] : matched.realised)
            entry.symbols[symbol].realised = amount;
        entry.pnl_steps = std::move(matched.steps);
    }
    // The map hands the accounts over sorted by name. The entries are moved out, so the map is of
    // no use after this.
    for (auto& [name, entry] : accounts) report.accounts.push_back(std::move(entry));
    return report;
}

std::string report_text(const DayReport& report) {
    std::string out = fmt::format("Orders of {} ({})\n", report.date, report.path);
    for (const auto& account : report.accounts) append_account_text(out, account);
    for (const auto& note : report.notes) out += fmt::format("\nNote: {}\n", note);
    return out;
}

std::string report_html(const DayReport& report) {
    std::string out =
        "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
        "<meta charset=\"utf-8\"/>\n";
    out += fmt::format("<title>Orders of {}</title>\n", escape(report.date));
    // Added as a plain literal and not through fmt::format, which would take the braces of the
    // style rules for placeholders.
    out +=
        "<style>\nbody{font-family:sans-serif;margin:2em;color:#222}\n"
        "table{border-collapse:collapse;margin:0.5em 0}\n"
        "th,td{border:1px solid #ccc;padding:0.2em 0.6em;text-align:right}\n"
        "td:first-child,th:first-child{text-align:left}\n.gain{color:#1a7f37}\n"
        ".loss{color:#cf222e}\n</style>\n</head>\n<body>\n";
    out += fmt::format("<h1>Orders of {}</h1>\n<p>{}</p>\n", escape(report.date),
                       escape(shown_name(report.path)));
    for (const auto& account : report.accounts) append_account_html(out, account);
    // Notes can carry SQLite's error text, so they are escaped like any other outside text.
    for (const auto& note : report.notes) out += fmt::format("<p>Note: {}</p>\n", escape(note));
    out += "</body>\n</html>\n";
    return out;
}

// Returns the exit status: 0 when the report is written, 1 with a message on err otherwise.
// Without an html path the text form goes to out.
int run_report(const ReportOptions& options, std::FILE* out, std::FILE* err) {
    const std::string date = options.date.value_or(today_local_date());
    auto report = read_day_report(options.db, date);
    if (!report) {
        std::fprintf(err, "%s\n", report.error().text.c_str());
        return 1;
    }
    if (!options.html) {
        const std::string text = report_text(*report);
        std::fwrite(text.data(), 1, text.size(), out);
        return 0;
    }
    const std::string page = report_html(*report);
    // Opening empties an existing file, so it happens after the page is complete; a log that
    // cannot be read leaves the old page as it was.
    std::ofstream file(*options.html, std::ios::binary | std::ios::trunc);
    file.write(page.data(), static_cast<std::streamsize>(page.size()));
    // Closing flushes the buffer, so the test after it also catches a write that fails late, as on
    // a full disk.
    file.close();
    if (!file) {
        std::fprintf(err, "Cannot write %s: %s\n", options.html->c_str(), std::strerror(errno));
        return 1;
    }
    std::fprintf(out, "Report of %s written to %s\n", date.c_str(), options.html->c_str());
    return 0;
}

}  // namespace brevalto::tui
