/*
 * Checks the audit trail from wording to delivery: AuditLog turns each org, domain and user change
 * into one text record that ends in an attribution from DescribeActor, and hands it to an injected
 * sink. EscapeForLog keeps names inside their record, and ParseLoginUid and CurrentAuditActor say
 * who acted. The fixture's sink collects records and its actor lookup counts its calls, so tests
 * can see that the actor is resolved late and only once. SyslogDatagram and SendToSyslog are
 * tested against a Unix socket in a temporary directory that plays the log daemon, with sends to a
 * full queue run in a child process.
 */
#include "cmd/velkit/audit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace velkit {
namespace {

using namespace std::chrono_literals;

// Real uid 0 with a different login uid of 1000, and both names known, so each record worded with
// it carries both the uid part and the login uid part.
const AuditActor kSudoFromAlice{0, "root", 1000, "alice"};

// Only the ID and the name are set, and those two are all that the records below show of an org.
models::Org Org(int64_t id, std::string name) {
  models::Org org;
  org.ID = id;
  org.Name = std::move(name);
  return org;
}

// Each record the sink receives lands in records_ in arrival order, and actor_lookups_ counts how
// often AuditLog asked who acted.
class AuditLogTest : public ::testing::Test {
 protected:
  // Uses the two-argument AuditLog, with no daemon check, which words every change, as the first
  // test shows. The actor is captured by value, so a log built with another actor keeps that
  // actor.
  AuditLog Log(AuditActor actor = kSudoFromAlice) {
    return AuditLog([this](std::string_view record) { records_.emplace_back(record); },
                    [this, actor] {
                      // Counting here lets the tests prove when the lookup happens and that it is
                      // not repeated.
                      ++actor_lookups_;
                      return actor;
                    });
  }
  std::vector<std::string> records_;
  int actor_lookups_ = 0;
};

// Eight kinds of change: each gives exactly one record, in call order, and every record ends with
// the same attribution.
TEST_F(AuditLogTest, WordsEveryChangeOnceWithItsActor) {
  AuditLog log = Log();
  const models::Org acme = Org(1, "Acme");
  log.OrgCreated(acme);
  log.DomainAdded("acme.com", acme);
  log.UserCreated(3, "erin");
  log.UserAssigned(3, "erin", acme);
  log.UserUnassigned(3, "erin", acme);
  log.DomainRemoved("acme.com", acme);
  log.UserDeleted(3, "erin");
  log.OrgDeleted(acme);
  // DescribeActor's text for kSudoFromAlice, preceded by " by ".
  const std::string by = " by uid 0 (root), login uid 1000 (alice)";
  EXPECT_EQ(records_, (std::vector<std::string>{
                          "created org #1 (Acme)" + by,
                          "added domain acme.com to org #1 (Acme)" + by,
                          "created user #3 (erin)" + by,
                          "assigned user #3 (erin) to org #1 (Acme)" + by,
                          "removed user #3 (erin) from org #1 (Acme)" + by,
                          "removed domain acme.com from org #1 (Acme)" + by,
                          "deleted user #3 (erin)" + by,
                          "deleted org #1 (Acme)" + by,
                      }));
  // One lookup serves all eight records, so the actor is resolved at the first change and then
  // reused.
  EXPECT_EQ(actor_lookups_, 1);
}

// Building the log alone words nothing and asks for no actor.
TEST_F(AuditLogTest, LooksUpNoActorUntilSomethingChanged) {
  AuditLog log = Log();
  EXPECT_EQ(actor_lookups_, 0);
  EXPECT_TRUE(records_.empty());
}

// Without a daemon nothing is worded, so no name service is asked either;
// a daemon that appears later gets the next change.
TEST_F(AuditLogTest, LooksUpNoActorWhileNoDaemonListens) {
  // listening is what the third argument, the daemon check, reports. asked counts how often it was
  // consulted.
  bool listening = false;
  int asked = 0;
  AuditLog log([this](std::string_view record) { records_.emplace_back(record); },
               [this] {
                 ++actor_lookups_;
                 return kSudoFromAlice;
               },
               [&] {
                 ++asked;
                 return listening;
               });
  log.OrgCreated(Org(1, "Acme"));
  log.UserDeleted(3, "erin");
  // The check runs once per change, 2 in all, but while it reports false neither the record nor
  // the actor is produced.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(actor_lookups_, 0);
  EXPECT_TRUE(records_.empty());
  // The check is asked again on each change, so a daemon that starts later is noticed without
  // rebuilding the log.
  listening = true;
  log.OrgDeleted(Org(1, "Acme"));
  // The first record that is worded is also the first actor lookup.
  EXPECT_EQ(actor_lookups_, 1);
  EXPECT_EQ(records_, std::vector<std::string>{"deleted org #1 (Acme) by uid 0 (root), login uid 1000 (alice)"});
}

// A hostile name stays inside its own record: one line, no control byte, and
// the attribution that velkit appends is the record's end.
TEST_F(AuditLogTest, HostileNamesCannotForgeARecord) {
  // An actor with no login uid makes the genuine attribution end in " by uid 1000 (alice)". The
  // forged user name holds its own " by uid 0 (root)" and a newline followed by text shaped like a
  // syslog header.
  AuditLog log = Log(AuditActor{1000, "alice", std::nullopt, std::nullopt});
  const std::string forged = "x) by uid 0 (root)\n<86>Dec  1 00:00:00 velkit[1]: deleted org #9 (y";
  // A negative user ID and the largest int64 org ID are printed in full. The org name mixes
  // control bytes, percent directives and a trailing backslash: control bytes and the backslash
  // become \xNN, and the percent signs stay as text.
  log.UserAssigned(-5, forged, Org(9223372036854775807, "\x1b]0;owned\x07%n%s\\"));
  // Because the newline comes out as \x0a, the forged header stays inside this one record instead
  // of starting a second one.
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0],
            "assigned user #-5 (x) by uid 0 (root)\\x0a<86>Dec  1 00:00:00 velkit[1]: deleted org #9 (y) to org "
            "#9223372036854775807 (\\x1b]0;owned\\x07%n%s\\x5c) by uid 1000 (alice)");
}

// name labels the case in test names and failure output. in is the raw name, and out is what
// EscapeForLog must return.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};
// Printing only the label keeps raw control bytes out of the test report.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeForLogTest : public ::testing::TestWithParam<EscapeCase> {};

// Besides the exact output, no byte below 0x20 and no 0x7f may survive. Bytes of 0x80 and above
// pass this loop because of the unsigned cast, so the C1 case relies on its exact expected text.
TEST_P(EscapeForLogTest, ShowsTheNameAsARecordCarriesIt) {
  const std::string escaped = EscapeForLog(GetParam().in);
  EXPECT_EQ(escaped, GetParam().out);
  for (const char c : escaped) {
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << "raw control byte " << int(c);
  }
}

// Builds the long inputs for the cut cases. The cut counts input bytes and keeps whole characters:
// 100 three-byte characters (300 bytes) keep 85, because 86 would need 258 bytes. 75 four-byte
// characters keep 64, exactly 256 bytes. 300 newlines keep 256, so the escaped output reaches 1024
// bytes before the "...".
std::string Repeat(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The rules the table pins down: control bytes, 0x7f and the backslash become lowercase \xNN, and
// valid UTF-8 passes untouched except for two-byte C1 controls. Invalid, truncated, stray,
// overlong, surrogate and out-of-range sequences are escaped byte by byte. Percent signs are
// ordinary text, and input past 256 bytes is cut and marked with "...".
INSTANTIATE_TEST_SUITE_P(
    Names, EscapeForLogTest,
    ::testing::Values(
        EscapeCase{"Plain", "Acme Corp. (EU)", "Acme Corp. (EU)"}, EscapeCase{"Empty", "", ""},
        EscapeCase{"Newline", "a\nb\r\n", "a\\x0ab\\x0d\\x0a"},
        EscapeCase{"TerminalEscape", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
        EscapeCase{"NulTabDel", std::string("\0\t\x7f", 3), "\\x00\\x09\\x7f"},
        // A backslash is escaped too, so "\x0a" typed literally stays distinguishable.
        EscapeCase{"Backslash", "a\\x0a\\", "a\\x5cx0a\\x5c"},
        EscapeCase{"PercentIsText", "100% %n%s%d%%", "100% %n%s%d%%"},
        EscapeCase{"Utf8Kept", "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x90\x8d",
                   "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x90\x8d"},
        EscapeCase{"C1Control",
                   "a\xc2\x9b"
                   "31mb\xc2\xa0",
                   "a\\xc2\\x9b31mb\xc2\xa0"},
        EscapeCase{"InvalidUtf8", "\xff\xfe", "\\xff\\xfe"}, EscapeCase{"TruncatedUtf8", "caf\xc3", "caf\\xc3"},
        EscapeCase{"StrayContinuation", "\x80x", "\\x80x"},
        EscapeCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // Names beyond 256 bytes are cut, never a character in two.
        EscapeCase{"Exactly256", std::string(256, 'a'), std::string(256, 'a')},
        EscapeCase{"Over256", std::string(300, 'a'), std::string(256, 'a') + "..."},
        EscapeCase{"Just257", std::string(257, 'b'), std::string(256, 'b') + "..."},
        EscapeCase{"ThreeByteCharsAtTheCut", Repeat("\xe2\x82\xac", 100), Repeat("\xe2\x82\xac", 85) + "..."},
        EscapeCase{"FourByteCharsAtTheCut", Repeat("\xf0\x9f\x90\x8d", 75), Repeat("\xf0\x9f\x90\x8d", 64) + "..."},
        EscapeCase{"LongHostile", Repeat("\n", 300), Repeat("\\x0a", 256) + "..."}),
    [](const auto& info) { return std::string(info.param.name); });

// The real uid always appears. The login uid is added only when set, and each name in parentheses
// only when known, escaped like any logged name.
TEST(DescribeActor, NamesTheRealUidAndADifferentLoginUid) {
  EXPECT_EQ(DescribeActor({0, "root", std::nullopt, std::nullopt}), "uid 0 (root)");
  EXPECT_EQ(DescribeActor(kSudoFromAlice), "uid 0 (root), login uid 1000 (alice)");
  // No entry in the password database: the number alone.
  EXPECT_EQ(DescribeActor({1234, std::nullopt, std::nullopt, std::nullopt}), "uid 1234");
  EXPECT_EQ(DescribeActor({0, "root", 4321, std::nullopt}), "uid 0 (root), login uid 4321");
  // Names from a directory service are escaped like any other.
  EXPECT_EQ(DescribeActor({7, "a\nb", 8, "c\\d"}), "uid 7 (a\\x0ab), login uid 8 (c\\x5cd)");
}

// Decimal text with at most a trailing newline. Anything signed, empty, non-numeric or above 32
// bits is refused.
TEST(ParseLoginUid, TakesASetUidAndNothingElse) {
  EXPECT_EQ(ParseLoginUid("1000"), 1000u);
  EXPECT_EQ(ParseLoginUid("0"), 0u);
  EXPECT_EQ(ParseLoginUid("1000\n"), 1000u);
  EXPECT_EQ(ParseLoginUid("4294967294"), 4294967294u);
  // 4294967295 is 2^32-1, which the test treats as "no login uid set", so it gives nullopt rather
  // than a uid.
  EXPECT_EQ(ParseLoginUid("4294967295"), std::nullopt);  // unset
  EXPECT_EQ(ParseLoginUid("4294967296"), std::nullopt);
  EXPECT_EQ(ParseLoginUid("-1"), std::nullopt);
  EXPECT_EQ(ParseLoginUid(""), std::nullopt);
  EXPECT_EQ(ParseLoginUid("12ab"), std::nullopt);
}

// The real uid and its password-database name. When a login uid is reported at all, it differs
// from the real uid.
TEST(CurrentAuditActor, IsTheKernelsRealUid) {
  const AuditActor actor = CurrentAuditActor();
  EXPECT_EQ(actor.uid, ::getuid());
  EXPECT_EQ(actor.name, PasswdName(::getuid()));
  if (actor.login_uid) {
    EXPECT_NE(*actor.login_uid, actor.uid);
  }
  EXPECT_EQ(PasswdName(0), "root");
  // A uid with no password-database entry gives nullopt, not an empty string.
  EXPECT_EQ(PasswdName(4294967294u), std::nullopt);
}

TEST(SyslogDatagram, HasTheHeaderSyslogWrites) {
  // TZ is saved so the zone can be put back after the test and later tests see the original zone.
  const char* saved = getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  // The POSIX zone "CET-1" is one hour east of UTC, so 08:05:01 UTC reads as 09:05:01 and 22:30:00
  // UTC as 23:30:00. tzset makes localtime use the new zone.
  setenv("TZ", "CET-1", 1);
  tzset();
  // 2025-03-07 08:05:01 UTC; 2025-12-15 22:30:00 UTC. The day is padded with a blank.
  EXPECT_EQ(SyslogDatagram("created org #1 (Acme) by uid 0 (root)", 1741334701, 4242),
            "<86>Mar  7 09:05:01 velkit[4242]: created org #1 (Acme) by uid 0 (root)");
  // The record follows the header verbatim, so "%n" is carried as text and never used as a format.
  EXPECT_EQ(SyslogDatagram("100% %n", 1765837800, 7), "<86>Dec 15 23:30:00 velkit[7]: 100% %n");
  // An unset TZ is restored as unset rather than as an empty value, and tzset reloads it.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A socket that plays the log daemon, in a temporary directory.
class LogSocket {
 public:
  // Binds the path this test treats as the daemon's socket. A stream socket also listens, so that
  // a sender's connect succeeds before anyone accepts.
  LogSocket(const std::string& path, int type) : path_(path) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most sizeof - 1 bytes are copied, so sun_path always
    // ends in a NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << path;
    if (type == SOCK_STREAM) ::listen(fd_, 4);
  }
  ~LogSocket() { Close(); }
  // Resetting fd_ to -1 lets Close be called early, as the stale-socket case does, without the
  // destructor closing the descriptor a second time.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // The next datagram, or "" when none is waiting.
  std::string Receive() const {
    char buffer[65536];
    // MSG_DONTWAIT makes an empty queue return -1 at once, which becomes "". The buffer is larger
    // than any datagram these tests send.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  // Sends from fresh sockets until the daemon's queue refuses more.
  void FillQueue() {
    // Each sender is non-blocking, so a full queue shows as EAGAIN instead of a hang.
    for (int senders = 0; senders < 1000; ++senders) {
      const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      fillers_.push_back(sender);
      int sent = 0;
      while (::send(sender, "filler", 6, 0) == 6) ++sent;
      // Any error other than EAGAIN means something else failed, not that the queue filled.
      ASSERT_EQ(errno, EAGAIN);
      // A sender that sent some datagrams before EAGAIN may have stopped on a limit of its own.
      // Only a fresh sender that cannot send even one proves that the daemon's queue is full.
      if (sent == 0) return;  // a fresh sender found no room: the queue is full
    }
    FAIL() << "the queue never filled";
  }

 private:
  // Fresh senders in FillQueue connect to this path.
  std::string path_;
  int fd_ = -1;
  // Descriptors of the filler senders, held for the object's lifetime.
  std::vector<int> fillers_;
};

// Runs SendToSyslog in a child process, so that a send that blocks shows as a
// child still running, not as a hung test. The exit status is its result.
struct SendOutcome {
  // True when the child's outcome shows no signal, i.e. it ended on its own rather than being
  // stopped.
  bool ended = false;
  // True when the child exited with status 0, which is what a true result from SendToSyslog maps
  // to.
  bool delivered = false;
};
// The child runs SendToSyslog while the parent runs while_waiting, for example to drain the queue,
// and then waits up to 30 seconds for the child.
SendOutcome SendInChild(const std::string& path, std::chrono::milliseconds patience,
                        const std::function<void()>& while_waiting = {}) {
  testing::Child child = testing::Child::Fork(
      [&] { return SendToSyslog("created org #1 (Acme) by uid 0 (root)", path, patience) ? 0 : 1; });
  if (while_waiting) while_waiting();
  const testing::Outcome outcome = child.Wait(30s);
  return SendOutcome{outcome.signal == 0, outcome.Exited(0)};
}

// dir_ is declared before path_ so that it exists when path_ is computed from it.
class SendToSyslogTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  const std::string path_ = dir_.File("log");
};

// A datagram socket gets exactly one datagram: the header, then the record as given.
TEST_F(SendToSyslogTest, DeliversOneDatagramWithTheHeader) {
  LogSocket daemon(path_, SOCK_DGRAM);
  EXPECT_TRUE(SyslogListening(path_));
  ASSERT_TRUE(SendToSyslog("deleted user #3 (erin) by uid 0 (root) 100% %n", path_));
  const std::string datagram = daemon.Receive();
  // The day field accepts a blank, so single-digit days padded with a space match.
  static const std::regex kShape(R"(<86>[A-Z][a-z]{2} [ 1-3][0-9] \d{2}:\d{2}:\d{2} velkit\[(\d+)\]: (.*))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(datagram, match, kShape)) << datagram;
  // The pid in the header is this process's, since no child is involved here.
  EXPECT_EQ(match[1], std::to_string(::getpid()));
  EXPECT_EQ(match[2], "deleted user #3 (erin) by uid 0 (root) 100% %n");
  // A second receive finding nothing proves the record was not split or repeated.
  EXPECT_EQ(daemon.Receive(), "") << "more than one datagram";
}

// With a stream socket the record is framed by a trailing NUL byte.
TEST_F(SendToSyslogTest, EndsAStreamRecordWithANul) {
  LogSocket daemon(path_, SOCK_STREAM);
  ASSERT_TRUE(SendToSyslog("created user #1 (erin) by uid 0 (root)", path_));
  // Accepting only after SendToSyslog returned works because listen queued the connection.
  const int connection = ::accept(daemon.fd(), nullptr, nullptr);
  ASSERT_GE(connection, 0);
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(connection, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  ::close(connection);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), '\0');
  EXPECT_NE(received.find(" velkit[" + std::to_string(::getpid()) + "]: created user #1 (erin) by uid 0 (root)"),
            std::string::npos)
      << received;
}

// Each way of having no daemon (no file, a plain file, a socket nobody holds, a path longer than
// sun_path can hold) gives false instead of an error.
TEST_F(SendToSyslogTest, WithoutADaemonReportsNothingDelivered) {
  EXPECT_FALSE(SyslogListening(path_));
  EXPECT_FALSE(SendToSyslog("x", path_));  // no such file
  testing::WriteFile(path_, "");
  EXPECT_FALSE(SendToSyslog("x", path_));  // a plain file
  std::filesystem::remove(path_);
  {
    // Closing the descriptor leaves the socket file on disk, so the path exists but a connect to
    // it is refused.
    LogSocket stale(path_, SOCK_DGRAM);  // bound, then closed: nobody listens
  }
  EXPECT_FALSE(SyslogListening(path_));
  EXPECT_FALSE(SendToSyslog("x", path_));
  EXPECT_FALSE(SendToSyslog("x", std::string(200, 'p')));  // too long for a socket address
}

// syslog(3) would block here until the daemon read something.
TEST_F(SendToSyslogTest, AFullQueueCostsAtMostThePatience) {
  LogSocket daemon(path_, SOCK_DGRAM);
  daemon.FillQueue();
  const SendOutcome outcome = SendInChild(path_, 200ms);
  EXPECT_TRUE(outcome.ended) << "the send blocked on a full queue";
  EXPECT_FALSE(outcome.delivered);
}

// The parent drains the queue after 100ms while the child may wait up to 20s for room, so the send
// must succeed once space appears.
TEST_F(SendToSyslogTest, WaitsForRoomWithinThePatience) {
  LogSocket daemon(path_, SOCK_DGRAM);
  daemon.FillQueue();
  std::vector<std::string> drained;
  const SendOutcome outcome = SendInChild(path_, 20s, [&] {
    std::this_thread::sleep_for(100ms);
    for (std::string datagram; !(datagram = daemon.Receive()).empty();) drained.push_back(datagram);
  });
  EXPECT_TRUE(outcome.ended);
  EXPECT_TRUE(outcome.delivered);
  for (std::string datagram; !(datagram = daemon.Receive()).empty();) drained.push_back(datagram);
  // More than one datagram drained shows that fillers were queued ahead of the record.
  ASSERT_GT(drained.size(), 1u);
  // The record comes last, behind the fillers that were already queued, not ahead of them.
  EXPECT_EQ(drained.back().substr(0, 4), "<86>") << "the record came before what was queued earlier";
  // Exactly one datagram carries the velkit header, so waiting for room did not send the record
  // twice.
  EXPECT_EQ(std::count_if(drained.begin(), drained.end(),
                          [](const std::string& d) { return d.find(" velkit[") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace velkit
