// The order-logger thread and its SQLite table of order revisions.
#include "brevalto/order_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include <fmt/format.h>

#include "brevalto/config.hpp"
#include "brevalto/diag.hpp"
#include "brevalto/records_json.hpp"
#include "risk_block_log.hpp"

namespace brevalto {

namespace fs = std::filesystem;

namespace {

constexpr const char* create_table_sql = R"(CREATE TABLE IF NOT EXISTS orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    logged_at TEXT NOT NULL DEFAULT (datetime('now')),
    account_id TEXT,
    order_id TEXT,
    order_chain_id TEXT,
    version INTEGER,
    instrument TEXT,
    side TEXT,
    order_type TEXT,
    status TEXT,
    final_status INTEGER,
    quantity REAL,
    limit_price REAL,
    average_price REAL,
    filled_quantity REAL,
    tif TEXT,
    issue_time TEXT,
    transaction_time TEXT,
    raw_json TEXT,
    UNIQUE(order_id, version)
))";

// Every value is bound as a parameter: no text of an order ever becomes part of the SQL.
constexpr const char* insert_sql =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, "
    "side, order_type, status, final_status, quantity, limit_price, average_price, "
    "filled_quantity, tif, issue_time, transaction_time, raw_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// How long each order took from the key press to the broker and to the screen. Its own table:
// `orders` stays as it was, and a database made before this table gains it at the next start.
constexpr const char* create_latency_table_sql = R"(CREATE TABLE IF NOT EXISTS order_latency (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id TEXT,
    account TEXT,
    symbol TEXT,
    key_us INTEGER NOT NULL DEFAULT 0,
    sent_us INTEGER,
    ack_us INTEGER,
    shown_us INTEGER,
    key_time_ms INTEGER NOT NULL
))";

constexpr const char* insert_latency_sql =
    "INSERT INTO order_latency (order_id, account, symbol, key_us, sent_us, ack_us, shown_us, "
    "key_time_ms) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7)";

// A second program instance may be writing the same file; wait for its lock rather than drop
// the rows.
constexpr int busy_timeout_ms = 2000;

// Order revisions written in one transaction at most.
constexpr std::size_t max_batch_revisions = 1000;

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

Error setup_error(std::string_view what, std::string_view why) {
    return Error::io(fmt::format("{}: {}", what, why));
}

int bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int bind(sqlite3_stmt* s, int index, const std::optional<std::string>& value) {
    return value ? bind_text(s, index, *value) : sqlite3_bind_null(s, index);
}

int bind(sqlite3_stmt* s, int index, const std::optional<double>& value) {
    return value ? sqlite3_bind_double(s, index, *value) : sqlite3_bind_null(s, index);
}

int bind(sqlite3_stmt* s, int index, const std::optional<std::int64_t>& value) {
    return value ? sqlite3_bind_int64(s, index, *value) : sqlite3_bind_null(s, index);
}

int bind(sqlite3_stmt* s, int index, const std::optional<bool>& value) {
    return value ? sqlite3_bind_int(s, index, *value ? 1 : 0) : sqlite3_bind_null(s, index);
}

// Writes one order revision; false when any step fails.
bool insert(sqlite3_stmt* s, const std::string& account_id, const Order& o) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    const std::string raw_json = order_to_json(o);
    const int results[] = {
        bind_text(s, 1, account_id),
        bind(s, 2, o.orderId),
        bind(s, 3, o.orderChainId),
        bind(s, 4, o.version),
        bind(s, 5, o.instrument),
        bind(s, 6, o.side),
        bind(s, 7, o.type),
        bind(s, 8, o.status),
        bind(s, 9, o.finalStatus),
        bind(s, 10, o.quantity),
        bind(s, 11, o.limitPrice),
        bind(s, 12, o.averagePrice),
        bind(s, 13, o.filledQuantity),
        bind(s, 14, o.tif),
        bind(s, 15, o.issueTime),
        bind(s, 16, o.transactionTime),
        bind_text(s, 17, raw_json),
    };
    for (const int rc : results) {
        if (rc != SQLITE_OK) return false;
    }
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return done;
}

bool insert_latency(sqlite3_stmt* s, const OrderLatency& l) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    const int results[] = {
        bind_text(s, 1, l.order_id),
        bind_text(s, 2, l.account),
        bind_text(s, 3, l.symbol),
        bind(s, 4, l.sent_us),
        bind(s, 5, l.ack_us),
        bind(s, 6, l.shown_us),
        sqlite3_bind_int64(s, 7, l.key_time_ms),
    };
    for (const int rc : results) {
        if (rc != SQLITE_OK) return false;
    }
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return done;
}

// The database holds every order with account ids and the broker's own texts: what we create
// is for the user alone. What exists already is left as the user set it, said once in a debug
// line when others may read it.
void note_shared(const fs::path& path, const char* what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        diag::debug("[order] {} {} has mode {:o}, open to others; left as it is", what,
                    path.string(), st.st_mode & 07777);
    }
}

// Creates `folder` and its missing ancestors with mode 0700.
std::error_code make_private_folder(const fs::path& folder) {
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return {errno, std::system_category()};
        }
    }
    if (!fs::is_directory(folder)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

// Creates the database file empty with mode 0600 (SQLite would make it 0644, and gives the
// -wal and -shm files the database's own mode), unless it is there already.
void create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno == EEXIST) {
        note_shared(path, "order log");
    }
    // Any other failure is SQLite's to report as it opens the file.
}

Result<void> run_logger(const fs::path& path, Receiver<OrderLogMessage>& messages,
                        OrderLogProgress* progress) {
    if (path.has_parent_path()) {
        const fs::path folder = path.parent_path();
        const bool existed = fs::is_directory(folder);
        if (const std::error_code ec = make_private_folder(folder)) {
            return fail(setup_error("Failed to create DB directory", ec.message()));
        }
        if (existed) note_shared(folder, "data folder");
    }
    create_private_file(path);

    sqlite3* raw_db = nullptr;
    const int open_rc =
        sqlite3_open_v2(path.c_str(), &raw_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const Db db(raw_db);
    if (open_rc != SQLITE_OK) {
        return fail(setup_error("Failed to open orders DB",
                                db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(open_rc)));
    }
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);

    // sqlite3_exec reports its message through an allocated string.
    auto exec = [&](const char* sql) -> std::optional<std::string> {
        char* message = nullptr;
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) {
            return std::nullopt;
        }
        std::string text = message != nullptr ? message : sqlite3_errmsg(db.get());
        sqlite3_free(message);
        return text;
    };
    if (auto why = exec("PRAGMA journal_mode=WAL;")) {
        return fail(setup_error("Failed to set WAL mode", *why));
    }
    // Rows go in at the end of the table and seldom are read back: a small page cache does
    // (SQLite's default holds 2 MB). Without it the logger only uses more memory.
    (void)exec("PRAGMA cache_size=-256;");
    if (auto why = exec(create_table_sql)) {
        return fail(setup_error("Failed to create orders table", *why));
    }
    if (auto why = exec(risk_blocks_table_sql)) {
        return fail(setup_error("Failed to create risk_blocks table", *why));
    }

    sqlite3_stmt* raw_statement = nullptr;
    const int prepare_rc = sqlite3_prepare_v3(db.get(), insert_sql, -1, SQLITE_PREPARE_PERSISTENT,
                                              &raw_statement, nullptr);
    const Statement statement(raw_statement);
    if (prepare_rc != SQLITE_OK) {
        return fail(setup_error("Failed to prepare order insert", sqlite3_errmsg(db.get())));
    }
    sqlite3_stmt* raw_block_statement = nullptr;
    const int block_rc =
        sqlite3_prepare_v3(db.get(), risk_block_insert_sql, -1, SQLITE_PREPARE_PERSISTENT,
                           &raw_block_statement, nullptr);
    const Statement block_statement(raw_block_statement);
    if (block_rc != SQLITE_OK) {
        return fail(setup_error("Failed to prepare risk block insert", sqlite3_errmsg(db.get())));
    }

    // The latency table is an addition: a database where it cannot be made still logs orders.
    Statement latency_statement;
    if (!exec(create_latency_table_sql)) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db.get(), insert_latency_sql, -1, SQLITE_PREPARE_PERSISTENT, &raw,
                               nullptr) == SQLITE_OK) {
            latency_statement.reset(raw);
        } else {
            sqlite3_finalize(raw);
        }
    }
    if (!latency_statement) diag::debug("[order] no order_latency table: {}", path.string());
    std::vector<OrderLatency> latencies;

    // Each turn takes what is queued (one message at least, waiting for it) and writes it in one
    // transaction: a disk sync per batch instead of one per row keeps the logger ahead of a
    // burst, and a batch is as small as one message when the loop sends slowly.
    std::vector<OrderLogOrders> batch;
    std::vector<OrderLogRiskBlock> blocks;
    bool stopping = false;
    while (!stopping) {
        auto first = messages.recv();
        if (!first) break;
        std::size_t revisions = 0;
        auto take = [&](OrderLogMessage&& message) {
            if (std::holds_alternative<OrderLogStop>(message)) {
                stopping = true;
                return;
            }
            if (auto* refused = std::get_if<OrderLogRiskBlock>(&message)) {
                blocks.push_back(std::move(*refused));
                return;
            }
            if (auto* latency = std::get_if<OrderLogLatency>(&message)) {
                latencies.push_back(std::move(latency->latency));
                return;
            }
            auto& orders = std::get<OrderLogOrders>(message);
            revisions += orders.orders.size();
            batch.push_back(std::move(orders));
        };
        take(std::move(*first));
        while (!stopping && revisions < max_batch_revisions) {
            auto more = messages.try_recv();
            if (!more) break;
            take(std::move(*more));
        }
        if (batch.empty() && blocks.empty() && latencies.empty()) continue;

        const bool in_transaction = !exec("BEGIN;");
        for (const auto& refused : blocks) {
            if (!insert_risk_block(block_statement.get(), refused)) {
                diag::debug("[order] risk block not written: {}", sqlite3_errmsg(db.get()));
            }
        }
        blocks.clear();
        std::uint64_t dealt_with = 0;
        for (const auto& message : batch) {
            for (const Order& order : message.orders) {
                // The rest of a message whose insert failed is dropped.
                if (!insert(statement.get(), message.account_id, order)) break;
            }
            dealt_with += message.orders.size();
        }
        for (const OrderLatency& latency : latencies) {
            if (latency_statement) (void)insert_latency(latency_statement.get(), latency);
        }
        latencies.clear();
        if (in_transaction && exec("COMMIT;")) (void)exec("ROLLBACK;");
        // Counted once the rows are committed: what is reported written is on disk.
        if (progress != nullptr) progress->done += dealt_with;
        batch.clear();
    }
    return {};
}

}  // namespace

fs::path order_log_path() {
    return fs::path(home_folder()) / ".local" / "share" / "brevalto" / "orders.db";
}

Result<void> run_order_logger(const fs::path& path, Receiver<OrderLogMessage> messages,
                              OrderLogProgress* progress) {
    // The logger runs on its own thread: nothing may escape it.
    try {
        return run_logger(path, messages, progress);
    } catch (const std::exception& e) {
        return fail(Error::io(fmt::format("order logger stopped: {}", e.what())));
    } catch (...) {
        return fail(Error::io("order logger stopped"));
    }
}

OrderLogger::OrderLogger(Sender<OrderLogMessage> sender, OwnedThread thread,
                         std::shared_ptr<OrderLogProgress> progress)
    : sender_(std::move(sender)), thread_(std::move(thread)), progress_(std::move(progress)) {}

OrderLogger& OrderLogger::operator=(OrderLogger&& other) noexcept {
    if (this != &other) {
        shutdown();
        sender_ = std::move(other.sender_);
        thread_ = std::move(other.thread_);
        progress_ = std::move(other.progress_);
    }
    return *this;
}

OrderLogger::~OrderLogger() {
    shutdown();
}

bool OrderLogger::send(OrderLogMessage message) const {
    const auto* orders = std::get_if<OrderLogOrders>(&message);
    const std::uint64_t count = orders != nullptr ? orders->orders.size() : 0;
    if (progress_) progress_->queued += count;
    const bool sent = sender_.send(std::move(message));
    if (!sent && progress_) progress_->queued -= count;
    return sent;
}

void OrderLogger::stop() {
    (void)sender_.send(OrderLogStop{});
    sender_ = Sender<OrderLogMessage>();
}

void OrderLogger::shutdown() {
    stop();
    thread_.join();
    thread_ = OwnedThread();
}

std::uint64_t OrderLogger::unwritten() const {
    if (!progress_) return 0;
    const std::uint64_t done = progress_->done.load();
    const std::uint64_t queued = progress_->queued.load();
    return queued > done ? queued - done : 0;
}

Result<OrderLogger> start_order_logger() {
    return start_order_logger(order_log_path());
}

Result<OrderLogger> start_order_logger(fs::path path) {
    // The thread must not depend on the working directory staying the same.
    std::error_code ec;
    if (auto absolute = fs::absolute(path, ec); !ec) path = std::move(absolute);

    auto [sender, receiver] = channel<OrderLogMessage>();
    auto progress = std::make_shared<OrderLogProgress>();
    auto thread = OwnedThread::start(
        "order-logger",
        [path = std::move(path), receiver = std::move(receiver), progress]() mutable {
            (void)run_order_logger(path, std::move(receiver), progress.get());
        });
    if (!thread) {
        return fail(
            Error::io(fmt::format("Failed to spawn order-logger thread: {}", thread.error().text)));
    }
    return OrderLogger(std::move(sender), std::move(*thread), std::move(progress));
}

}  // namespace brevalto
