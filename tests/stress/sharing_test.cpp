// The database file shared by the service's account and an operator's: who
// may read what velkit creates, and that no run of one account, failed or
// killed, leaves files behind that lock the other out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/stress/support/checks.h"
#include "tests/stress/support/fixture.h"
#include "tests/stress/support/sql.h"
#include "tests/support/temp_dir.h"

namespace velkit::stress {
namespace {

using velkit::testing::TempDir;
using velkit::testing::WriteFile;

mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Stops `child` once `ready` holds; false when the child ended first. The
// tests stop `user add`, which hashes for tens of milliseconds after opening
// the database, with -wal and -shm in place.
bool StopWhen(Child& child, const std::function<bool()>& ready) {
  while (!child.HasEnded()) {
    if (ready()) {
      child.Signal(SIGSTOP);
      return true;
    }
  }
  return false;
}

bool ShmInUse(const std::string& db) { return StatOf(db + "-shm").st_size > 0; }

// ---------------------------------------------------------------------------
// A database file that velkit creates, and its companions, give others no
// access; the group keeps what the umask leaves it.

struct NewFileMode {
  const char* name;
  mode_t umask;
  mode_t mode;
};
void PrintTo(const NewFileMode& c, std::ostream* out) { *out << c.name; }

const NewFileMode kNewFileModes[] = {
    {"Umask022", 022, 0640}, {"Umask002", 002, 0660}, {"Umask000", 000, 0660},
    {"Umask077", 077, 0600}, {"Umask027", 027, 0640},
};

class NewDatabaseFile : public ::testing::TestWithParam<NewFileMode> {};

TEST_P(NewDatabaseFile, AndItsCompanionsGiveOthersNoAccess) {
  TempDir dir;
  const std::string db = dir.File("velkit.db");
  SpawnOptions options;
  options.umask = GetParam().umask;
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    std::filesystem::remove(db);
    Child child = Child::Start(VelkitArgv({"user", "add", "-db", db, "alice", "pw"}), options);
    seen = StopWhen(child, [&] { return ShmInUse(db); });
    if (seen) {
      EXPECT_EQ(Octal(ModeOf(db)), Octal(GetParam().mode));
      for (const char* suffix : {"-wal", "-shm"}) {
        ASSERT_TRUE(Exists(db + suffix)) << suffix;
        EXPECT_EQ(Octal(ModeOf(db + suffix)), Octal(GetParam().mode)) << suffix;
      }
      child.Signal(SIGCONT);
    }
    ExpectSuccess(child.Wait(), "Created user #1: alice\n");
  }
  ASSERT_TRUE(seen) << "velkit never left its companion files in view";
  EXPECT_EQ(Octal(ModeOf(db)), Octal(GetParam().mode));
  Sql sql(db);
  EXPECT_EQ(JournalMode(sql), "wal");
}

INSTANTIATE_TEST_SUITE_P(Umasks, NewDatabaseFile, ::testing::ValuesIn(kNewFileModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExistingDatabaseFile, KeepsItsModeWhateverTheUmask) {
  TempDir dir;
  SpawnOptions options;
  options.umask = 077;
  // A database open to everyone, and an empty file that becomes one.
  const std::string db = dir.File("velkit.db");
  MakeKnownDatabase(db);
  ASSERT_EQ(::chmod(db.c_str(), 0646), 0);
  const std::string empty = dir.File("empty.db");
  WriteFile(empty, "");
  ASSERT_EQ(::chmod(empty.c_str(), 0664), 0);

  ExpectSuccess(RunToEnd(VelkitArgv({"add", "-db", db, "Gamma"}), options), "Created org #3: Gamma\n");
  ExpectSuccess(RunToEnd(VelkitArgv({"add", "-db", empty, "Acme"}), options), "Created org #1: Acme\n");
  EXPECT_EQ(Octal(ModeOf(db)), "0646");
  EXPECT_EQ(Octal(ModeOf(empty)), "0664");
}

// ---------------------------------------------------------------------------
// The service's account owns the directory and the database; an operator's
// account is a member of the service's group. (As root, velkit runs as both.)

constexpr Identity kService{46001, 46000};
constexpr Identity kOperator{46002, 46002};

SpawnOptions AsService() { return AsUser(kService); }
SpawnOptions AsOperator() {
  SpawnOptions options = AsUser(kOperator);
  options.groups = {kService.gid};
  return options;
}

// A directory of the service's user and group, mode 0770 without setgid, with
// the known database made by the service and given mode 0660.
class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run velkit as two other users";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(data_.c_str(), kService.uid, kService.gid), 0);
    ASSERT_EQ(::chmod(data_.c_str(), 0770), 0);
    MakeKnownDatabase(db_, AsService());
    ASSERT_EQ(::chmod(db_.c_str(), 0660), 0);
    ASSERT_EQ(StatOf(db_).st_uid, kService.uid);
    ASSERT_EQ(StatOf(db_).st_gid, kService.gid);
  }

  // The service's user can still read and change its database.
  void ExpectOwnerCanListAndAdd(const std::string& name) {
    const Outcome list = RunToEnd(VelkitArgv({"user", "list", "-db", db_}), AsService());
    EXPECT_TRUE(list.Exited(0)) << Describe(list);
    EXPECT_EQ(list.out.substr(0, std::string_view(kKnownUserList).size()), kKnownUserList);
    EXPECT_EQ(list.err, "");
    const Outcome add = RunToEnd(VelkitArgv({"add", "-db", db_, name}), AsService());
    SCOPED_TRACE(Describe(add));
    EXPECT_TRUE(add.Exited(0));
    EXPECT_TRUE(MatchNumbers(add.out, {"Created org #", ": " + name + "\n"})) << add.out;
    EXPECT_EQ(add.err, "");
  }

  TempDir dir_;
  std::string data_ = [this] {
    std::filesystem::create_directory(dir_.File("data"));
    return dir_.File("data");
  }();
  std::string db_ = data_ + "/velkit.db";
};

struct FailedRun {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> positional;
  const char* err;
};
void PrintTo(const FailedRun& run, std::ostream* out) { *out << run.name; }

const FailedRun kFailedRuns[] = {
    {"RmMissingOrg", {"rm"}, {"Nope"}, "Org not found: Nope\n"},
    {"DomainAddMissingOrg", {"domain", "add"}, {"Nope", "x.example"}, "Org not found: Nope\n"},
    {"DomainRmMissingOrg", {"domain", "rm"}, {"Nope", "acme.example"}, "Org not found: Nope\n"},
    {"UserRmMissingUser", {"user", "rm"}, {"ghost"}, "User not found: ghost\n"},
    {"AssignMissingUser", {"user", "assign"}, {"ghost", "Acme"}, "User not found: ghost\n"},
    {"UnassignMissingOrg", {"user", "unassign"}, {"alice", "Nope"}, "Org not found: Nope\n"},
    {"DuplicateUser",
     {"user", "add"},
     {"alice", "pw"},
     "Error: Creating user: creating user: UNIQUE constraint failed: users.username\n"},
    {"DuplicateDomain",
     {"domain", "add"},
     {"Acme", "acme.example"},
     "Error: Adding domain: adding org domain: UNIQUE constraint failed: org_domains.org_id, org_domains.domain\n"},
};

class FailedRunOfAGroupMember : public SharedDirectory, public ::testing::WithParamInterface<FailedRun> {};

TEST_P(FailedRunOfAGroupMember, LeavesTheOwnerAbleToListAndAdd) {
  const FailedRun& run = GetParam();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Outcome failed = RunToEnd(CommandArgv({run.words, run.positional}, db_), AsOperator());
    SCOPED_TRACE(Describe(failed));
    EXPECT_TRUE(failed.Exited(1));
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, run.err);
    // Closed as after a success: with no one else connected, the last
    // connection takes -wal and -shm away.
    EXPECT_FALSE(Exists(db_ + "-wal"));
    EXPECT_FALSE(Exists(db_ + "-shm"));
    ExpectOwnerCanListAndAdd("Owner's " + std::to_string(round));
  }
  Sql sql(db_);
  EXPECT_EQ(ConsistencyReport(sql), "ok");
}

INSTANTIATE_TEST_SUITE_P(Commands, FailedRunOfAGroupMember, ::testing::ValuesIn(kFailedRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that never gets to close (killed, or the machine stopped) leaves
// -wal and -shm behind: they carry the database file's group, so its owner
// opens them as it opens the file.
TEST_F(SharedDirectory, CompanionsOfAKilledGroupMemberStayOpenToTheOwner) {
  const auto shared = [&] {
    for (const char* suffix : {"-wal", "-shm"}) {
      const struct stat info = StatOf(db_ + suffix);
      if (info.st_ino == 0 || info.st_gid != kService.gid) return false;
    }
    return ShmInUse(db_);
  };
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    Child child = Child::Start(VelkitArgv({"user", "add", "-db", db_, "killed", "pw"}), AsOperator());
    seen = StopWhen(child, shared);
    child.Signal(SIGKILL);
    (void)child.Wait();
  }
  ASSERT_TRUE(seen) << "the operator's -wal and -shm never took the group " << kService.gid;
  for (const char* suffix : {"-wal", "-shm"}) {
    const struct stat info = StatOf(db_ + suffix);
    EXPECT_EQ(info.st_uid, kOperator.uid) << suffix;
    EXPECT_EQ(Octal(info.st_mode & 07777), "0660") << suffix;
  }
  ExpectOwnerCanListAndAdd("Owner's");
}

// With the service running, the companions are the service's; a group
// member's failed run neither changes them nor takes them away. (The test's
// own connection stands in for the service: as root, SQLite gives the files
// it makes the database file's owner and group.)
TEST_F(SharedDirectory, WhileTheServiceHasItOpenItsCompanionsStayItsOwn) {
  {
    Sql service(db_);
    ASSERT_EQ(service.Int("SELECT count(*) FROM orgs"), 2);
    const struct stat wal = StatOf(db_ + "-wal");
    const struct stat shm = StatOf(db_ + "-shm");
    ASSERT_EQ(wal.st_uid, kService.uid);
    ASSERT_EQ(shm.st_uid, kService.uid);

    const Outcome failed = RunToEnd(CommandArgv({{"rm"}, {"Nope"}}, db_), AsOperator());
    EXPECT_TRUE(failed.Exited(1)) << Describe(failed);
    EXPECT_EQ(failed.err, "Org not found: Nope\n");
    for (const auto& [suffix, before] : {std::pair{"-wal", wal}, std::pair{"-shm", shm}}) {
      const struct stat after = StatOf(db_ + suffix);
      EXPECT_EQ(after.st_ino, before.st_ino) << suffix;
      EXPECT_EQ(after.st_uid, kService.uid) << suffix;
      EXPECT_EQ(after.st_gid, kService.gid) << suffix;
    }
    service.Exec("INSERT INTO orgs (name) VALUES ('Service''s')");
  }
  ExpectOwnerCanListAndAdd("Owner's");
}

}  // namespace
}  // namespace velkit::stress
