// Opening the store: the Database handle (a pool of SQLite connections opened
// on demand), the shared schema, and InitDB.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/error.h"
#include "internal/db/sqlite.h"

namespace db {

// The text of statements that creates every table and index of the shared
// database when missing.
extern const std::string_view schema;

// The one column migration, run after the schema; its outcome is ignored.
extern const std::string_view migration;

class Database;

// A connection borrowed from a Database; goes back to the pool when destroyed.
class PooledConnection {
 public:
  PooledConnection(Database* database, std::unique_ptr<Connection> connection)
      : database_(database), connection_(std::move(connection)) {}
  PooledConnection(PooledConnection&&) = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  Database* database_;
  std::unique_ptr<Connection> connection_;
};

// A pool of connections to one database file. Creating it opens nothing; a
// connection is opened when a statement needs one and none is idle, and a
// failed open leaves nothing behind. At most `max_open` connections exist at
// once (a borrower waits for one); at most 2 are kept idle, the most recently
// returned lent first. Destroying the handle closes its connections; every
// borrowed connection must have been returned by then.
class Database {
 public:
  Database(std::string path, int busy_timeout_ms) : path_(std::move(path)), busy_timeout_ms_(busy_timeout_ms) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  void SetMaxOpenConnections(int max_open);

  // An idle connection, or a newly opened one; SQLite's error when opening
  // fails, and "database is closed" after Close().
  Result<PooledConnection> Acquire();

  // Runs a text of statements without parameters on a pooled connection.
  Status Exec(std::string_view text);

  // From now on, every newly opened connection also runs "PRAGMA foreign_keys = ON".
  void EnableForeignKeysOnNewConnections();

  // Closes the idle connections; borrowed ones close when returned.
  void Close();

 private:
  friend class PooledConnection;
  void Return(std::unique_ptr<Connection> connection);

  const std::string path_;
  const int busy_timeout_ms_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
  int open_ = 0;
  int max_open_ = 0;  // 0: no limit
  bool closed_ = false;
  bool foreign_keys_ = false;
  static constexpr size_t kMaxIdle = 2;
};

// Opens the database file at `dbPath` (taken as the whole file name, also when
// it holds "?"), switches it to WAL journaling (a failure only logs a warning),
// switches on foreign keys, creates the schema and runs the migration. Every
// connection waits up to 10000 ms for another's lock. A new file gets mode 0660
// less the umask, and the companion files this process made get the database
// file's group (see files.h).
Result<std::unique_ptr<Database>> InitDB(std::string_view dbPath);

}  // namespace db
