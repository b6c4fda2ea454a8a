// Faults of the file system and of the database file: every command must say
// exactly what went wrong, end with status 1 and leave the data as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/stress/support/checks.h"
#include "tests/stress/support/fixture.h"
#include "tests/stress/support/sql.h"
#include "tests/support/temp_dir.h"

namespace velkit::stress {
namespace {

using velkit::testing::ReadFile;
using velkit::testing::TempDir;
using velkit::testing::WriteFile;

// Runs `command` on `db` and returns its outcome together with the seconds
// between which it ran (for the logger's time stamp).
struct Timed {
  Outcome outcome;
  std::time_t started;
  std::time_t ended;
};
Timed RunTimed(const Command& command, const std::string& db, const SpawnOptions& options = {}) {
  SpawnOptions with_zone = options;
  with_zone.env.push_back(kLogTimeZone);
  Timed timed;
  timed.started = std::time(nullptr);
  timed.outcome = RunToEnd(CommandArgv(command, db), with_zone);
  timed.ended = std::time(nullptr);
  return timed;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// ---------------------------------------------------------------------------
// Paths that cannot be opened as a database: every command reports the same
// two lines, and nothing is created or changed.

struct OpeningFault {
  const char* name;
  // Prepares the fault below `dir`; returns the -db value.
  std::string (*prepare)(const std::string& dir);
  const char* cause;
};
void PrintTo(const OpeningFault& fault, std::ostream* out) { *out << fault.name; }

const OpeningFault kOpeningFaults[] = {
    {"MissingDirectory", [](const std::string& dir) { return dir + "/missing/velkit.db"; },
     "unable to open database file: no such file or directory"},
    {"PathIsADirectory",
     [](const std::string& dir) {
       std::filesystem::create_directory(dir + "/db.d");
       return dir + "/db.d";
     },
     "unable to open database file: is a directory"},
    {"NotADatabase",
     [](const std::string& dir) {
       std::string text;
       while (text.size() < 4096) text += "This is a text file, not an SQLite database.\n";
       WriteFile(dir + "/velkit.db", text);
       return dir + "/velkit.db";
     },
     "file is not a database"},
};

class OpeningFaults : public ::testing::TestWithParam<OpeningFault> {};

TEST_P(OpeningFaults, EveryCommandWarnsThenFailsAndChangesNothing) {
  TempDir dir;
  const std::string db = GetParam().prepare(dir.path());
  const bool existed = Exists(db);
  const std::string bytes_before = existed && !S_ISDIR(StatOf(db).st_mode) ? ReadFile(db) : "";
  for (const Command& command : AllCommands()) {
    SCOPED_TRACE(Joined(command.words));
    const Timed run = RunTimed(command, db);
    ExpectOpeningFailure(run.outcome, GetParam().cause, run.started, run.ended);
  }
  EXPECT_EQ(Exists(db), existed);
  if (!bytes_before.empty()) {
    EXPECT_EQ(ReadFile(db), bytes_before);
  }
  // Nothing else appeared: no directory, no companion files, no stray database.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    entries.push_back(entry.path().string());
  }
  std::vector<std::string> expected;
  if (existed) expected.push_back(db);
  EXPECT_EQ(entries, expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, OpeningFaults, ::testing::ValuesIn(kOpeningFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmptyFile, BecomesANewDatabase) {
  TempDir dir;
  const std::string db = dir.File("velkit.db");
  WriteFile(db, "");
  ExpectSuccess(RunTimed({{"add"}, {"Acme"}}, db).outcome, "Created org #1: Acme\n");
  Sql sql(db);
  EXPECT_EQ(JournalMode(sql), "wal");
  EXPECT_EQ(TableNames(sql).size(), 12u);
  EXPECT_EQ(IndexNames(sql).size(), 12u);
  EXPECT_EQ(sql.Rows("SELECT id, name FROM orgs"), (std::vector<std::vector<std::string>>{{"1", "Acme"}}));
}

// ---------------------------------------------------------------------------
// A full file system.

// A tmpfs mounted for the life of the object.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, size_t bytes) : dir_(dir) {
    std::filesystem::create_directory(dir);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      reason_ = "cannot mount a tmpfs (" + std::string(std::strerror(errno)) + "); needs root or CAP_SYS_ADMIN";
    }
  }
  ~Tmpfs() {
    if (reason_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

 private:
  std::string dir_;
  std::string reason_;
};

// Writes `file` until the file system refuses another byte; true when it
// ended with ENOSPC.
bool FillFileSystem(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  static const char block[65536] = {};
  for (size_t size : {sizeof block, size_t{4096}, size_t{1}}) {
    while (::write(fd, block, size) > 0) {
    }
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

constexpr size_t kTmpfsBytes = 1 << 20;

TEST(FullFileSystem, NothingOpenEveryCommandFailsToOpen) {
  TempDir dir;
  Tmpfs fs(dir.File("fs"), kTmpfsBytes);
  if (!fs.mounted()) GTEST_SKIP() << fs.reason();
  const std::string db = dir.File("fs/velkit.db");
  MakeKnownDatabase(db);
  const std::string before = Snapshot(db);
  ASSERT_TRUE(FillFileSystem(dir.File("fs/filler")));

  // With no connection open, -shm must be created and sized: that write fails.
  for (const Command& command : AllCommands()) {
    SCOPED_TRACE(Joined(command.words));
    const Timed run = RunTimed(command, db);
    ExpectOpeningFailure(run.outcome, "disk I/O error: no space left on device", run.started, run.ended);
  }
  std::filesystem::remove(dir.File("fs/filler"));
  EXPECT_EQ(Snapshot(db), before);
  // Once there is room again, the next command works and no identifier was used up.
  ExpectSuccess(RunTimed({{"add"}, {"Gamma"}}, db).outcome, "Created org #3: Gamma\n");
  Sql sql(db);
  EXPECT_EQ(ConsistencyReport(sql), "ok");
}

TEST(FullFileSystem, WhileTheServiceHasItOpenWritesFailAndReadsWork) {
  TempDir dir;
  Tmpfs fs(dir.File("fs"), kTmpfsBytes);
  if (!fs.mounted()) GTEST_SKIP() << fs.reason();
  const std::string db = dir.File("fs/velkit.db");
  MakeKnownDatabase(db);
  const std::string before = Snapshot(db);
  {
    Sql service(db);  // keeps -wal and -shm in place, as the running service does
    ASSERT_EQ(service.Int("SELECT count(*) FROM orgs"), 2);
    ASSERT_TRUE(FillFileSystem(dir.File("fs/filler")));

    for (const Command& command : WritingCommands()) {
      SCOPED_TRACE(Joined(command.words));
      ExpectFatal(RunTimed(command, db).outcome, FailureLine(command, "database or disk is full"));
    }
    ExpectSuccess(RunTimed({{"list"}, {}}, db).outcome, kKnownList);
    ExpectSuccess(RunTimed({{"user", "list"}, {}}, db).outcome, kKnownUserList);
    EXPECT_EQ(Snapshot(db), before);
    EXPECT_EQ(ConsistencyReport(service), "ok");
    std::filesystem::remove(dir.File("fs/filler"));
    ExpectSuccess(RunTimed({{"add"}, {"Gamma"}}, db).outcome, "Created org #3: Gamma\n");
  }
  Sql sql(db);
  EXPECT_EQ(ConsistencyReport(sql), "ok");
}

// ---------------------------------------------------------------------------
// Permissions, with velkit run as the unprivileged user 65534 (root would
// ignore the permission bits).

struct PermissionFault {
  const char* name;
  mode_t dir_mode;
  std::optional<mode_t> file_mode;  // nullopt: there is no database file
  bool service_open;                // the service holds a connection meanwhile
  // The cause when opening fails; empty when opening works and every change
  // fails with "attempt to write a readonly database" while the listings work.
  const char* opening_cause;
};
void PrintTo(const PermissionFault& fault, std::ostream* out) { *out << fault.name; }

const PermissionFault kPermissionFaults[] = {
    {"ReadOnlyFileWhileTheServiceRuns", 0755, 0644, true, ""},
    {"ReadOnlyFileInWritableDirectory", 0777, 0644, false, ""},
    {"ReadOnlyFileInReadOnlyDirectory", 0755, 0644, false, "attempt to write a readonly database"},
    {"WritableFileInReadOnlyDirectory", 0555, 0666, false, "attempt to write a readonly database"},
    {"UnreadableFile", 0755, 0000, false, "unable to open database file: permission denied"},
    {"UnsearchableDirectory", 0700, 0644, false, "unable to open database file: permission denied"},
    // The directory refuses the new file with EACCES; SQLite then retries
    // read-only and records that attempt's ENOENT.
    {"MissingFileInReadOnlyDirectory", 0555, std::nullopt, false,
     "unable to open database file: no such file or directory"},
};

class PermissionFaults : public ::testing::TestWithParam<PermissionFault> {};

TEST_P(PermissionFaults, EveryCommandReportsItAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run velkit as uid 65534 and to set up files it cannot write";
  const PermissionFault& fault = GetParam();
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string data = dir.File("data");
  std::filesystem::create_directory(data);
  const std::string db = data + "/velkit.db";
  std::string before;
  if (fault.file_mode) {
    MakeKnownDatabase(db);
    before = Snapshot(db);
  }
  // The mode first: the service's -wal and -shm take the file's mode when made.
  if (fault.file_mode) {
    ASSERT_EQ(::chmod(db.c_str(), *fault.file_mode), 0);
  }
  std::optional<Sql> service;
  if (fault.service_open) {
    service.emplace(db);
    ASSERT_EQ(service->Int("SELECT count(*) FROM orgs"), 2);
  }
  ASSERT_EQ(::chmod(data.c_str(), fault.dir_mode), 0);

  const SpawnOptions nobody = AsUser(kNobody);
  if (*fault.opening_cause != '\0') {
    for (const Command& command : AllCommands()) {
      SCOPED_TRACE(Joined(command.words));
      const Timed run = RunTimed(command, db, nobody);
      ExpectOpeningFailure(run.outcome, fault.opening_cause, run.started, run.ended);
    }
  } else {
    for (const Command& command : WritingCommands()) {
      SCOPED_TRACE(Joined(command.words));
      ExpectFatal(RunTimed(command, db, nobody).outcome, FailureLine(command, "attempt to write a readonly database"));
    }
    ExpectSuccess(RunTimed({{"list"}, {}}, db, nobody).outcome, kKnownList);
    ExpectSuccess(RunTimed({{"user", "list"}, {}}, db, nobody).outcome, kKnownUserList);
  }

  service.reset();
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  if (fault.file_mode) {
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    EXPECT_EQ(Snapshot(db), before);
  } else {
    EXPECT_FALSE(Exists(db));
  }
}

INSTANTIATE_TEST_SUITE_P(Unprivileged, PermissionFaults, ::testing::ValuesIn(kPermissionFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Root administering a database that belongs to the service's user: the
// companion files velkit creates must belong to that user too, or the
// service could no longer open its own database.

TEST(Ownership, WalAndShmCreatedByRootBelongToTheDatabaseOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files are created by velkit running as root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string data = dir.File("data");
  std::filesystem::create_directory(data);
  ASSERT_EQ(::chown(data.c_str(), kNobody.uid, kNobody.gid), 0);
  const std::string db = data + "/velkit.db";
  const SpawnOptions nobody = AsUser(kNobody);
  MakeKnownDatabase(db, nobody);
  ASSERT_EQ(StatOf(db).st_uid, kNobody.uid);
  ASSERT_FALSE(Exists(db + "-wal"));
  ASSERT_FALSE(Exists(db + "-shm"));

  // user add spends tens of milliseconds hashing after opening the database,
  // while -wal and -shm exist; stop it there and look at them. SQLite sets
  // the owner right after creating each file; -shm only grows once both are
  // created and owned, so wait for that rather than for its mere existence.
  const auto shm_in_use = [&] { return StatOf(db + "-shm").st_size > 0; };
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    const std::string name = "root-made-" + std::to_string(attempt);
    Child child = Child::Start(VelkitArgv({"user", "add", "-db", db, name, "pw"}));
    while (!child.HasEnded() && !seen) {
      if (shm_in_use()) {
        child.Signal(SIGSTOP);
        seen = true;
      }
    }
    if (seen) {
      for (const char* suffix : {"-wal", "-shm"}) {
        const struct stat info = StatOf(db + suffix);
        ASSERT_NE(info.st_ino, 0u) << suffix << " missing";
        EXPECT_EQ(info.st_uid, kNobody.uid) << suffix;
        EXPECT_EQ(info.st_gid, kNobody.gid) << suffix;
      }
      child.Signal(SIGCONT);
    }
    const Outcome outcome = child.Wait();
    EXPECT_TRUE(outcome.Exited(0)) << Describe(outcome);
  }
  ASSERT_TRUE(seen) << "velkit never left its companion files in view";
  EXPECT_EQ(StatOf(db).st_uid, kNobody.uid);

  // Kill one root run while it holds the files open: what it leaves behind
  // still belongs to the owner, and the owner can go on writing.
  Child child = Child::Start(VelkitArgv({"user", "add", "-db", db, "killed", "pw"}));
  while (!child.HasEnded() && !shm_in_use()) {
  }
  child.Signal(SIGKILL);
  (void)child.Wait();
  for (const char* suffix : {"-wal", "-shm"}) {
    if (Exists(db + suffix)) {
      EXPECT_EQ(StatOf(db + suffix).st_uid, kNobody.uid) << suffix;
    }
  }
  const Outcome owner = RunToEnd(VelkitArgv({"add", "-db", db, "Owner's"}), nobody);
  EXPECT_TRUE(owner.Exited(0)) << Describe(owner);
  EXPECT_TRUE(MatchNumbers(owner.out, {"Created org #", ": Owner's\n"})) << owner.out;
  EXPECT_EQ(owner.err, "");
  Sql sql(db);
  EXPECT_EQ(ConsistencyReport(sql), "ok");
}

// ---------------------------------------------------------------------------
// Standard output that cannot take the result: the line says so and the
// status is 1, but a change the command made stays made.

struct OutputFault {
  const char* name;
  std::vector<std::string> command;  // velkit's arguments before -db
  std::vector<std::string> positional;
  bool full_device;  // /dev/full; otherwise standard output is closed
  std::string err;
  std::string check_sql;   // on the known database afterwards...
  std::string check_rows;  // ...gives these rows
};
void PrintTo(const OutputFault& fault, std::ostream* out) { *out << fault.name; }

const OutputFault kOutputFaults[] = {
    {"ListIntoAFullDevice",
     {"list"},
     {},
     true,
     "Error: Writing output: no space left on device\n",
     "SELECT count(*) FROM orgs",
     "2"},
    {"ListWithStdoutClosed",
     {"list"},
     {},
     false,
     "Error: Writing output: bad file descriptor\n",
     "SELECT count(*) FROM orgs",
     "2"},
    {"UserListIntoAFullDevice",
     {"user", "list"},
     {},
     true,
     "Error: Writing output: no space left on device\n",
     "SELECT count(*) FROM users",
     "1"},
    {"AddIntoAFullDeviceStillAdds",
     {"add"},
     {"Gamma"},
     true,
     "Error: Writing output: no space left on device\n",
     "SELECT group_concat(id || ':' || name) FROM orgs WHERE name = 'Gamma'",
     "3:Gamma"},
    {"DomainRmWithStdoutClosedStillRemoves",
     {"domain", "rm"},
     {"Acme", "acme.example"},
     false,
     "Error: Writing output: bad file descriptor\n",
     "SELECT count(*) FROM org_domains",
     "0"},
};

class OutputFaults : public ::testing::TestWithParam<OutputFault> {};

TEST_P(OutputFaults, AreReportedWithStatusOne) {
  const OutputFault& fault = GetParam();
  TempDir dir;
  const std::string db = dir.File("velkit.db");
  MakeKnownDatabase(db);
  SpawnOptions options;
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << std::strerror(errno);
  if (fault.full_device) {
    options.stdout_fd = full;
  } else {
    options.close_stdout = true;
  }
  std::vector<std::string> args = fault.command;
  args.insert(args.end(), {"-db", db});
  args.insert(args.end(), fault.positional.begin(), fault.positional.end());
  const Outcome outcome = RunToEnd(VelkitArgv(args), options);
  ::close(full);
  SCOPED_TRACE(Describe(outcome));
  EXPECT_TRUE(outcome.Exited(1));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, fault.err);
  Sql sql(db);
  EXPECT_EQ(sql.One(fault.check_sql), fault.check_rows);
  EXPECT_EQ(ConsistencyReport(sql), "ok");
}

INSTANTIATE_TEST_SUITE_P(Streams, OutputFaults, ::testing::ValuesIn(kOutputFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A reader that keeps the database busy while velkit opens it: switching to
// WAL times out with the warning line alone, and the command still succeeds
// once the reader is gone, in the journal mode the file had.

TEST(WalSwitch, FailsWithTheWarningAloneAndTheCommandGoesOn) {
  TempDir dir;
  const std::string db = dir.File("velkit.db");
  MakeKnownDatabase(db);
  Sql reader(db);
  ASSERT_EQ(reader.One("PRAGMA journal_mode = DELETE"), "delete");
  // A read transaction holds a shared lock: others may read, nobody may take
  // the exclusive lock that the switch to WAL needs.
  reader.Exec("BEGIN");
  ASSERT_EQ(reader.Int("SELECT count(*) FROM orgs"), 2);

  SpawnOptions options;
  options.env.push_back(kLogTimeZone);
  const std::time_t started = std::time(nullptr);
  Child child = Child::Start(VelkitArgv({"add", "-db", db, "Gamma"}), options);
  // The switch gives up after the 10 s busy time-out; the insert that follows
  // then waits for the same reader, up to 10 s more.
  const bool warned = child.AwaitError("warning: could not enable WAL mode: database is locked\n",
                                       std::chrono::seconds(20));
  reader.Exec("COMMIT");
  const Outcome outcome = child.Wait();
  const std::time_t ended = std::time(nullptr);
  ASSERT_TRUE(warned) << Describe(outcome);

  SCOPED_TRACE(Describe(outcome));
  EXPECT_TRUE(outcome.Exited(0));
  EXPECT_EQ(outcome.out, "Created org #3: Gamma\n");
  std::string err = outcome.err;
  const auto warning = TakeLogLine(err, started, ended);
  ASSERT_TRUE(warning.has_value()) << "no stamped log line at the start of stderr";
  EXPECT_EQ(*warning, "warning: could not enable WAL mode: database is locked\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(JournalMode(reader), "delete");
  EXPECT_EQ(reader.Int("SELECT count(*) FROM orgs WHERE name = 'Gamma'"), 1);
}

}  // namespace
}  // namespace velkit::stress
