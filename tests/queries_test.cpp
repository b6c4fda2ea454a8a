/*
 * Tests the org, domain, user and membership queries against a real SQLite file. Each test gets a
 * new database from InitDB in a temporary directory and calls the query functions on the fixture's
 * Database. Results are checked either from the returned values or through Service, which reads
 * the same file on a separate connection. Single operations return a Result. Lookups return a
 * Result holding an optional: the outer value means the query ran, the inner one means a row
 * matched. Listings return records plus an optional error. Beyond plain success, the tests cover
 * constraint failures, cascades, byte-exact matching and ordering, time columns in several storage
 * classes, and failures partway through a listing or at open time.
 */
#include "internal/db/queries.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace db {
namespace {

using velkit::testing::Sql;
using velkit::testing::TempDir;

// A fresh database in a temporary directory, opened as the tool opens it.
class Store : public ::testing::Test {
 protected:
  // A fatal ASSERT here ends SetUp, and gtest then skips the test body, so no test runs with
  // database_ still null.
  void SetUp() override {
    path_ = dir_.File("store.db");
    auto database = InitDB(path_);
    ASSERT_TRUE(database.has_value()) << database.error().message();
    database_ = std::move(*database);
  }

  // SQL on another connection, as the service would run it.
  std::string Service(const std::string& sql) { return Sql(path_, sql); }

  // Uses EXPECT rather than ASSERT because the helper returns a value. On failure the error is
  // recorded and a default Org comes back, so the test carries on with a failure already logged.
  models::Org MustCreateOrg(std::string_view name) {
    auto org = CreateOrg(*database_, name);
    EXPECT_TRUE(org.has_value()) << org.error().message();
    return org.value_or(models::Org{});
  }
  // The default hash is for tests where the stored hash doesn't matter.
  models::User MustCreateUser(std::string_view name, std::string_view hash = "$2a$10$hash") {
    auto user = CreateUser(*database_, name, hash);
    EXPECT_TRUE(user.has_value()) << user.error().message();
    return user.value_or(models::User{});
  }

  // Collects names in record order, so a test can compare a whole ordering in one check.
  static std::vector<std::string> Names(const std::vector<models::Org>& orgs) {
    std::vector<std::string> names;
    for (const auto& org : orgs) names.push_back(org.Name);
    return names;
  }

  TempDir dir_;
  std::string path_;
  // Declared after dir_ and path_, so it is destroyed first and the store is closed before the
  // directory object goes away.
  std::unique_ptr<Database> database_;
};

// A time the schema's defaults wrote just now: UTC, whole seconds.
void ExpectInsertTime(const models::Time& time) {
  EXPECT_EQ(time.offset_seconds, 0);
  EXPECT_EQ(time.nanos, 0);
  // The 5-second slack covers the time between the insert and this check. The formatted time is
  // printed on failure.
  EXPECT_LE(std::abs(time.unix_seconds - static_cast<int64_t>(std::time(nullptr))), 5) << time.Format();
}

// Ids start at 1. A duplicate name and an empty name are both accepted. The creation and update
// times are set to the same value on insert.
TEST_F(Store, CreateOrgReturnsTheStoredRow) {
  const models::Org first = MustCreateOrg("Acme");
  const models::Org second = MustCreateOrg("Acme");
  const models::Org empty = MustCreateOrg("");
  EXPECT_EQ(first.ID, 1);
  EXPECT_EQ(second.ID, 2);
  EXPECT_EQ(empty.ID, 3);
  EXPECT_EQ(first.Name, "Acme");
  ExpectInsertTime(first.CreatedAt);
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
  // The empty name is stored as text, not NULL.
  EXPECT_EQ(Service("SELECT id, typeof(name), length(name) FROM orgs WHERE id = 3"), "3|text|0\n");
}

// After id 3 is deleted, the next insert gets 4 rather than reusing 3.
TEST_F(Store, IdentifiersAreNeverHandedOutTwice) {
  MustCreateOrg("a");
  MustCreateOrg("b");
  const models::Org third = MustCreateOrg("c");
  ASSERT_TRUE(DeleteOrg(*database_, third.ID).has_value());
  EXPECT_EQ(MustCreateOrg("d").ID, 4);
}

// Two rows share the name Acme. The lookup must return the one with the smaller id. The misses
// differ only by case, a trailing space, being empty or being a prefix, so any loose matching
// would make one of them hit.
TEST_F(Store, GetOrgByNameMatchesBytesExactly) {
  const models::Org acme = MustCreateOrg("Acme");
  MustCreateOrg("Acme");
  auto found = GetOrgByName(*database_, "Acme");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, acme.ID);  // the smaller of two with one name
  ExpectInsertTime((*found)->CreatedAt);
  for (std::string_view miss : {"acme", "Acme ", "", "Acm"}) {
    auto none = GetOrgByName(*database_, miss);
    ASSERT_TRUE(none.has_value()) << miss;
    EXPECT_FALSE(none->has_value()) << miss;
  }
}

// The expected order is bytewise: "" first, then uppercase before lowercase ("Zeta" before "acme"
// because 'Z' is 0x5A and 'a' is 0x61), a prefix before its extension, and the name starting with
// byte 0xC3 last.
TEST_F(Store, ListOrgsOrdersByBytes) {
  auto empty = ListOrgs(*database_);
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_TRUE(empty.records.empty());
  // The names go in out of order, so the order seen must come from the query itself.
  for (std::string_view name : {"acme", "Acme Corp", "Zeta", "Acme", "\xc3\xa9t\xc3\xa9", ""}) MustCreateOrg(name);
  auto orgs = ListOrgs(*database_);
  ASSERT_FALSE(orgs.error.has_value()) << orgs.error->message();
  EXPECT_EQ(Names(orgs.records),
            (std::vector<std::string>{"", "Acme", "Acme Corp", "Zeta", "acme", "\xc3\xa9t\xc3\xa9"}));
}

// Uniqueness is on the pair of org and domain. The same domain is allowed in another org, a
// different letter case is allowed, and so is an empty domain. The error wraps SQLite's message
// behind "adding org domain: ", keeps the raw message as its cause and exposes SQLITE_CONSTRAINT
// as its code.
TEST_F(Store, DomainsAreUniqueWithinTheirOrganization) {
  const models::Org acme = MustCreateOrg("Acme");
  const models::Org other = MustCreateOrg("Other");
  auto added = AddOrgDomain(*database_, acme.ID, "example.com");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(added->OrgID, acme.ID);
  EXPECT_EQ(added->Domain, "example.com");
  ExpectInsertTime(added->CreatedAt);
  EXPECT_EQ(added->CreatedAt, added->UpdatedAt);

  auto again = AddOrgDomain(*database_, acme.ID, "example.com");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "adding org domain: UNIQUE constraint failed: org_domains.org_id, org_domains.domain");
  ASSERT_NE(again.error().cause(), nullptr);
  EXPECT_EQ(again.error().cause()->message(), "UNIQUE constraint failed: org_domains.org_id, org_domains.domain");
  EXPECT_EQ(again.error().sqlite_code(), SQLITE_CONSTRAINT);

  EXPECT_TRUE(AddOrgDomain(*database_, other.ID, "example.com").has_value());
  EXPECT_TRUE(AddOrgDomain(*database_, acme.ID, "Example.com").has_value());
  EXPECT_TRUE(AddOrgDomain(*database_, acme.ID, "").has_value());

  // Org 999 does not exist. The foreign-key failure shows that the store's connection enforces
  // foreign keys.
  auto missing = AddOrgDomain(*database_, 999, "x.org");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "adding org domain: FOREIGN KEY constraint failed");

  auto domains = GetOrgDomains(*database_, acme.ID);
  ASSERT_FALSE(domains.error.has_value());
  std::vector<std::string> names;
  for (const auto& domain : domains.records) names.push_back(domain.Domain);
  // Acme's three domains come back in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Example.com", "example.com"}));
  EXPECT_TRUE(GetOrgDomains(*database_, 999).records.empty());
  // Four rows: Acme's three and Other's one. The duplicate and the one for the missing org added
  // nothing.
  EXPECT_EQ(Service("SELECT count(*) FROM org_domains"), "4\n");
}

// Deleting with a different case or a missing org is no error and removes nothing. Only the exact
// pair removes the row.
TEST_F(Store, DeleteOrgDomainMatchesExactlyAndIgnoresMisses) {
  const models::Org acme = MustCreateOrg("Acme");
  ASSERT_TRUE(AddOrgDomain(*database_, acme.ID, "example.com").has_value());
  EXPECT_TRUE(DeleteOrgDomain(*database_, acme.ID, "EXAMPLE.com").has_value());
  EXPECT_TRUE(DeleteOrgDomain(*database_, 999, "example.com").has_value());
  EXPECT_EQ(Service("SELECT domain FROM org_domains"), "example.com\n");
  EXPECT_TRUE(DeleteOrgDomain(*database_, acme.ID, "example.com").has_value());
  EXPECT_EQ(Service("SELECT count(*) FROM org_domains"), "0\n");
}

TEST_F(Store, DeleteOrgCascadesToWhatBelongsToIt) {
  const models::Org acme = MustCreateOrg("Acme");
  const models::Org keep = MustCreateOrg("Keep");
  const models::User user = MustCreateUser("alice");
  ASSERT_TRUE(AddOrgDomain(*database_, acme.ID, "acme.com").has_value());
  ASSERT_TRUE(AddOrgDomain(*database_, keep.ID, "keep.com").has_value());
  ASSERT_TRUE(AssignUserToOrg(*database_, user.ID, acme.ID).has_value());
  ASSERT_TRUE(AssignUserToOrg(*database_, user.ID, keep.ID).has_value());
  // The prompt tables are filled through Service. Org ids 1 and 2 are Acme and Keep, and override
  // ids 1 and 2 follow the insert order, so version v1 belongs to Acme.
  Service(
      "INSERT INTO prompt_overrides (org_id, prompt_type, prompt_content) VALUES (1, 'a', 'x'), (2, 'b', 'y');"
      "INSERT INTO prompt_versions (prompt_override_id, prompt_content) VALUES (1, 'v1'), (2, 'v2');");

  // Deleting Acme must remove its domains, memberships, overrides and their versions. Keep's rows
  // and the user must stay.
  ASSERT_TRUE(DeleteOrg(*database_, acme.ID).has_value());
  EXPECT_EQ(Service("SELECT name FROM orgs"), "Keep\n");
  EXPECT_EQ(Service("SELECT domain FROM org_domains"), "keep.com\n");
  EXPECT_EQ(Service("SELECT org_id FROM user_orgs"), "2\n");
  EXPECT_EQ(Service("SELECT prompt_type FROM prompt_overrides"), "b\n");
  EXPECT_EQ(Service("SELECT prompt_content FROM prompt_versions"), "v2\n");
  EXPECT_EQ(Service("SELECT username FROM users"), "alice\n");
  EXPECT_TRUE(GetOrgDomains(*database_, acme.ID).records.empty());
  // Deleting an id that does not exist succeeds.
  EXPECT_TRUE(DeleteOrg(*database_, 999).has_value());
}

// A pdfs row points at the org, and the delete fails. The counts that follow show that none of the
// org's domains or memberships were removed either. Unlike AddOrgDomain, this error is SQLite's
// bare message with no prefix and no cause.
TEST_F(Store, DeleteOrgReferencedByADocumentFailsAndKeepsEverything) {
  const models::Org acme = MustCreateOrg("Acme");
  const models::User user = MustCreateUser("alice");
  ASSERT_TRUE(AddOrgDomain(*database_, acme.ID, "acme.com").has_value());
  ASSERT_TRUE(AssignUserToOrg(*database_, user.ID, acme.ID).has_value());
  Service("INSERT INTO pdfs (url, md5_hash, org_id) VALUES ('http://x/a.pdf', 'abc', 1)");

  auto deleted = DeleteOrg(*database_, acme.ID);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(deleted.error().cause(), nullptr);
  EXPECT_EQ(Service("SELECT count(*) FROM orgs; "), "1\n");
  EXPECT_EQ(Service("SELECT count(*) FROM org_domains"), "1\n");
  EXPECT_EQ(Service("SELECT count(*) FROM user_orgs"), "1\n");
}

// Rows the service may leave behind, read the way the store reads time columns.
struct TimeValueCase {
  // A raw SQL literal, inserted as written so it bypasses the schema defaults.
  std::string sql_value;
  // What Format() must give for that literal.
  std::string formatted;
};
void PrintTo(const TimeValueCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.sql_value); }

class StoredTimes : public Store, public ::testing::WithParamInterface<TimeValueCase> {};

// Text without an offset is read as UTC. Text with a fraction and an offset keeps both. Text that
// does not parse becomes the zero time 0001-01-01 instead of an error. A small integer is read as
// Unix seconds: 86400 gives 1970-01-02. The large integer 2000000000000 matches its expected value
// only when read as milliseconds: 2000000000000 / 1000 = 2000000000 seconds, which is
// 2033-05-18T03:33:20Z.
TEST_P(StoredTimes, AreReadByStorageClass) {
  Service("INSERT INTO orgs (name, created_at, updated_at) VALUES ('t', " + GetParam().sql_value + ", " +
          GetParam().sql_value + ")");
  auto org = GetOrgByName(*database_, "t");
  ASSERT_TRUE(org.has_value()) << org.error().message();
  ASSERT_TRUE(org->has_value());
  EXPECT_EQ((*org)->CreatedAt.Format(), GetParam().formatted);
  EXPECT_EQ((*org)->UpdatedAt.Format(), GetParam().formatted);
  // The same through the alias of the membership query.
  const models::User user = MustCreateUser("u");
  // The user is new and belongs only to this org, so the membership query returns exactly one
  // record.
  ASSERT_TRUE(AssignUserToOrg(*database_, user.ID, (*org)->ID).has_value());
  auto orgs = GetUserOrgs(*database_, user.ID);
  ASSERT_FALSE(orgs.error.has_value()) << orgs.error->message();
  ASSERT_EQ(orgs.records.size(), 1u);
  EXPECT_EQ(orgs.records[0].CreatedAt.Format(), GetParam().formatted);
}

INSTANTIATE_TEST_SUITE_P(Values, StoredTimes,
                         ::testing::Values(TimeValueCase{"'2024-03-05 14:07:09'", "2024-03-05T14:07:09Z"},
                                           TimeValueCase{"'2024-03-05T14:07:09.25+02:00'",
                                                         "2024-03-05T14:07:09.25+02:00"},
                                           TimeValueCase{"'5 March 2024'", "0001-01-01T00:00:00Z"},
                                           TimeValueCase{"86400", "1970-01-02T00:00:00Z"},
                                           TimeValueCase{"2000000000000", "2033-05-18T03:33:20Z"}));

struct UnreadableCase {
  // The SQL literal stored in created_at.
  std::string sql_value;
  // The storage-class name the error message must contain.
  std::string kind;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.sql_value); }

class UnreadableTimes : public Store, public ::testing::WithParamInterface<UnreadableCase> {};

// NULL, REAL and BLOB values fail the read rather than turning into a zero time. The error names
// the column by index and name. Lookups prefix it with "querying org: " and listings with
// "scanning org: ". A scan error discards the whole listing, unlike the interrupted listings
// further down, which keep their rows.
TEST_P(UnreadableTimes, FailTheReadNamingColumnAndKinds) {
  MustCreateOrg("fine");
  // Only created_at is set, so updated_at takes its default and the failure can point only at
  // created_at.
  Service("INSERT INTO orgs (name, created_at) VALUES ('bad', " + GetParam().sql_value + ")");
  const std::string read_error = "reading column 2 (created_at): cannot store a " + GetParam().kind +
                                 " value in a point-in-time field";

  auto org = GetOrgByName(*database_, "bad");
  ASSERT_FALSE(org.has_value());
  EXPECT_EQ(org.error().message(), "querying org: " + read_error);

  auto orgs = ListOrgs(*database_);
  ASSERT_TRUE(orgs.error.has_value());
  EXPECT_EQ(orgs.error->message(), "scanning org: " + read_error);
  EXPECT_TRUE(orgs.records.empty());  // "fine" was read first, and is dropped

  const models::User user = MustCreateUser("u");
  // Org 2 is the row named bad, since fine was created first as id 1.
  ASSERT_TRUE(AssignUserToOrg(*database_, user.ID, 2).has_value());
  auto user_orgs = GetUserOrgs(*database_, user.ID);
  ASSERT_TRUE(user_orgs.error.has_value());
  EXPECT_EQ(user_orgs.error->message(), "scanning org: " + read_error);

  // The other organization is still readable on its own.
  auto fine = GetOrgByName(*database_, "fine");
  ASSERT_TRUE(fine.has_value() && fine->has_value());
}

INSTANTIATE_TEST_SUITE_P(Values, UnreadableTimes,
                         ::testing::Values(UnreadableCase{"NULL", "NULL"}, UnreadableCase{"1.5", "REAL"},
                                           UnreadableCase{"x'00'", "BLOB"}));

// A listing reads the time columns of many rows in one go, where a row's two
// columns, or neighbouring rows, often hold the same text and sometimes not.
// Every record must carry its own row's values, also in a later listing after
// the rows changed.
TEST_F(Store, ListingsReadEachRowsOwnTimes) {
  // SQL literals for both time columns and their expected formatted values.
  struct Row {
    std::string created_sql, updated_sql, created, updated;
  };
  // Nineteen fractional digits. Format keeps nine of them, so .1234567890123456789 comes out as
  // .123456789.
  const std::string long_text = "'2024-03-05 14:07:09.1234567890123456789+02:00'";  // longer than 32 bytes
  // Pairs alternate between equal and differing values, neighbouring rows repeat text, and one row
  // mixes unparseable text with an integer. A reader that reused a previous row's or column's
  // value would produce a visible mismatch.
  const std::vector<Row> rows = {
      {"'2024-01-01 00:00:00'", "'2024-01-01 00:00:00'", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"'2024-01-01 00:00:00'", "'2024-01-02 00:00:00'", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"},
      {"'2024-01-02 00:00:00'", "'not a time'", "2024-01-02T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"'2024-01-02 00:00:00+01:00'", "86400", "2024-01-02T00:00:00+01:00", "1970-01-02T00:00:00Z"},
      {long_text, long_text, "2024-03-05T14:07:09.123456789+02:00", "2024-03-05T14:07:09.123456789+02:00"},
      {"'2024-01-02 00:00:00'", "'2024-01-02 00:00:00'", "2024-01-02T00:00:00Z", "2024-01-02T00:00:00Z"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    Service("INSERT INTO orgs (name, created_at, updated_at) VALUES ('o" + std::to_string(i) + "', " +
            rows[i].created_sql + ", " + rows[i].updated_sql + ")");
  }
  auto orgs = ListOrgs(*database_);
  ASSERT_FALSE(orgs.error.has_value()) << orgs.error->message();
  ASSERT_EQ(orgs.records.size(), rows.size());
  // The names o0 to o5 sort bytewise in insertion order, so records[i] lines up with rows[i] in
  // both listings.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(orgs.records[i].CreatedAt.Format(), rows[i].created) << "row " << i;
    EXPECT_EQ(orgs.records[i].UpdatedAt.Format(), rows[i].updated) << "row " << i;
  }

  // The same rows through the membership query, which reads them as well.
  const models::User user = MustCreateUser("u");
  for (const auto& org : orgs.records) ASSERT_TRUE(AssignUserToOrg(*database_, user.ID, org.ID).has_value());
  auto member_of = GetUserOrgs(*database_, user.ID);
  ASSERT_FALSE(member_of.error.has_value()) << member_of.error->message();
  ASSERT_EQ(member_of.records.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(member_of.records[i].CreatedAt.Format(), rows[i].created) << "row " << i;
    EXPECT_EQ(member_of.records[i].UpdatedAt.Format(), rows[i].updated) << "row " << i;
  }

  // Every row now has the same new values. 3600 seconds formats as 01:00:00 on the epoch day. A
  // later listing must show these, not the values read before.
  Service("UPDATE orgs SET created_at = '2025-06-07 08:09:10', updated_at = 3600");
  auto again = ListOrgs(*database_);
  ASSERT_FALSE(again.error.has_value()) << again.error->message();
  ASSERT_EQ(again.records.size(), rows.size());
  for (const auto& org : again.records) {
    EXPECT_EQ(org.CreatedAt.Format(), "2025-06-07T08:09:10Z") << org.Name;
    EXPECT_EQ(org.UpdatedAt.Format(), "1970-01-01T01:00:00Z") << org.Name;
  }
}

// A list operation as the step-failure test runs it: the number of rows it
// yields on the fixture below, and the rows it read.
struct ListCase {
  std::string name;
  // Returns only the record count and the error, so listings with different record types can share
  // one test.
  std::function<std::pair<size_t, std::optional<Error>>(Database&)> list;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class ListStepFailure : public Store, public ::testing::WithParamInterface<ListCase> {};

// An interrupted listing must return the rows it read before the interruption (more than 0 but
// fewer than 50), along with SQLite's bare "interrupted" message with no prefix and no cause.
TEST_P(ListStepFailure, KeepsTheRowsReadBeforeAndTheErrorUnchanged) {
  // 50 organizations, each a domain of org 1 and a membership of user 1.
  const models::User user = MustCreateUser("u000");
  for (int i = 0; i < 50; ++i) {
    const std::string name = "n" + std::to_string(100 + i);
    const models::Org org = MustCreateOrg(name);
    // Every domain goes to org 1, so GetOrgDomains(d, 1) yields 50 rows, just as the other three
    // listings do.
    ASSERT_TRUE(AddOrgDomain(*database_, 1, name).has_value());
    ASSERT_TRUE(AssignUserToOrg(*database_, user.ID, org.ID).has_value());
    // User u000 already exists, so 49 more users bring ListUsers to 50.
    if (i > 0) MustCreateUser(name);
  }
  // A full run before any handler is installed confirms the baseline of 50 rows and no error.
  auto complete = GetParam().list(*database_);
  ASSERT_FALSE(complete.second.has_value()) << complete.second->message();
  ASSERT_EQ(complete.first, 50u);
  // Interrupt the listing near its end by a progress handler on the store's
  // own connection, so the statement fails while stepping through its rows.
  // A sorted query does most of its work before its first row: count the
  // virtual machine's steps of a whole run first, then stop at 95% of them.
  static int calls;
  // Static so that the lambda captures nothing and converts to the plain function pointer that
  // sqlite3_progress_handler takes.
  static int limit;
  {
    // The handler is set on the raw handle and stays there after this block releases the
    // connection, so later listings that run on that connection are counted.
    auto connection = database_->Acquire();
    ASSERT_TRUE(connection.has_value());
    // Called about once per virtual-machine instruction. A nonzero return interrupts the
    // statement. While limit is 0 the lambda only counts.
    sqlite3_progress_handler((*connection)->handle(), 1, [](void*) { return ++calls > limit && limit > 0 ? 1 : 0; },
                             nullptr);
  }
  calls = 0;
  limit = 0;
  // A counting run with limit 0, so nothing is interrupted and calls ends at the length of a whole
  // run.
  GetParam().list(*database_);
  // For example, 2000 counted calls give a limit of 1900. A run shorter than two calls would give
  // 0 and disable the interruption.
  limit = calls * 95 / 100;
  calls = 0;
  auto partial = GetParam().list(*database_);
  ASSERT_TRUE(partial.second.has_value());
  EXPECT_EQ(partial.second->message(), "interrupted");
  EXPECT_EQ(partial.second->cause(), nullptr);
  EXPECT_GT(partial.first, 0u);
  EXPECT_LT(partial.first, 50u);
}

template <typename Record>
std::pair<size_t, std::optional<Error>> Counted(ListResult<Record> result) {
  return {result.records.size(), std::move(result.error)};
}

// The last argument names each instance after its listing.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListStepFailure,
    ::testing::Values(ListCase{"ListOrgs", [](Database& d) { return Counted(ListOrgs(d)); }},
                      ListCase{"GetOrgDomains", [](Database& d) { return Counted(GetOrgDomains(d, 1)); }},
                      ListCase{"ListUsers", [](Database& d) { return Counted(ListUsers(d)); }},
                      ListCase{"GetUserOrgs", [](Database& d) { return Counted(GetUserOrgs(d, 1)); }}),
    [](const auto& info) { return info.param.name; });

// Usernames are unique and case-sensitive. The record that CreateUser returns carries an empty
// hash, but the stored hash and the one returned by the lookup are the given one. A failed
// duplicate leaves the first user's hash unchanged.
TEST_F(Store, UsersAreUniqueByExactName) {
  const models::User alice = MustCreateUser("Alice", "$2a$10$first");
  EXPECT_EQ(alice.ID, 1);
  EXPECT_EQ(alice.Username, "Alice");
  EXPECT_EQ(alice.PasswordHash, "");
  ExpectInsertTime(alice.CreatedAt);

  auto duplicate = CreateUser(*database_, "Alice", "$2a$10$second");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "creating user: UNIQUE constraint failed: users.username");
  EXPECT_EQ(Service("SELECT password_hash FROM users WHERE username = 'Alice'"), "$2a$10$first\n");

  MustCreateUser("alice");
  auto found = GetUserByUsername(*database_, "Alice");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->ID, alice.ID);
  EXPECT_EQ((*found)->PasswordHash, "$2a$10$first");
  EXPECT_EQ((*found)->CreatedAt, alice.CreatedAt);
  auto missing = GetUserByUsername(*database_, "ALICE");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// The listing never fills in hashes. The order is bytewise, so "" comes before "Zoe", which comes
// before "adam".
TEST_F(Store, ListUsersOrdersByBytesWithoutHashes) {
  auto empty = ListUsers(*database_);
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_TRUE(empty.records.empty());
  MustCreateUser("adam");
  MustCreateUser("Zoe");
  MustCreateUser("");
  auto users = ListUsers(*database_);
  ASSERT_FALSE(users.error.has_value());
  ASSERT_EQ(users.records.size(), 3u);
  EXPECT_EQ(users.records[0].Username, "");
  EXPECT_EQ(users.records[1].Username, "Zoe");
  EXPECT_EQ(users.records[2].Username, "adam");
  for (const auto& user : users.records) EXPECT_EQ(user.PasswordHash, "");
}

// A membership pair can exist only once, and both of its ids must point at real rows. The orgs of
// a user come back in byte order of name and carry the org's own times. Deleting an org drops its
// memberships, and removing a membership twice, or one that never existed, is no error.
TEST_F(Store, MembershipsAreUniqueAndReferToRealRows) {
  const models::User user = MustCreateUser("alice");
  const models::Org zeta = MustCreateOrg("Zeta");
  const models::Org acme = MustCreateOrg("acme");
  const models::Org beta = MustCreateOrg("Beta");
  for (const auto& org : {zeta, acme, beta}) ASSERT_TRUE(AssignUserToOrg(*database_, user.ID, org.ID).has_value());

  auto again = AssignUserToOrg(*database_, user.ID, acme.ID);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "assigning user to org: UNIQUE constraint failed: user_orgs.user_id, user_orgs.org_id");
  // Checks the missing user and the missing org separately, each with a real row on the other
  // side.
  for (auto [user_id, org_id] : {std::pair<int64_t, int64_t>{999, acme.ID}, {user.ID, 999}}) {
    auto missing = AssignUserToOrg(*database_, user_id, org_id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "assigning user to org: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(Service("SELECT count(*) FROM user_orgs"), "3\n");

  auto orgs = GetUserOrgs(*database_, user.ID);
  ASSERT_FALSE(orgs.error.has_value());
  EXPECT_EQ(Names(orgs.records), (std::vector<std::string>{"Beta", "Zeta", "acme"}));
  EXPECT_EQ(orgs.records[0].ID, beta.ID);
  EXPECT_EQ(orgs.records[0].CreatedAt, beta.CreatedAt);
  EXPECT_EQ(orgs.records[0].UpdatedAt, beta.UpdatedAt);

  ASSERT_TRUE(DeleteOrg(*database_, zeta.ID).has_value());
  EXPECT_EQ(Names(GetUserOrgs(*database_, user.ID).records), (std::vector<std::string>{"Beta", "acme"}));

  EXPECT_TRUE(RemoveUserFromOrg(*database_, user.ID, beta.ID).has_value());
  EXPECT_TRUE(RemoveUserFromOrg(*database_, user.ID, beta.ID).has_value());  // no longer a member
  EXPECT_TRUE(RemoveUserFromOrg(*database_, 999, 999).has_value());
  EXPECT_EQ(Names(GetUserOrgs(*database_, user.ID).records), (std::vector<std::string>{"acme"}));
  EXPECT_TRUE(GetUserOrgs(*database_, 999).records.empty());
}

// Deleting a user removes its memberships and sessions but keeps the org and the other user's
// rows. A missing id succeeds.
TEST_F(Store, DeleteUserCascadesToMembershipsAndSessions) {
  const models::User alice = MustCreateUser("alice");
  const models::User bob = MustCreateUser("bob");
  const models::Org acme = MustCreateOrg("Acme");
  ASSERT_TRUE(AssignUserToOrg(*database_, alice.ID, acme.ID).has_value());
  ASSERT_TRUE(AssignUserToOrg(*database_, bob.ID, acme.ID).has_value());
  Service("INSERT INTO sessions (user_id, token, expires_at) VALUES (1, 't1', '2030-01-01'), (2, 't2', '2030-01-01')");

  ASSERT_TRUE(DeleteUser(*database_, alice.ID).has_value());
  EXPECT_EQ(Service("SELECT username FROM users"), "bob\n");
  EXPECT_EQ(Service("SELECT user_id FROM user_orgs"), "2\n");
  EXPECT_EQ(Service("SELECT token FROM sessions"), "t2\n");
  EXPECT_EQ(Service("SELECT name FROM orgs"), "Acme\n");
  EXPECT_TRUE(GetUserOrgs(*database_, alice.ID).records.empty());
  EXPECT_TRUE(DeleteUser(*database_, 999).has_value());
}

TEST_F(Store, TextsAreBoundAsTheirExactBytes) {
  // The three-character constructor keeps the embedded NUL that a plain literal would end at. The
  // rest adds a format sign, quotes, SQL text, control characters and a 0xFF byte.
  const std::string name = std::string("a\0b", 3) + "%s'; DROP TABLE orgs; --\n\t\xff";
  const models::Org org = MustCreateOrg(name);
  EXPECT_EQ(org.Name, name);
  // Reading the name back as hex shows every stored byte, the NUL included, in the text that
  // Service returns.
  EXPECT_EQ(Service("SELECT hex(name) FROM orgs"), "6100622573273B2044524F50205441424C45206F7267733B202D2D0A09FF\n");
  auto found = GetOrgByName(*database_, name);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->Name, name);
}

// The message of a failed operation, or a marker when it succeeded.
template <typename T>
std::string FailureOf(const Result<T>& result) {
  // Gives one string for each outcome, so a single EXPECT_EQ can check success and message
  // together.
  return result.has_value() ? "<no error>" : result.error().message();
}
// Overload for listings, which report failure in a field rather than through has_value.
template <typename Record>
std::string FailureOf(const ListResult<Record>& result) {
  return result.error ? result.error->message() : "<no error>";
}

// Every operation must report the open failure. Lookups, creates, adds, assigns and listings
// prefix it with their action. DeleteOrg, DeleteOrgDomain, DeleteUser and RemoveUserFromOrg return
// the bare cause.
TEST_F(Store, OperationsReportAnUnopenableDatabase) {
  // The file's directory does not exist; no connection can be had.
  Database gone(dir_.File("missing/x.db"), 10000);
  // SQLite's open message followed by the system's reason for the missing directory.
  const std::string cause = "unable to open database file: no such file or directory";
  EXPECT_EQ(FailureOf(CreateOrg(gone, "x")), "creating org: " + cause);
  EXPECT_EQ(FailureOf(GetOrgByName(gone, "x")), "querying org: " + cause);
  EXPECT_EQ(FailureOf(ListOrgs(gone)), "listing orgs: " + cause);
  EXPECT_EQ(FailureOf(GetOrgDomains(gone, 1)), "querying org domains: " + cause);
  EXPECT_EQ(FailureOf(DeleteOrg(gone, 1)), cause);
  EXPECT_EQ(FailureOf(DeleteOrgDomain(gone, 1, "x")), cause);
  EXPECT_EQ(FailureOf(AddOrgDomain(gone, 1, "x")), "adding org domain: " + cause);
  EXPECT_EQ(FailureOf(CreateUser(gone, "x", "h")), "creating user: " + cause);
  EXPECT_EQ(FailureOf(GetUserByUsername(gone, "x")), "querying user: " + cause);
  EXPECT_EQ(FailureOf(ListUsers(gone)), "listing users: " + cause);
  EXPECT_EQ(FailureOf(DeleteUser(gone, 1)), cause);
  EXPECT_EQ(FailureOf(AssignUserToOrg(gone, 1, 1)), "assigning user to org: " + cause);
  EXPECT_EQ(FailureOf(RemoveUserFromOrg(gone, 1, 1)), cause);
  EXPECT_EQ(FailureOf(GetUserOrgs(gone, 1)), "querying user orgs: " + cause);
}

}  // namespace
}  // namespace db
