// The auth-log trail end to end: velkit runs in a private mount namespace
// whose /dev is a copy of the real one, with /dev/log pointing at a socket
// that the test reads (or at nothing), and every datagram it sends is checked
// byte for byte. Needs root (or the right to unshare and mount).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/support/fixture.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace velkit::stress {
namespace {

using namespace std::chrono_literals;
using velkit::testing::TempDir;

// How /dev/log looks inside the namespace.
struct DevLog {
  // With no target, /dev/log is left out entirely; with one, /dev/log is a symlink to that path,
  // which may dangle or point at something other than a socket.
  std::optional<std::string> target;  // a symlink to this path, or no /dev/log at all
  // Empty means the child keeps the login uid it inherits from the test.
  std::optional<uid_t> login_uid;     // written to /proc/self/loginuid before exec
};

// Reports a failed namespace step from the child and ends it with status 125, which no step of the
// session expects, so a setup failure cannot pass for a velkit result; write and _exit keep the
// test's buffered streams and exit handlers out of the child.
[[noreturn]] void SetupFailed(const char* step) {
  const std::string line = std::string("namespace setup: ") + step + ": " + std::strerror(errno) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(125);
}

// Runs `argv` in a private mount namespace with `dev_log`; a child that has
// not ended after a minute is killed and reported with signal SIGKILL.
Outcome RunWithDevLog(const std::vector<std::string>& argv, const DevLog& dev_log, const std::string& scratch) {
  // The host's /dev is bound at this path inside the namespace before tmpfs covers /dev, so its
  // entries stay reachable through here.
  const std::string real_dev = scratch + "/real-dev";
  std::filesystem::create_directories(real_dev);
  // Formatted in the parent, so the hook only has to write a ready decimal string.
  const std::string login_uid = dev_log.login_uid ? std::to_string(*dev_log.login_uid) : "";
  SpawnOptions options;
  // Runs in the spawned child before exec; each step either succeeds or ends the child through
  // SetupFailed.
  options.before_exec = [&] {
    if (::unshare(CLONE_NEWNS) != 0) SetupFailed("unshare");
    // Making every mount private, recursively, keeps the bind and the tmpfs below from propagating
    // back into the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) SetupFailed("private /");
    if (::mount("/dev", real_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) SetupFailed("bind /dev");
    // An empty tmpfs replaces /dev; without it the symlinks below would be made in the real /dev.
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) SetupFailed("tmpfs on /dev");
    DIR* dir = ::opendir(real_dev.c_str());
    if (dir == nullptr) SetupFailed("opendir");
    // Every host entry but log reappears as a symlink into the bound copy, so velkit still finds
    // devices such as /dev/null, while the host's own /dev/log never shows.
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "log") continue;
      if (::symlink((real_dev + "/" + name).c_str(), ("/dev/" + name).c_str()) != 0) SetupFailed("symlink");
    }
    ::closedir(dir);
    // /dev/log is added only after the copy is built, pointing at the chosen target.
    if (dev_log.target && ::symlink(dev_log.target->c_str(), "/dev/log") != 0) SetupFailed("/dev/log");
    if (!login_uid.empty()) {
      // The kernel takes the uid as decimal text; where it refuses, the write fails and the child
      // exits 125, which SetUp uses to learn whether a child may set one.
      const int fd = ::open("/proc/self/loginuid", O_WRONLY);
      if (fd < 0 || ::write(fd, login_uid.data(), login_uid.size()) < 0) SetupFailed("loginuid");
      ::close(fd);
    }
  };
  return Child::Start(argv, options).Wait(60s);
}

// A datagram socket that plays the log daemon.
class LogDaemon {
 public:
  // The path is bound at construction, so the socket listens as soon as the object exists; bind
  // fails when the path already exists, so each daemon needs a fresh path.
  explicit LogDaemon(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address();
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind " + path_);
    }
  }
  // Closing does not remove the socket file; the "nobody listens" variant relies on that stale
  // file staying behind.
  ~LogDaemon() {
    ::close(fd_);
    // The filler senders stay open until here, for as long as the daemon lives.
    for (const int fd : fillers_) ::close(fd);
  }
  const std::string& path() const { return path_; }

  // Everything received so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> datagrams;
    // 64 KiB holds any datagram the test expects; recv cuts a longer one to this size.
    char buffer[65536];
    ssize_t n;
    // MSG_DONTWAIT turns an empty queue into -1 instead of a wait, which ends the loop; it is
    // called only after velkit has exited, so every datagram it sent is already queued.
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
      datagrams.emplace_back(buffer, static_cast<size_t>(n));
    }
    return datagrams;
  }

  // Sends from fresh sockets until a fresh one finds the queue full.
  bool FillQueue() {
    // Gives up, returning false, after 1000 senders without finding the queue full.
    for (int i = 0; i < 1000; ++i) {
      const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const sockaddr_un address = Address();
      if (::connect(sender, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
      fillers_.push_back(sender);
      // A sender that has already queued datagrams can be stopped by its own limit, so only a
      // fresh socket that sends nothing at all, failing with EAGAIN, shows that the receiver's
      // queue is full.
      int sent = 0;
      while (::send(sender, "filler", 6, 0) == 6) ++sent;
      if (sent == 0) return errno == EAGAIN;
    }
    return false;
  }

 private:
  sockaddr_un Address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and a copy limit one short of sun_path keep the path terminated; a longer
    // path is cut.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  std::string path_;
  int fd_ = -1;
  std::vector<int> fillers_;
};

// "uid N (name)" as the test itself finds it.
std::string UidText(uid_t uid) {
  // getpwuid may find no entry, in which case the parenthesized name is left off, e.g. "uid 0"
  // instead of "uid 0 (root)".
  const passwd* entry = ::getpwuid(uid);
  return "uid " + std::to_string(uid) + (entry != nullptr ? " (" + std::string(entry->pw_name) + ")" : "");
}

class AuditTrail : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the unshare and the mounts need root, so the fixture skips rather than fails without
    // it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to unshare the mount namespace and mount over /dev";
    // A probe with no /dev/log and no login uid checks that the namespace can be built at all; its
    // stderr carries the SetupFailed line naming the failing step.
    const Outcome probe = RunWithDevLog({"/bin/true"}, {}, dir_.path());
    if (!probe.Exited(0)) GTEST_SKIP() << "cannot set up a private /dev here: " << probe.err;
    // A login uid of the test's choosing, where the kernel lets a child set
    // one; otherwise velkit inherits the test's.
    if (RunWithDevLog({"/bin/true"}, {std::nullopt, 65534}, dir_.path()).Exited(0)) {
      // The child managed to set this uid, so every velkit run gets it as its login uid.
      login_uid_ = 65534;
    } else {
      std::string text = velkit::testing::ReadFile("/proc/self/loginuid");
      // "4294967295" is (uid_t)-1, the kernel's text for an unset login uid; only a set one is
      // recorded as the uid velkit inherits.
      if (!text.empty() && text != "4294967295") login_uid_ = static_cast<uid_t>(std::stoul(text));
    }
    // The attribution every record must end with: " by uid 0 (root)", plus ", login " and the
    // login uid's text when it differs from the real uid.
    by_ = " by " + UidText(::getuid());
    if (login_uid_ && *login_uid_ != ::getuid()) by_ += ", login " + UidText(*login_uid_);
  }

  // Every velkit run gets the login uid SetUp settled on, so the one expected attribution holds
  // for all of them.
  Outcome Velkit(const std::vector<std::string>& args, std::optional<std::string> dev_log) {
    std::vector<std::string> argv = VelkitArgv({});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunWithDevLog(argv, {std::move(dev_log), login_uid_}, dir_.path());
  }
  // Puts -db between the command words and the positionals, e.g. {"domain", "add"} and {"Acme",
  // "acme.com"} give domain add -db <db> Acme acme.com.
  std::vector<std::string> Db(std::vector<std::string> words, const std::vector<std::string>& positional) {
    words.push_back("-db");
    words.push_back(db_);
    words.insert(words.end(), positional.begin(), positional.end());
    return words;
  }

  TempDir dir_;
  // Declared after dir_, so the temporary directory already exists when this path is formed.
  const std::string db_ = dir_.File("accounts.db");
  // Empty when no login uid is known; by_ then names the real uid alone.
  std::optional<uid_t> login_uid_;
  std::string by_;
};

struct Step {
  std::vector<std::string> words;
  std::vector<std::string> positional;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> records;  // without the " by ..." attribution
};

// The password mixes printf conversions, a backslash and an escape byte, so a record that
// formatted or echoed it would stand out.
const std::string kPassword = "Pw-%n%s-\\s3cret\x1b";
// An org name carrying a newline and a forged log line, printf conversions, a terminal escape
// sequence and a backslash; the expected record shows each control byte and the backslash written
// as \xNN, so the name stays on one line.
const std::string kHostile = "evil\nDec  1 00:00:00 velkit[1]: deleted org #1 (Acme) %n\x1b[2J\\";

// The session every test runs: each change once, and around them the runs
// that must leave no record (listings, help, usage, not-found, failures).
const std::vector<Step>& Session() {
  // Built once and shared by both tests; the steps run in order against one database and each
  // relies on what earlier ones left, e.g. duplicate adds fail only because the first succeeded,
  // and the 300-byte name is recorded as its first 256 bytes plus "...".
  static const std::vector<Step> steps = {
      {{"list"}, {}, "No organizations configured.\n", "", 0, {}},
      {{"add"}, {"Acme"}, "Created org #1: Acme\n", "", 0, {"created org #1 (Acme)"}},
      {{"domain", "add"},
       {"Acme", "acme.com"},
       "Added domain acme.com to org #1 (Acme)\n",
       "",
       0,
       {"added domain acme.com to org #1 (Acme)"}},
      {{"domain", "add"},
       {"Acme", "acme.com"},
       "",
       "Error: Adding domain: adding org domain: UNIQUE constraint failed: org_domains.org_id, org_domains.domain\n",
       1,
       {}},
      {{"domain", "add"}, {"Nope", "x.com"}, "", "Org not found: Nope\n", 1, {}},
      {{"user", "add"}, {"erin", kPassword}, "Created user #1: erin\n", "", 0, {"created user #1 (erin)"}},
      {{"user", "add"},
       {"erin", "other"},
       "",
       "Error: Creating user: creating user: UNIQUE constraint failed: users.username\n",
       1,
       {}},
      {{"user", "add"},
       {"bob", std::string(73, 'p')},
       "",
       "Error: Creating user: hashing password: bcrypt: password length exceeds 72 bytes\n",
       1,
       {}},
      {{"user", "assign"},
       {"erin", "Acme"},
       "Assigned user #1 (erin) to org #1 (Acme)\n",
       "",
       0,
       {"assigned user #1 (erin) to org #1 (Acme)"}},
      {{"user", "assign"},
       {"erin", "Acme"},
       "",
       "Error: Assigning user to org: assigning user to org: UNIQUE constraint failed: user_orgs.user_id, "
       "user_orgs.org_id\n",
       1,
       {}},
      {{"user", "assign"}, {"ghost", "Acme"}, "", "User not found: ghost\n", 1, {}},
      {{"user", "list"}, {}, "User #1: erin\n  Org #1: Acme\n", "", 0, {}},
      {{"user", "unassign"},
       {"erin", "Acme"},
       "Removed user #1 (erin) from org #1 (Acme)\n",
       "",
       0,
       {"removed user #1 (erin) from org #1 (Acme)"}},
      {{"domain", "rm"},
       {"Acme", "acme.com"},
       "Removed domain acme.com from org #1 (Acme)\n",
       "",
       0,
       {"removed domain acme.com from org #1 (Acme)"}},
      {{"add"},
       {kHostile},
       "Created org #2: " + kHostile + "\n",
       "",
       0,
       {"created org #2 (evil\\x0aDec  1 00:00:00 velkit[1]: deleted org #1 (Acme) %n\\x1b[2J\\x5c)"}},
      {{"add"},
       {std::string(300, 'L')},
       "Created org #3: " + std::string(300, 'L') + "\n",
       "",
       0,
       {"created org #3 (" + std::string(256, 'L') + "...)"}},
      {{"user", "rm"}, {"erin"}, "Deleted user #1: erin\n", "", 0, {"deleted user #1 (erin)"}},
      {{"user", "rm"}, {"erin"}, "", "User not found: erin\n", 1, {}},
      {{"rm"}, {"Acme"}, "Deleted org #1: Acme\n", "", 0, {"deleted org #1 (Acme)"}},
      {{"rm"}, {"Acme"}, "", "Org not found: Acme\n", 1, {}},
      {{"add"}, {}, "", "Usage: velkit add <name>\n", 1, {}},
      {{"add", "-h"},
       {},
       "",
       "Usage of add:\n  -db string\n    \tPath to SQLite database (default \"data/lumarch.db\")\n",
       0,
       {}},
      {{"list"},
       {},
       "Org #3: " + std::string(300, 'L') + "\n  (no domains)\nOrg #2: " + kHostile + "\n  (no domains)\n",
       "",
       0,
       {}},
  };
  return steps;
}

TEST_F(AuditTrail, EverySuccessfulChangeSendsOneRecord) {
  LogDaemon daemon(dir_.File("log"));
  // Priority 86 is the authpriv facility (10 × 8) plus the info level (6); then a timestamp and
  // velkit[PID]: with the PID captured.
  static const std::regex kHeader(R"(<86>[A-Z][a-z]{2} [ 1-3][0-9] \d{2}:\d{2}:\d{2} velkit\[(\d+)\]: )");
  std::vector<std::string> everything;  // every datagram, whole
  std::string hash;
  for (const Step& step : Session()) {
    const std::vector<std::string> args = Db(step.words, step.positional);
    // Names the step in failure output by its first two arguments.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const Outcome outcome = Velkit(args, daemon.path());
    EXPECT_EQ(outcome.out, step.out);
    EXPECT_EQ(outcome.err, step.err);
    EXPECT_EQ(outcome.status, step.status) << Describe(outcome);
    std::vector<std::string> records;
    // Each datagram is kept whole for the secrecy checks below, then must begin with the header;
    // the record is the text after it.
    for (const std::string& datagram : daemon.Drain()) {
      everything.push_back(datagram);
      std::smatch header;
      ASSERT_TRUE(std::regex_search(datagram, header, kHeader) && header.position(0) == 0) << datagram;
      // Matching the child's own PID shows the record came from this velkit run and not from some
      // other sender.
      EXPECT_EQ(header[1], std::to_string(outcome.pid)) << "not velkit's own PID";
      records.push_back(datagram.substr(header.length(0)));
    }
    std::vector<std::string> expected;
    // Steps with no records, the failures and listings, must send no datagram at all.
    for (const std::string& record : step.records) expected.push_back(record + by_);
    EXPECT_EQ(records, expected);
    // The hash is read right after the successful user add, before user rm deletes erin.
    if (step.words == std::vector<std::string>{"user", "add"} && step.status == 0) {
      hash = velkit::testing::Sql(db_, "SELECT password_hash FROM users WHERE username = 'erin'");
    }
  }
  // Neither the password nor its hash, nor any stretch of either, reaches a record.
  ASSERT_EQ(hash.size(), 61u);
  // The hash read through Sql ends in a newline, so 61 means a 60-character bcrypt hash; every
  // 6-byte stretch of the password and every 8-byte stretch of the hash past its first 7
  // characters (version and cost) is searched for.
  for (const std::string& datagram : everything) {
    for (size_t i = 0; i + 6 <= kPassword.size(); ++i) {
      EXPECT_EQ(datagram.find(kPassword.substr(i, 6)), std::string::npos) << datagram;
    }
    // i runs from 7 to 52, so the last stretch ends at the 60th character and the newline never
    // belongs to one.
    for (size_t i = 7; i + 8 <= 60; ++i) EXPECT_EQ(datagram.find(hash.substr(i, 8)), std::string::npos) << datagram;
  }
  // The datagrams are kept as a test property and printed, so a run shows what was actually
  // logged.
  std::string report;
  for (const std::string& datagram : everything) report += datagram + "\n";
  ::testing::Test::RecordProperty("records", report);
  std::cerr << "records received:\n" << report;
}

TEST_F(AuditTrail, WithoutALogDaemonNothingChanges) {
  // Binding and at once closing leaves a socket file that nothing reads from.
  const std::string stale = dir_.File("stale");
  { LogDaemon bound_then_closed(stale); }
  // An empty regular file, for a /dev/log that is no socket.
  velkit::testing::WriteFile(dir_.File("plain"), "");
  struct Variant {
    const char* name;
    std::optional<std::string> dev_log;
  };
  // Four ways logging cannot succeed: no /dev/log, a symlink to nothing, a symlink to a plain
  // file, and a socket nobody holds.
  for (const Variant& variant : {Variant{"no /dev/log", std::nullopt}, Variant{"dangling", dir_.File("none")},
                                 Variant{"plain file", dir_.File("plain")}, Variant{"nobody listens", stale}}) {
    SCOPED_TRACE(variant.name);
    // Removing the database lets each variant replay the whole session from empty, so ids and
    // errors match the table.
    std::filesystem::remove(db_);
    for (const Step& step : Session()) {
      const std::vector<std::string> args = Db(step.words, step.positional);
      const Outcome outcome = Velkit(args, variant.dev_log);
      SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
      EXPECT_EQ(outcome.out, step.out);
      EXPECT_EQ(outcome.err, step.err);
      // The same output and status as with a daemon listening shows that failing to log changes
      // nothing velkit reports.
      EXPECT_EQ(outcome.status, step.status) << Describe(outcome);
    }
  }
}

// syslog(3) would block until the daemon reads; velkit gives up on the record.
TEST_F(AuditTrail, AFullLogQueueDoesNotHoldVelkitUp) {
  LogDaemon daemon(dir_.File("log"));
  // The queue must really be full first, or the run below would prove nothing.
  ASSERT_TRUE(daemon.FillQueue());
  const Outcome outcome = Velkit(Db({"add"}, {"Acme"}), daemon.path());
  // A non-zero signal means the run outlasted RunWithDevLog's minute and was killed.
  EXPECT_EQ(outcome.signal, 0) << "velkit hung on the full queue and was killed";
  EXPECT_EQ(outcome.out, "Created org #1: Acme\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  // The org is still stored even though its record could not be sent.
  EXPECT_EQ(velkit::testing::Sql(db_, "SELECT name FROM orgs"), "Acme\n");
}

}  // namespace
}  // namespace velkit::stress
