/*
 * Runs the store's statements on pooled connections. PrepareAndBind borrows a connection, prepares
 * the SQL and binds the parameters, keeping connection and statement together so the borrow lasts
 * as long as the statement; QueryFirstRow and its two wrappers read at most one row, QueryList
 * gathers every row, and Change steps a statement to its end. Each public function pairs its SQL
 * with a row reader whose column order must match the SELECT or RETURNING list. Change's callers
 * pass errors on without a context, except AssignUserToOrg.
 */
#include "internal/db/queries.h"

#include <initializer_list>
#include <variant>

namespace db {

namespace {

using Param = std::variant<int64_t, std::string_view>;

// A statement bound and ready to step, together with the connection it runs on.
struct Prepared {
  // Members are destroyed in reverse order, so the statement is destroyed before the connection
  // goes back to the pool.
  PooledConnection connection;
  Statement statement;
};

Result<Prepared> PrepareAndBind(Database& database, std::string_view sql, std::initializer_list<Param> params) {
  auto connection = database.Acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto handle = (*connection)->Prepare(sql);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Moving the PooledConnection moves its unique_ptr, which keeps pointing at the same Connection,
  // so this reference stays valid once the borrow sits in `prepared`.
  Connection& borrowed = **connection;
  Prepared prepared{std::move(*connection), Statement(borrowed, *handle)};
  int index = 1;
  for (const Param& param : params) {
    // Parameters bind in list order to positions 1, 2 and so on, so {orgID, domain} fills the
    // first and second `?`; std::visit picks the Bind overload for int64_t or string_view.
    Status bound = std::visit([&](auto value) { return prepared.statement.Bind(index, value); }, param);
    if (!bound) return std::unexpected(std::move(bound.error()));
    ++index;
  }
  return prepared;
}

// Fills a record from the current row and reports the first read that fails.
template <typename Record>
using RowReader = Status (*)(Statement&, Record&);

// Insert with read-back and lookup: the first row, or none when the query
// yields no row. The statement is released before returning, and a failure
// that the release reports fails the operation.
template <typename Record>
Result<std::optional<Record>> QueryFirstRow(Database& database, std::string_view sql,
                                            std::initializer_list<Param> params, RowReader<Record> read) {
  auto prepared = PrepareAndBind(database, sql, params);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Statement& statement = prepared->statement;
  // Only one step is taken, so any rows after the first are never read.
  auto row = statement.Step();
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<Record> record;
  if (*row) {
    record.emplace();
    if (Status status = read(statement, *record); !status) return std::unexpected(std::move(status.error()));
  }
  if (Status status = statement.Release(); !status) return std::unexpected(std::move(status.error()));
  return record;
}

template <typename Record>
Result<Record> InsertReturning(Database& database, std::string_view context, std::string_view sql,
                               std::initializer_list<Param> params, RowReader<Record> read) {
  auto record = QueryFirstRow(database, sql, params, read);
  if (!record) return std::unexpected(Error::Wrap(context, std::move(record.error())));
  // A successful INSERT with RETURNING yields one row, so an empty result is reported as an error,
  // such as "creating org: no row returned".
  if (!record->has_value()) return std::unexpected(Error::Wrap(context, Error("no row returned")));
  return std::move(**record);
}

template <typename Record>
Result<std::optional<Record>> Lookup(Database& database, std::string_view context, std::string_view sql,
                                     std::initializer_list<Param> params, RowReader<Record> read) {
  auto record = QueryFirstRow(database, sql, params, read);
  if (!record) return std::unexpected(Error::Wrap(context, std::move(record.error())));
  return record;
}

template <typename Record>
ListResult<Record> QueryList(Database& database, std::string_view query_context, std::string_view scan_context,
                             std::string_view sql, std::initializer_list<Param> params, RowReader<Record> read) {
  ListResult<Record> result;
  auto prepared = PrepareAndBind(database, sql, params);
  if (!prepared) {
    // Only a failure to borrow, prepare or bind gets query_context; a stepping error below stays
    // unwrapped.
    result.error = Error::Wrap(query_context, std::move(prepared.error()));
    return result;
  }
  Statement& statement = prepared->statement;
  for (;;) {
    auto row = statement.Step();
    if (!row) {
      // A stepping error keeps the records read before it, so a caller may get both rows and an
      // error.
      result.error = std::move(row.error());
      break;
    }
    if (!*row) break;
    Record& record = result.records.emplace_back();
    if (Status status = read(statement, record); !status) {
      // A read failure discards every record, including those read successfully, so the scan error
      // comes with no rows.
      result.records.clear();
      result.error = Error::Wrap(scan_context, std::move(status.error()));
      break;
    }
  }
  // Only the stepping error counts here; a reset after it repeats it.
  (void)statement.Release();
  return result;
}

// Runs a statement that yields no rows, ignoring how many rows it changed.
Status Change(Database& database, std::string_view sql, std::initializer_list<Param> params) {
  auto prepared = PrepareAndBind(database, sql, params);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Statement& statement = prepared->statement;
  // Steps until SQLite reports no more rows, discarding any rows the statement yields.
  for (;;) {
    auto row = statement.Step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  return statement.Release();
}

// Chains field reads, stopping at the first failure.
#define VELKIT_READ(expression)                               \
  do {                                                        \
    if (Status status = (expression); !status) return status; \
  } while (0)

// Columns must come in the order id, name, created_at, updated_at, as every orgs query here
// selects them.
Status ReadOrg(Statement& row, models::Org& org) {
  VELKIT_READ(row.ReadInteger(0, org.ID));
  VELKIT_READ(row.ReadText(1, org.Name));
  VELKIT_READ(row.ReadTime(2, org.CreatedAt));
  VELKIT_READ(row.ReadTime(3, org.UpdatedAt));
  return {};
}

Status ReadOrgDomain(Statement& row, models::OrgDomain& domain) {
  VELKIT_READ(row.ReadInteger(0, domain.ID));
  VELKIT_READ(row.ReadInteger(1, domain.OrgID));
  VELKIT_READ(row.ReadText(2, domain.Domain));
  VELKIT_READ(row.ReadTime(3, domain.CreatedAt));
  VELKIT_READ(row.ReadTime(4, domain.UpdatedAt));
  return {};
}

// id, username, created_at: what the insert and the listing read.
Status ReadUser(Statement& row, models::User& user) {
  VELKIT_READ(row.ReadInteger(0, user.ID));
  VELKIT_READ(row.ReadText(1, user.Username));
  VELKIT_READ(row.ReadTime(2, user.CreatedAt));
  return {};
}

// Used by GetUserByUsername; password_hash sits at column 2, which moves created_at to column 3.
Status ReadUserWithHash(Statement& row, models::User& user) {
  VELKIT_READ(row.ReadInteger(0, user.ID));
  VELKIT_READ(row.ReadText(1, user.Username));
  VELKIT_READ(row.ReadText(2, user.PasswordHash));
  VELKIT_READ(row.ReadTime(3, user.CreatedAt));
  return {};
}

#undef VELKIT_READ

}  // namespace

// created_at and updated_at come back from RETURNING with their defaults filled in.
Result<models::Org> CreateOrg(Database& database, std::string_view name) {
  return InsertReturning<models::Org>(database, "creating org",
                                      "INSERT INTO orgs (name) VALUES (?) RETURNING id, name, created_at, updated_at",
                                      {name}, ReadOrg);
}

// orgs.name is not unique, so with duplicates only the first row the query yields is returned, and
// without ORDER BY which one that is is not fixed.
Result<std::optional<models::Org>> GetOrgByName(Database& database, std::string_view name) {
  return Lookup<models::Org>(database, "querying org",
                             "SELECT id, name, created_at, updated_at FROM orgs WHERE name = ?", {name}, ReadOrg);
}

ListResult<models::Org> ListOrgs(Database& database) {
  return QueryList<models::Org>(database, "listing orgs", "scanning org",
                                "SELECT id, name, created_at, updated_at FROM orgs ORDER BY name", {}, ReadOrg);
}

// An id with no row still succeeds, since changed rows are not counted. With foreign keys on, the
// org's domains, memberships and prompt overrides are deleted with it, while a pdf pointing at it
// makes the delete fail.
Status DeleteOrg(Database& database, int64_t id) { return Change(database, "DELETE FROM orgs WHERE id = ?", {id}); }

// UNIQUE(org_id, domain) makes a repeated pair fail, and with foreign keys on an unknown org fails
// too.
Result<models::OrgDomain> AddOrgDomain(Database& database, int64_t orgID, std::string_view domain) {
  return InsertReturning<models::OrgDomain>(
      database, "adding org domain",
      "INSERT INTO org_domains (org_id, domain) VALUES (?, ?) RETURNING id, org_id, domain, created_at, updated_at",
      {orgID, domain}, ReadOrgDomain);
}

ListResult<models::OrgDomain> GetOrgDomains(Database& database, int64_t orgID) {
  return QueryList<models::OrgDomain>(
      database, "querying org domains", "scanning org domain",
      "SELECT id, org_id, domain, created_at, updated_at FROM org_domains WHERE org_id = ? ORDER BY domain", {orgID},
      ReadOrgDomain);
}

Status DeleteOrgDomain(Database& database, int64_t orgID, std::string_view domain) {
  return Change(database, "DELETE FROM org_domains WHERE org_id = ? AND domain = ?", {orgID, domain});
}

// RETURNING leaves out password_hash, so the hash is not read back; a taken username fails on the
// UNIQUE constraint.
Result<models::User> CreateUser(Database& database, std::string_view username, std::string_view passwordHash) {
  return InsertReturning<models::User>(
      database, "creating user",
      "INSERT INTO users (username, password_hash) VALUES (?, ?) RETURNING id, username, created_at",
      {username, passwordHash}, ReadUser);
}

Result<std::optional<models::User>> GetUserByUsername(Database& database, std::string_view username) {
  return Lookup<models::User>(database, "querying user",
                              "SELECT id, username, password_hash, created_at FROM users WHERE username = ?",
                              {username}, ReadUserWithHash);
}

ListResult<models::User> ListUsers(Database& database) {
  return QueryList<models::User>(database, "listing users", "scanning user",
                                 "SELECT id, username, created_at FROM users ORDER BY username", {}, ReadUser);
}

// With foreign keys on, the user's sessions and org memberships are deleted with it.
Status DeleteUser(Database& database, int64_t id) { return Change(database, "DELETE FROM users WHERE id = ?", {id}); }

// This wraps its error, so a repeated pair, rejected by UNIQUE(user_id, org_id), reads "assigning
// user to org: " followed by SQLite's message.
Status AssignUserToOrg(Database& database, int64_t userID, int64_t orgID) {
  Status status = Change(database, "INSERT INTO user_orgs (user_id, org_id) VALUES (?, ?)", {userID, orgID});
  if (!status) return std::unexpected(Error::Wrap("assigning user to org", std::move(status.error())));
  return status;
}

Status RemoveUserFromOrg(Database& database, int64_t userID, int64_t orgID) {
  return Change(database, "DELETE FROM user_orgs WHERE user_id = ? AND org_id = ?", {userID, orgID});
}

// Joins through user_orgs, so a user with no memberships yields an empty list without an error.
ListResult<models::Org> GetUserOrgs(Database& database, int64_t userID) {
  return QueryList<models::Org>(database, "querying user orgs", "scanning org",
                                "SELECT o.id, o.name, o.created_at, o.updated_at FROM orgs o JOIN user_orgs uo "
                                "ON uo.org_id = o.id WHERE uo.user_id = ? ORDER BY o.name",
                                {userID}, ReadOrg);
}

}  // namespace db
