#include "internal/db/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

void CreateDatabaseFileIfMissing(const std::string& file_name) {
  // SQLite creates a missing file with 0644 less the umask, which no umask can
  // turn into group write access. O_EXCL keeps this from ever opening (or
  // following a symbolic link to) a file that is already there.
  const int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0660);
  if (fd >= 0) ::close(fd);
}

void ShareCompanionFiles(const std::string& file_name) {
  struct stat database {};
  if (::stat(file_name.c_str(), &database) != 0 || !S_ISREG(database.st_mode)) return;
  const uid_t self = ::geteuid();
  // SQLite gives a companion the database file's permission bits, but its
  // group is this process's own: the file's owner, when it is another user of
  // the group, could then neither open a companion left behind nor replace it.
  // (Running as root, SQLite already hands them to the file's owner and group.)
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string companion = file_name + suffix;
    struct stat info {};
    if (::lstat(companion.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_uid != self || info.st_gid == database.st_gid) continue;
    // Best effort: where the kernel refuses, the file stays as SQLite made it.
    const int refused = ::lchown(companion.c_str(), static_cast<uid_t>(-1), database.st_gid);
    (void)refused;
  }
}

}  // namespace db
