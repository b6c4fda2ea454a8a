// The process-wide logger: one line on standard error, prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace db {

// The line that LogLine writes for `message` at `when`, newline included.
std::string FormatLogLine(std::time_t when, std::string_view message);

// Writes the line for `message` at the current time with a single write.
void LogLine(std::string_view message);

}  // namespace db
