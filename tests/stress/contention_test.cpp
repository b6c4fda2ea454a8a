// Many velkit processes and the service writing to one database at once, and
// velkit meeting a write lock that the service holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/support/checks.h"
#include "tests/stress/support/fixture.h"
#include "tests/stress/support/sql.h"
#include "tests/support/temp_dir.h"

namespace velkit::stress {
namespace {

using velkit::testing::TempDir;
using Table = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

// One command of a worker and the form its success line must take: the
// fixed parts around the identifiers, which are checked against each other
// and against the database afterwards.
struct Planned {
  std::vector<std::string> words;
  std::vector<std::string> positional;
  // The kind picks the check an outcome gets: adds yield ids, the other changes must name those
  // ids, listings need only be well formed.
  enum Kind { kAddOrg, kAddDomain, kRemoveDomain, kAddUser, kAssign, kUnassign, kList, kUserList } kind;
};

// A planned command paired with what running it produced; workers append these under the mutex.
struct Seen {
  Planned planned;
  Outcome outcome;
};

// Eight workers each add ten orgs plus "shared" and three users, so org ids must run 1 to 88 and
// user ids 1 to 24.
constexpr int kWorkers = 8;
constexpr int kOrgsPerWorker = 10;
constexpr int kUsersPerWorker = 3;

// Names embed worker and index, e.g. OrgName(2, 7) is "w2-org7" and DomainName(2, 7, 1) is
// "d1.w2-7.example", so workers collide only on "shared".
std::string OrgName(int w, int k) { return "w" + std::to_string(w) + "-org" + std::to_string(k); }
std::string DomainName(int w, int k, int d) {
  return "d" + std::to_string(d) + ".w" + std::to_string(w) + "-" + std::to_string(k) + ".example";
}
std::string UserName(int w, int u) { return "w" + std::to_string(w) + "-user" + std::to_string(u); }
// Known per user, e.g. "pw-2-1", so the stored hash can be checked against it at the end.
std::string Password(int w, int u) { return "pw-" + std::to_string(w) + "-" + std::to_string(u); }

// Fifty commands: ten orgs with two domains each, three users (hashing is
// slow), ten memberships, three domain removals, one membership ended, an
// org whose name every worker uses, and both listings.
std::vector<Planned> WorkerPlan(int w) {
  // 30 org and domain adds, one list after k == 4, "shared", 3 users, 10 assigns, 3 removals, 1
  // unassign and the user list make 50.
  std::vector<Planned> plan;
  for (int k = 0; k < kOrgsPerWorker; ++k) {
    plan.push_back({{"add"}, {OrgName(w, k)}, Planned::kAddOrg});
    plan.push_back({{"domain", "add"}, {OrgName(w, k), DomainName(w, k, 0)}, Planned::kAddDomain});
    plan.push_back({{"domain", "add"}, {OrgName(w, k), DomainName(w, k, 1)}, Planned::kAddDomain});
    if (k == 4) plan.push_back({{"list"}, {}, Planned::kList});
  }
  plan.push_back({{"add"}, {"shared"}, Planned::kAddOrg});
  for (int u = 0; u < kUsersPerWorker; ++u) {
    plan.push_back({{"user", "add"}, {UserName(w, u), Password(w, u)}, Planned::kAddUser});
  }
  for (int k = 0; k < kOrgsPerWorker; ++k) {
    // k % 3 gives users 0,1,2,0,1,2,0,1,2,0 for orgs 0 to 9.
    plan.push_back({{"user", "assign"}, {UserName(w, k % kUsersPerWorker), OrgName(w, k)}, Planned::kAssign});
  }
  for (int k = 0; k < 3; ++k) {
    // Removes the second domain of orgs 0 to 2, so only orgs 3 to 9 keep both.
    plan.push_back({{"domain", "rm"}, {OrgName(w, k), DomainName(w, k, 1)}, Planned::kRemoveDomain});
  }
  // Ends user 0's membership of org 0, leaving memberships for orgs 1 to 9.
  plan.push_back({{"user", "unassign"}, {UserName(w, 0), OrgName(w, 0)}, Planned::kUnassign});
  plan.push_back({{"user", "list"}, {}, Planned::kUserList});
  return plan;
}

// Every line of a listing has one of the listing's forms.
bool WellFormedListing(const std::string& text, const std::string& header) {
  // A listing must end in a newline, so every find below succeeds and end is never npos.
  if (text.empty() || text.back() != '\n') return false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Each line starts with the header, e.g. "Org #5: w1-org3", or with two spaces, e.g. "  (no
    // domains)"; ids and names are not checked.
    if (line.rfind(header, 0) != 0 && line.rfind("  ", 0) != 0) return false;
    start = end + 1;
  }
  return true;
}

TEST(Contention, EightWorkersAndTheServiceWriteAtOnceAndNothingIsLost) {
  TempDir dir;
  const std::string db = dir.File("velkit.db");  // does not exist yet: the workers race to create it

  std::mutex mutex;
  std::vector<Seen> seen;
  // Set by any worker whose command succeeds; the service starts writing only then.
  std::atomic<bool> created{false};
  std::atomic<bool> done{false};

  // The service: its own connection, short write transactions into its own
  // table, from the moment the database exists until the workers are done.
  int service_commits = 0;
  // Read only after service.join(), which is what lets a plain int and string be shared with the
  // thread.
  std::string service_error;
  std::thread service([&] {
    while (!created && !done) std::this_thread::sleep_for(1ms);
    try {
      Sql sql(db);
      for (int i = 0; !done; ++i) {
        // Each transaction takes the write lock at BEGIN IMMEDIATE and commits at once; a distinct
        // url and md5 per commit lets the count be checked afterwards.
        sql.Exec("BEGIN IMMEDIATE; INSERT INTO pdfs (url, md5_hash) VALUES ('https://example/" + std::to_string(i) +
                 "', 'md5-" + std::to_string(i) + "'); COMMIT;");
        ++service_commits;
        std::this_thread::sleep_for(5ms);
      }
    } catch (const std::exception& error) {
      // Any failure ends the service; the message must be empty at the end, and commits made
      // before it stay counted.
      service_error = error.what();
    }
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // Each worker runs its own plan in order, one process at a time; only the workers run side by
    // side.
    workers.emplace_back([&, w] {
      for (const Planned& planned : WorkerPlan(w)) {
        Outcome outcome = RunToEnd(CommandArgv({planned.words, planned.positional}, db));
        // Several threads may store true; it only ever goes from false to true.
        if (outcome.Exited(0)) created = true;
        // The lock guards seen alone; the command itself ran outside it.
        std::lock_guard lock(mutex);
        seen.push_back({planned, std::move(outcome)});
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Set only after every worker has ended, so the service writes for the whole run.
  done = true;
  service.join();
  EXPECT_EQ(service_error, "");

  // Every command succeeded with exactly its line; collect the identifiers.
  std::map<std::string, int64_t> org_ids;  // by unique name
  // Multisets keep duplicates, so a set equal to 1..N together with a size of N shows each id came
  // out exactly once.
  std::multiset<int64_t> all_org_ids, user_ids_seen;
  std::map<std::string, int64_t> user_ids;
  std::vector<std::pair<std::string, int64_t>> shared_ids;
  // Every planned command must have an outcome: 8 × 50 = 400.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWorkers * 50));
  for (const Seen& s : seen) {
    const auto& p = s.planned.positional;
    SCOPED_TRACE(s.planned.words[0] + (s.planned.words.size() > 1 ? " " + s.planned.words[1] : "") +
                 (p.empty() ? "" : " " + p[0]));
    // ASSERTs stop at the first failed command, since later checks depend on the ids collected
    // here.
    ASSERT_TRUE(s.outcome.Exited(0)) << Describe(s.outcome);
    ASSERT_EQ(s.outcome.err, "");
    std::optional<std::vector<int64_t>> ids;
    switch (s.planned.kind) {
      case Planned::kAddOrg:
        // Takes the number between the fixed parts, e.g. "Created org #17: w3-org2\n" gives 17.
        ids = MatchNumbers(s.outcome.out, {"Created org #", ": " + p[0] + "\n"});
        ASSERT_TRUE(ids) << s.outcome.out;
        all_org_ids.insert((*ids)[0]);
        // "shared" occurs once per worker, so its ids count toward all_org_ids but none is kept by
        // name.
        if (p[0] != "shared") org_ids[p[0]] = (*ids)[0];
        break;
      case Planned::kAddUser:
        ids = MatchNumbers(s.outcome.out, {"Created user #", ": " + p[0] + "\n"});
        ASSERT_TRUE(ids) << s.outcome.out;
        user_ids[p[0]] = (*ids)[0];
        user_ids_seen.insert((*ids)[0]);
        break;
      default: break;
    }
  }
  // Identifiers are unique and none is skipped: no insert was lost or doubled.
  std::set<int64_t> expected_org_ids, expected_user_ids;
  // 8 × (10 + 1) = 88 org ids and 8 × 3 = 24 user ids.
  for (int64_t id = 1; id <= kWorkers * (kOrgsPerWorker + 1); ++id) expected_org_ids.insert(id);
  for (int64_t id = 1; id <= kWorkers * kUsersPerWorker; ++id) expected_user_ids.insert(id);
  EXPECT_EQ(std::set<int64_t>(all_org_ids.begin(), all_org_ids.end()), expected_org_ids);
  EXPECT_EQ(all_org_ids.size(), expected_org_ids.size());
  EXPECT_EQ(std::set<int64_t>(user_ids_seen.begin(), user_ids_seen.end()), expected_user_ids);
  EXPECT_EQ(user_ids_seen.size(), expected_user_ids.size());

  // The lines that name existing records carry their identifiers.
  for (const Seen& s : seen) {
    const auto& p = s.planned.positional;
    std::optional<std::vector<int64_t>> ids;
    // A second pass, made once every id is known, since a line may name an org or user another
    // worker's command created.
    switch (s.planned.kind) {
      case Planned::kAddDomain:
        EXPECT_EQ(s.outcome.out,
                  "Added domain " + p[1] + " to org #" + std::to_string(org_ids[p[0]]) + " (" + p[0] + ")\n");
        break;
      case Planned::kRemoveDomain:
        EXPECT_EQ(s.outcome.out,
                  "Removed domain " + p[1] + " from org #" + std::to_string(org_ids[p[0]]) + " (" + p[0] + ")\n");
        break;
      case Planned::kAssign:
        EXPECT_EQ(s.outcome.out, "Assigned user #" + std::to_string(user_ids[p[0]]) + " (" + p[0] + ") to org #" +
                                     std::to_string(org_ids[p[1]]) + " (" + p[1] + ")\n");
        break;
      case Planned::kUnassign:
        EXPECT_EQ(s.outcome.out, "Removed user #" + std::to_string(user_ids[p[0]]) + " (" + p[0] + ") from org #" +
                                     std::to_string(org_ids[p[1]]) + " (" + p[1] + ")\n");
        break;
      // Listings run while other workers change the tables, so only their form is checked.
      case Planned::kList: EXPECT_TRUE(WellFormedListing(s.outcome.out, "Org #")) << s.outcome.out; break;
      case Planned::kUserList: EXPECT_TRUE(WellFormedListing(s.outcome.out, "User #")) << s.outcome.out; break;
      default: break;
    }
  }

  // The database holds exactly what the lines say.
  Sql sql(db);
  // After all concurrent writers, the database must pass the consistency check and still be in WAL
  // mode.
  EXPECT_EQ(ConsistencyReport(sql), "ok");
  EXPECT_EQ(JournalMode(sql), "wal");
  // The expected tables come from the plan and the ids the lines reported.
  Table expected_orgs, expected_domains, expected_users, expected_members;
  for (int w = 0; w < kWorkers; ++w) {
    for (int k = 0; k < kOrgsPerWorker; ++k) {
      const std::string id = std::to_string(org_ids[OrgName(w, k)]);
      expected_orgs.push_back({id, OrgName(w, k)});
      expected_domains.push_back({id, DomainName(w, k, 0)});
      // Second domains survive only for k >= 3, after the removals for orgs 0 to 2.
      if (k >= 3) expected_domains.push_back({id, DomainName(w, k, 1)});
      // Org 0's membership was ended, so only orgs 1 to 9 keep one.
      if (k != 0) {
        expected_members.push_back({std::to_string(user_ids[UserName(w, k % kUsersPerWorker)]), id});
      }
    }
    for (int u = 0; u < kUsersPerWorker; ++u) {
      expected_users.push_back({std::to_string(user_ids[UserName(w, u)]), UserName(w, u)});
    }
  }
  // Ids are text here and in the queries (CAST AS TEXT), so std::sort and ORDER BY 1, 2 order both
  // sides alike, e.g. "10" before "9".
  std::sort(expected_orgs.begin(), expected_orgs.end());
  std::sort(expected_domains.begin(), expected_domains.end());
  std::sort(expected_users.begin(), expected_users.end());
  std::sort(expected_members.begin(), expected_members.end());
  EXPECT_EQ(sql.Rows("SELECT CAST(id AS TEXT), name FROM orgs WHERE name <> 'shared' ORDER BY 1, 2"), expected_orgs);
  // The name is not unique in orgs: each worker's "shared" is a row of its own.
  EXPECT_EQ(sql.Int("SELECT count(*) FROM orgs WHERE name = 'shared'"), kWorkers);
  EXPECT_EQ(sql.Rows("SELECT CAST(org_id AS TEXT), domain FROM org_domains ORDER BY 1, 2"), expected_domains);
  EXPECT_EQ(sql.Rows("SELECT CAST(id AS TEXT), username FROM users ORDER BY 1, 2"), expected_users);
  EXPECT_EQ(sql.Rows("SELECT CAST(user_id AS TEXT), CAST(org_id AS TEXT) FROM user_orgs ORDER BY 1, 2"),
            expected_members);
  for (int w = 0; w < kWorkers; ++w) {
    for (int u = 0; u < kUsersPerWorker; ++u) {
      // The hash must verify against the password that user was created with.
      const auto hash = sql.One("SELECT password_hash FROM users WHERE username = ?", {UserName(w, u)});
      ASSERT_TRUE(hash.has_value());
      EXPECT_TRUE(BcryptMatches(Password(w, u), *hash)) << UserName(w, u);
    }
  }
  EXPECT_GT(service_commits, 0);
  // Every service commit is in pdfs exactly once: the row count and the distinct hashes both equal
  // service_commits.
  EXPECT_EQ(sql.Int("SELECT count(*) FROM pdfs"), service_commits);
  EXPECT_EQ(sql.Int("SELECT count(DISTINCT md5_hash) FROM pdfs"), service_commits);
  // Printed and kept as properties to show how much writing ran side by side.
  std::printf("velkit commands run: %zu, service transactions alongside: %d\n", seen.size(), service_commits);
  RecordProperty("velkit_commands", static_cast<int>(seen.size()));
  RecordProperty("service_transactions", service_commits);
}

// ---------------------------------------------------------------------------
// The service holds a write transaction (BEGIN IMMEDIATE and an insert).

struct Blocked {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> positional;
  std::string success;  // the line when the lock is released in time
  std::string failure;  // the line when it is held past the busy time-out
};
// Makes gtest print just the name for a parameter.
void PrintTo(const Blocked& blocked, std::ostream* out) { *out << blocked.name; }

// The service's insert takes org #3, so velkit's own org comes after it.
const Blocked kBlocked[] = {
    {"AddOrg",
     {"add"},
     {"Gamma"},
     "Created org #4: Gamma\n",
     "Error: Creating org: creating org: database is locked\n"},
    {"AddDomain",
     {"domain", "add"},
     {"Acme", "new.example"},
     "Added domain new.example to org #1 (Acme)\n",
     "Error: Adding domain: adding org domain: database is locked\n"},
    {"AddUser",
     {"user", "add"},
     {"bob", "pw-bob-secret"},
     "Created user #2: bob\n",
     "Error: Creating user: creating user: database is locked\n"},
    {"AssignUser",
     {"user", "assign"},
     {"alice", "Beta"},
     "Assigned user #1 (alice) to org #2 (Beta)\n",
     "Error: Assigning user to org: assigning user to org: database is locked\n"},
    {"RemoveOrg", {"rm"}, {"Acme"}, "Deleted org #1: Acme\n", "Error: Deleting org: database is locked\n"},
};

// Each test below runs once per entry of kBlocked.
class HeldLock : public ::testing::TestWithParam<Blocked> {};

TEST_P(HeldLock, ForTwoSecondsTheCommandWaitsAndSucceeds) {
  TempDir dir;
  const std::string db = dir.File("velkit.db");
  // The expected lines take Acme as org #1, Beta as org #2 and alice as user #1, with the next new
  // user getting #2.
  MakeKnownDatabase(db);
  Sql service(db);
  // The transaction is left open, so the service holds the write lock while velkit runs; its
  // insert takes org #3.
  service.Exec("BEGIN IMMEDIATE; INSERT INTO orgs (name) VALUES ('service')");
  Child child = Child::Start(CommandArgv({GetParam().words, GetParam().positional}, db));
  std::this_thread::sleep_for(2s);
  // Checked before the commit: a child that had already ended did not wait for the lock.
  const bool waiting = !child.HasEnded();
  service.Exec("COMMIT");
  // After the commit velkit can take the lock and finish.
  const Outcome outcome = child.Wait();
  EXPECT_TRUE(waiting) << "velkit did not wait for the lock: " << Describe(outcome);
  ExpectSuccess(outcome, GetParam().success);
  // At least the two seconds the lock was held.
  EXPECT_GE(outcome.elapsed, 2s);
  // Both writes are there.
  EXPECT_EQ(service.Rows("SELECT id FROM orgs WHERE name = 'service'"), (Table{{"3"}}));
  EXPECT_EQ(ConsistencyReport(service), "ok");
}

TEST_P(HeldLock, PastTheBusyTimeoutTheCommandFailsAndChangesNothing) {
  TempDir dir;
  const std::string db = dir.File("velkit.db");
  MakeKnownDatabase(db);
  // Taken before the service begins, to compare with the file after the rollback.
  const std::string before = Snapshot(db);
  Sql service(db);
  service.Exec("BEGIN IMMEDIATE; INSERT INTO orgs (name) VALUES ('service')");
  Child child = Child::Start(CommandArgv({GetParam().words, GetParam().positional}, db));
  const Outcome outcome = child.Wait();  // the lock is held until velkit gives up
  // Rolled back only after velkit has given up, so the lock is held for its whole wait and the
  // service's insert never reaches the file.
  service.Exec("ROLLBACK");
  ExpectFatal(outcome, GetParam().failure);
  // Nine seconds leaves a margin under the 10000 ms time-out.
  EXPECT_GE(outcome.elapsed, 9s) << "gave up before the 10000 ms busy time-out";
  EXPECT_EQ(Snapshot(db), before);
  // An argument holding "secret", bob's password, must not appear in the failing run's stdout or
  // stderr.
  for (const std::string& argument : GetParam().positional) {
    if (argument.find("secret") != std::string::npos) {
      EXPECT_EQ((outcome.out + outcome.err).find(argument), std::string::npos);
    }
  }
}

// The parameter's name becomes the test's suffix, e.g. .../AddOrg, so a failure names the command.
INSTANTIATE_TEST_SUITE_P(Commands, HeldLock, ::testing::ValuesIn(kBlocked),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkit::stress
