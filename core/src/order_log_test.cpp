// Tests of the order log: real SQLite files in temporary folders, read back with SQL.
#include "brevalto/order_log.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevalto/testing/scratch.hpp"

#include "brevalto/records_json.hpp"

namespace brevalto {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

using Row = std::vector<std::optional<std::string>>;

// Runs `sql` on the database at `path` and returns every row, values as text (NULL as nullopt).
std::vector<Row> query(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    // A read-only open never creates the file, so a missing database is reported here instead of
    // turning up as an empty one. SQLite usually hands back a handle even when opening fails,
    // which is why the message is read from it first and it is closed afterwards.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    // A failed prepare leaves `statement` null, so the loop below is skipped, finalizing it does
    // nothing, and the caller gets no rows along with the recorded failure.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // SQLite converts each value to text, so a REAL column holding 10 reads as "10.0" and
            // an INTEGER 3 as "3". The pointer is valid only until the next step, so the text is
            // copied into the row.
            const auto* text = sqlite3_column_text(statement, i);
            row.push_back(text == nullptr
                              ? std::nullopt
                              : std::optional<std::string>(reinterpret_cast<const char*>(text)));
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// The number of rows, or 0 while the database or its table is not there yet.
int count_rows(const fs::path& path) {
    sqlite3* db = nullptr;
    int count = 0;
    sqlite3_stmt* statement = nullptr;
    // The chain stops at the first step that fails and leaves `count` at 0. Unlike `query` it
    // records no test failure, so tests can poll with it while the logger is still setting up.
    // Finalize and close both accept null.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM orders", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

// Changes the database from outside the logger. ASSERT_EQ returns from this helper only, so the
// calling test carries on after a failed open.
void exec(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
    sqlite3_close(db);
}

// The account set here differs on purpose from the ones given to `batch`, so a test can tell which
// of the two reaches `account_id`. Fields not set here stay empty and are expected as NULL.
Order dx_order(std::string id, std::int64_t version, std::string status) {
    Order o;
    o.account = "order-account";
    o.orderId = std::move(id);
    o.version = version;
    o.status = std::move(status);
    return o;
}

OrderLogMessage batch(std::string account, std::vector<Order> orders) {
    return OrderLogOrders{std::move(account), std::move(orders)};
}

// Queues `messages`, closes the channel and runs the logger to its end on this thread.
Result<void> log_all(const fs::path& path, std::vector<OrderLogMessage> messages) {
    auto [sender, receiver] = channel<OrderLogMessage>();
    for (auto& m : messages) sender.send(std::move(m));
    // Replacing the only sender closes the channel, which lets the run end after the queued
    // messages without an OrderLogStop. A sender kept alive would leave the call below waiting on
    // this same thread.
    sender = Sender<OrderLogMessage>();
    return run_order_logger(path, std::move(receiver));
}

TEST(OrderLog, CreatesTheTableInWalMode) {
    TempDir dir;
    // Neither "deep" nor "er" exists, so the logger has to make both levels. No message is sent,
    // so the tables must come from the setup and not from a first write.
    const fs::path db = dir.path() / "deep" / "er" / "orders.db";
    ASSERT_TRUE(log_all(db, {}));

    const std::vector<Row> columns =
        query(db, "SELECT name, type FROM pragma_table_info('orders')");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"id", "INTEGER"},           {"logged_at", "TEXT"},
        {"account_id", "TEXT"},      {"order_id", "TEXT"},
        {"order_chain_id", "TEXT"},  {"version", "INTEGER"},
        {"instrument", "TEXT"},      {"side", "TEXT"},
        {"order_type", "TEXT"},      {"status", "TEXT"},
        {"final_status", "INTEGER"}, {"quantity", "REAL"},
        {"limit_price", "REAL"},     {"average_price", "REAL"},
        {"filled_quantity", "REAL"}, {"tif", "TEXT"},
        {"issue_time", "TEXT"},      {"transaction_time", "TEXT"},
        {"raw_json", "TEXT"},
    };
    ASSERT_EQ(columns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(columns[i], (Row{expected[i].first, expected[i].second}));
    }
    // WAL mode is recorded in the database file, so this later connection still sees it after the
    // logger has closed its own.
    EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<Row>{{"wal"}});
    // Origin 'u' picks the index that backs a UNIQUE constraint, leaving out primary key and
    // CREATE INDEX ones. The rows name its columns, order id and then version.
    const auto unique =
        query(db,
              "SELECT name FROM pragma_index_info((SELECT name FROM "
              "pragma_index_list('orders') WHERE \"unique\" = 1 AND origin = 'u'))");
    EXPECT_EQ(unique, (std::vector<Row>{{"order_id"}, {"version"}}));
}

TEST(OrderLog, ColumnsHoldTheOrderAndItsJson) {
    Order full = dx_order("o-1", 3, "WORKING");
    full.orderChainId = "chain-1";
    full.instrument = "AAPL";
    full.side = "BUY";
    full.type = "LIMIT";
    // An explicit false must be stored as 0, distinct from the NULL of an order that does not say
    // whether it is final.
    full.finalStatus = false;
    full.quantity = 10;
    full.limitPrice = 187.25;
    full.averagePrice = 187.5;
    full.filledQuantity = 4;
    full.tif = "GTC";
    full.issueTime = "2024-01-02T03:04:05Z";
    full.transactionTime = "2024-01-02T03:04:06Z";
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.price = 187.25;
    // Legs have no column of their own, so they reach the database only inside `raw_json`.
    full.legs = std::vector<OrderLeg>{leg};
    Order sparse;  // an IBKR update may carry next to nothing
    sparse.orderId = "ib-9";

    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    ASSERT_TRUE(log_all(db, {batch("ACC-7", {full, sparse})}));

    const auto rows =
        query(db,
              "SELECT account_id, order_id, order_chain_id, version, instrument, side, "
              "order_type, status, final_status, quantity, limit_price, average_price, "
              "filled_quantity, tif, issue_time, transaction_time, raw_json, "
              "logged_at IS NOT NULL FROM orders ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Row{"ACC-7", "o-1", "chain-1", "3", "AAPL", "BUY", "LIMIT", "WORKING", "0",
                            "10.0", "187.25", "187.5", "4.0", "GTC", "2024-01-02T03:04:05Z",
                            "2024-01-02T03:04:06Z", order_to_json(full), "1"}));
    // Of the 18 selected columns only four are filled for the sparse order: the batch's account
    // (0), the order id (1), the JSON (16) and the check that `logged_at` is set (17).
    Row sparse_row(18, std::nullopt);
    sparse_row[0] = "ACC-7";
    sparse_row[1] = "ib-9";
    sparse_row[16] = order_to_json(sparse);
    sparse_row[17] = "1";
    EXPECT_EQ(rows[1], sparse_row);
}

TEST(OrderLog, RowsFollowOrderRevisions) {
    Order finished = dx_order("b", 1, "CANCELLED");
    finished.finalStatus = true;
    Order no_version;
    no_version.orderId = "ib-1";

    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    // Six orders give five rows. The second "a" version 1 lands on the unique pair of order id and
    // version, so one row remains with the later status WORKING. SQLite treats NULLs as distinct
    // in a UNIQUE constraint, so the two updates without a version both stay.
    ASSERT_TRUE(log_all(db, {
                                batch("A", {dx_order("a", 1, "NEW")}),
                                batch("A", {dx_order("a", 1, "WORKING")}),  // same revision again
                                batch("A", {dx_order("a", 2, "FILLED"), finished}),
                                batch("A", {no_version}),
                                batch("A", {no_version}),
                            }));

    EXPECT_EQ(query(db, "SELECT order_id, version, status, final_status FROM orders ORDER BY id"),
              (std::vector<Row>{{"a", "1", "WORKING", std::nullopt},
                                {"a", "2", "FILLED", std::nullopt},
                                {"b", "1", "CANCELLED", "1"},
                                {"ib-1", std::nullopt, std::nullopt, std::nullopt},
                                {"ib-1", std::nullopt, std::nullopt, std::nullopt}}));
}

TEST(OrderLog, SqlInOrderTextIsStoredVerbatim) {
    Order hostile = dx_order("x'); DROP TABLE orders; --", 1, "\"; DELETE FROM orders; --");
    // Besides quotes, the text holds `?`, `?17` and `:name`, which SQLite would read as parameters
    // if they ever became part of the statement.
    hostile.instrument = "O'Reilly \\ ? ?17 :name";
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    // The second batch shows that the table is still there and accepts rows after the first one.
    ASSERT_TRUE(log_all(db, {batch("acc'); DROP TABLE orders; --", {hostile}),
                             batch("A", {dx_order("after", 1, "NEW")})}));

    EXPECT_EQ(query(db, "SELECT account_id, order_id, status, instrument FROM orders ORDER BY id"),
              (std::vector<Row>{{"acc'); DROP TABLE orders; --", "x'); DROP TABLE orders; --",
                                 "\"; DELETE FROM orders; --", "O'Reilly \\ ? ?17 :name"},
                                {"A", "after", "NEW", std::nullopt}}));
}

TEST(OrderLog, FailedInsertSkipsTheRestOfItsBatchOnly) {
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    // An existing table that refuses one instrument makes that insert fail.
    ASSERT_TRUE(log_all(db, {}));
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the surrounding
    // transaction open, so rows inserted earlier in the batch can still be committed.
    exec(db,
         "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.instrument = 'BAD' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Order bad = dx_order("2", 1, "NEW");
    bad.instrument = "BAD";

    // Order 1 is written, order 2 is refused, and order 3 is skipped although nothing is wrong
    // with it. Order 4 comes in a new batch and is written, and the run as a whole still reports
    // success.
    ASSERT_TRUE(log_all(db, {batch("A", {dx_order("1", 1, "NEW"), bad, dx_order("3", 1, "NEW")}),
                             batch("A", {dx_order("4", 1, "NEW")})}));
    EXPECT_EQ(query(db, "SELECT order_id FROM orders ORDER BY id"),
              (std::vector<Row>{{"1"}, {"4"}}));
}

// The database holds every order with account ids and the broker's raw texts: the folder and
// files the logger makes are the user's alone, the -wal and -shm files too. What the user made
// already keeps the mode the user gave it.
TEST(OrderLog, ItsFolderAndFilesArePrivate) {
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // EXPECT is used because ASSERT cannot return from a function that yields a value; after a
    // failed stat the zeroed struct gives mode 0.
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    TempDir dir;
    const fs::path db = dir.path() / "share" / "brevalto" / "orders.db";
    // This part needs a running logger instead of `log_all`: SQLite normally removes the -wal and
    // -shm files when the last connection closes, so they could not be inspected after the run.
    auto logger = start_order_logger(db);
    ASSERT_TRUE(logger);
    ASSERT_TRUE(logger->send(batch("A", {dx_order("1", 1, "NEW")})));
    // Waits at most 3000 × 5 ms, about 15 seconds, so a stuck logger fails the assertion below
    // instead of hanging the test.
    for (int i = 0; i < 3000 && logger->unwritten() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(logger->unwritten(), 0u);
    // While the logger runs, its write-ahead log and shared memory file are there.
    EXPECT_EQ(mode(dir.path() / "share"), 0700u);
    EXPECT_EQ(mode(db.parent_path()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(mode(fs::path(db.string() + suffix)), 0600u) << suffix;
    }
    logger->shutdown();
    EXPECT_EQ(count_rows(db), 1);

    const fs::path open_folder = dir.path() / "open";
    fs::create_directory(open_folder);
    fs::permissions(open_folder, fs::perms(0755));
    const fs::path open_db = open_folder / "orders.db";
    // An empty file is a valid empty SQLite database, so the logger can fill this one. The modes
    // are set explicitly because those given at creation depend on the umask.
    std::ofstream(open_db).close();
    fs::permissions(open_db, fs::perms(0644));
    ASSERT_TRUE(log_all(open_db, {batch("A", {dx_order("1", 1, "NEW")})}));
    EXPECT_EQ(count_rows(open_db), 1);
    EXPECT_EQ(mode(open_folder), 0755u);
    EXPECT_EQ(mode(open_db), 0644u);
}

TEST(OrderLog, SetupFailuresEndTheLoggerQuietly) {
    TempDir dir;
    const fs::path file = dir.path() / "plain-file";
    std::ofstream(file) << "x";
    const fs::path folder = dir.path() / "folder.db";
    fs::create_directory(folder);
    const fs::path garbage = dir.path() / "garbage.db";
    // Opening this file succeeds because SQLite does not read the header until a statement needs
    // it. The error therefore appears at the WAL step and not at the open.
    std::ofstream(garbage) << std::string(8192, 'g');

    struct Case {
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {file / "orders.db", "Failed to create DB directory: Not a directory"},
        {folder, "Failed to open orders DB: unable to open database file"},
        {garbage, "Failed to set WAL mode: file is not a database"},
    };
    for (const Case& c : cases) {
        auto [sender, receiver] = channel<OrderLogMessage>();
        // The order is queued before the run starts, so each case also covers a setup failure with
        // a message still waiting.
        sender.send(batch("A", {dx_order("1", 1, "NEW")}));
        auto ended = run_order_logger(c.path, std::move(receiver));
        ASSERT_FALSE(ended) << c.path;
        EXPECT_EQ(ended.error().text, c.error);
        // The receiver is gone, so the application's further sends are refused, not queued.
        EXPECT_FALSE(sender.send(OrderLogStop{}));
    }

    // On its thread the same failure ends the thread; the handle still shuts down cleanly.
    auto logger = start_order_logger(folder);
    ASSERT_TRUE(logger);
    const Sender<OrderLogMessage> copy = logger->sender();
    logger->shutdown();
    EXPECT_FALSE(logger->started());
    EXPECT_FALSE(copy.send(batch("A", {dx_order("1", 1, "NEW")})));
}

TEST(OrderLog, ThreadWritesEverythingSentBeforeItIsDropped) {
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    constexpr int per_producer = 200;
    {
        auto logger = start_order_logger(db);
        ASSERT_TRUE(logger) << logger.error().text;

        // The thread carries its name once it has written something.
        logger->send(batch("A", {dx_order("first", 1, "NEW")}));
        while (count_rows(db) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool named = false;
        // Linux lists each thread of the process as a folder here, with its name in `comm`. Names
        // are limited to 15 characters; "order-logger" has 12 and is not cut.
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            named = named || name == "order-logger";
        }
        EXPECT_TRUE(named);

        std::vector<std::thread> producers;
        for (int p = 0; p < 2; ++p) {
            // Each producer holds its own copy of the sender. The ids run from "0-0" to "1-199"
            // without repeats, so no row can take the place of another and the final count is
            // exact.
            producers.emplace_back([sender = logger->sender(), p] {
                for (int i = 0; i < per_producer; ++i) {
                    sender.send(batch("A", {dx_order(fmt::format("{}-{}", p, i), 1, "NEW")}));
                }
            });
        }
        // Joining the producers first puts all their sends ahead of the stop message that dropping
        // the handle queues.
        for (auto& t : producers) t.join();
        // Leaving the scope drops the handle: stop is sent and the thread joined.
    }
    // The first order plus two producers with 200 each makes 401 rows.
    EXPECT_EQ(query(db, "SELECT count(*) FROM orders"),
              (std::vector<Row>{{std::to_string(1 + 2 * per_producer)}}));
}

TEST(OrderLog, StoppingNeverWaitsForTheDatabase) {
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    auto logger = start_order_logger(db);
    ASSERT_TRUE(logger) << logger.error().text;
    // Waiting for this row ensures that setup and the first write are over before the lock is
    // taken, so only the next batch is held up.
    logger->send(batch("A", {dx_order("1", 1, "NEW")}));
    while (count_rows(db) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Another program holds the write lock: the rows queue up behind it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    // In WAL mode this blocks other writers while readers may go on, so the logger cannot commit
    // its batch until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    logger->send(batch("A", {dx_order("2", 1, "NEW"), dx_order("3", 1, "NEW")}));
    logger->stop();  // returns at once
    EXPECT_FALSE(logger->finished());
    // One message is waiting but the count is 2, since `unwritten()` counts orders and not
    // batches.
    EXPECT_EQ(logger->unwritten(), 2u);
    // Running out of time returns false and leaves the handle usable; the same call succeeds
    // further down once the lock is released.
    EXPECT_FALSE(logger->join_for(std::chrono::milliseconds(50)));

    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(logger->join_for(std::chrono::seconds(30)));
    EXPECT_EQ(logger->unwritten(), 0u);
    // The two orders queued before `stop()` are written after all, next to the first: stopping
    // does not discard what was already sent.
    EXPECT_EQ(count_rows(db), 3);
}

TEST(OrderLog, PathComesFromHomeOrTheWorkingDirectory) {
    {
        EnvGuard home("HOME", "/home/trader");
        EXPECT_EQ(order_log_path(), fs::path("/home/trader/.local/share/brevalto/orders.db"));
    }
    {
        // The byte 0xff never occurs in valid UTF-8. Such a HOME is passed over, and the path
        // starts at the working directory instead.
        EnvGuard home("HOME", "/home/\xff");
        EXPECT_EQ(order_log_path(), fs::path("./.local/share/brevalto/orders.db"));
    }

    TempDir dir;
    {
        EnvGuard home("HOME", nullptr);
        const fs::path old_cwd = fs::current_path();
        // The default path is now relative, so the test moves into the temporary folder to keep
        // the database out of the directory it was started from.
        fs::current_path(dir.path());
        {
            // The inner scope ends the logger before the working directory is put back, so its
            // thread cannot resolve the relative path against the wrong folder.
            auto logger = start_order_logger();
            ASSERT_TRUE(logger) << logger.error().text;
            logger->send(batch("A", {dx_order("1", 1, "NEW")}));
        }
        fs::current_path(old_cwd);
    }

    const fs::path db = dir.path() / ".local" / "share" / "brevalto" / "orders.db";
    EXPECT_EQ(query(db, "SELECT order_id FROM orders"), std::vector<Row>{{"1"}});
}

// Latency rows go to their own table, beside the orders; a database made before that table
// existed gains it at the next start and keeps its orders as they were.
TEST(OrderLog, LatencyRowsGoToTheirOwnTableAlsoInAnOlderDatabase) {
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    ASSERT_TRUE(log_all(db, {batch("ACC-1", {dx_order("o-1", 1, "WORKING")})}));
    // Dropping the table imitates a database from before it existed. The next `log_all` has to
    // create it again without touching the order already stored.
    exec(db, "DROP TABLE order_latency");
    ASSERT_EQ(count_rows(db), 1);

    OrderLatency full{"gwt-uid-1234-5", "ACC-1", "AAPL", 1'767'000'000'123, 150, 2'400, 3'100};
    OrderLatency unknown{"7", "ACC-1", "MSFT", 1'767'000'000'456, 90, std::nullopt, std::nullopt};
    // Latency rows and orders travel through the same channel, so the mix also shows that each
    // message reaches its own table.
    ASSERT_TRUE(log_all(db, {OrderLogLatency{full}, batch("ACC-1", {dx_order("o-2", 1, "NEW")}),
                             OrderLogLatency{unknown}}));

    EXPECT_EQ(count_rows(db), 2);
    // `key_us` reads 0 in both rows although no initialiser above supplies it. The times missing
    // from the second record become NULL, not 0, so an unknown time cannot pass for an instant
    // one.
    EXPECT_EQ(query(db,
                    "SELECT order_id, account, symbol, key_us, sent_us, ack_us, shown_us, "
                    "key_time_ms FROM order_latency ORDER BY id"),
              (std::vector<Row>{
                  {"gwt-uid-1234-5", "ACC-1", "AAPL", "0", "150", "2400", "3100", "1767000000123"},
                  {"7", "ACC-1", "MSFT", "0", "90", std::nullopt, std::nullopt, "1767000000456"},
              }));
}

}  // namespace
}  // namespace brevalto

namespace brevalto {
namespace {

TEST(OrderLog, RiskBlocksGoToTheirOwnTableOfAnExistingDatabase) {
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    // A database written before refusals were logged.
    ASSERT_TRUE(log_all(db, {batch("A", {dx_order("a", 1, "WORKING")})}));
    exec(db, "DROP TABLE risk_blocks");

    OrderLogRiskBlock limit{1'700'000'000'123,
                            "A",
                            "AAPL",
                            "BUY",
                            "LIMIT",
                            50000,
                            131.2,
                            "max_order_quantity",
                            "Blocked: quantity 50000 is above max_order_quantity 10000"};
    // A market order has no price, which must be stored as NULL. The quotes in the symbol and the
    // message check that they are kept as plain text.
    OrderLogRiskBlock market{1'700'000'000'456,
                             "A",
                             "it's",
                             "SELL",
                             "MARKET",
                             1,
                             std::nullopt,
                             "duplicate_window_ms",
                             "Blocked: ' OR 1=1 --"};
    ASSERT_TRUE(log_all(db, {limit, batch("A", {dx_order("a", 2, "FILLED")}), market}));

    // `risk_blocks` has no id column, so the rows are ordered by time; the two times differ, which
    // fixes the order.
    EXPECT_EQ(query(db,
                    "SELECT time_ms, account, symbol, side, order_type, quantity, price, rule, "
                    "message FROM risk_blocks ORDER BY time_ms"),
              (std::vector<Row>{{"1700000000123", "A", "AAPL", "BUY", "LIMIT", "50000.0", "131.2",
                                 "max_order_quantity",
                                 "Blocked: quantity 50000 is above max_order_quantity 10000"},
                                {"1700000000456", "A", "it's", "SELL", "MARKET", "1.0",
                                 std::nullopt, "duplicate_window_ms", "Blocked: ' OR 1=1 --"}}));
    // The refusals sent around the second batch leave `orders` alone: version 1 is kept and
    // version 2 is added.
    EXPECT_EQ(query(db, "SELECT order_id, version, status FROM orders ORDER BY id"),
              (std::vector<Row>{{"a", "1", "WORKING"}, {"a", "2", "FILLED"}}));
}

}  // namespace
}  // namespace brevalto
