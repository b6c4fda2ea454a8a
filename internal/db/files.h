// Who may use the database file and its companions (-wal, -shm, -journal):
// creating the file without access for others, and giving the companions
// that this process made the database file's group.
#pragma once

#include <string>

namespace db {

// Creates `file_name` empty with mode 0660 (less the umask) when nothing is
// there yet, so that a new database is shared with its group and no one
// else. Never touches an existing file; every failure is left to SQLite's
// own open to report.
void CreateDatabaseFileIfMissing(const std::string& file_name);

// Gives each companion file of `file_name` that belongs to this process's
// user the group of the database file, where the kernel allows it (the
// process is a member of that group). Failures are ignored.
void ShareCompanionFiles(const std::string& file_name);

}  // namespace db
