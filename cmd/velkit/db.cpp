#include "cmd/velkit/db.h"

#include <sys/stat.h>

#include <cstring>

#include "cmd/velkit/bcrypt.h"
#include "cmd/velkit/cleanpath.h"

namespace velkit {

namespace {
constexpr int kPasswordCost = 10;
}  // namespace

db::Result<std::unique_ptr<db::Database>> openDB(std::string_view path) {
  // The file holds password hashes and the service's sessions: nothing that
  // SQLite creates for it may be readable by others. The group keeps its
  // access, since that is how the service's account shares the file.
  ::umask(::umask(0) | 007);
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
