// GoogleTest checks shared by the stress tests.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/stress/support/expect.h"
#include "tests/stress/support/fixture.h"

namespace velkit::stress {

// A run that failed to open the database: nothing on standard output, status
// 1, and on standard error exactly the warning line (stamped with the local
// time of the run) and the error line, both carrying `cause`.
inline void ExpectOpeningFailure(const Outcome& outcome, const std::string& cause, std::time_t started,
                                 std::time_t ended) {
  SCOPED_TRACE(Describe(outcome));
  EXPECT_TRUE(outcome.Exited(1));
  EXPECT_EQ(outcome.out, "");
  std::string err = outcome.err;
  const auto warning = TakeLogLine(err, started, ended);
  ASSERT_TRUE(warning.has_value()) << "no log line stamped between " << LogPrefixAt(started) << "and "
                                   << LogPrefixAt(ended) << "at the start of stderr";
  EXPECT_EQ(*warning, "warning: could not enable WAL mode: " + cause + "\n");
  EXPECT_EQ(err, "Error: Opening database: enabling foreign keys: " + cause + "\n");
}

// A run that ended with exactly one "Error: " line and status 1.
inline void ExpectFatal(const Outcome& outcome, const std::string& line) {
  SCOPED_TRACE(Describe(outcome));
  EXPECT_TRUE(outcome.Exited(1));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, line);
}

inline void ExpectSuccess(const Outcome& outcome, const std::string& out) {
  SCOPED_TRACE(Describe(outcome));
  EXPECT_TRUE(outcome.Exited(0));
  EXPECT_EQ(outcome.out, out);
  EXPECT_EQ(outcome.err, "");
}

}  // namespace velkit::stress
