#include "internal/db/sqlite.h"

#include <cctype>
#include <cstring>

#include "internal/db/files.h"
#include "internal/db/timecol.h"

namespace db {

namespace {

// Lower-cases byte by byte through tolower, casting each byte to unsigned char first because
// tolower is undefined for negative values other than EOF.
std::string LowerCaseErrnoText(int number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = strerror_r(number, buffer, sizeof buffer);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Drops whitespace at both ends so that ExecScript sees an empty text once only blanks remain
// after the last statement.
std::string_view TrimSpace(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// SQLite gives some names a meaning of their own: "" is a temporary database,
// ":memory:" one in memory, and "file:..." a URI with parameters (in builds
// that accept URI names by default, as Debian's does). A name that does not
// begin with "/" is given a leading "./", which names the same file and
// leaves nothing for SQLite to interpret.
std::string LiteralFileName(const std::string& path) {
  // "db/app.sqlite" becomes "./db/app.sqlite", and ":memory:" becomes "./:memory:", an ordinary
  // file in the working directory.
  if (!path.empty() && path[0] == '/') return path;
  return "./" + path;
}

// Names the storage class of a column value for ReadError messages; any code other than the four
// listed, SQLITE_NULL included, reads as NULL.
const char* StorageClassName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

Error SqliteError(sqlite3* handle, int rc) {
  // Without a handle only the returned code is known, so both codes fall back to rc and the
  // message to SQLite's standard text for it.
  const int code = handle != nullptr ? sqlite3_errcode(handle) : rc;
  const int extended = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
  // The low eight bits of an extended code are its primary code: SQLITE_IOERR_READ (266) & 0xff
  // gives SQLITE_IOERR (10).
  const int primary = code & 0xff;
  std::string message = handle != nullptr ? sqlite3_errmsg(handle) : "";
  if (message.empty()) message = sqlite3_errstr(code);
  if (handle != nullptr &&
      (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && extended != SQLITE_IOERR_NOMEM))) {
    // A zero errno adds nothing, so a message never ends in a bare ": ".
    if (const int system_errno = sqlite3_system_errno(handle); system_errno != 0) {
      message += ": ";
      message += LowerCaseErrnoText(system_errno);
    }
  }
  return Error::Sqlite(std::move(message), primary, extended);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, int busy_timeout_ms) {
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const std::string file_name = LiteralFileName(path);
  CreateDatabaseFileIfMissing(file_name);
  const int rc = sqlite3_open_v2(file_name.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A null handle means SQLite could not even allocate one, so only the returned code is known;
    // a non-null handle carries the message and still has to be closed.
    Error error = handle != nullptr ? SqliteError(handle, rc) : Error::Sqlite(sqlite3_errstr(rc), rc, rc);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<Connection> connection(new Connection(handle));
  const std::string settings[] = {
      "PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms) + ";",
      "PRAGMA locking_mode = NORMAL;",
      "PRAGMA synchronous = NORMAL;",
  };
  for (const std::string& setting : settings) {
    if (Status status = connection->ExecScript(setting); !status) {
      return std::unexpected(std::move(status.error()));
    }
  }
  return connection;
}

Connection::~Connection() {
  // Cached statements are finalised before closing; otherwise sqlite3_close_v2 would keep the
  // connection alive until they were.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close_v2(handle_);
}

Status Connection::ExecScript(std::string_view text) {
  text = TrimSpace(text);
  while (!text.empty()) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // Passing the length lets SQLite stop at the view's end, which need not be NUL-terminated;
    // tail points just past the statement compiled.
    int rc = sqlite3_prepare_v2(handle_, text.data(), static_cast<int>(text.size()), &statement, &tail);
    if (rc != SQLITE_OK) return std::unexpected(SqliteError(handle_, rc));
    const std::string_view rest(tail, text.data() + text.size() - tail);
    // A text of only comments or a lone ";" compiles to a null statement, which is skipped.
    if (statement != nullptr) {
      rc = sqlite3_step(statement);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        Error error = SqliteError(handle_, rc);
        sqlite3_finalize(statement);
        return std::unexpected(std::move(error));
      }
      sqlite3_finalize(statement);
    }
    text = TrimSpace(rest);
  }
  return {};
}

Result<sqlite3_stmt*> Connection::Prepare(std::string_view sql) {
  // The lookup compares the exact SQL text, so the same query written with different spacing is
  // prepared and cached as a separate entry.
  for (const auto& [text, statement] : statements_) {
    if (text == sql) return statement;
  }
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &statement, nullptr);
  if (rc != SQLITE_OK) {
    Error error = SqliteError(handle_, rc);
    sqlite3_finalize(statement);
    return std::unexpected(std::move(error));
  }
  // The entry owns the statement until the destructor finalises it; callers get the raw pointer
  // and must not finalise it.
  statements_.emplace_back(std::string(sql), statement);
  return statement;
}

Status Statement::Bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(connection_->handle(), rc));
  return {};
}

Status Statement::Bind(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty text must stay a text.
  const char* data = value.data() != nullptr ? value.data() : "";
  const int rc = sqlite3_bind_text64(statement_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(connection_->handle(), rc));
  return {};
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqliteError(connection_->handle(), rc));
}

// For column 2 named created_at holding NULL, read as text, the message is "reading column 2
// (created_at): cannot store a NULL value in a text field".
Error Statement::ReadError(int column, const char* field_kind) const {
  const char* name = sqlite3_column_name(statement_, column);
  std::string message = "reading column ";
  message += std::to_string(column);
  message += " (";
  message += name != nullptr ? name : "";
  message += "): cannot store a ";
  message += StorageClassName(sqlite3_column_type(statement_, column));
  message += " value in a ";
  message += field_kind;
  message += " field";
  return Error(std::move(message));
}

// The readers fetch each value with one call under the connection's mutex and
// look at it with sqlite3_value_* calls, which take none. That is safe because
// a connection is used by one thread at a time (the pool lends it to one
// borrower), and it spares three to four lock round trips per column.
Status Statement::ReadInteger(int column, int64_t& out) {
  sqlite3_value* value = sqlite3_column_value(statement_, column);
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return std::unexpected(ReadError(column, "64-bit integer"));
  out = sqlite3_value_int64(value);
  return {};
}

Status Statement::ReadText(int column, std::string& out) {
  sqlite3_value* value = sqlite3_column_value(statement_, column);
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) return std::unexpected(ReadError(column, "text"));
  // A BLOB is accepted as text and copied as is; an integer or real is converted to text by
  // sqlite3_value_text.
  const void* bytes = type == SQLITE_BLOB ? sqlite3_value_blob(value)
                                          : static_cast<const void*>(sqlite3_value_text(value));
  // The size is read after the pointer because fetching the text may convert the value and change
  // its byte count.
  const int size = sqlite3_value_bytes(value);
  out.assign(static_cast<const char*>(bytes), bytes != nullptr ? static_cast<size_t>(size) : 0);
  return {};
}

// A column's declared type does not change while the statement runs, so it is
// looked up once per use.
bool Statement::IsTimeColumn(int column) {
  // Only columns 0 to 31 fit the bitmasks; any other index looks the declared type up on every
  // call.
  if (column < 0 || column >= 32) return IsTimeColumnType(sqlite3_column_decltype(statement_, column));
  const uint32_t bit = uint32_t{1} << column;
  if ((columns_.known & bit) == 0) {
    // Marking the column known even when the answer is no keeps a non-time column from being asked
    // again.
    columns_.known |= bit;
    if (IsTimeColumnType(sqlite3_column_decltype(statement_, column))) columns_.time |= bit;
  }
  return (columns_.time & bit) != 0;
}

models::Time Statement::TimeFromTextOnce(std::string_view text) {
  // An empty text is never served from the cache, because size 0 marks the cache as empty.
  if (!text.empty() && text.size() == columns_.size && text == std::string_view(columns_.text, columns_.size)) {
    return columns_.value;
  }
  const models::Time value = TimeFromText(text);
  // A text longer than the 32-byte buffer is parsed every time and leaves the cached entry
  // unchanged.
  if (text.size() <= sizeof columns_.text) {
    std::memcpy(columns_.text, text.data(), text.size());
    columns_.size = text.size();
    columns_.value = value;
  }
  return value;
}

Status Statement::ReadTime(int column, models::Time& out) {
  // A REAL, BLOB or NULL in a time column fails, and so does any value in a column not declared as
  // a time type.
  if (IsTimeColumn(column)) {
    sqlite3_value* value = sqlite3_column_value(statement_, column);
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_INTEGER) {
      out = TimeFromInteger(sqlite3_value_int64(value));
      return {};
    }
    if (type == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const int size = sqlite3_value_bytes(value);
      // Unparsable text yields the zero time rather than an error, as TimeFromText does.
      out = TimeFromTextOnce(std::string_view(text != nullptr ? text : "", static_cast<size_t>(size)));
      return {};
    }
  }
  return std::unexpected(ReadError(column, "point-in-time"));
}

Status Statement::Release() {
  // Resetting happens once, through Release or the destructor's Reset; a moved-from Statement is
  // marked released, so it never resets the statement its new owner uses.
  if (released_) return {};
  released_ = true;
  const int rc = sqlite3_reset(statement_);
  // Bindings are cleared even when the reset reports a failure, so the next use of the cached
  // statement starts with every parameter NULL.
  sqlite3_clear_bindings(statement_);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(connection_->handle(), rc));
  return {};
}

// A destructor cannot report, so the status is dropped; callers that must see a failed reset call
// Release first.
void Statement::Reset() { (void)Release(); }

}  // namespace db
