#include "internal/db/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace db {
namespace {

TEST(FormatLogLine, PrefixesLocalDateAndTime) {
  // 2025-03-07 08:05:01 UTC is 09:05:01 in Central European Time.
  const char* saved = getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatLogLine(1741334701, "warning: could not enable WAL mode: database is locked"),
            "2025/03/07 09:05:01 warning: could not enable WAL mode: database is locked\n");
  // A "%" in the message is text, not a format.
  EXPECT_EQ(FormatLogLine(1741334701, "100% %s"), "2025/03/07 09:05:01 100% %s\n");
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace db
