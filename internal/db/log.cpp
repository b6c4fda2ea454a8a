/*
 * Formats a line with a local timestamp and writes it to standard error, looping over partial
 * writes.
 */
#include "internal/db/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace db {

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the prefix is 20 characters,
  // trailing space included.
  const int length = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, static_cast<size_t>(length));
  line.append(message);
  line.push_back('\n');
  return line;
}

void LogLine(std::string_view message) {
  const std::string line = FormatLogLine(std::time(nullptr), message);
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, or a write of nothing, drops the rest of the line.
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace db
