// The `risk_blocks` table of the order log: one row per order the risk gate refused.
#pragma once

#include <sqlite3.h>

#include "brevalto/order_log.hpp"

namespace brevalto {

inline constexpr const char* risk_blocks_table_sql =
    "CREATE TABLE IF NOT EXISTS risk_blocks (time_ms INTEGER NOT NULL, account TEXT, symbol TEXT, "
    "side TEXT, order_type TEXT, quantity REAL, price REAL, rule TEXT NOT NULL, message TEXT NOT "
    "NULL)";

inline constexpr const char* risk_block_insert_sql =
    "INSERT INTO risk_blocks (time_ms, account, symbol, side, order_type, quantity, price, rule, "
    "message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Writes one row with the prepared insert; false when any step fails.
bool insert_risk_block(sqlite3_stmt* statement, const OrderLogRiskBlock& block);

}  // namespace brevalto
