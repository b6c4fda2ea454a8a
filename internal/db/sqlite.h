// A thin RAII layer over the SQLite C library: connections with their
// settings and a cache of prepared statements, single uses of a statement,
// and SQLite's error texts as Error values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/error.h"
#include "internal/models/time.h"

namespace db {

// The error SQLite recorded on `handle` after a call returned `rc`: its
// message (or the standard text of the code when the message is empty), and
// for failures to open a file and I/O errors other than out-of-memory, ": "
// and the lower-cased description of the recorded operating-system error.
Error SqliteError(sqlite3* handle, int rc);

// One open SQLite connection. Not thread-safe on its own; the pool hands it to
// one user at a time.
class Connection {
 public:
  // Opens `path` (taken literally, never as a URI) for reading and writing,
  // creating the file if missing (mode 0660 less the umask, see
  // CreateDatabaseFileIfMissing), in serialized threading mode, then sets the
  // busy time-out, locking mode NORMAL and synchronous NORMAL. A failure
  // closes whatever was opened and returns SQLite's error text.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, int busy_timeout_ms);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }

  // Runs a text of one or more statements without parameters: each statement
  // is prepared, stepped once and finalised in turn; the first failure ends
  // the run, and the statements before it stay in effect.
  Status ExecScript(std::string_view text);

  // The prepared statement for `sql`, prepared on first use and kept for the
  // connection's life. The caller resets it when done (see Statement).
  Result<sqlite3_stmt*> Prepare(std::string_view sql);

 private:
  explicit Connection(sqlite3* handle) : handle_(handle) {}

  sqlite3* handle_;
  std::vector<std::pair<std::string, sqlite3_stmt*>> statements_;
};

// One use of a prepared statement: binds parameters, steps, reads columns,
// and resets the statement when released or destroyed.
class Statement {
 public:
  Statement(Connection& connection, sqlite3_stmt* statement) : connection_(&connection), statement_(statement) {}
  ~Statement() { Reset(); }
  Statement(Statement&& other) noexcept
      : connection_(other.connection_),
        statement_(other.statement_),
        released_(other.released_),
        columns_(other.columns_) {
    other.released_ = true;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds by position from 1. A text is bound with its length, so an empty
  // text is stored as an empty text, never as NULL. The bytes must outlive
  // the statement's use.
  Status Bind(int index, int64_t value);
  Status Bind(int index, std::string_view value);

  // Steps once: true for a row, false when done, an error on failure.
  Result<bool> Step();

  // Reading the current row into fields. A value that cannot be read into the
  // field fails with an error naming the column's position and name and the
  // kinds of the value and of the field.
  Status ReadInteger(int column, int64_t& out);
  Status ReadText(int column, std::string& out);
  Status ReadTime(int column, models::Time& out);

  // Resets the statement, reporting a failure that the reset returns (such as
  // a commit that failed). Later calls do nothing.
  Status Release();

 private:
  void Reset();
  Error ReadError(int column, const char* field_kind) const;
  bool IsTimeColumn(int column);
  models::Time TimeFromTextOnce(std::string_view text);

  // What one use of the statement learns while reading its rows.
  struct ColumnCache {
    // Bit n of `known` is set once column n's declared type was looked up,
    // bit n of `time` when that type is one of a point in time.
    uint32_t known = 0;
    uint32_t time = 0;
    // The last time text that was parsed and its value. A row's created_at
    // and updated_at are mostly the same text, and so are those of the rows
    // written within one second.
    char text[32] = {};
    size_t size = 0;  // 0: nothing kept
    models::Time value;
  };

  Connection* connection_;
  sqlite3_stmt* statement_;
  bool released_ = false;
  ColumnCache columns_;
};

}  // namespace db
