// Writing a refused order into the `risk_blocks` table; every value is a bound parameter.
#include "risk_block_log.hpp"

#include <string_view>

namespace brevalto {
namespace {

int bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    // The length is passed because a string_view need not end in a NUL. SQLITE_TRANSIENT makes
    // SQLite copy the text, so it need not outlive the call.
    return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

bool insert_risk_block(sqlite3_stmt* s, const OrderLogRiskBlock& block) {
    // SQLite refuses to bind to a statement that is still in progress, so it is reset first.
    // Clearing the bindings keeps values of the previous row out of this one.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    const int results[] = {
        sqlite3_bind_int64(s, 1, block.time_ms),
        bind_text(s, 2, block.account),
        bind_text(s, 3, block.symbol),
        bind_text(s, 4, block.side),
        bind_text(s, 5, block.order_type),
        sqlite3_bind_double(s, 6, block.quantity),
        block.price ? sqlite3_bind_double(s, 7, *block.price) : sqlite3_bind_null(s, 7),
        bind_text(s, 8, block.rule),
        bind_text(s, 9, block.message),
    };
    for (const int rc : results) {
        if (rc != SQLITE_OK) return false;
    }
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return done;
}

}  // namespace brevalto
