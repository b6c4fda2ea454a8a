// bcrypt password hashing (the published algorithm, labelled version 2a)
// through libxcrypt.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/error.h"

namespace velkit {

// The longest password bcrypt takes, in bytes.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// Hashes the bytes of `password` at `cost` (4 to 31) with a fresh 16-byte
// salt from the system's secure random source: "$2a$<cost>$<salt><hash>", 60
// characters. A password longer than 72 bytes is refused before hashing.
// The password must not contain a NUL byte (no command-line argument does).
db::Result<std::string> BcryptHash(std::string_view password, int cost);

// Hashes with a given setting "$2a$NN$" or "$2b$NN$" followed by 22 salt
// characters, keeping the setting's label. For checks against known hashes.
db::Result<std::string> BcryptHashWithSetting(std::string_view password, std::string_view setting);

}  // namespace velkit
