// End-to-end: runs the built velkit in a fresh directory and compares standard
// output, standard error and the exit status byte for byte.
#include <crypt.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace velkit {
namespace {

using testing::InDirectory;
using testing::Outcome;
using testing::ReadFile;
using testing::RunToEnd;
using testing::Sql;
using testing::TempDir;
using testing::WriteFile;

using Argv = std::vector<std::string>;

// Written to standard error with status 1 when no command is given or the first word is not a
// known command, in which case it follows an "Unknown command:" line.
const std::string kUsage =
    "Usage: velkit <command> [args]\n"
    "\n"
    "Commands:\n"
    "  list                                  List all organizations and their domains\n"
    "  add <name>                            Add a new organization\n"
    "  rm <name>                             Remove an organization\n"
    "  domain add <org> <domain>             Add a domain to an organization\n"
    "  domain rm <org> <domain>              Remove a domain from an organization\n"
    "  user add <username> <password>        Add a new user\n"
    "  user rm <username>                    Remove a user\n"
    "  user list                             List all users\n"
    "  user assign <username> <org>          Assign a user to an organization\n"
    "  user unassign <username> <org>        Remove a user from an organization\n";

// Each command parses options in its own set, named like "add", "domain-add" or "user-unassign",
// whose only option is -db. This text goes to standard error, with status 0 after -h or -help and
// after the error line with status 2.
std::string OptionUsage(const std::string& set) {
  return "Usage of " + set + ":\n  -db string\n    \tPath to SQLite database (default \"data/lumarch.db\")\n";
}

// The log line's local date and time, replaced by a marker so the rest can be
// compared exactly.
std::string MaskLogTime(const std::string& text) {
  // Matches a "YYYY/MM/DD hh:mm:ss " prefix at the start of the text or right after a newline. $1
  // puts the newline back, so a second log line is masked too.
  static const std::regex kTime(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(text, kTime, "$1<time> ");
}

// One end-to-end case: the state to build, the command, the exact expected streams and status, and
// an optional query over the resulting database.
struct CliCase {
  std::string name;
  // Setup steps run in the same directory as the command under test, so they share its default
  // database.
  std::vector<Argv> setup;  // velkit commands run first; each must succeed
  // Applied after the setup steps, for state the CLI cannot produce such as triggers, rows in
  // other tables or unreadable values.
  std::string setup_sql;    // then SQL on the default database
  Argv args;
  std::string out;
  std::string err;
  int status;
  // Left empty, the database is not inspected afterwards.
  std::string check_sql = "";   // afterwards, on the default database...
  // Rows as the Sql helper prints them: columns joined with "|" and each row ending in a newline.
  std::string check_rows = "";  // ...must give these rows
};
// Only the case name is printed, keeping long or binary arguments out of the report.
void PrintTo(const CliCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class Cli : public ::testing::TestWithParam<CliCase> {
 protected:
  // The default database path is data/lumarch.db relative to the working directory, so "data" must
  // exist for it to open. It also starts empty, which lets the test detect whether a database was
  // created.
  void SetUp() override { std::filesystem::create_directory(dir_.File("data")); }

  // The built binary named by VELKIT_BINARY is run with dir_ as its working directory, so relative
  // database paths land inside dir_.
  Outcome Velkit(const Argv& args) {
    Argv argv{VELKIT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, InDirectory(dir_.path()));
  }
  std::string DefaultDatabase() const { return dir_.File("data/lumarch.db"); }

  TempDir dir_;
};

TEST_P(Cli, PrintsExactlyAndExitsWithItsStatus) {
  const CliCase& c = GetParam();
  // Any failing setup step stops the case, since later expectations would not mean anything.
  for (const Argv& step : c.setup) {
    const Outcome setup = Velkit(step);
    ASSERT_EQ(setup.status, 0) << setup.err;
  }
  if (!c.setup_sql.empty()) Sql(DefaultDatabase(), c.setup_sql);
  const Outcome result = Velkit(c.args);
  EXPECT_EQ(result.out, c.out);
  // Only standard error carries timestamped log lines, so only it is masked before comparing.
  EXPECT_EQ(MaskLogTime(result.err), c.err);
  EXPECT_EQ(result.status, c.status);
  if (!c.check_sql.empty()) {
    // The query runs after the command, so a failed command is seen to leave the tables unchanged.
    EXPECT_EQ(Sql(DefaultDatabase(), c.check_sql), c.check_rows);
  }
  // A run that ends before opening the database (usage, unknown words, option
  // errors, help) leaves no database behind.
  const bool opened = !c.setup.empty() || !c.setup_sql.empty() || !result.out.empty() ||
                      result.err.find("Error: ") != std::string::npos ||
                      result.err.find(" not found: ") != std::string::npos;
  // A run counts as having opened the database when it had setup, printed to standard output, or
  // reported an "Error: " or a " not found: ". Usage lines, unknown words, option errors and help
  // do none of these, so "data" must still be empty afterwards.
  if (!opened) {
    EXPECT_TRUE(std::filesystem::is_empty(dir_.File("data"))) << "a database was created";
  }
}

// Opening first warns that WAL mode could not be enabled and then fails on turning on foreign
// keys. That is why both failing open cases, "-db=" (which names the working directory, a
// directory) and a path in a missing directory, show the warning and then an error with this
// prefix.
const std::string kNotADatabase = "Opening database: enabling foreign keys: ";

// The rows of the tables below are laid out by hand, one case to a few lines.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Dispatch, Cli,
    ::testing::Values(
        CliCase{"NoCommand", {}, "", {}, "", kUsage, 1},
        CliCase{"EmptyCommand", {}, "", {""}, "", "Unknown command: \n" + kUsage, 1},
        CliCase{"CaseMatters", {}, "", {"List"}, "", "Unknown command: List\n" + kUsage, 1},
        CliCase{"NoHelpWord", {}, "", {"help"}, "", "Unknown command: help\n" + kUsage, 1},
        CliCase{"NoHelpOption", {}, "", {"--help"}, "", "Unknown command: --help\n" + kUsage, 1},
        CliCase{"OptionBeforeCommand", {}, "", {"-db", "x.db", "list"}, "", "Unknown command: -db\n" + kUsage, 1},
        CliCase{"PercentInCommand", {}, "", {"%s%n"}, "", "Unknown command: %s%n\n" + kUsage, 1},
        CliCase{"DomainAlone", {}, "", {"domain"}, "", "Usage: velkit domain <add|rm> ...\n", 1},
        CliCase{"DomainUnknown", {}, "", {"domain", "list"}, "", "Unknown domain subcommand: list\n", 1},
        CliCase{"DomainOptionFirst", {}, "", {"domain", "-db", "x"}, "", "Unknown domain subcommand: -db\n", 1},
        CliCase{"UserAlone", {}, "", {"user"}, "", "Usage: velkit user <add|rm|list|assign|unassign> ...\n", 1},
        CliCase{"UserUnknown", {}, "", {"user", "Add"}, "", "Unknown user subcommand: Add\n", 1}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Frame, Cli,
    ::testing::Values(
        // Too few arguments: the usage line, and the database is not touched.
        CliCase{"AddNoName", {}, "", {"add"}, "", "Usage: velkit add <name>\n", 1},
        CliCase{"RmNoName", {}, "", {"rm"}, "", "Usage: velkit rm <name>\n", 1},
        CliCase{"DomainAddOneArg", {}, "", {"domain", "add", "Acme"}, "",
                "Usage: velkit domain add <org> <domain>\n", 1},
        CliCase{"DomainRmNoArg", {}, "", {"domain", "rm"}, "", "Usage: velkit domain rm <org> <domain>\n", 1},
        CliCase{"UserAddOneArg", {}, "", {"user", "add", "alice"}, "",
                "Usage: velkit user add <username> <password>\n", 1},
        CliCase{"UserRmNoArg", {}, "", {"user", "rm"}, "", "Usage: velkit user rm <username>\n", 1},
        CliCase{"UserAssignOneArg", {}, "", {"user", "assign", "alice"}, "",
                "Usage: velkit user assign <username> <org>\n", 1},
        CliCase{"UserUnassignNoArg", {}, "", {"user", "unassign"}, "",
                "Usage: velkit user unassign <username> <org>\n", 1},
        CliCase{"OptionAfterTooFew", {}, "", {"add", "-db", "x.db"}, "", "Usage: velkit add <name>\n", 1},
        // Help and option failures.
        CliCase{"Help", {}, "", {"add", "-h"}, "", OptionUsage("add"), 0},
        CliCase{"HelpWithValue", {}, "", {"add", "-help=1"}, "", OptionUsage("add"), 0},
        CliCase{"HelpDomainAdd", {}, "", {"domain", "add", "--help"}, "", OptionUsage("domain-add"), 0},
        CliCase{"HelpUserUnassign", {}, "", {"user", "unassign", "-h"}, "", OptionUsage("user-unassign"), 0},
        CliCase{"HelpList", {}, "", {"list", "-h"}, "", OptionUsage("list"), 0},
        CliCase{"UnknownOption", {}, "", {"add", "-x", "Acme"}, "",
                "flag provided but not defined: -x\n" + OptionUsage("add"), 2},
        CliCase{"UnknownDoubleDash", {}, "", {"user", "list", "--x=1"}, "",
                "flag provided but not defined: -x\n" + OptionUsage("user-list"), 2},
        CliCase{"MissingValue", {}, "", {"rm", "-db"}, "", "flag needs an argument: -db\n" + OptionUsage("rm"), 2},
        CliCase{"TripleDash", {}, "", {"add", "---db"}, "", "bad flag syntax: ---db\n" + OptionUsage("add"), 2},
        CliCase{"EqualsName", {}, "", {"user", "assign", "-=x"}, "",
                "bad flag syntax: -=x\n" + OptionUsage("user-assign"), 2},
        // What the parser leaves as names.
        CliCase{"DashDash", {}, "", {"add", "--", "-x"}, "Created org #1: -x\n", "", 0,
                "SELECT name FROM orgs", "-x\n"},
        CliCase{"LoneDash", {}, "", {"add", "-"}, "Created org #1: -\n", "", 0, "SELECT name FROM orgs", "-\n"},
        CliCase{"EmptyName", {}, "", {"add", ""}, "Created org #1: \n", "", 0,
                "SELECT count(*), length(name) FROM orgs", "1|0\n"},
        CliCase{"TrailingOptionIgnored", {}, "", {"add", "Acme", "-db", "other.db"}, "Created org #1: Acme\n", "", 0,
                "SELECT name FROM orgs", "Acme\n"},
        CliCase{"ListIgnoresArgs", {}, "", {"list", "foo", "bar"}, "No organizations configured.\n", "", 0},
        // -db= names the working directory itself.
        CliCase{"EmptyDbPath", {}, "", {"list", "-db="}, "",
                "<time> warning: could not enable WAL mode: unable to open database file: is a directory\n"
                "Error: " + kNotADatabase + "unable to open database file: is a directory\n",
                1},
        CliCase{"MissingDirectory", {}, "", {"add", "-db", "nowhere/x.db", "Acme"}, "",
                "<time> warning: could not enable WAL mode: unable to open database file: no such file or "
                "directory\nError: " + kNotADatabase + "unable to open database file: no such file or directory\n",
                1}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Organizations, Cli,
    ::testing::Values(
        CliCase{"ListEmpty", {}, "", {"list"}, "No organizations configured.\n", "", 0},
        CliCase{"AddTwice", {{"add", "Acme"}}, "", {"add", "Acme"}, "Created org #2: Acme\n", "", 0,
                "SELECT id, name FROM orgs", "1|Acme\n2|Acme\n"},
        CliCase{"AddPercent", {}, "", {"add", "100% %s %d %n\n\t'; DROP TABLE orgs; --"},
                "Created org #1: 100% %s %d %n\n\t'; DROP TABLE orgs; --\n", "", 0,
                "SELECT count(*) FROM orgs", "1\n"},
        CliCase{"ListInByteOrder",
                {{"add", "acme"}, {"add", "Zeta"}, {"add", ""}, {"add", "Acme"}, {"domain", "add", "Acme", "b.com"},
                 {"domain", "add", "Acme", "a.com"}, {"domain", "add", "Acme", "A.com"}},
                "",
                {"list"},
                "Org #3: \n  (no domains)\n"
                "Org #4: Acme\n  A.com\n  a.com\n  b.com\n"
                "Org #2: Zeta\n  (no domains)\n"
                "Org #1: acme\n  (no domains)\n",
                "",
                0},
        CliCase{"ListSameNameTwice",
                {{"add", "Acme"}, {"add", "Acme"}, {"domain", "add", "Acme", "one.com"}},
                "INSERT INTO org_domains (org_id, domain) VALUES (2, 'two.com')",
                {"list"},
                "Org #1: Acme\n  one.com\nOrg #2: Acme\n  two.com\n",
                "",
                0},
        CliCase{"ListDomainQueryFails",
                {{"add", "a"}, {"add", "b"}, {"add", "c"}, {"domain", "add", "b", "x.com"}},
                "UPDATE org_domains SET created_at = NULL",
                {"list"},
                "Org #1: a\n  (no domains)\nOrg #2: b\n  (error listing domains: scanning org domain: reading column 3 "
                "(created_at): cannot store a NULL value in a point-in-time field)\nOrg #3: c\n  (no domains)\n",
                "",
                0},
        CliCase{"ListOrgsFails", {{"add", "a"}}, "UPDATE orgs SET updated_at = 2.5", {"list"}, "",
                "Error: Listing orgs: scanning org: reading column 3 (updated_at): cannot store a REAL value in a "
                "point-in-time field\n",
                1},
        CliCase{"RmMissing", {{"add", "Acme"}}, "", {"rm", "acme"}, "", "Org not found: acme\n", 1,
                "SELECT name FROM orgs", "Acme\n"},
        CliCase{"RmCascades",
                {{"add", "Acme"}, {"add", "Acme"}, {"domain", "add", "Acme", "acme.com"}, {"user", "add", "u", "p"},
                 {"user", "assign", "u", "Acme"}},
                "",
                {"rm", "Acme"},
                "Deleted org #1: Acme\n",
                "",
                0,
                "SELECT (SELECT group_concat(id) FROM orgs), (SELECT count(*) FROM org_domains), "
                "(SELECT count(*) FROM user_orgs), (SELECT count(*) FROM users)",
                "2|0|0|1\n"},
        CliCase{"RmReferencedByDocument",
                {{"add", "Acme"}, {"domain", "add", "Acme", "acme.com"}},
                "INSERT INTO pdfs (url, md5_hash, org_id) VALUES ('u', 'h', 1)",
                {"rm", "Acme"},
                "",
                "Error: Deleting org: FOREIGN KEY constraint failed\n",
                1,
                "SELECT (SELECT count(*) FROM orgs), (SELECT count(*) FROM org_domains)",
                "1|1\n"},
        CliCase{"DomainAddMissingOrg", {}, "", {"domain", "add", "Nope", "x.com"}, "", "Org not found: Nope\n", 1,
                "SELECT count(*) FROM org_domains", "0\n"},
        CliCase{"DomainAddTwice", {{"add", "Acme"}, {"domain", "add", "Acme", "x.com"}}, "",
                {"domain", "add", "Acme", "x.com"}, "",
                "Error: Adding domain: adding org domain: UNIQUE constraint failed: org_domains.org_id, "
                "org_domains.domain\n",
                1, "SELECT count(*) FROM org_domains", "1\n"},
        CliCase{"DomainAddToTwoOrgs", {{"add", "A"}, {"add", "B"}, {"domain", "add", "A", "x.com"}}, "",
                {"domain", "add", "B", "x.com"}, "Added domain x.com to org #2 (B)\n", "", 0,
                "SELECT org_id, domain FROM org_domains ORDER BY id", "1|x.com\n2|x.com\n"},
        CliCase{"DomainAddAsTyped", {{"add", "Acme"}}, "", {"domain", "add", "Acme", " Ex ample.COM "},
                "Added domain  Ex ample.COM  to org #1 (Acme)\n", "", 0, "SELECT domain FROM org_domains",
                " Ex ample.COM \n"},
        CliCase{"DomainRm", {{"add", "Acme"}, {"domain", "add", "Acme", "x.com"}}, "", {"domain", "rm", "Acme", "x.com"},
                "Removed domain x.com from org #1 (Acme)\n", "", 0, "SELECT count(*) FROM org_domains", "0\n"},
        CliCase{"DomainRmOtherCase", {{"add", "Acme"}, {"domain", "add", "Acme", "x.com"}}, "",
                {"domain", "rm", "Acme", "X.com"}, "Removed domain X.com from org #1 (Acme)\n", "", 0,
                "SELECT domain FROM org_domains", "x.com\n"},
        CliCase{"DomainRmLeavesTheSameDomainOfAnotherOrg",
                {{"add", "A"}, {"add", "B"}, {"domain", "add", "A", "x.com"}, {"domain", "add", "B", "x.com"},
                 {"domain", "add", "A", "y.com"}},
                "",
                {"domain", "rm", "A", "x.com"},
                "Removed domain x.com from org #1 (A)\n",
                "",
                0,
                "SELECT org_id, domain FROM org_domains ORDER BY id",
                "2|x.com\n1|y.com\n"},
        CliCase{"DomainRmMissingOrg", {}, "", {"domain", "rm", "Nope", "x.com"}, "", "Org not found: Nope\n", 1}),
    [](const auto& info) { return info.param.name; });
// clang-format on

const std::string k72(72, 'p');
// k72 and k73 sit on either side of the bcrypt limit. 72 bytes creates the user, while 73 bytes
// fails at "hashing password" and leaves the users table empty.
const std::string k73(73, 'p');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Users, Cli,
    ::testing::Values(
        CliCase{"UserAdd", {}, "", {"user", "add", "alice", "secret", "extra"}, "Created user #1: alice\n", "", 0,
                "SELECT username, length(password_hash), substr(password_hash, 1, 7) FROM users",
                "alice|60|$2a$10$\n"},
        CliCase{"UserAddDashPassword", {}, "", {"user", "add", "alice", "-db"}, "Created user #1: alice\n", "", 0},
        CliCase{"UserAddEmpty", {}, "", {"user", "add", "", ""}, "Created user #1: \n", "", 0,
                "SELECT length(username), length(password_hash) FROM users", "0|60\n"},
        CliCase{"UserAdd72Bytes", {}, "", {"user", "add", "alice", k72}, "Created user #1: alice\n", "", 0},
        CliCase{"UserAdd73Bytes", {}, "", {"user", "add", "alice", k73}, "",
                "Error: Creating user: hashing password: bcrypt: password length exceeds 72 bytes\n", 1,
                "SELECT count(*) FROM users", "0\n"},
        CliCase{"UserAddDuplicate", {{"user", "add", "alice", "first"}}, "", {"user", "add", "alice", "second"}, "",
                "Error: Creating user: creating user: UNIQUE constraint failed: users.username\n", 1,
                "SELECT count(*) FROM users", "1\n"},
        CliCase{"UserRm", {{"user", "add", "alice", "p"}, {"user", "add", "bob", "p"}}, "",
                {"user", "rm", "alice", "bob"}, "Deleted user #1: alice\n", "", 0, "SELECT username FROM users",
                "bob\n"},
        CliCase{"UserRmOtherCase", {{"user", "add", "Alice", "p"}}, "", {"user", "rm", "alice"}, "",
                "User not found: alice\n", 1, "SELECT username FROM users", "Alice\n"},
        CliCase{"UserRmCascades",
                {{"user", "add", "alice", "p"}, {"add", "Acme"}, {"user", "assign", "alice", "Acme"}},
                "INSERT INTO sessions (user_id, token, expires_at) VALUES (1, 't', '2030-01-01')",
                {"user", "rm", "alice"},
                "Deleted user #1: alice\n",
                "",
                0,
                "SELECT (SELECT count(*) FROM user_orgs), (SELECT count(*) FROM sessions), (SELECT count(*) FROM orgs)",
                "0|0|1\n"},
        CliCase{"UserListEmpty", {}, "", {"user", "list", "extra"}, "No users configured.\n", "", 0},
        CliCase{"UserList",
                {{"user", "add", "bob", "p"}, {"user", "add", "Alice", "p"}, {"add", "zeta"}, {"add", "Beta"},
                 {"user", "assign", "bob", "zeta"}, {"user", "assign", "bob", "Beta"}},
                "",
                {"user", "list"},
                "User #2: Alice\n  (no orgs)\nUser #1: bob\n  Org #2: Beta\n  Org #1: zeta\n",
                "",
                0},
        CliCase{"UserListInByteOrder",
                {{"user", "add", "adam", "p"}, {"user", "add", "Zoe", "p"}, {"user", "add", "", "p"},
                 {"add", "acme"}, {"add", "Zeta"}, {"add", "Acme Corp"}, {"add", "Acme"},
                 {"user", "assign", "adam", "acme"}, {"user", "assign", "adam", "Zeta"},
                 {"user", "assign", "adam", "Acme Corp"}, {"user", "assign", "adam", "Acme"}},
                "",
                {"user", "list"},
                "User #3: \n  (no orgs)\nUser #2: Zoe\n  (no orgs)\n"
                "User #1: adam\n  Org #4: Acme\n  Org #3: Acme Corp\n  Org #2: Zeta\n  Org #1: acme\n",
                "",
                0},
        CliCase{"UserListMembershipFails",
                {{"user", "add", "a", "p"}, {"user", "add", "b", "p"}, {"add", "Acme"}, {"add", "Good"},
                 {"user", "assign", "a", "Acme"}, {"user", "assign", "b", "Good"}},
                "UPDATE orgs SET created_at = x'01' WHERE name = 'Acme'",
                {"user", "list"},
                "User #1: a\n  (error listing orgs: scanning org: reading column 2 (created_at): cannot store a BLOB "
                "value in a point-in-time field)\nUser #2: b\n  Org #2: Good\n",
                "",
                0},
        CliCase{"UserListFails", {{"user", "add", "a", "p"}}, "UPDATE users SET created_at = NULL", {"user", "list"},
                "",
                "Error: Listing users: scanning user: reading column 2 (created_at): cannot store a NULL value in a "
                "point-in-time field\n",
                1},
        CliCase{"Assign", {{"user", "add", "alice", "p"}, {"add", "Acme"}}, "", {"user", "assign", "alice", "Acme"},
                "Assigned user #1 (alice) to org #1 (Acme)\n", "", 0, "SELECT user_id, org_id FROM user_orgs",
                "1|1\n"},
        CliCase{"AssignTwice", {{"user", "add", "alice", "p"}, {"add", "Acme"}, {"user", "assign", "alice", "Acme"}},
                "", {"user", "assign", "alice", "Acme"}, "",
                "Error: Assigning user to org: assigning user to org: UNIQUE constraint failed: user_orgs.user_id, "
                "user_orgs.org_id\n",
                1, "SELECT count(*) FROM user_orgs", "1\n"},
        CliCase{"AssignBothMissing", {}, "", {"user", "assign", "ghost", "Nope"}, "", "User not found: ghost\n", 1},
        CliCase{"AssignOrgMissing", {{"user", "add", "alice", "p"}}, "", {"user", "assign", "alice", "Nope"}, "",
                "Org not found: Nope\n", 1},
        CliCase{"Unassign", {{"user", "add", "alice", "p"}, {"add", "Acme"}, {"user", "assign", "alice", "Acme"}}, "",
                {"user", "unassign", "alice", "Acme"}, "Removed user #1 (alice) from org #1 (Acme)\n", "", 0,
                "SELECT count(*) FROM user_orgs", "0\n"},
        CliCase{"UnassignLeavesTheOtherMembers",
                {{"user", "add", "alice", "p"}, {"user", "add", "bob", "p"}, {"add", "Acme"}, {"add", "Beta"},
                 {"user", "assign", "alice", "Acme"}, {"user", "assign", "bob", "Acme"},
                 {"user", "assign", "alice", "Beta"}},
                "",
                {"user", "unassign", "alice", "Acme"},
                "Removed user #1 (alice) from org #1 (Acme)\n",
                "",
                0,
                "SELECT user_id, org_id FROM user_orgs ORDER BY id",
                "2|1\n1|2\n"},
        CliCase{"UnassignNonMember", {{"user", "add", "alice", "p"}, {"add", "Acme"}}, "",
                {"user", "unassign", "alice", "Acme"}, "Removed user #1 (alice) from org #1 (Acme)\n", "", 0},
        CliCase{"UnassignUserMissing", {{"add", "Acme"}}, "", {"user", "unassign", "ghost", "Acme"}, "",
                "User not found: ghost\n", 1}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// The service may refuse a change (here through triggers) or leave a row the
// store cannot read; each command reports it with its own context.
std::string Refuse(const std::string& when, const std::string& table) {
  // Refuse("INSERT", "orgs") gives "CREATE TRIGGER refuse_orgs BEFORE INSERT ON orgs BEGIN SELECT
  // RAISE(ABORT, 'refused by service'); END". The abort message then ends the error, after the
  // command's context such as "Creating org: creating org: ".
  return "CREATE TRIGGER refuse_" + table + " BEFORE " + when + " ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'refused by service'); END";
}
// The column number belongs to the org lookup. The user lookup reports created_at as column 3, so
// that case spells out its own message.
const std::string kNullCreated = "reading column 2 (created_at): cannot store a NULL value in a point-in-time field";
// Shared setup steps: the user and the org each get ID 1, and the assignment depends on both
// existing.
const Argv kAlice{"user", "add", "alice", "p"};
const Argv kAcme{"add", "Acme"};
const Argv kAliceInAcme{"user", "assign", "alice", "Acme"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    StoreFailures, Cli,
    ::testing::Values(
        CliCase{"CreatingOrg", {{"list"}}, Refuse("INSERT", "orgs"), {"add", "Acme"}, "",
                "Error: Creating org: creating org: refused by service\n", 1, "SELECT count(*) FROM orgs", "0\n"},
        CliCase{"LookingUpOrgForRm", {kAcme}, "UPDATE orgs SET created_at = NULL", {"rm", "Acme"}, "",
                "Error: Looking up org: querying org: " + kNullCreated + "\n", 1, "SELECT count(*) FROM orgs",
                "1\n"},
        CliCase{"LookingUpOrgForDomainRm", {kAcme}, "UPDATE orgs SET created_at = NULL",
                {"domain", "rm", "Acme", "x"}, "", "Error: Looking up org: querying org: " + kNullCreated + "\n", 1},
        CliCase{"LookingUpOrgForAssign", {kAlice, kAcme}, "UPDATE orgs SET created_at = NULL",
                {"user", "assign", "alice", "Acme"}, "",
                "Error: Looking up org: querying org: " + kNullCreated + "\n", 1},
        CliCase{"DeletingDomain", {kAcme, {"domain", "add", "Acme", "x.com"}}, Refuse("DELETE", "org_domains"),
                {"domain", "rm", "Acme", "x.com"}, "", "Error: Deleting domain: refused by service\n", 1,
                "SELECT count(*) FROM org_domains", "1\n"},
        CliCase{"CreatingUser", {{"list"}}, Refuse("INSERT", "users"), {"user", "add", "alice", "p"}, "",
                "Error: Creating user: creating user: refused by service\n", 1},
        CliCase{"LookingUpUser", {kAlice}, "UPDATE users SET created_at = NULL", {"user", "unassign", "alice", "x"},
                "",
                "Error: Looking up user: querying user: reading column 3 (created_at): cannot store a NULL value in "
                "a point-in-time field\n",
                1},
        CliCase{"DeletingUser", {kAlice}, Refuse("DELETE", "users"), {"user", "rm", "alice"}, "",
                "Error: Deleting user: refused by service\n", 1, "SELECT count(*) FROM users", "1\n"},
        CliCase{"AssigningUser", {kAlice, kAcme}, Refuse("INSERT", "user_orgs"), {"user", "assign", "alice", "Acme"},
                "", "Error: Assigning user to org: assigning user to org: refused by service\n", 1},
        CliCase{"RemovingUser", {kAlice, kAcme, kAliceInAcme}, Refuse("DELETE", "user_orgs"),
                {"user", "unassign", "alice", "Acme"}, "", "Error: Removing user from org: refused by service\n", 1,
                "SELECT count(*) FROM user_orgs", "1\n"},
        // Extra arguments after the required ones are ignored.
        CliCase{"AssignIgnoresExtra", {kAlice, kAcme}, "", {"user", "assign", "alice", "Acme", "Other"},
                "Assigned user #1 (alice) to org #1 (Acme)\n", "", 0},
        CliCase{"UnassignIgnoresExtra", {kAlice, kAcme, kAliceInAcme}, "",
                {"user", "unassign", "alice", "Acme", "-db", "x"}, "Removed user #1 (alice) from org #1 (Acme)\n", "",
                0},
        CliCase{"UnassignOrgMissing", {kAlice}, "", {"user", "unassign", "alice", "Nope"}, "",
                "Org not found: Nope\n", 1},
        CliCase{"RmIgnoresExtra", {kAcme, {"add", "B"}}, "", {"rm", "Acme", "B"}, "Deleted org #1: Acme\n", "", 0,
                "SELECT name FROM orgs", "B\n"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// Cases about where the database is, run outside the table.
class CliDatabasePath : public ::testing::Test {
 protected:
  // Same as Cli::Velkit, but the working directory is chosen per call.
  Outcome Velkit(const Argv& args, const std::string& cwd) {
    Argv argv{VELKIT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, InDirectory(cwd));
  }
  TempDir dir_;
};

// Too few arguments (status 1), help (0) and an unknown option (2) all end before the database is
// opened, so "data" stays empty.
TEST_F(CliDatabasePath, TooFewArgumentsCreateNoDatabase) {
  std::filesystem::create_directory(dir_.File("data"));
  EXPECT_EQ(Velkit({"add"}, dir_.path()).status, 1);
  EXPECT_EQ(Velkit({"add", "-h"}, dir_.path()).status, 0);
  EXPECT_EQ(Velkit({"add", "-x", "A"}, dir_.path()).status, 2);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("data")));
}

TEST_F(CliDatabasePath, RelativePathsAreTakenFromTheWorkingDirectory) {
  std::filesystem::create_directories(dir_.File("srv/data"));
  const std::string srv = dir_.File("srv");
  // The relative path is cleaned and taken from the working directory, so "data//./x.db" opens
  // srv/data/x.db.
  EXPECT_EQ(Velkit({"add", "-db", "data//./x.db", "A"}, srv).out, "Created org #1: A\n");
  EXPECT_EQ(Sql(dir_.File("srv/data/x.db"), "SELECT name FROM orgs"), "A\n");
  // A different spelling of the same file reaches the same database, so the new org gets ID 2.
  EXPECT_EQ(Velkit({"add", "-db=../srv/data/x.db", "B"}, srv).out, "Created org #2: B\n");
  // "-x" is taken as the value of -db, not as an option, so a database file named "-x" appears in
  // srv and its first org is #1.
  EXPECT_EQ(Velkit({"add", "-db", "-x", "C"}, srv).out, "Created org #1: C\n");
  EXPECT_EQ(Sql(dir_.File("srv/-x"), "SELECT name FROM orgs"), "C\n");
  // When -db is repeated, the last value wins, and the earlier path is never created.
  EXPECT_EQ(Velkit({"add", "-db", "first.db", "-db", "second.db", "D"}, srv).out, "Created org #1: D\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("srv/first.db")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("srv/second.db")));
  // An absolute path, from anywhere.
  const Outcome absolute = Velkit({"list", "-db=" + dir_.File("srv/data/x.db")}, "/");
  EXPECT_EQ(absolute.out, "Org #1: A\n  (no domains)\nOrg #2: B\n  (no domains)\n");
  EXPECT_EQ(absolute.status, 0);
}

TEST_F(CliDatabasePath, NotADatabaseIsLeftAsItWas) {
  const std::string path = dir_.File("notes.txt");
  // 8192 bytes that do not form a SQLite header.
  WriteFile(path, std::string(8192, 'n'));
  const Outcome result = Velkit({"add", "-db", path, "Acme"}, dir_.path());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(MaskLogTime(result.err),
            "<time> warning: could not enable WAL mode: file is not a database\n"
            "Error: Opening database: enabling foreign keys: file is not a database\n");
  EXPECT_EQ(result.status, 1);
  // The failed open leaves the file byte for byte as it was, not rewritten or converted.
  EXPECT_EQ(ReadFile(path), std::string(8192, 'n'));
}

TEST_F(CliDatabasePath, AnEmptyFileBecomesADatabase) {
  const std::string path = dir_.File("empty.db");
  // A zero-length file is accepted as a new, empty database.
  WriteFile(path, "");
  const Outcome result = Velkit({"list", "-db", path}, dir_.path());
  EXPECT_EQ(result.out, "No organizations configured.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Sql(path, "PRAGMA journal_mode"), "wal\n");
}

TEST_F(CliDatabasePath, TheStoredHashVerifiesTheTypedPassword) {
  std::filesystem::create_directory(dir_.File("data"));
  // Bytes of 0x80 and above, and a percent sign: the password goes in as bytes.
  const std::string password = "p\xc3\xa4ss %s\xff";
  ASSERT_EQ(Velkit({"user", "add", "u1", password}, dir_.path()).status, 0);
  ASSERT_EQ(Velkit({"user", "add", "u2", password}, dir_.path()).status, 0);
  const std::string hashes = Sql(dir_.File("data/lumarch.db"), "SELECT password_hash FROM users ORDER BY id");
  // Two 60-character hashes, each followed by a newline: 61 + 61 = 122.
  ASSERT_EQ(hashes.size(), 122u);
  // The same password hashed twice gives different hashes because each user gets a fresh salt.
  EXPECT_NE(hashes.substr(0, 60), hashes.substr(61, 60));  // different salts
  for (const std::string& hash : {hashes.substr(0, 60), hashes.substr(61, 60)}) {
    // libxcrypt's "$2b$" is the published algorithm that "$2a$" names elsewhere.
    std::string setting = hash;
    // Index 2 is the version letter after "$2", so "$2a$..." becomes "$2b$...". Hashing with that
    // setting must return the setting unchanged.
    setting[2] = 'b';
    auto data = std::make_unique<crypt_data>();
    const char* again = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again), setting);
  }
}

}  // namespace
}  // namespace velkit
