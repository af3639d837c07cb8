// The program in a pseudo-terminal as the fault tests read it: what its screen shows, the keys
// sent to it, and the order revisions it logged.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pty_screen.hpp"
#include "pty_session.hpp"

namespace brevalto::testing {

class ScreenTerminal {
  public:
    // Starts `argv` in a `cols` × `rows` pseudo-terminal with `env`; `wait` is how long `shows`
    // waits unless told otherwise.
    ScreenTerminal(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, unsigned short cols,
                   unsigned short rows, std::chrono::seconds wait)
        : session_(argv, env, cols, rows), screen_(cols, rows), wait_(wait) {}

    // Waits until the screen shows `text`.
    bool shows(const std::string& text) { return shows(text, wait_); }
    bool shows(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            screen_.follow(session_.output());
            if (screen_.contains(text)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            session_.wait_for("\x01never\x01", std::chrono::milliseconds(100));
        }
    }
    void press(const std::string& keys) { session_.send(keys); }
    int quit() {
        session_.send("q");
        return session_.wait_exit(std::chrono::seconds(20));
    }
    [[nodiscard]] std::string screen() const { return screen_.text(); }

  private:
    PtySession session_;
    PtyScreen screen_;
    std::chrono::seconds wait_;
};

// Every (order id, status) row of an orders.db, oldest first.
inline std::vector<std::pair<std::string, std::string>> logged_orders(
    const std::filesystem::path& db) {
    std::vector<std::pair<std::string, std::string>> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT order_id, status FROM orders ORDER BY id", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                auto text = [&](int i) {
                    const auto* t = sqlite3_column_text(stmt, i);
                    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
                };
                rows.emplace_back(text(0), text(1));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return rows;
}

}  // namespace brevalto::testing
