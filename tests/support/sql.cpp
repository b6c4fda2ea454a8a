/*
 * Opens a new SQLite connection on each call and runs each statement of the given text in turn. It
 * returns the last statement's rows as text and throws with SQLite's message on any failure.
 */
#include "tests/support/sql.h"

#include <sqlite3.h>

#include <stdexcept>

namespace velkit::testing {

std::string Sql(const std::string& database_path, const std::string& sql) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(database_path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    const std::string message = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    throw std::runtime_error("open " + database_path + ": " + message);
  }
  // Waits up to 10 seconds for locks held by other connections before a step reports busy.
  sqlite3_busy_timeout(handle, 10000);
  sqlite3_exec(handle, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  std::string rows;
  const char* text = sql.c_str();
  while (*text != '\0') {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(handle, text, -1, &statement, &tail) != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(handle);
      sqlite3_close(handle);
      throw std::runtime_error("prepare: " + message);
    }
    text = tail;
    // Text holding only whitespace or comments prepares to no statement and is skipped.
    if (statement == nullptr) continue;
    // Clearing for each statement keeps only the last statement's rows, so "SELECT 1, NULL" gives
    // "1|NULL\n".
    rows.clear();
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) rows += '|';
        if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
          rows += "NULL";
        } else {
          // The byte count is read after the text, so values with embedded NULs are kept whole.
          rows.append(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                      static_cast<size_t>(sqlite3_column_bytes(statement, i)));
        }
      }
      rows += '\n';
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
      const std::string message = sqlite3_errmsg(handle);
      sqlite3_close(handle);
      throw std::runtime_error("step: " + message);
    }
  }
  sqlite3_close(handle);
  return rows;
}

}  // namespace velkit::testing
