// Hostile arguments in every position of every command: nothing is
// interpreted, the output carries them byte for byte, and the database holds
// exactly what was typed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/stress/support/checks.h"
#include "tests/stress/support/fixture.h"
#include "tests/stress/support/sql.h"
#include "tests/support/temp_dir.h"

namespace velkit::stress {
namespace {

using velkit::testing::TempDir;

// Pairs the raw bytes with a readable label, which is used both as the gtest parameter name and
// when printing the parameter.
struct HostileValue {
  const char* name;
  std::string bytes;
};
// Prints only the label, so gtest failure messages never dump raw control bytes, terminal escapes
// or the 100 KB value into the log.
void PrintTo(const HostileValue& value, std::ostream* out) { *out << value.name; }

// Repeats a 30-byte piece of format, quote, comment and SQL text until the string reaches 100 *
// 1024 bytes, then trims it to exactly that length: 3414 pieces make 102420 bytes, and resize cuts
// the last 20, ending mid-piece.
std::string HundredKilobytes() {
  const std::string piece = "%s%n'\";--\n\t\xff DROP TABLE orgs; ";
  std::string text;
  while (text.size() < 100 * 1024) text += piece;
  text.resize(100 * 1024);
  return text;
}

// Built once on first use and shared by every instantiation; gtest parameter names must be unique
// and hold only letters, digits or underscores, so each label here must too.
const std::vector<HostileValue>& HostileValues() {
  static const std::vector<HostileValue> values = {
      {"PercentS", "%s"},
      {"PercentD", "%d"},
      {"PercentN", "%n"},
      {"PercentV", "%v"},
      {"PercentPercent", "%%"},
      {"PercentMix", "%s%d%n%v%%%q%x%p%"},
      {"SingleQuote", "'"},
      {"DoubleQuote", "\""},
      {"Semicolon", ";"},
      {"SqlComment", "--"},
      {"DropTable", "'; DROP TABLE orgs; --"},
      {"DropTableInParens", "x'); DROP TABLE orgs;--"},
      {"QuestionMark", "?"},
      {"Newlines", "line one\nline two\n"},
      {"Tabs", "\tcolumn\tcolumn\t"},
      {"TerminalEscapes", "\r\x1b[2J\x1b[31mred"},
      {"ControlBytes", "\x01\x02\x7f"},
      {"InvalidUtf8", "\xff\xfe\xfd"},
      {"TruncatedUtf8", "caf\xc3"},
      {"OverlongUtf8", "\xc0\xaf\xe0\x80\xaf"},
      {"Utf16Surrogate", "\xed\xa0\x80"},
      {"Empty", ""},
      {"Blank", " "},
      {"LeadingDash", "-x"},
      {"DashDb", "-db"},
      {"DashDbWithValue", "-db=/etc/passwd"},
      {"DashH", "-h"},
      {"DashDashHelp", "--help"},
      {"LoneDash", "-"},
      {"HundredKilobytes", HundredKilobytes()},
  };
  return values;
}

// Each test instance gets its own temporary directory and database path, so the ids expected below
// start from a fresh database.
class HostileArguments : public ::testing::TestWithParam<HostileValue> {
 protected:
  // Runs velkit with `words`, -db, then the positional arguments; "--" goes
  // before them when the first would otherwise be read as an option. Later
  // positions never need it: options end at the first positional argument.
  Outcome Velkit(std::vector<std::string> words, const std::vector<std::string>& positional) {
    // Yields: velkit path, then the command words, then "-db" and the database, then the
    // positional arguments.
    words.insert(words.begin(), stress::Velkit());
    words.push_back("-db");
    words.push_back(db_);
    // A lone "-" and the empty string are taken as positional as they stand, so only values of two
    // or more bytes starting with '-' ("-x", "-db", "-h", "--help") get the "--" separator.
    if (!positional.empty() && positional[0].size() >= 2 && positional[0][0] == '-') words.push_back("--");
    words.insert(words.end(), positional.begin(), positional.end());
    // Counted for the property recorded at the end of the test.
    ++runs_;
    return RunToEnd(words);
  }
  void Step(std::vector<std::string> words, const std::vector<std::string>& positional, const std::string& out,
            const std::string& err = "", int status = 0) {
    // The trace names the command words and the count of positional arguments but not their bytes,
    // keeping huge or unprintable values out of the trace.
    std::string label;
    for (const auto& word : words) label += word + " ";
    SCOPED_TRACE(label + "(" + std::to_string(positional.size()) + " positional)");
    const Outcome outcome = Velkit(std::move(words), positional);
    EXPECT_TRUE(outcome.Exited(status)) << Describe(outcome);
    // Output is compared in hex so that a mismatch in invalid UTF-8, control bytes or escapes
    // shows as readable digits and is not replayed on the terminal.
    EXPECT_EQ(Hex(outcome.out), Hex(out)) << "stdout\n" << Describe(outcome);
    EXPECT_EQ(Hex(outcome.err), Hex(err)) << "stderr\n" << Describe(outcome);
  }

  // Opens a fresh connection for each query, so it sees whatever the last velkit run committed.
  std::vector<std::vector<std::string>> Rows(const std::string& query) {
    Sql sql(db_);
    return sql.Rows(query);
  }

  TempDir dir_;
  // Initialised from dir_, which is declared first and so already exists; swapping the two
  // declarations would read an unconstructed TempDir.
  const std::string db_ = dir_.File("velkit.db");
  int runs_ = 0;
};

using Table = std::vector<std::vector<std::string>>;

TEST_P(HostileArguments, AreStoredAndPrintedExactlyInEveryPosition) {
  const std::string v = GetParam().bytes;
  const std::string hex = Hex(v);
  // Of the values above, only HundredKilobytes is longer than 72 bytes, so only it takes the
  // too_long branches.
  const bool too_long = v.size() > 72;  // bcrypt refuses such a password
  const std::string too_long_line =
      "Error: Creating user: hashing password: bcrypt: password length exceeds 72 bytes\n";

  // The value in every position at once.
  Step({"add"}, {v}, "Created org #1: " + v + "\n");
  // Comparing hex(name) checks the stored bytes exactly, including invalid UTF-8 that a text
  // comparison could mask.
  EXPECT_EQ(Rows("SELECT id, hex(name) FROM orgs"), (Table{{"1", hex}}));
  // The value serves as both the org to look up and the domain to add.
  Step({"domain", "add"}, {v, v}, "Added domain " + v + " to org #1 (" + v + ")\n");
  EXPECT_EQ(Rows("SELECT org_id, hex(domain) FROM org_domains"), (Table{{"1", hex}}));
  // The list command takes the two extra positional arguments without effect; the domain line is
  // indented by two spaces.
  Step({"list"}, {v, v}, "Org #1: " + v + "\n  " + v + "\n");
  if (too_long) {
    Step({"user", "add"}, {v, v}, "", too_long_line, 1);
    // The failed add must leave the users table empty.
    EXPECT_EQ(Rows("SELECT count(*) FROM users"), (Table{{"0"}}));
    // Hashing failed before the insert, so no identifier was used up.
    Step({"user", "add"}, {v, "pw"}, "Created user #1: " + v + "\n");
  } else {
    Step({"user", "add"}, {v, v}, "Created user #1: " + v + "\n");
  }
  // The user is #1 in both branches, since the failed attempt consumed no id.
  const std::string user_id = "1";
  const Table user = Rows("SELECT id, hex(username), password_hash FROM users");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0][0], user_id);
  EXPECT_EQ(user[0][1], hex);
  // Checks the hash against the password that was actually accepted, not just that some hash was
  // stored.
  EXPECT_TRUE(BcryptMatches(too_long ? "pw" : v, user[0][2])) << user[0][2];
  // The removals that follow run in dependency order: the assignment before the user, and the
  // domain before its org.
  Step({"user", "assign"}, {v, v}, "Assigned user #" + user_id + " (" + v + ") to org #1 (" + v + ")\n");
  EXPECT_EQ(Rows("SELECT user_id, org_id FROM user_orgs"), (Table{{user_id, "1"}}));
  Step({"user", "list"}, {}, "User #" + user_id + ": " + v + "\n  Org #1: " + v + "\n");
  Step({"user", "unassign"}, {v, v}, "Removed user #" + user_id + " (" + v + ") from org #1 (" + v + ")\n");
  EXPECT_EQ(Rows("SELECT count(*) FROM user_orgs"), (Table{{"0"}}));
  Step({"domain", "rm"}, {v, v}, "Removed domain " + v + " from org #1 (" + v + ")\n");
  EXPECT_EQ(Rows("SELECT count(*) FROM org_domains"), (Table{{"0"}}));
  Step({"user", "rm"}, {v}, "Deleted user #" + user_id + ": " + v + "\n");
  EXPECT_EQ(Rows("SELECT count(*) FROM users"), (Table{{"0"}}));
  Step({"rm"}, {v}, "Deleted org #1: " + v + "\n");
  EXPECT_EQ(Rows("SELECT count(*) FROM orgs"), (Table{{"0"}}));

  // The not-found lines repeat the value as typed.
  Step({"rm"}, {v}, "", "Org not found: " + v + "\n", 1);
  Step({"domain", "add"}, {v, "d"}, "", "Org not found: " + v + "\n", 1);
  Step({"domain", "rm"}, {v, "d"}, "", "Org not found: " + v + "\n", 1);
  Step({"user", "rm"}, {v}, "", "User not found: " + v + "\n", 1);
  // With neither the user nor the org present, the user is the one reported.
  Step({"user", "assign"}, {v, v}, "", "User not found: " + v + "\n", 1);
  // "Acme" does not exist yet either, yet the user is still reported.
  Step({"user", "unassign"}, {v, "Acme"}, "", "User not found: " + v + "\n", 1);

  // The value beside ordinary ones, in each later position: it lands in its
  // own column and nowhere else.
  Step({"add"}, {"Acme"}, "Created org #2: Acme\n");
  Step({"domain", "add"}, {"Acme", v}, "Added domain " + v + " to org #2 (Acme)\n");
  EXPECT_EQ(Rows("SELECT org_id, hex(domain) FROM org_domains"), (Table{{"2", hex}}));
  // User #1 was deleted above, so alice becomes #2.
  const std::string alice_id = "2";
  if (too_long) {
    Step({"user", "add"}, {"alice", v}, "", too_long_line, 1);
    Step({"user", "add"}, {"alice", "pw"}, "Created user #" + alice_id + ": alice\n");
  } else {
    Step({"user", "add"}, {"alice", v}, "Created user #" + alice_id + ": alice\n");
  }
  const Table alice = Rows("SELECT username, password_hash FROM users");
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_EQ(alice[0][0], "alice");
  EXPECT_TRUE(BcryptMatches(too_long ? "pw" : v, alice[0][1])) << alice[0][1];
  // The org named by the value was deleted above, so the assignment fails on the org.
  Step({"user", "assign"}, {"alice", v}, "", "Org not found: " + v + "\n", 1);
  Step({"add"}, {v}, "Created org #3: " + v + "\n");
  Step({"user", "assign"}, {"alice", v}, "Assigned user #" + alice_id + " (alice) to org #3 (" + v + ")\n");
  EXPECT_EQ(Rows("SELECT user_id, org_id FROM user_orgs"), (Table{{alice_id, "3"}}));
  Step({"user", "unassign"}, {"alice", v}, "Removed user #" + alice_id + " (alice) from org #3 (" + v + ")\n");
  Step({"domain", "rm"}, {"Acme", v}, "Removed domain " + v + " from org #2 (Acme)\n");
  EXPECT_EQ(Rows("SELECT count(*) FROM org_domains"), (Table{{"0"}}));
  // Extra positional arguments are ignored, whatever they hold.
  Step({"user", "list"}, {v, v}, "User #" + alice_id + ": alice\n  (no orgs)\n");
  Step({"user", "rm"}, {"alice", v}, "Deleted user #" + alice_id + ": alice\n");
  // "-db" and its path come after the first positional argument, so they are ignored as
  // positionals and the org still goes into db_.
  Step({"add"}, {"Zed", v, "-db", "/nonexistent/other.db"}, "Created org #4: Zed\n");

  // Only the orgs created in this second part remain, and the value is stored byte for byte as #3.
  EXPECT_EQ(Rows("SELECT id, hex(name) FROM orgs ORDER BY id"),
            (Table{{"2", Hex("Acme")}, {"3", hex}, {"4", Hex("Zed")}}));
  EXPECT_EQ(Rows("SELECT count(*) FROM users"), (Table{{"0"}}));
  Sql sql(db_);
  // The schema still has exactly 12 tables and 12 indexes, so no statement smuggled in through the
  // value created or dropped anything.
  EXPECT_EQ(TableNames(sql).size(), 12u);
  EXPECT_EQ(IndexNames(sql).size(), 12u);
  EXPECT_EQ(ConsistencyReport(sql), "ok");
  // Written to the gtest XML report as a count of velkit processes run by this case.
  RecordProperty("velkit_runs", runs_);
}

// Names each instance after its label, so a failure reads as
// Values/HostileArguments.AreStored…/DropTable rather than a numeric index.
INSTANTIATE_TEST_SUITE_P(Values, HostileArguments, ::testing::ValuesIn(HostileValues()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Hostile -db values: each names a file below the working directory, exactly
// as typed; SQLite's special names and URI syntax mean nothing.

struct HostilePath {
  const char* name;
  std::string path;
};
void PrintTo(const HostilePath& path, std::ostream* out) { *out << path.name; }

// Each path is a single name without a slash, so it must turn into exactly one directory entry of
// that name.
const HostilePath kHostilePaths[] = {
    {"PercentSequences", "%s%n%v%%.db"},
    {"SqlText", "'; DROP TABLE orgs;--.db"},
    {"Newline", "a\nb.db"},
    {"Tab", "tab\t.db"},
    {"InvalidUtf8", "\xff\xfe.db"},
    {"MemoryName", ":memory:"},
    {"UriWithParameters", "file:velkit.db?mode=memory&cache=shared"},
    {"QuestionMark", "velkit.db?_busy_timeout=0"},
    {"LeadingDash", "-x.db"},
};

class HostileDatabasePaths : public ::testing::TestWithParam<HostilePath> {};

TEST_P(HostileDatabasePaths, NameAPlainFileInTheWorkingDirectory) {
  TempDir dir;
  const std::string path = GetParam().path;
  // Both velkit runs use the temporary directory as their working directory, so each relative path
  // resolves inside it.
  const SpawnOptions in_dir = InDirectory(dir.path());
  ExpectSuccess(RunToEnd(VelkitArgv({"add", "-db", path, "Acme"}), in_dir), "Created org #1: Acme\n");
  // The joined "-db=" form must reach the same file as the separate form used for the add.
  ExpectSuccess(RunToEnd(VelkitArgv({"list", "-db=" + path}), in_dir), "Org #1: Acme\n  (no domains)\n");
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    entries.push_back(entry.path().filename().string());
  }
  // Exactly one entry, named as typed, means no file was created under another name and no side
  // file was left behind.
  EXPECT_EQ(entries, std::vector<std::string>{path});
  // Opened through dir.File, so this check reads the file in the temporary directory.
  Sql sql(dir.File(path));
  EXPECT_EQ(sql.Rows("SELECT id, name FROM orgs"), (Table{{"1", "Acme"}}));
}

INSTANTIATE_TEST_SUITE_P(Paths, HostileDatabasePaths, ::testing::ValuesIn(kHostilePaths),
                         [](const auto& info) { return std::string(info.param.name); });

// When the working directory is gone, a relative -db value cannot be made
// absolute and reaches the store as typed. It must still name a file: SQLite
// would otherwise take "" for a temporary database, ":memory:" for one in
// memory and "file:" names for URIs, and the command would report success
// for data that is gone when it exits.
TEST_P(HostileDatabasePaths, AreNotInterpretedWhenTheWorkingDirectoryIsGone) {
  TempDir dir;
  const std::string gone = dir.File("gone");
  const SpawnOptions in_removed_dir = InDirectory(gone, true);
  // Runs both a write command and a read command; list ignores the trailing "Acme".
  for (const std::vector<std::string>& words : {std::vector<std::string>{"add"}, {"list"}}) {
    // create_directory returns false without error if the directory already exists, so this works
    // whatever the previous pass left.
    std::filesystem::create_directory(gone);
    std::vector<std::string> args = words;
    args.push_back("-db");
    args.push_back(GetParam().path);
    args.push_back("Acme");
    SpawnOptions options = in_removed_dir;
    options.env.push_back(kLogTimeZone);
    // Taken before the run and again after it, and passed to ExpectOpeningFailure with the
    // outcome.
    const std::time_t started = std::time(nullptr);
    const Outcome outcome = RunToEnd(VelkitArgv(args), options);
    ExpectOpeningFailure(outcome, "unable to open database file: no such file or directory", started,
                         std::time(nullptr));
  }
}

// The empty value is tested separately, in the joined "-db=" form, because kHostileDatabasePaths
// has no empty entry.
TEST(HostileDatabasePath, EmptyIsNotATemporaryDatabaseWhenTheWorkingDirectoryIsGone) {
  TempDir dir;
  const std::string gone = dir.File("gone");
  std::filesystem::create_directory(gone);
  SpawnOptions options = InDirectory(gone, true);
  options.env.push_back(kLogTimeZone);
  const std::time_t started = std::time(nullptr);
  const Outcome outcome = RunToEnd(VelkitArgv({"add", "-db=", "Acme"}), options);
  ExpectOpeningFailure(outcome, "unable to open database file: no such file or directory", started, std::time(nullptr));
}

}  // namespace
}  // namespace velkit::stress
