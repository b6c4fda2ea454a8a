// The front end's way into the store: opening the database by the path the
// operator gave, creating users from a password, and one-line forwarders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "internal/models/models.h"

namespace velkit {

// Makes `path` absolute (relative to the working directory, cleaned; an
// absolute path stays as typed) and opens it with db::InitDB. Creates no
// directories. Adds 007 to the process's umask first, so that no file made
// for the database is open to others.
db::Result<std::unique_ptr<db::Database>> openDB(std::string_view path);

// Hashes `password` with bcrypt (2a, cost 10) and stores the user. Errors:
// "hashing password: ..." (and then the store is not called), or the store's.
db::Result<models::User> createUser(db::Database& conn, std::string_view username, std::string_view password);

inline db::ListResult<models::Org> getOrgs(db::Database& conn) { return db::ListOrgs(conn); }
inline db::ListResult<models::OrgDomain> getOrgDomains(db::Database& conn, int64_t orgID) {
  return db::GetOrgDomains(conn, orgID);
}
inline db::Result<models::Org> createOrg(db::Database& conn, std::string_view name) {
  return db::CreateOrg(conn, name);
}
inline db::Result<std::optional<models::Org>> getOrgByName(db::Database& conn, std::string_view name) {
  return db::GetOrgByName(conn, name);
}
inline db::Status deleteOrg(db::Database& conn, int64_t id) { return db::DeleteOrg(conn, id); }
inline db::Result<models::OrgDomain> addOrgDomain(db::Database& conn, int64_t orgID, std::string_view domain) {
  return db::AddOrgDomain(conn, orgID, domain);
}
inline db::Status deleteOrgDomain(db::Database& conn, int64_t orgID, std::string_view domain) {
  return db::DeleteOrgDomain(conn, orgID, domain);
}
inline db::Result<std::optional<models::User>> getUserByName(db::Database& conn, std::string_view username) {
  return db::GetUserByUsername(conn, username);
}
inline db::ListResult<models::User> getUsers(db::Database& conn) { return db::ListUsers(conn); }
inline db::Status deleteUser(db::Database& conn, int64_t id) { return db::DeleteUser(conn, id); }
inline db::ListResult<models::Org> getUserOrgs(db::Database& conn, int64_t userID) {
  return db::GetUserOrgs(conn, userID);
}
inline db::Status assignUserToOrg(db::Database& conn, int64_t userID, int64_t orgID) {
  return db::AssignUserToOrg(conn, userID, orgID);
}
inline db::Status removeUserFromOrg(db::Database& conn, int64_t userID, int64_t orgID) {
  return db::RemoveUserFromOrg(conn, userID, orgID);
}

}  // namespace velkit
