#include "cmd/velkit/db.h"

#include <cstring>

#include "cmd/velkit/bcrypt.h"
#include "cmd/velkit/cleanpath.h"

namespace velkit {

namespace {
constexpr int kPasswordCost = 10;
}  // namespace

db::Result<std::unique_ptr<db::Database>> openDB(std::string_view path) {
  return db::InitDB(ResolvePath(path, WorkingDirectory()));
}

db::Result<models::User> createUser(db::Database& conn, std::string_view username, std::string_view password) {
  auto hash = BcryptHash(password, kPasswordCost);
  if (!hash) return std::unexpected(db::Error::Wrap("hashing password", std::move(hash.error())));
  auto user = db::CreateUser(conn, username, *hash);
  explicit_bzero(hash->data(), hash->size());
  return user;
}

}  // namespace velkit
