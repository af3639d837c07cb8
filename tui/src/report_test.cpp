// The day report: FIFO matching, a real order log read back for one day, logs of another
// layout, the one-line refusals, and the HTML page checked by a strict XML parser.
#include "report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

#include <fmt/format.h>

#include "brevalto/order_log.hpp"
#include "brevalto/testing/scratch.hpp"

namespace brevalto::tui {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Runs all the statements in `sql` over a connection of its own, so a BEGIN and its COMMIT have to
// come in the same call. It returns void because ASSERT_EQ needs that; a failed open leaves only
// this function, and the calling test goes on.
void exec(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // EXPECT rather than ASSERT, so that a failed statement still reaches the free and the close
    // below. Without an error the message stays null, and freeing null does nothing.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << "\n"
        << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

// An order log made by the logger itself (so its layout is the real one), empty.
fs::path new_order_log(const fs::path& folder) {
    const fs::path db = folder / "orders.db";
    auto [sender, receiver] = channel<OrderLogMessage>();
    // Drops the only sender, so the receiver has nobody left to wait for. The logger runs on this
    // very thread and has to return before the path can be handed out.
    sender = Sender<OrderLogMessage>();
    EXPECT_TRUE(run_order_logger(db, std::move(receiver)));
    return db;
}

// One revision of an order; logged_at is UTC.
std::string revision(std::string_view account, std::string_view chain, std::string_view symbol,
                     std::string_view side, std::string_view status, double filled,
                     std::optional<double> average, std::string_view logged_at) {
    // Texts go into the SQL unescaped, so a caller doubles any single quote itself. Rows with the
    // same account and chain are revisions of one order. `filled` is that order's running total,
    // not the size of one fill.
    return fmt::format(
        "INSERT INTO orders (logged_at, account_id, order_id, order_chain_id, instrument, side, "
        "status, filled_quantity, average_price) VALUES ('{}', '{}', '{}-id', '{}', '{}', '{}', "
        "'{}', {}, {});\n",
        logged_at, account, chain, chain, symbol, side, status, filled,
        average ? fmt::format("{}", *average) : "NULL");
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string read_all(std::FILE* f) {
    // Back to the start, which C also requires between writing and reading the same stream.
    // Closing a tmpfile deletes it, so each stream can be read only once.
    std::rewind(f);
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
    std::fclose(f);
    return text;
}

Outcome report_of(const ReportOptions& options) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The command has to finish before either stream is read, so it runs in a statement of its
    // own.
    const int status = run_report(options, out, err);
    return {status, read_all(out), read_all(err)};
}

// `tz_` is built before SetUp runs, so the tzset there makes UTC the local zone whatever the
// machine uses. The logged_at texts and the report's local dates then name the same days. Each
// test gets a new `dir_`, so logs do not mix between tests.
class Report : public ::testing::Test {
  protected:
    void SetUp() override { tzset(); }
    void TearDown() override { tzset(); }

    EnvGuard tz_{"TZ", "UTC"};
    TempDir dir_;
};

TEST(Fifo, MatchesFirstInFirstOutInBothDirections) {
    struct Case {
        const char* name;
        std::vector<ReportFill> fills;
        std::map<std::string, double> realised;
        std::size_t steps;
    };
    // Both helpers give every fill the time 0, so the order in the list is all that tells which
    // lot is older.
    auto buy = [](double q, double p, std::string s = "AAPL") {
        return ReportFill{std::move(s), true, q, p, 0};
    };
    auto sell = [](double q, double p, std::string s = "AAPL") {
        return ReportFill{std::move(s), false, q, p, 0};
    };
    // The first case gives 100 × (12 − 10) + 50 × (12 − 11) = 250 in one step, as steps count
    // closing fills and not closed lots. In the case that turns short, 5 shares earn 10, the other
    // 3 open a short at 12, and buying them back at 11 earns 3. In the last case the empty buy
    // leaves no lot, so the sale opens a short and realises nothing.
    const Case cases[] = {
        {"two long lots, one sale across both",
         {buy(100, 10), buy(100, 11), sell(150, 12)},
         {{"AAPL", 250}},
         1},
        {"partial fills of one order are lots of their own",
         {buy(40, 10), buy(60, 10.5), sell(50, 11), sell(50, 11)},
         {{"AAPL", 40 + 5 + 25}},
         2},
        {"a short covered by two buys", {sell(10, 20), buy(4, 18), buy(6, 19)}, {{"AAPL", 14}}, 2},
        {"a sale beyond the long position turns it short",
         {buy(5, 10), sell(8, 12), buy(3, 11)},
         {{"AAPL", 10 + 3}},
         2},
        {"symbols are matched apart",
         {buy(1, 10, "AAPL"), sell(1, 50, "MSFT"), sell(1, 9, "AAPL"), buy(1, 40, "MSFT")},
         {{"AAPL", -1}, {"MSFT", 10}},
         2},
        {"only openings realise nothing", {buy(1, 10), buy(2, 11)}, {}, 0},
        {"a fill of nothing is skipped", {buy(0, 10), sell(1, 12)}, {}, 0},
    };
    for (const auto& c : cases) {
        const FifoResult result = match_fifo(c.fills);
        // Equal sizes plus each expected symbol being present mean that no extra symbol slipped
        // in. The presence check also keeps `at` below from throwing.
        ASSERT_EQ(result.realised.size(), c.realised.size()) << c.name;
        for (const auto& [symbol, amount] : c.realised) {
            ASSERT_TRUE(result.realised.contains(symbol)) << c.name;
            EXPECT_NEAR(result.realised.at(symbol), amount, 1e-9) << c.name << " " << symbol;
        }
        EXPECT_EQ(result.steps.size(), c.steps) << c.name;
    }
}

// A day of two accounts: fills from revisions (a partial fill, a revision logged twice),
// counts by final status, risk-gate blocks and latency percentiles; other days left out.
TEST_F(Report, ReadsTheDayOfEachAccount) {
    const fs::path db = new_order_log(dir_.path());
    std::string sql = "BEGIN;\n";
    sql += revision("ACC-1", "A", "AAPL", "BUY", "WORKING", 40, 10.0, "2027-01-04 10:00:00");
    // The total grows from 40 to 100 while the average moves to 10.3, so this revision stands for
    // 60 shares at (100 × 10.3 − 40 × 10) / 60 = 10.5.
    sql += revision("ACC-1", "A", "AAPL", "BUY", "FILLED", 100, 10.3, "2027-01-04 10:00:05");
    // The sale is logged with a negative total, yet it has to count as 150 shares sold. It closes
    // the 100 held and leaves 50 short at 11.
    sql += revision("ACC-1", "B", "AAPL", "SELL", "FILLED", -150, 11.0, "2027-01-04 10:30:00");
    // Order A again with the same total, logged after the sale: no growth, so no fill, and no
    // further order in the counts.
    sql += revision("ACC-1", "A", "AAPL", "BUY", "FILLED", 100, 10.3, "2027-01-04 10:31:00");
    sql += revision("ACC-1", "C", "AAPL", "BUY", "FILLED", 50, 10.0, "2027-01-04 11:00:00");
    sql +=
        revision("ACC-1", "D", "MSFT", "SELL", "CANCELED", 0, std::nullopt, "2027-01-04 11:10:00");
    sql +=
        revision("ACC-1", "E", "MSFT", "BUY", "REJECTED", 0, std::nullopt, "2027-01-04 11:20:00");
    sql += revision("ACC-1", "F", "TSLA", "BUY", "FILLED", 2, 200.0, "2027-01-04 12:00:00");
    // One second before the day starts. Were it let in, 7 orders would be placed and 307 shares
    // traded.
    sql += revision("ACC-1", "Y", "AAPL", "SELL", "FILLED", 5, 99.0, "2027-01-03 23:59:59");
    sql += revision("ACC-2", "G", "AAPL", "BUY", "FILLED", 1, 50.0, "2027-01-04 13:00:00");
    // The first two blocks fall at 10:00 and 11:00 UTC on the reported day and the third on the
    // day before, so 2 are expected. The values are given by position and depend on the column
    // order of the table.
    sql +=
        "CREATE TABLE IF NOT EXISTS risk_blocks(time_ms INTEGER NOT NULL, account TEXT, symbol TEXT, side TEXT, "
        "order_type TEXT, quantity REAL, price REAL, rule TEXT NOT NULL, message TEXT NOT NULL);\n"
        "INSERT INTO risk_blocks VALUES (1799056800000, 'ACC-1', 'AAPL', 'BUY', 'LIMIT', 1, 1, "
        "'max_order', 'too big'), (1799060400000, 'ACC-1', 'AAPL', 'BUY', 'LIMIT', 1, 1, "
        "'max_order', 'too big'), (1798963200000, 'ACC-1', 'AAPL', 'BUY', 'LIMIT', 1, 1, "
        "'max_order', 'yesterday');\n";
    // Ten acknowledgement values, 1000 to 10000 µs in steps of 1000. The fifth, ninth and tenth in
    // order are the p50, p90 and p99 expected below; the 10 µs in sent_us is too little to show at
    // one decimal.
    for (int ms = 1; ms <= 10; ++ms) {
        sql += fmt::format(
            "INSERT INTO order_latency (order_id, account, symbol, sent_us, ack_us, shown_us, "
            "key_time_ms) VALUES ('{}', 'ACC-1', 'AAPL', 10, {}, {}, 1799056800000);\n",
            ms, ms * 1000, ms * 1000 + 500);
    }
    // A value of 900 seconds from the day before: if it leaked in, both the maximum and the count
    // of 10 orders would change.
    sql +=
        "INSERT INTO order_latency (order_id, account, symbol, sent_us, ack_us, key_time_ms) "
        "VALUES ('y', 'ACC-1', 'AAPL', 10, 900000000, 1798963200000);\nCOMMIT;";
    exec(db, sql);

    auto report = read_day_report(db, "2027-01-04");
    ASSERT_TRUE(report) << report.error().text;
    ASSERT_EQ(report->accounts.size(), 2U);
    const AccountReport& a = report->accounts[0];
    EXPECT_EQ(a.account, "ACC-1");
    EXPECT_EQ(a.placed, 6U);
    EXPECT_EQ(a.filled, 4U);
    EXPECT_EQ(a.cancelled, 1U);
    EXPECT_EQ(a.rejected, 1U);
    EXPECT_EQ(a.blocked, 2U);
    EXPECT_NEAR(a.shares, 302, 1e-9);
    // By fill: 40 × 10, 60 × 10.5, 150 × 11, 50 × 10 and 2 × 200. Buys and sales both add to the
    // sum.
    EXPECT_NEAR(a.notional, 400 + 630 + 1650 + 500 + 400, 1e-6);
    // 40 at 10.00 and 60 at 10.50 sold at 11.00, then 50 more sold short and covered at 10.00.
    ASSERT_TRUE(a.symbols.at("AAPL").realised);
    EXPECT_NEAR(*a.symbols.at("AAPL").realised, 40 + 30 + 50, 1e-6);
    // TSLA was only bought, so its amount is absent, which is not the same as a realised zero.
    EXPECT_FALSE(a.symbols.at("TSLA").realised);
    EXPECT_EQ(a.ack_us.size(), 10U);
    EXPECT_EQ(report->accounts[1].account, "ACC-2");
    // The risk_blocks table exists, so an account without blocks has a count of 0 and not an
    // absent one.
    EXPECT_EQ(report->accounts[1].blocked, 0U);
    EXPECT_TRUE(report->notes.empty());

    const std::string text = report_text(*report);
    EXPECT_NE(text.find("placed 6  filled 4  cancelled 1  rejected 1  blocked by the risk gate 2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("+120.00"), std::string::npos) << text;
    EXPECT_NE(text.find("p50 5.0 ms  p90 9.0 ms  p99 10.0 ms  max 10.0 ms  (10 orders)"),
              std::string::npos)
        << text;
    // The span starts at the first fill that realised something, not at the first fill of the day
    // at 10:00.
    EXPECT_NE(text.find("10:30 → 11:00"), std::string::npos) << "the realised P&L's span\n" << text;
    // 70 / 120 is 0.58 of the full height, nearest to the five-eighths block; the final 120 fills
    // a whole one.
    EXPECT_NE(text.find("▅"), std::string::npos) << "70 of 120 after the first sale\n" << text;
    EXPECT_NE(text.find("█"), std::string::npos) << text;
}

// A log of an older layout is read as far as it goes; the report says what it could not read.
TEST_F(Report, ReadsAnOlderLayoutAsFarAsItGoes) {
    const fs::path db = dir_.path() / "old.db";
    exec(db,
         "CREATE TABLE orders (id INTEGER PRIMARY KEY, logged_at TEXT, account_id TEXT, "
         "order_id TEXT, status TEXT);"
         "INSERT INTO orders (logged_at, account_id, order_id, status) VALUES "
         "('2027-01-04 09:00:00', 'ACC-1', '1', 'FILLED'), "
         "('2027-01-04 09:01:00', 'ACC-1', '2', 'REJECTED');");
    const Outcome r = report_of({"2027-01-04", std::nullopt, db});
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline straight after the rejected count matters: without a risk_blocks table the line
    // has to end there, with no blocked figure at all.
    EXPECT_NE(r.out.find("placed 2  filled 1  cancelled 0  rejected 1\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("no filled_quantity column"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no orders timed"), std::string::npos) << r.out;
}

// Nothing to report, or nothing readable: one line and status 1.
TEST_F(Report, RefusesWithOneLine) {
    const fs::path empty = dir_.path() / "empty.db";
    exec(empty, "CREATE TABLE other (x INTEGER);");
    const fs::path garbage = dir_.path() / "garbage.db";
    // Not an SQLite header, so the file exists but cannot be read as a database. The temporary
    // stream closes at the end of the statement, which puts the bytes on disk before the report
    // looks.
    std::ofstream(garbage) << std::string(4096, 'x');
    const fs::path logged = new_order_log(dir_.path());
    exec(logged, revision("ACC-1", "A", "AAPL", "BUY", "FILLED", 1, 1.0, "2027-01-04 10:00:00"));

    struct Case {
        std::string date;
        fs::path db;
        std::string message;
    };
    // 2027-13-01 has the right shape but no such month, so the shape alone must not be enough.
    // 2027-01-05 is a real date that merely has no orders, and gets a different message.
    const Case cases[] = {
        {"2027-01-04", dir_.path() / "missing.db", "No order log at "},
        {"2027-01-04", empty, "has no orders table"},
        {"2027-01-04", garbage, "cannot be read"},
        {"2027-01-05", logged, "No orders logged on 2027-01-05 in "},
        {"2027-13-01", logged, "Invalid date 2027-13-01: expected YYYY-MM-DD"},
        {"yesterday", logged, "Invalid date yesterday"},
    };
    for (const auto& c : cases) {
        const Outcome r = report_of({c.date, std::nullopt, c.db});
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A plain sqlite3_open creates a file that is missing, so this would catch the log being
    // opened that way.
    EXPECT_FALSE(fs::exists(dir_.path() / "missing.db")) << "the report never creates the log";
}

// The page is well-formed XHTML (xmllint is a strict XML parser) with inline SVG and nothing
// fetched or run, also when a broker's texts hold markup or bytes that are not UTF-8.
TEST_F(Report, WritesASelfContainedPage) {
    const fs::path db = new_order_log(dir_.path());
    std::string sql;
    // The doubled quote is SQL escaping: the stored account is A<&"'>, which holds all five
    // characters that XML reserves.
    sql += revision("A<&\"''>", "A", "X<y>&z", "BUY", "FILLED", 10, 10.0, "2027-01-04 10:00:00");
    // This sale has a positive total, unlike the one in the two-account test; it must still close
    // the buy, for 10 × (12 − 10) = +20.00.
    sql += revision("A<&\"''>", "B", "X<y>&z", "SELL", "FILLED", 10, 12.0, "2027-01-04 11:00:00");
    // The byte ff occurs nowhere in valid UTF-8, and XML 1.0 forbids the character 01 even when
    // escaped, so escaping markup alone would not make the page parse.
    sql +=
        revision("A<&\"''>", "C", "BAD\xff\x01", "SELL", "FILLED", 1, 1.0, "2027-01-04 11:30:00");
    sql +=
        "INSERT INTO order_latency (order_id, account, symbol, sent_us, ack_us, key_time_ms) "
        "VALUES ('1', 'A<&\"''>', 'X', 5, 3100, 1799056800000);";
    exec(db, sql);
    const fs::path page = dir_.path() / "day.html";
    const Outcome r = report_of({"2027-01-04", page.string(), db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(page.string()), std::string::npos) << r.out;

    // A parse error gives a non-zero status, and so does a shell that finds no xmllint. The
    // messages go to a file so that the failure text can show them.
    const int lint = std::system(fmt::format("xmllint --noout --nonet '{}' 2>'{}'", page.string(),
                                             (dir_.path() / "lint.txt").string())
                                     .c_str());
    std::stringstream html;
    html << std::ifstream(page).rdbuf();
    std::stringstream lint_text;
    lint_text << std::ifstream(dir_.path() / "lint.txt").rdbuf();
    EXPECT_EQ(lint, 0) << lint_text.str() << "\n" << html.str();
    const std::string text = html.str();
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("+20.00"), std::string::npos) << text;
    EXPECT_EQ(text.find("<script"), std::string::npos);
    // The two searches must land on the same spot: the first plain-http address has to be a W3C
    // one, as used to name the XHTML and SVG namespaces.
    EXPECT_EQ(text.find("http://"), text.find("http://www.w3.org/")) << "namespaces only";
    EXPECT_EQ(text.find("https://"), std::string::npos);

    // The folder `no` does not exist, so the page cannot be opened for writing.
    const Outcome unwritable =
        report_of({"2027-01-04", (dir_.path() / "no" / "such.html").string(), db});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("Cannot write "), std::string::npos) << unwritable.err;
}

}  // namespace
}  // namespace brevalto::tui
