/*
 * Tests for InitDB, which creates or opens a SQLite file, sets it up and returns a Database, and
 * for the connection pool behind Database. The schema tests run InitDB and then read the file back
 * through the Sql helper, so they check what was stored on disk rather than what InitDB reports.
 * Open wraps InitDB and captures what it writes to standard error, so tests can require silence or
 * one warning line. SchemaTables shares one database across all its parameter cases, while
 * InitDBFailures builds a fresh fault for each case. The pool tests cover connection reuse, the
 * limit of two idle connections, the most recently returned connection being lent first, waiting
 * at the open limit, and behaviour after Close.
 */
#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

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
  // The Database result, or the error that tells why InitDB failed.
  Result<std::unique_ptr<Database>> database;
  // Everything InitDB wrote to standard error; an empty string means it logged no warning.
  std::string err;
};

// Capture begins just before InitDB and ends with GetCapturedStderr, so only InitDB's own output
// is kept, and gtest's output is not.
Opened Open(const std::string& path) {
  ::testing::internal::CaptureStderr();
  auto database = InitDB(path);
  return Opened{std::move(database), ::testing::internal::GetCapturedStderr()};
}

// The value a pragma reads on one connection.
std::string PragmaOn(Connection& connection, const std::string& pragma) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(connection.handle(), pragma.c_str(), -1, &statement, nullptr);
  std::string value;
  // Only the first column of the first row is read; a statement that yields no row leaves value
  // empty.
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

  // WAL mode is stored in the database file, so a separate reader still sees it after InitDB
  // returns.
  EXPECT_EQ(Sql(path, "PRAGMA journal_mode"), "wal\n");
  // sqlite_sequence is created by SQLite itself once any table uses AUTOINCREMENT, which makes 13
  // names for 12 schema tables.
  EXPECT_EQ(Sql(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "field_group_members\nfield_groups\nform_fields\nmarkdown_versions\norg_domains\norgs\npdfs\n"
            "prompt_overrides\nprompt_versions\nsessions\nsqlite_sequence\nuser_orgs\nusers\n");
  // Each index with its table, the columns it covers in order, and whether it is unique.
  EXPECT_EQ(Sql(path,
                "SELECT m.name, m.tbl_name, (SELECT group_concat(name, '+') FROM (SELECT name FROM "
                "pragma_index_info(m.name) ORDER BY seqno)), (SELECT \"unique\" FROM pragma_index_list(m.tbl_name) "
                "WHERE name = m.name) FROM sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL "
                "ORDER BY m.rowid"),
            "idx_form_fields_pdf_id|form_fields|pdf_id|0\n"
            "idx_form_fields_group_id|form_fields|group_id|0\n"
            "idx_org_domains_domain|org_domains|domain|0\n"
            "idx_sessions_token|sessions|token|0\n"
            "idx_user_orgs_user_id|user_orgs|user_id|0\n"
            "idx_user_orgs_org_id|user_orgs|org_id|0\n"
            "idx_field_groups_pdf_id|field_groups|pdf_id|0\n"
            "idx_field_group_members_group_id|field_group_members|group_id|0\n"
            "idx_prompt_overrides_org_type|prompt_overrides|org_id+prompt_type|0\n"
            "idx_prompt_overrides_pdf_type|prompt_overrides|pdf_id+prompt_type|0\n"
            "idx_markdown_versions_pdf_id|markdown_versions|pdf_id|0\n"
            "idx_prompt_versions_override_id|prompt_versions|prompt_override_id|0\n");
  // The statement text is kept with its layout.
  EXPECT_EQ(
      Sql(path, "SELECT sql FROM sqlite_master WHERE name = 'orgs'"),
      "CREATE TABLE orgs (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tname TEXT NOT NULL,\n"
      "\t\tcreated_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n\t\tupdated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n\t)\n");
  // The default is stored as the text 1, and NOT NULL shows as 1.
  EXPECT_EQ(Sql(path,
                "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('prompt_overrides') "
                "WHERE name = 'is_active'"),
            "is_active|BOOLEAN|1|1\n");
  // Checks the stored statement text, not just the index's columns.
  EXPECT_EQ(Sql(path, "SELECT sql FROM sqlite_master WHERE name = 'idx_prompt_overrides_org_type'"),
            "CREATE INDEX idx_prompt_overrides_org_type ON prompt_overrides(org_id, prompt_type)\n");
}

// Twenty-four objects are 12 tables and 12 indexes; sqlite_sequence and the automatic indexes
// behind UNIQUE constraints (whose sql is NULL) are left out, and rowid order is creation order.
TEST(InitDB, CreatesTheTwentyFourObjectsInTheirOrder) {
  TempDir dir;
  const std::string path = dir.File("x.db");
  ASSERT_TRUE(InitDB(path).has_value());
  // prompt_versions and its index come after all the other indexes in creation order.
  EXPECT_EQ(Sql(path,
                "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                "WHERE sql IS NOT NULL AND name != 'sqlite_sequence' ORDER BY rowid)"),
            "orgs org_domains users user_orgs sessions pdfs form_fields field_groups field_group_members "
            "markdown_versions prompt_overrides idx_form_fields_pdf_id idx_form_fields_group_id "
            "idx_org_domains_domain idx_sessions_token idx_user_orgs_user_id idx_user_orgs_org_id "
            "idx_field_groups_pdf_id idx_field_group_members_group_id idx_prompt_overrides_org_type "
            "idx_prompt_overrides_pdf_type idx_markdown_versions_pdf_id prompt_versions "
            "idx_prompt_versions_override_id\n");
  // Every schema table except sqlite_sequence declares this id column, so the count is 12.
  EXPECT_EQ(Sql(path,
                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND sql LIKE "
                "'%id INTEGER PRIMARY KEY AUTOINCREMENT,%'"),
            "12\n");
}

// One table as the service and the tool rely on it: columns (name, declared
// type, NOT NULL, default, primary key), foreign keys and UNIQUE constraints.
struct TableShape {
  // Table name; also used as the parameter's test name and printed form.
  std::string table;
  // Each column as "name type notnull default pk", joined by ", " in declaration order, with "-"
  // for no default.
  std::string columns;
  // Each foreign key as "from>table.to on_delete", sorted, joined by ", "; empty when the table
  // has none.
  std::string foreign_keys;
  // Columns of each UNIQUE constraint joined by "+", constraints sorted and joined by ", "; empty
  // when the table has none.
  std::string unique;
};
// Prints only the table name so failure messages do not dump the long expected strings.
void PrintTo(const TableShape& c, std::ostream* os) { *os << ::testing::PrintToString(c.table); }

class SchemaTables : public ::testing::TestWithParam<TableShape> {
 protected:
  // Creates one database for all twelve cases; the schema tests only read, so they can share it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(InitDB(dir_->File("x.db")).has_value());
  }
  static void TearDownTestSuite() { delete dir_; }
  // Raw pointer because the directory must outlive every case and is freed only in
  // TearDownTestSuite.
  static TempDir* dir_;
};
TempDir* SchemaTables::dir_ = nullptr;

TEST_P(SchemaTables, HaveTheirColumnsKeysAndConstraints) {
  const std::string path = dir_->File("x.db");
  const std::string& table = GetParam().table;
  EXPECT_EQ(Sql(path,
                "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                "coalesce(dflt_value, '-') || ' ' || pk, ', ') FROM pragma_table_info('" +
                    table + "')"),
            GetParam().columns + "\n");
  // group_concat over no rows gives NULL, so coalesce turns that into an empty string; ORDER BY 1
  // makes the order independent of declaration.
  EXPECT_EQ(Sql(path,
                "SELECT coalesce(group_concat(k, ', '), '') FROM (SELECT \"from\" || '>' || \"table\" || '.' "
                "|| \"to\" || ' ' || on_delete AS k FROM pragma_foreign_key_list('" +
                    table + "') ORDER BY 1)"),
            GetParam().foreign_keys + "\n");
  // origin 'u' keeps only indexes made by UNIQUE constraints, excluding primary keys ('pk') and
  // CREATE INDEX indexes ('c').
  EXPECT_EQ(Sql(path,
                "SELECT coalesce(group_concat(c, ', '), '') FROM (SELECT (SELECT group_concat(name, '+') FROM "
                "pragma_index_info(il.name)) AS c FROM pragma_index_list('" +
                    table +
                    "') il "
                    "WHERE il.origin = 'u' ORDER BY 1)"),
            GetParam().unique + "\n");
}

// For example, created_at has type DATETIME, notnull 0, default CURRENT_TIMESTAMP and pk 0.
const std::string kCreated = "created_at DATETIME 0 CURRENT_TIMESTAMP 0";
const std::string kUpdated = "updated_at DATETIME 0 CURRENT_TIMESTAMP 0";
// INTEGER PRIMARY KEY is not declared NOT NULL, so notnull is 0, the default is "-" and pk is 1.
const std::string kId = "id INTEGER 0 - 1";

// The name generator makes each case's test name the table name, such as orgs.
INSTANTIATE_TEST_SUITE_P(
    Tables, SchemaTables,
    ::testing::Values(
        TableShape{"orgs", kId + ", name TEXT 1 - 0, " + kCreated + ", " + kUpdated, "", ""},
        TableShape{"org_domains", kId + ", org_id INTEGER 1 - 0, domain TEXT 1 - 0, " + kCreated + ", " + kUpdated,
                   "org_id>orgs.id CASCADE", "org_id+domain"},
        TableShape{"users", kId + ", username TEXT 1 - 0, password_hash TEXT 1 - 0, " + kCreated, "", "username"},
        TableShape{"user_orgs", kId + ", user_id INTEGER 1 - 0, org_id INTEGER 1 - 0",
                   "org_id>orgs.id CASCADE, user_id>users.id CASCADE", "user_id+org_id"},
        TableShape{"sessions", kId + ", user_id INTEGER 1 - 0, token TEXT 1 - 0, expires_at DATETIME 1 - 0",
                   "user_id>users.id CASCADE", "token"},
        TableShape{"pdfs",
                   kId +
                       ", url TEXT 1 - 0, md5_hash TEXT 1 - 0, org_id INTEGER 0 - 0, status TEXT 1 'pending' 0, "
                       "error TEXT 0 - 0, custom_markdown TEXT 0 - 0, llm_status TEXT 0 'pending' 0, "
                       "llm_error TEXT 0 - 0, " +
                       kCreated,
                   "org_id>orgs.id NO ACTION", "md5_hash"},
        TableShape{"form_fields",
                   kId + ", pdf_id INTEGER 1 - 0, field_index INTEGER 1 - 0, field_name TEXT 1 - 0, "
                         "type TEXT 1 'text' 0, custom_label TEXT 0 - 0, group_id INTEGER 0 - 0, "
                         "llm_suggested_type TEXT 0 - 0",
                   "group_id>field_groups.id SET NULL, pdf_id>pdfs.id CASCADE", ""},
        TableShape{"field_groups", kId + ", pdf_id INTEGER 1 - 0, group_type TEXT 1 - 0, " + kCreated,
                   "pdf_id>pdfs.id CASCADE", ""},
        TableShape{"field_group_members", kId + ", group_id INTEGER 1 - 0, field_id INTEGER 1 - 0",
                   "field_id>form_fields.id CASCADE, group_id>field_groups.id CASCADE", "group_id+field_id"},
        TableShape{"markdown_versions", kId + ", pdf_id INTEGER 1 - 0, markdown TEXT 1 - 0, " + kCreated,
                   "pdf_id>pdfs.id CASCADE", ""},
        TableShape{"prompt_overrides",
                   kId +
                       ", org_id INTEGER 0 - 0, pdf_id INTEGER 0 - 0, prompt_type TEXT 1 - 0, "
                       "prompt_content TEXT 1 - 0, is_active BOOLEAN 1 1 0, " +
                       kCreated + ", " + kUpdated,
                   "org_id>orgs.id CASCADE, pdf_id>pdfs.id CASCADE", ""},
        TableShape{"prompt_versions",
                   kId + ", prompt_override_id INTEGER 1 - 0, prompt_content TEXT 1 - 0, " + kCreated,
                   "prompt_override_id>prompt_overrides.id CASCADE", ""}),
    [](const auto& info) { return info.param.table; });

// foreign_keys and busy_timeout are per-connection settings in SQLite, so each new pool connection
// must set them again.
TEST(InitDB, EveryConnectionCarriesItsSettings) {
  TempDir dir;
  auto database = InitDB(dir.File("x.db"));
  ASSERT_TRUE(database.has_value());
  // The first is the connection InitDB used; holding it makes the pool open a
  // second one, which must carry the same settings.
  auto first = (*database)->Acquire();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = (*database)->Acquire();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Distinct Connection objects prove the pool really opened a second connection rather than
  // lending the first one twice.
  ASSERT_NE(&**first, &**second);
  for (Connection* connection : {&**first, &**second}) {
    // 10000 is the busy timeout in milliseconds; synchronous 1 is NORMAL.
    EXPECT_EQ(PragmaOn(*connection, "PRAGMA busy_timeout"), "10000");
    EXPECT_EQ(PragmaOn(*connection, "PRAGMA locking_mode"), "normal");
    EXPECT_EQ(PragmaOn(*connection, "PRAGMA synchronous"), "1");
    EXPECT_EQ(PragmaOn(*connection, "PRAGMA foreign_keys"), "1");
    // Serialized mode: the connection carries a mutex of its own.
    EXPECT_NE(sqlite3_db_mutex(connection->handle()), nullptr);
  }
}

// schema_version goes up on every schema change, so an unchanged value shows the second open ran
// no DDL at all.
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

// Builds a prompt_overrides table without is_active, holding two rows, before InitDB first sees
// the file.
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
  // Existing rows read is_active 1, so the added column's default applies to rows written before
  // it existed.
  EXPECT_EQ(Sql(path, "SELECT prompt_type, is_active FROM prompt_overrides ORDER BY id"), "a|1\nb|1\n");
}

// "YYYY/MM/DD HH:MM:SS " then the message.
void ExpectLogLine(const std::string& line, const std::string& message) {
  // The prefix is 20 characters: ten for the date, a space, eight for the time, a space.
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // ASSERT here returns only from this helper; the calling test keeps running.
  ASSERT_TRUE(std::regex_search(line, kPrefix)) << line;
  EXPECT_EQ(line.substr(20), message);
}

struct OpenFailure {
  std::string name;
  // Called with the test's TempDir, so anything it creates is removed with that directory.
  std::function<std::string(const TempDir&)> make_path;  // arranges the fault, returns the path
  // The underlying SQLite message, expected both as the wrapped error's cause and in the logged
  // warning.
  std::string cause;
};
void PrintTo(const OpenFailure& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class InitDBFailures : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(InitDBFailures, WarnThenFailWithTheCause) {
  TempDir dir;
  const std::string path = GetParam().make_path(dir);
  // Records whether the path existed and, for a regular file, its bytes, so the test can show
  // InitDB left both unchanged.
  const bool existed = std::filesystem::exists(path);
  const std::string contents = existed && !std::filesystem::is_directory(path) ? ReadFile(path) : "";
  Opened opened = Open(path);
  ASSERT_FALSE(opened.database.has_value());
  // A failure to enter WAL mode only logs a warning; the foreign keys step then fails with the
  // same cause and is what InitDB returns.
  EXPECT_EQ(opened.database.error().message(), "enabling foreign keys: " + GetParam().cause);
  ASSERT_NE(opened.database.error().cause(), nullptr);
  EXPECT_EQ(opened.database.error().cause()->message(), GetParam().cause);
  ExpectLogLine(opened.err, "warning: could not enable WAL mode: " + GetParam().cause + "\n");
  // Nothing was created or changed.
  EXPECT_EQ(std::filesystem::exists(path), existed);
  if (existed && !std::filesystem::is_directory(path)) {
    EXPECT_EQ(ReadFile(path), contents);
  }
  // No WAL file may appear, since WAL was never enabled.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(Faults, InitDBFailures,
                         ::testing::Values(OpenFailure{"MissingDirectory",
                                                       [](const TempDir& d) { return d.File("missing/x.db"); },
                                                       "unable to open database file: no such file or directory"},
                                           OpenFailure{"Directory",
                                                       [](const TempDir& d) {
                                                         std::filesystem::create_directory(d.File("sub"));
                                                         return d.File("sub");
                                                       },
                                                       "unable to open database file: is a directory"},
                                           OpenFailure{"NotADatabase",
                                                       [](const TempDir& d) {
                                                         // A non-empty file that lacks the SQLite header, so
                                                         // opening it fails with "file is not a database".
                                                         WriteFile(d.File("notes.txt"), std::string(4096, 'x'));
                                                         return d.File("notes.txt");
                                                       },
                                                       "file is not a database"}),
                         [](const auto& info) { return info.param.name; });

// SQLite treats a zero-length file as a new empty database, so InitDB builds the full schema in
// it.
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
  // Characters that would mean a URI query and an escape if the path were read as a URI.
  const std::string path = dir.File("odd?mode=ro&x=%zz;");
  auto database = InitDB(path);
  ASSERT_TRUE(database.has_value()) << database.error().message();
  // The file is created under exactly this name, and mode=ro has no effect, since the schema could
  // be written.
  EXPECT_TRUE(std::filesystem::exists(path));
  auto connection = (*database)->Acquire();
  ASSERT_TRUE(connection.has_value());
  // The settings are applied on this connection too, so nothing in the path stopped them from
  // being set.
  EXPECT_EQ(PragmaOn(**connection, "PRAGMA busy_timeout"), "10000");
}

TEST(Database, AFailedOpenLeavesNothingAndTheNextStatementTriesAgain) {
  TempDir dir;
  // The constructor opens nothing, so a missing directory only shows up on the first statement.
  Database database(dir.File("later/x.db"), 10000);
  auto failed = database.Exec("SELECT 1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "unable to open database file: no such file or directory");
  // The error keeps SQLite's own result code besides its message.
  EXPECT_EQ(failed.error().sqlite_code(), SQLITE_CANTOPEN);
  std::filesystem::create_directory(dir.File("later"));
  // The failed attempt left no broken connection in the pool, so this statement opens the file
  // afresh.
  EXPECT_TRUE(database.Exec("CREATE TABLE t (x)").has_value());
  EXPECT_EQ(Sql(dir.File("later/x.db"), "SELECT name FROM sqlite_master"), "t\n");
}

TEST(Database, ReusesOneConnectionForStatementsInTurn) {
  TempDir dir;
  Database database(dir.File("x.db"), 10000);
  sqlite3* first = nullptr;
  {
    // Destroying the PooledConnection at the end of this block hands the connection back to the
    // pool.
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

TEST(Database, KeepsAtMostTwoIdleAndLendsTheLatestFirst) {
  TempDir dir;
  Database database(dir.File("x.db"), 10000);
  // Holding all three at once makes the pool open three separate connections.
  std::vector<PooledConnection> borrowed;
  std::vector<sqlite3*> handles;
  for (int i = 0; i < 3; ++i) {
    auto connection = database.Acquire();
    ASSERT_TRUE(connection.has_value());
    handles.push_back((*connection)->handle());
    borrowed.push_back(std::move(*connection));
  }
  // Returned in order 0, 1, 2: the third finds two idle and is closed.
  borrowed.clear();
  std::vector<PooledConnection> again;
  for (int i = 0; i < 3; ++i) again.push_back(std::move(*database.Acquire()));
  // The most recently returned idle connection is lent first, then the earlier one.
  EXPECT_EQ(again[0]->handle(), handles[1]);
  EXPECT_EQ(again[1]->handle(), handles[0]);
  // The third returned connection was closed rather than kept idle, so this one is newly opened.
  EXPECT_NE(again[2]->handle(), handles[0]);
  EXPECT_NE(again[2]->handle(), handles[1]);
}

TEST(Database, ABorrowerWaitsWhenAllConnectionsAreOut) {
  TempDir dir;
  Database database(dir.File("x.db"), 10000);
  // With a limit of one, a second Acquire must block until the first connection comes back.
  database.SetMaxOpenConnections(1);
  auto first = database.Acquire();
  ASSERT_TRUE(first.has_value());
  sqlite3* const handle = (*first)->handle();
  // Atomic because the main thread reads it while the waiter may still be running.
  std::atomic<bool> got_one{false};
  sqlite3* handed = nullptr;
  std::thread waiter([&] {
    auto second = database.Acquire();
    if (second) handed = (*second)->handle();
    got_one = true;
  });
  // Gives the waiter time to reach Acquire; if it were not blocked, got_one would already be true.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got_one.load());
  { auto returned = std::move(*first); }
  // After join, reading handed is ordered after the waiter's write.
  waiter.join();
  EXPECT_TRUE(got_one.load());
  // The waiter receives the very connection that was returned, not a new one.
  EXPECT_EQ(handed, handle);
}

TEST(Database, LendsNothingAfterClose) {
  TempDir dir;
  Database database(dir.File("x.db"), 10000);
  // Runs a statement first so Close has an open connection to deal with.
  ASSERT_TRUE(database.Exec("SELECT 1").has_value());
  database.Close();
  auto closed = database.Acquire();
  // Acquire reports an error after Close rather than opening a new connection.
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "database is closed");
}

}  // namespace
}  // namespace db
