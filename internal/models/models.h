// The records the store reads and writes: plain values without behaviour.
#pragma once

#include <cstdint>
#include <string>

#include "internal/models/time.h"

namespace models {

// An organization: one row of `orgs`.
struct Org {
  int64_t ID = 0;
  std::string Name;
  Time CreatedAt;
  Time UpdatedAt;
};

// A domain of one organization: one row of `org_domains`.
struct OrgDomain {
  int64_t ID = 0;
  int64_t OrgID = 0;
  std::string Domain;
  Time CreatedAt;
  Time UpdatedAt;
};

// A user account: one row of `users`. PasswordHash is opaque to the store, is
// filled only by a lookup by user name, and is never written out.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;
  Time CreatedAt;
};

}  // namespace models
