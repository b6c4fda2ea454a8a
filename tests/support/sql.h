// A second, independent connection to a test database, standing in for the
// service that shares the file.
#pragma once

#include <string>

namespace velkit::testing {

// Runs `sql` (one or more statements) on a fresh connection with foreign keys
// on, and returns the rows of the last statement as text: columns joined by
// "|", rows ended by "\n", NULL as "NULL". Throws on any SQLite error.
std::string Sql(const std::string& database_path, const std::string& sql);

}  // namespace velkit::testing
