#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace db {
namespace {

using velkit::testing::ReadFile;
using velkit::testing::Sql;
using velkit::testing::TempDir;
using velkit::testing::WriteFile;

// What InitDB wrote to standard error, and its result.
struct Opened {
  Result<std::unique_ptr<Database>> database;
  std::string err;
};

Opened Open(const std::string& path) {
  ::testing::internal::CaptureStderr();
  auto database = InitDB(path);
  return Opened{std::move(database), ::testing::internal::GetCapturedStderr()};
}

// The value a pragma reads on one of the database's own connections.
std::string PragmaOnPool(Database& database, const std::string& pragma) {
  auto connection = database.Acquire();
  EXPECT_TRUE(connection.has_value());
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2((*connection)->handle(), pragma.c_str(), -1, &statement, nullptr);
  std::string value;
  if (sqlite3_step(statement) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  return value;
}

TEST(InitDB, CreatesTheWholeSchemaInWalMode) {
  TempDir dir;
  const std::string path = dir.File("new.db");
  Opened opened = Open(path);
  ASSERT_TRUE(opened.database.has_value()) << opened.database.error().message();
  EXPECT_EQ(opened.err, "");

  EXPECT_EQ(Sql(path, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Sql(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "field_group_members\nfield_groups\nform_fields\nmarkdown_versions\norg_domains\norgs\npdfs\n"
            "prompt_overrides\nprompt_versions\nsessions\nsqlite_sequence\nuser_orgs\nusers\n");
  EXPECT_EQ(Sql(path, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"),
            "idx_form_fields_pdf_id|form_fields\nidx_form_fields_group_id|form_fields\n"
            "idx_org_domains_domain|org_domains\nidx_sessions_token|sessions\n"
            "idx_user_orgs_user_id|user_orgs\nidx_user_orgs_org_id|user_orgs\n"
            "idx_field_groups_pdf_id|field_groups\nidx_field_group_members_group_id|field_group_members\n"
            "idx_prompt_overrides_org_type|prompt_overrides\nidx_prompt_overrides_pdf_type|prompt_overrides\n"
            "idx_markdown_versions_pdf_id|markdown_versions\nidx_prompt_versions_override_id|prompt_versions\n");
  // The statement text is kept with its layout.
  EXPECT_EQ(Sql(path, "SELECT sql FROM sqlite_master WHERE name = 'orgs'"),
            "CREATE TABLE orgs (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tname TEXT NOT NULL,\n"
            "\t\tcreated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n\t\tupdated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n\t)\n");
  EXPECT_EQ(Sql(path, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('prompt_overrides') "
                      "WHERE name = 'is_active'"),
            "is_active|BOOLEAN|1|1\n");
  EXPECT_EQ(Sql(path, "SELECT sql FROM sqlite_master WHERE name = 'idx_prompt_overrides_org_type'"),
            "CREATE INDEX idx_prompt_overrides_org_type ON prompt_overrides(org_id, prompt_type)\n");
}

TEST(InitDB, TheSchemaTextHoldsTwentyFourStatements) {
  size_t statements = 0;
  for (char c : schema) statements += c == ';';
  EXPECT_EQ(statements, 24u);
}

TEST(InitDB, EveryConnectionCarriesItsSettings) {
  TempDir dir;
  auto database = InitDB(dir.File("x.db"));
  ASSERT_TRUE(database.has_value());
  EXPECT_EQ(PragmaOnPool(**database, "PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(PragmaOnPool(**database, "PRAGMA locking_mode"), "normal");
  EXPECT_EQ(PragmaOnPool(**database, "PRAGMA synchronous"), "1");
  EXPECT_EQ(PragmaOnPool(**database, "PRAGMA foreign_keys"), "1");
  EXPECT_TRUE(sqlite3_threadsafe());
}

TEST(InitDB, OpeningAgainChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("x.db");
  ASSERT_TRUE(Open(path).database.has_value());
  const std::string before = Sql(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name") +
                             Sql(path, "PRAGMA schema_version");
  Opened again = Open(path);
  ASSERT_TRUE(again.database.has_value());
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(Sql(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name") + Sql(path, "PRAGMA schema_version"),
            before);
}

TEST(InitDB, MigratesAnOlderPromptOverridesTable) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  Sql(path,
      "CREATE TABLE prompt_overrides (id INTEGER PRIMARY KEY AUTOINCREMENT, org_id INTEGER, pdf_id INTEGER, "
      "prompt_type TEXT NOT NULL, prompt_content TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
      "INSERT INTO prompt_overrides (prompt_type, prompt_content) VALUES ('a', 'x'), ('b', 'y');");
  Opened opened = Open(path);
  ASSERT_TRUE(opened.database.has_value()) << opened.database.error().message();
  EXPECT_EQ(opened.err, "");
  EXPECT_EQ(Sql(path, "SELECT prompt_type, is_active FROM prompt_overrides ORDER BY id"), "a|1\nb|1\n");
}

// "YYYY/MM/DD HH:MM:SS " then the message.
void ExpectLogLine(const std::string& line, const std::string& message) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  ASSERT_TRUE(std::regex_search(line, kPrefix)) << line;
  EXPECT_EQ(line.substr(20), message);
}

struct OpenFailure {
  std::string name;
  std::function<std::string(const TempDir&)> make_path;  // arranges the fault, returns the path
  std::string cause;
};

class InitDBFailures : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(InitDBFailures, WarnThenFailWithTheCause) {
  TempDir dir;
  const std::string path = GetParam().make_path(dir);
  const bool existed = std::filesystem::exists(path);
  const std::string contents = existed && !std::filesystem::is_directory(path) ? ReadFile(path) : "";
  Opened opened = Open(path);
  ASSERT_FALSE(opened.database.has_value());
  EXPECT_EQ(opened.database.error().message(), "enabling foreign keys: " + GetParam().cause);
  ASSERT_NE(opened.database.error().cause(), nullptr);
  EXPECT_EQ(opened.database.error().cause()->message(), GetParam().cause);
  ExpectLogLine(opened.err, "warning: could not enable WAL mode: " + GetParam().cause + "\n");
  // Nothing was created or changed.
  EXPECT_EQ(std::filesystem::exists(path), existed);
  if (existed && !std::filesystem::is_directory(path)) {
    EXPECT_EQ(ReadFile(path), contents);
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InitDBFailures,
    ::testing::Values(
        OpenFailure{"MissingDirectory", [](const TempDir& d) { return d.File("missing/x.db"); },
                    "unable to open database file: no such file or directory"},
        OpenFailure{"Directory",
                    [](const TempDir& d) {
                      std::filesystem::create_directory(d.File("sub"));
                      return d.File("sub");
                    },
                    "unable to open database file: is a directory"},
        OpenFailure{"NotADatabase",
                    [](const TempDir& d) {
                      WriteFile(d.File("notes.txt"), std::string(4096, 'x'));
                      return d.File("notes.txt");
                    },
                    "file is not a database"}),
    [](const auto& info) { return info.param.name; });

TEST(InitDB, AnEmptyFileBecomesANewDatabase) {
  TempDir dir;
  const std::string path = dir.File("empty.db");
  WriteFile(path, "");
  Opened opened = Open(path);
  ASSERT_TRUE(opened.database.has_value()) << opened.database.error().message();
  EXPECT_EQ(opened.err, "");
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "13\n");
}

TEST(InitDB, TakesAPathWithAQuestionMarkAsTheWholeFileName) {
  TempDir dir;
  const std::string path = dir.File("odd?mode=ro&x=%zz;");
  auto database = InitDB(path);
  ASSERT_TRUE(database.has_value()) << database.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(PragmaOnPool(**database, "PRAGMA busy_timeout"), "10000");
}

TEST(Database, AFailedOpenLeavesNothingAndTheNextStatementTriesAgain) {
  TempDir dir;
  Database database(dir.File("later/x.db"), 10000);
  auto failed = database.Exec("SELECT 1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "unable to open database file: no such file or directory");
  EXPECT_EQ(failed.error().sqlite_code(), SQLITE_CANTOPEN);
  std::filesystem::create_directory(dir.File("later"));
  EXPECT_TRUE(database.Exec("CREATE TABLE t (x)").has_value());
  EXPECT_EQ(Sql(dir.File("later/x.db"), "SELECT name FROM sqlite_master"), "t\n");
}

TEST(Database, ReusesOneConnectionForStatementsInTurn) {
  TempDir dir;
  Database database(dir.File("x.db"), 10000);
  sqlite3* first = nullptr;
  {
    auto connection = database.Acquire();
    ASSERT_TRUE(connection.has_value());
    first = (*connection)->handle();
  }
  auto again = database.Acquire();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->handle(), first);
  // A second borrower while the first is out gets a connection of its own.
  auto second = database.Acquire();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->handle(), first);
}

}  // namespace
}  // namespace db
