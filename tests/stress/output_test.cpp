// Standard output as a parent process may hand it over: a non-blocking pipe
// that is read slowly, and a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "tests/stress/support/checks.h"
#include "tests/stress/support/fixture.h"
#include "tests/stress/support/sql.h"
#include "tests/support/temp_dir.h"

namespace velkit::stress {
namespace {

using velkit::testing::TempDir;

// A new database made by velkit, filled by `sql`.
std::string MakeDatabase(const TempDir& dir, const std::string& sql) {
  const std::string db = dir.File("velkit.db");
  ExpectSuccess(RunToEnd(VelkitArgv({"list", "-db", db})), "No organizations configured.\n");
  Sql(db).Exec(sql);
  return db;
}

// Reads `fd` until end of file (or EIO, which a terminal's other side gives
// once the last process holding it is gone), pausing after each small piece
// when `pause` is non-zero.
std::string ReadToEnd(int fd, std::chrono::milliseconds pause = {}) {
  std::string text;
  char buffer[1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return text;
}

// A parent that made the pipe non-blocking (as some supervisors and language
// runtimes do) and reads it slowly still gets every byte of a listing much
// larger than the pipe holds.
TEST(NonBlockingPipe, ASlowReaderGetsTheWholeListing) {
  constexpr int kOrgs = 4000;
  TempDir dir;
  const std::string db = MakeDatabase(
      dir, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kOrgs) +
               ") INSERT INTO orgs (name) SELECT printf('org-%05d', i) FROM n;"
               "INSERT INTO org_domains (org_id, domain) SELECT id, name || '.example' FROM orgs WHERE id % 3 = 0;");
  std::string expected;
  for (int i = 1; i <= kOrgs; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "org-%05d", i);
    expected += "Org #" + std::to_string(i) + ": " + name + "\n";
    expected += i % 3 == 0 ? "  " + std::string(name) + ".example\n" : std::string("  (no domains)\n");
  }
  ASSERT_GT(expected.size(), 2u * 65536u);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  SpawnOptions options;
  options.stdout_fd = pipe_fds[1];
  Child child = Child::Start(VelkitArgv({"list", "-db", db}), options);
  ::close(pipe_fds[1]);
  // Let velkit fill the pipe before the first read, then read in small
  // pieces, so that it finds the pipe full again and again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string got = ReadToEnd(pipe_fds[0], std::chrono::milliseconds(1));
  ::close(pipe_fds[0]);
  const Outcome outcome = child.Wait();
  EXPECT_TRUE(outcome.Exited(0)) << Describe(outcome);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the listing differs from byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
                                      got.begin();
}

// On a terminal each line shows when it is written: here the first
// organization's line, while its domain query is still reading (many rows,
// the last of which cannot be read, so that the query takes long and prints
// one short line).
TEST(Terminal, EachLineShowsBeforeTheNextQuery) {
  TempDir dir;
  const std::string db = MakeDatabase(
      dir,
      "INSERT INTO orgs (name) VALUES ('Acme'), ('Beta');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200000) "
      "INSERT INTO org_domains (org_id, domain) SELECT 1, printf('d%07d.example', i) FROM n;"
      "INSERT INTO org_domains (org_id, domain, created_at) VALUES (1, 'zz.example', NULL);");

  int terminal = -1, velkit_side = -1;
  if (::openpty(&terminal, &velkit_side, nullptr, nullptr, nullptr) != 0) {
    const std::string reason = std::string("no pseudo-terminal: ") + std::strerror(errno);
    const char* ci = std::getenv("CI");
    if (ci == nullptr || std::string_view(ci) != "true") GTEST_SKIP() << reason;
    FAIL() << reason;
  }
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  ::fcntl(velkit_side, F_SETFD, FD_CLOEXEC);
  // Raw mode: the bytes arrive as written, without "\n" turned into "\r\n".
  termios settings{};
  ASSERT_EQ(::tcgetattr(velkit_side, &settings), 0);
  ::cfmakeraw(&settings);
  ASSERT_EQ(::tcsetattr(velkit_side, TCSANOW, &settings), 0);

  SpawnOptions options;
  options.stdout_fd = velkit_side;
  Child child = Child::Start(VelkitArgv({"list", "-db", db}), options);
  ::close(velkit_side);

  pollfd ready = {terminal, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "nothing reached the terminal";
  // Hold velkit where it is and look at what the terminal has.
  child.Signal(SIGSTOP);
  char buffer[4096];
  const ssize_t n = ::read(terminal, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "Org #1: Acme\n");
  EXPECT_FALSE(child.HasEnded()) << "velkit wrote its first line only at the end";
  child.Signal(SIGCONT);

  EXPECT_EQ(ReadToEnd(terminal),
            "  (error listing domains: scanning org domain: reading column 3 (created_at): cannot store a NULL "
            "value in a point-in-time field)\nOrg #2: Beta\n  (no domains)\n");
  ::close(terminal);
  const Outcome outcome = child.Wait();
  EXPECT_TRUE(outcome.Exited(0)) << Describe(outcome);
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace velkit::stress
