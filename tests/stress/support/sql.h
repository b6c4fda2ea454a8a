// A second SQLite connection to velkit's database, as the service has one:
// for setting up rows, holding locks and reading back exactly what is stored.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkit::stress {

class Sql {
 public:
  // Opens an existing database file for reading and writing (`create` also
  // creates it), with a busy time-out of 10 s. Throws when it cannot.
  explicit Sql(const std::string& path, bool create = false);
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs statements without results; throws std::runtime_error with SQLite's
  // message on failure.
  void Exec(const std::string& sql);
  // SQLite's result code of running the statements (the message in *message).
  int TryExec(const std::string& sql, std::string* message = nullptr);

  // All rows of one statement, each value as text ("NULL" for a null); the
  // parameters are bound as texts, byte for byte.
  std::vector<std::vector<std::string>> Rows(const std::string& sql, const std::vector<std::string>& params = {});
  // The first column of the first row, or nullopt when there is no row.
  std::optional<std::string> One(const std::string& sql, const std::vector<std::string>& params = {});
  int64_t Int(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  sqlite3* db_ = nullptr;
};

// Upper-case hexadecimal of the bytes, as SQLite's hex() writes it.
std::string Hex(std::string_view bytes);

// Every table's definition and every row of every table, values tagged with
// their storage class, in a stable order: equal snapshots mean equal data.
std::string Snapshot(const std::string& path);

// PRAGMA integrity_check's rows joined by newlines ("ok" when sound), then
// the rows of PRAGMA foreign_key_check, if any.
std::string ConsistencyReport(Sql& sql);

// The names of the tables (without sqlite_ ones) and indexes (without
// automatic ones) in the database, sorted.
std::vector<std::string> TableNames(Sql& sql);
std::vector<std::string> IndexNames(Sql& sql);

// The database's journal mode ("wal" once velkit has opened it).
std::string JournalMode(Sql& sql);

}  // namespace velkit::stress
