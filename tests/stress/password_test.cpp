// The password of user add: gone from the process's command line before the
// command can wait for anything, and never part of any output, on any path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/stress/support/checks.h"
#include "tests/stress/support/fixture.h"
#include "tests/stress/support/sql.h"
#include "tests/support/temp_dir.h"

namespace velkit::stress {
namespace {

using velkit::testing::TempDir;
using velkit::testing::WriteFile;

std::string Nul(size_t count) { return std::string(count, '\0'); }

// Waits until `child` is seen sleeping in SQLite's busy handler and returns
// its command line as read right then; nullopt when it never was. SQLite's
// first sleeps last only 1 to 2 ms, later ones up to 100 ms, so a poll that
// misses the early ones under load still sees a later one long before the
// 10 s time-out ends the wait.
std::optional<std::string> CmdlineWhileWaiting(const Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < deadline && !child.HasEnded()) {
    if (IsSleepingInNanosleep(child.pid())) return ProcCmdline(child.pid());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

// What /proc/PID/cmdline must hold for `velkit user add -db DB carol PASSWORD`
// once the password is wiped: NULs of the same length, the rest intact.
std::string WipedCmdline(const std::string& db, const std::string& password) {
  return Velkit() + Nul(1) + "user" + Nul(1) + "add" + Nul(1) + "-db" + Nul(1) + db + Nul(1) + "carol" + Nul(1) +
         Nul(password.size()) + Nul(1);
}

void ExpectCarolStoredWith(Sql& sql, const std::string& password) {
  const auto hash = sql.One("SELECT password_hash FROM users WHERE username = 'carol'");
  ASSERT_TRUE(hash.has_value());
  // The hash is of the password as typed, not of the wiped bytes.
  EXPECT_TRUE(BcryptMatches(password, *hash)) << *hash;
  EXPECT_FALSE(BcryptMatches("", *hash));
}

// A lock that the service holds while user add runs, and where velkit meets it.
struct HeldLock {
  const char* name;
  const char* journal_mode;  // the database's journal mode while the lock is held
  const char* begin;         // the service's transaction that holds the lock
};
void PrintTo(const HeldLock& lock, std::ostream* out) { *out << lock.name; }

const HeldLock kHeldLocks[] = {
    // The insert cannot get the write lock: velkit has opened the database,
    // hashed the password and waits.
    {"AtTheInsert", "wal", "BEGIN IMMEDIATE"},
    // In rollback-journal mode an exclusive lock keeps velkit from even
    // reading the schema, and the switch to WAL waits as well: velkit waits
    // while opening, before hashing or inserting anything.
    {"WhileOpening", "delete", "BEGIN EXCLUSIVE"},
};

class PasswordHygiene : public ::testing::TestWithParam<HeldLock> {};

TEST_P(PasswordHygiene, GoneFromCmdlineWhileUserAddWaitsForALock) {
  const HeldLock& lock = GetParam();
  TempDir dir;
  const std::string db = dir.File("velkit.db");
  MakeKnownDatabase(db);
  const std::string password = "Tr0ub4dor&3-" + std::to_string(::getpid());

  Sql service(db);
  ASSERT_EQ(service.One(std::string("PRAGMA journal_mode = ") + lock.journal_mode), lock.journal_mode);
  service.Exec(std::string(lock.begin) + "; INSERT INTO orgs (name) VALUES ('held by the service')");
  Child child = Child::Start(VelkitArgv({"user", "add", "-db", db, "carol", password}));
  const std::optional<std::string> cmdline = CmdlineWhileWaiting(child);
  EXPECT_EQ(service.Int("SELECT count(*) FROM users"), 1);
  service.Exec("COMMIT");
  ASSERT_TRUE(cmdline.has_value()) << "velkit never waited for the lock";
  EXPECT_EQ(Hex(*cmdline), Hex(WipedCmdline(db, password)));
  EXPECT_EQ(cmdline->find(password), std::string::npos);

  // Released well within the busy time-out: the command goes on as usual,
  // and switches the database to WAL if it was not.
  ExpectSuccess(child.Wait(), "Created user #2: carol\n");
  ExpectCarolStoredWith(service, password);
  EXPECT_EQ(service.Int("SELECT count(*) FROM orgs WHERE name = 'held by the service'"), 1);
  EXPECT_EQ(JournalMode(service), "wal");
}

INSTANTIATE_TEST_SUITE_P(Locks, PasswordHygiene, ::testing::ValuesIn(kHeldLocks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

constexpr const char* kPassword = "s3cret-MARKER-4f1c";
const std::string kUserAddUsage =
    "Usage of user-add:\n  -db string\n    \tPath to SQLite database (default \"data/lumarch.db\")\n";

struct PasswordPath {
  const char* name;
  // Prepares `dir` (holding the known database at dir/velkit.db) and returns
  // the arguments after "velkit".
  std::function<std::vector<std::string>(const std::string& dir)> prepare;
  int status;
  // Exact expected output; for opening failures `cause` instead.
  std::string out;
  std::string err;
  std::string cause;
  bool as_nobody = false;
};
void PrintTo(const PasswordPath& path, std::ostream* out) { *out << path.name; }

std::string Db(const std::string& dir) { return dir + "/velkit.db"; }

// Adds the user "marker" whose password is kPassword to the known database.
void AddMarkerUser(const std::string& dir) {
  const Outcome added = RunToEnd(VelkitArgv({"user", "add", "-db", Db(dir), "marker", kPassword}));
  ASSERT_TRUE(added.Exited(0)) << Describe(added);
  Sql sql(Db(dir));
  const auto hash = sql.One("SELECT password_hash FROM users WHERE username = 'marker'");
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(BcryptMatches(kPassword, *hash));
}

std::string SeventyThreeBytes() {
  std::string password = kPassword;
  while (password.size() < 73) password += 'x';
  return password;
}

const std::vector<PasswordPath>& PasswordPaths() {
  static const std::vector<PasswordPath> paths = {
      {"Success",
       [](const std::string& dir) {
         return std::vector<std::string>{"user", "add", "-db", Db(dir), "dave", kPassword};
       },
       0, "Created user #2: dave\n", "", ""},
      {"DuplicateUser",
       [](const std::string& dir) {
         return std::vector<std::string>{"user", "add", "-db", Db(dir), "alice", kPassword};
       },
       1, "", "Error: Creating user: creating user: UNIQUE constraint failed: users.username\n", ""},
      {"SeventyThreeBytes",
       [](const std::string& dir) {
         return std::vector<std::string>{"user", "add", "-db", Db(dir), "erin", SeventyThreeBytes()};
       },
       1, "", "Error: Creating user: hashing password: bcrypt: password length exceeds 72 bytes\n", ""},
      {"MissingDirectory",
       [](const std::string& dir) {
         return std::vector<std::string>{"user", "add", "-db", dir + "/missing/velkit.db", "dave", kPassword};
       },
       1, "", "", "unable to open database file: no such file or directory"},
      {"DatabaseIsADirectory",
       [](const std::string& dir) { return std::vector<std::string>{"user", "add", "-db", dir, "dave", kPassword}; }, 1,
       "", "", "unable to open database file: is a directory"},
      {"NotADatabase",
       [](const std::string& dir) {
         WriteFile(dir + "/junk.db", std::string(2048, 'j'));
         return std::vector<std::string>{"user", "add", "-db", dir + "/junk.db", "dave", kPassword};
       },
       1, "", "", "file is not a database"},
      {"ReadOnlyDatabase",
       [](const std::string& dir) {
         ::chmod(dir.c_str(), 0777);
         ::chmod(Db(dir).c_str(), 0644);
         return std::vector<std::string>{"user", "add", "-db", Db(dir), "dave", kPassword};
       },
       1, "", "Error: Creating user: creating user: attempt to write a readonly database\n", "", true},
      {"ReadOnlyDatabaseAndDirectory",
       [](const std::string& dir) {
         ::chmod(dir.c_str(), 0755);
         ::chmod(Db(dir).c_str(), 0644);
         return std::vector<std::string>{"user", "add", "-db", Db(dir), "dave", kPassword};
       },
       1, "", "", "attempt to write a readonly database", true},
      {"UnknownOption",
       [](const std::string& dir) {
         return std::vector<std::string>{"user", "add", "-x", "-db", Db(dir), "dave", kPassword};
       },
       2, "", "flag provided but not defined: -x\n" + kUserAddUsage, ""},
      {"HelpRequest",
       [](const std::string& dir) {
         return std::vector<std::string>{"user", "add", "-h", "-db", Db(dir), "dave", kPassword};
       },
       0, "", kUserAddUsage, ""},
      {"PasswordAlone",
       [](const std::string& dir) {
         return std::vector<std::string>{"user", "add", "-db", Db(dir), kPassword};
       },
       1, "", "Usage: velkit user add <username> <password>\n", ""},
      // The listings run on a database that holds a user whose password is
      // the marker: neither it nor its hash may appear.
      {"ListingUsers",
       [](const std::string& dir) {
         AddMarkerUser(dir);
         return std::vector<std::string>{"user", "list", "-db", Db(dir)};
       },
       0, "User #1: alice\n  Org #1: Acme\nUser #2: marker\n  (no orgs)\n", "", ""},
      {"ListingOrgs",
       [](const std::string& dir) {
         AddMarkerUser(dir);
         return std::vector<std::string>{"list", "-db", Db(dir)};
       },
       0, "Org #1: Acme\n  acme.example\nOrg #2: Beta\n  (no domains)\n", "", ""},
  };
  return paths;
}

class PasswordNeverShown : public ::testing::TestWithParam<PasswordPath> {};

TEST_P(PasswordNeverShown, InAnyOutput) {
  const PasswordPath& path = GetParam();
  if (path.as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to run velkit as uid 65534";
  TempDir dir;
  MakeKnownDatabase(Db(dir.path()));
  const std::vector<std::string> args = path.prepare(dir.path());
  if (HasFatalFailure()) return;
  SpawnOptions options;
  options.env.push_back(kLogTimeZone);
  if (path.as_nobody) options.as = kNobody;
  const std::time_t started = std::time(nullptr);
  const Outcome outcome = RunToEnd(VelkitArgv(args), options);
  const std::time_t ended = std::time(nullptr);

  if (path.cause.empty()) {
    SCOPED_TRACE(Describe(outcome));
    EXPECT_TRUE(outcome.Exited(path.status));
    EXPECT_EQ(outcome.out, path.out);
    EXPECT_EQ(outcome.err, path.err);
  } else {
    ExpectOpeningFailure(outcome, path.cause, started, ended);
  }
  const std::string everything = outcome.out + outcome.err;
  EXPECT_EQ(everything.find(kPassword), std::string::npos);
  EXPECT_EQ(everything.find("$2a$"), std::string::npos);
  ::chmod(Db(dir.path()).c_str(), 0644);
  Sql sql(Db(dir.path()));
  for (const auto& row : sql.Rows("SELECT password_hash FROM users")) {
    EXPECT_EQ(everything.find(row[0]), std::string::npos);
    EXPECT_EQ(everything.find(row[0].substr(7)), std::string::npos);
  }
  // alice keeps her own password whatever happened.
  EXPECT_TRUE(BcryptMatches("pw-alice", *sql.One("SELECT password_hash FROM users WHERE username = 'alice'")));
}

INSTANTIATE_TEST_SUITE_P(Paths, PasswordNeverShown, ::testing::ValuesIn(PasswordPaths()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkit::stress
