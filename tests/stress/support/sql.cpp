#include "tests/stress/support/sql.h"

#include <stdexcept>

namespace velkit::stress {

Sql::Sql(const std::string& path, bool create) {
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that holds the message. It is closed and cleared
    // before throwing, since the destructor does not run when a constructor throws.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error("opening " + path + ": " + message);
  }
  // A statement on a locked database waits up to 10000 ms before it reports busy.
  sqlite3_busy_timeout(db_, 10000);
}

Sql::~Sql() { sqlite3_close_v2(db_); }

int Sql::TryExec(const std::string& sql, std::string* message) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  // SQLite allocates the message only on failure, and sqlite3_free accepts a null pointer.
  if (message != nullptr) *message = error != nullptr ? error : "";
  sqlite3_free(error);
  return rc;
}

void Sql::Exec(const std::string& sql) {
  std::string message;
  if (TryExec(sql, &message) != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
}

std::vector<std::vector<std::string>> Sql::Rows(const std::string& sql, const std::vector<std::string>& params) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // Parameters are numbered from 1, and SQLITE_TRANSIENT makes SQLite copy each text before the
    // call returns.
    sqlite3_bind_text64(statement, static_cast<int>(i + 1), params[i].data(), params[i].size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
  }
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
        row.emplace_back("NULL");
        continue;
      }
      // Reading each non-null value as a blob keeps its exact bytes, including embedded zeros.
      // Integers and reals come back in their text form, which Int parses. A zero-length value
      // gives a null pointer, hence the empty fallback.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
      row.emplace_back(bytes != nullptr ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    }
    rows.push_back(std::move(row));
  }
  // The message is taken before finalizing, so it describes the step that ended the loop.
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + message);
  return rows;
}

std::optional<std::string> Sql::One(const std::string& sql, const std::vector<std::string>& params) {
  auto rows = Rows(sql, params);
  // rows[0] is empty only for a statement that has no columns.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

int64_t Sql::Int(const std::string& sql, const std::vector<std::string>& params) {
  const auto value = One(sql, params);
  if (!value) throw std::runtime_error(sql + ": no row");
  // std::stoll throws when the value is not numeric text.
  return std::stoll(*value);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The high nibble comes first: the byte 0x4A gives "4A".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::string Snapshot(const std::string& path) {
  Sql sql(path);
  std::string text;
  // Schema rows that have no SQL text, such as automatic indexes, print "NULL" here because Rows
  // reports them that way.
  for (const auto& table : sql.Rows("SELECT name, sql FROM sqlite_schema ORDER BY type, name")) {
    text += "== " + table[0] + "\n" + table[1] + "\n";
  }
  for (const auto& table : sql.Rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
    std::string quoted = "\"";
    // Each double quote in a name is doubled, so the name can be used as a quoted identifier.
    for (const char c : table[0]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    text += "-- " + table[0] + "\n";
    sqlite3_stmt* statement = nullptr;
    const std::string query = "SELECT * FROM " + quoted + " ORDER BY rowid";
    if (sqlite3_prepare_v2(sql.handle(), query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(query + ": " + sqlite3_errmsg(sql.handle()));
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const int type = sqlite3_column_type(statement, column);
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
        // Each value is written as its storage-class code, a colon and the hex of its bytes, so
        // the integer 1 and the text '1' differ.
        text += std::to_string(type) + ":" +
                Hex(std::string_view(bytes != nullptr ? bytes : "",
                                     static_cast<size_t>(sqlite3_column_bytes(statement, column)))) +
                " ";
      }
      text += "\n";
    }
    sqlite3_finalize(statement);
  }
  return text;
}

std::string ConsistencyReport(Sql& sql) {
  std::string report;
  for (const auto& row : sql.Rows("PRAGMA integrity_check")) {
    if (!report.empty()) report += "\n";
    report += row[0];
  }
  // Each foreign_key_check row (table, rowid, parent table, constraint index) adds one line after
  // the integrity result.
  for (const auto& row : sql.Rows("PRAGMA foreign_key_check")) {
    report += "\nforeign key violation:";
    for (const std::string& value : row) report += " " + value;
  }
  return report;
}

std::vector<std::string> TableNames(Sql& sql) {
  std::vector<std::string> names;
  // The backslash escape makes _ literal; without it, LIKE would take it as any single character.
  for (const auto& row : sql.Rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                                  "'sqlite\\_%' ESCAPE '\\' ORDER BY name")) {
    names.push_back(row[0]);
  }
  return names;
}

std::vector<std::string> IndexNames(Sql& sql) {
  std::vector<std::string> names;
  for (const auto& row : sql.Rows("SELECT name FROM sqlite_schema WHERE type = 'index' AND name NOT LIKE "
                                  "'sqlite\\_autoindex%' ESCAPE '\\' ORDER BY name")) {
    names.push_back(row[0]);
  }
  return names;
}

std::string JournalMode(Sql& sql) { return sql.One("PRAGMA journal_mode").value_or(""); }

}  // namespace velkit::stress
