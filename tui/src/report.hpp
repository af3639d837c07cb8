// The day report of `brevalto-tui --report [DATE]`: what the order log says of one local day,
// per account, as text with block-character charts or as one self-contained HTML page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/error.hpp"

namespace brevalto::tui {

// One fill of an order, as the growth of its filled quantity between two logged revisions.
struct ReportFill {
    std::string symbol;
    bool buy = true;
    double quantity = 0;  // above zero
    double price = 0;
    std::int64_t time_ms = 0;  // when the revision that showed it was logged (UTC)
};

// A realised amount at the fill that realised it.
struct RealisedStep {
    std::int64_t time_ms = 0;
    double amount = 0;
};

struct FifoResult {
    std::map<std::string, double> realised;  // by symbol; only symbols that realised something
    std::vector<RealisedStep> steps;         // in fill order
};

// Matches fills first-in first-out per symbol: a fill first closes the oldest open lots of the
// other direction (a buy covers shorts, a sell closes longs) and what is left of it opens a lot
// of its own direction.
FifoResult match_fifo(std::span<const ReportFill> fills);

struct SymbolSummary {
    double shares = 0;
    double notional = 0;
    std::optional<double> realised;
};

struct AccountReport {
    std::string account;
    std::size_t placed = 0;
    std::size_t filled = 0;
    std::size_t cancelled = 0;
    std::size_t rejected = 0;
    std::optional<std::size_t> blocked;  // absent when the log has no risk_blocks table
    double shares = 0;
    double notional = 0;
    std::map<std::string, SymbolSummary> symbols;
    std::vector<RealisedStep> pnl_steps;
    std::vector<std::int64_t> ack_us;  // key-to-acknowledgement times, ascending
};

struct DayReport {
    std::string date;  // YYYY-MM-DD, local
    std::string path;
    std::vector<AccountReport> accounts;
    // Parts that a log of another layout could not give.
    std::vector<std::string> notes;
};

// Today's local date as YYYY-MM-DD.
std::string today_local_date();

// Reads the order log at `db` (read-only: a terminal may be writing it) for the local `date`.
// A missing file, a file without an orders table, or a day without orders is an error whose
// text is the one line to print.
Result<DayReport> read_day_report(const std::filesystem::path& db, std::string_view date);

std::string report_text(const DayReport& report);
// One XHTML5 page with inline SVG charts: no script, nothing fetched.
std::string report_html(const DayReport& report);

struct ReportOptions {
    std::optional<std::string> date;  // default: today
    std::optional<std::string> html;  // write the page there instead of printing the text
    std::filesystem::path db;         // the order log
};

// The whole command: 0 when a report was printed or written; 1 with one line on `err` when
// there is nothing to report or it cannot be read or written.
int run_report(const ReportOptions& options, std::FILE* out, std::FILE* err);

}  // namespace brevalto::tui
