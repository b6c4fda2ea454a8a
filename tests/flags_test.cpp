/*
 * Checks FlagSet, which parses an argument list against defined options. Each table case defines
 * one text option, db, with a default, parses the arguments, and compares whether parsing stopped,
 * the exit status and the diagnostic text. When parsing goes on, it also compares the option's
 * value and the positional arguments that are left. Two short tests cover the usage text on its
 * own and Quote's escaping.
 */
#include "cmd/velkit/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkit {
namespace {

// Usage text for a set named add that has only the db option: a header naming the set, the option
// with its type, then a tab-indented help line that ends with the default as Quote renders it.
const std::string kAddUsage =
    "Usage of add:\n"
    "  -db string\n"
    "    \tPath to SQLite database (default \"data/lumarch.db\")\n";

// One expected outcome. exit_status is 0 for help requests and 2 for errors. db and positional are
// checked only when stop is false, so the stopping cases leave them empty.
struct ParseCase {
  std::vector<std::string_view> args;
  bool stop;
  int exit_status;
  std::string diagnostic;
  std::string db;
  std::vector<std::string_view> positional;
};
// gtest prints a failing parameter through this overload. Only the arguments are shown, each one
// quoted, so an empty argument is still visible as "".
void PrintTo(const ParseCase& c, std::ostream* os) {
  for (std::string_view arg : c.args) *os << ::testing::PrintToString(std::string(arg)) << ' ';
}

class FlagSetParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagSetParse, GivesOutcomeValueAndPositionalArguments) {
  const ParseCase& c = GetParam();
  FlagSet flags("add");
  flags.DefineString("db", "data/lumarch.db", "Path to SQLite database");
  // A fresh FlagSet per case, so values from an earlier case can't leak into this one.
  const FlagSet::Outcome outcome = flags.Parse(c.args);
  EXPECT_EQ(outcome.stop, c.stop);
  EXPECT_EQ(outcome.exit_status, c.exit_status);
  EXPECT_EQ(outcome.diagnostic, c.diagnostic);
  // A stopped parse has printed help or an error, so its value and leftovers have no meaning and
  // are not compared.
  if (!c.stop) {
    EXPECT_EQ(flags.Value("db"), c.db);
    EXPECT_EQ(flags.Args(), c.positional);
  }
}

// The '=' form splits at the first '=', so "--db=a=b" gives "a=b". "--" ends options and only the
// first one is dropped. A lone "-" or an empty argument counts as positional. A help request stops
// with status 0 and the bare usage. An error stops with status 2 and one message line before the
// usage. Options named with one or two leading dashes are reported with a single dash.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSetParse,
    ::testing::Values(
        ParseCase{{}, false, 0, "", "data/lumarch.db", {}},
        ParseCase{{"Acme"}, false, 0, "", "data/lumarch.db", {"Acme"}},
        ParseCase{{"-db", "x.db", "Acme"}, false, 0, "", "x.db", {"Acme"}},
        ParseCase{{"--db", "x.db", "Acme"}, false, 0, "", "x.db", {"Acme"}},
        ParseCase{{"-db=/srv/x.db", "Acme"}, false, 0, "", "/srv/x.db", {"Acme"}},
        ParseCase{{"--db=a=b", "Acme"}, false, 0, "", "a=b", {"Acme"}}, ParseCase{{"-db="}, false, 0, "", "", {}},
        // A text option takes the next argument even when it looks like an option.
        ParseCase{{"-db", "-x", "Acme"}, false, 0, "", "-x", {"Acme"}},
        ParseCase{{"-db", "first.db", "-db", "second.db", "Acme"}, false, 0, "", "second.db", {"Acme"}},
        ParseCase{{"--", "-x"}, false, 0, "", "data/lumarch.db", {"-x"}},
        ParseCase{{"--", "--", "a"}, false, 0, "", "data/lumarch.db", {"--", "a"}},
        ParseCase{{"-"}, false, 0, "", "data/lumarch.db", {"-"}},
        ParseCase{{"", "-db", "x"}, false, 0, "", "data/lumarch.db", {"", "-db", "x"}},
        // Options end at the first positional argument.
        ParseCase{{"Acme", "-db", "other.db"}, false, 0, "", "data/lumarch.db", {"Acme", "-db", "other.db"}},
        ParseCase{{"-h"}, true, 0, kAddUsage, "", {}}, ParseCase{{"-help"}, true, 0, kAddUsage, "", {}},
        ParseCase{{"--help"}, true, 0, kAddUsage, "", {}}, ParseCase{{"-help=1"}, true, 0, kAddUsage, "", {}},
        ParseCase{{"-h=", "Acme"}, true, 0, kAddUsage, "", {}},
        ParseCase{{"-x", "Acme"}, true, 2, "flag provided but not defined: -x\n" + kAddUsage, "", {}},
        ParseCase{{"--x"}, true, 2, "flag provided but not defined: -x\n" + kAddUsage, "", {}},
        ParseCase{{"-x=1"}, true, 2, "flag provided but not defined: -x\n" + kAddUsage, "", {}},
        ParseCase{{"-Db"}, true, 2, "flag provided but not defined: -Db\n" + kAddUsage, "", {}},
        ParseCase{{"-db"}, true, 2, "flag needs an argument: -db\n" + kAddUsage, "", {}},
        ParseCase{{"---db"}, true, 2, "bad flag syntax: ---db\n" + kAddUsage, "", {}},
        ParseCase{{"-=x"}, true, 2, "bad flag syntax: -=x\n" + kAddUsage, "", {}},
        ParseCase{{"--=x"}, true, 2, "bad flag syntax: --=x\n" + kAddUsage, "", {}},
        // The first failure wins, even with a help request after it.
        ParseCase{{"-x", "-h"}, true, 2, "flag provided but not defined: -x\n" + kAddUsage, "", {}},
        ParseCase{{"-db", "a", "-h"}, true, 0, kAddUsage, "", {}}));

// The header takes the name given to the constructor, here one containing a dash.
TEST(FlagSetUsage, NamesTheOptionSet) {
  FlagSet flags("domain-add");
  flags.DefineString("db", "data/lumarch.db", "Path to SQLite database");
  EXPECT_EQ(flags.Usage(),
            "Usage of domain-add:\n  -db string\n    \tPath to SQLite database (default \"data/lumarch.db\")\n");
}

// Double quote, backslash, newline and tab get backslash escapes. Another control byte becomes \x
// with two hex digits, so byte 1 comes out as \x01.
TEST(Quote, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(Quote("data/lumarch.db"), "\"data/lumarch.db\"");
  EXPECT_EQ(Quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\x01\"");
}

}  // namespace
}  // namespace velkit
