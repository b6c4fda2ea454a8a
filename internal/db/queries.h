// The store's operations over organizations, domains, users and memberships.
// Each runs exactly one statement in autocommit mode on a pooled connection,
// validates nothing and leaves integrity to the schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/error.h"
#include "internal/models/models.h"

namespace db {

// What a list operation returns. A failure while stepping through the rows
// comes back together with the records read before it; any other failure
// comes with no records.
template <typename Record>
struct ListResult {
  std::vector<Record> records;
  std::optional<Error> error;
};

// Inserts an organization and returns it as stored. Errors: "creating org: ...".
Result<models::Org> CreateOrg(Database& database, std::string_view name);

// The organization with exactly this name (the first the database yields when
// several share it), or none. Errors: "querying org: ...".
Result<std::optional<models::Org>> GetOrgByName(Database& database, std::string_view name);

// All organizations ordered by the bytes of their names.
// Errors: "listing orgs: ...", "scanning org: ...", or a stepping error unchanged.
ListResult<models::Org> ListOrgs(Database& database);

// Deletes the organization (its domains, memberships and prompt overrides go
// with it). Succeeds when nothing matches. Errors: SQLite's, unprefixed.
Status DeleteOrg(Database& database, int64_t id);

// Adds a domain to an organization and returns it as stored.
// Errors: "adding org domain: ...".
Result<models::OrgDomain> AddOrgDomain(Database& database, int64_t orgID, std::string_view domain);

// The organization's domains ordered by the bytes of the domain.
// Errors: "querying org domains: ...", "scanning org domain: ...", or a stepping error unchanged.
ListResult<models::OrgDomain> GetOrgDomains(Database& database, int64_t orgID);

// Deletes one domain of an organization; succeeds when nothing matches.
// Errors: SQLite's, unprefixed.
Status DeleteOrgDomain(Database& database, int64_t orgID, std::string_view domain);

// Inserts a user with an already computed password hash and returns it as
// stored, without the hash. Errors: "creating user: ...".
Result<models::User> CreateUser(Database& database, std::string_view username, std::string_view passwordHash);

// The user with exactly this name, hash included, or none. Errors: "querying user: ...".
Result<std::optional<models::User>> GetUserByUsername(Database& database, std::string_view username);

// All users, without hashes, ordered by the bytes of their names.
// Errors: "listing users: ...", "scanning user: ...", or a stepping error unchanged.
ListResult<models::User> ListUsers(Database& database);

// Deletes the user (its memberships and sessions go with it); succeeds when
// nothing matches. Errors: SQLite's, unprefixed.
Status DeleteUser(Database& database, int64_t id);

// Makes the user a member of the organization. Errors: "assigning user to org: ...".
Status AssignUserToOrg(Database& database, int64_t userID, int64_t orgID);

// Ends a membership; succeeds when there was none. Errors: SQLite's, unprefixed.
Status RemoveUserFromOrg(Database& database, int64_t userID, int64_t orgID);

// The organizations the user belongs to, ordered by the bytes of their names.
// Errors: "querying user orgs: ...", "scanning org: ...", or a stepping error unchanged.
ListResult<models::Org> GetUserOrgs(Database& database, int64_t userID);

}  // namespace db
