// velkit killed with SIGKILL at random moments while it writes: the database
// stays sound, each command took full effect or none, and the next command works.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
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
using namespace std::chrono_literals;

// The seed of the kill moments, printed so that a failing run can be repeated.
unsigned Seed() {
  // A set VELKIT_STRESS_SEED fixes the seed; std::stoul throws on text that is not a number, so a
  // malformed value fails the test instead of falling back to a random seed.
  if (const char* fixed = std::getenv("VELKIT_STRESS_SEED")) return static_cast<unsigned>(std::stoul(fixed));
  // Without the variable each run draws a fresh seed, so kill moments differ between runs and only
  // the printed value reproduces them.
  return std::random_device{}();
}

// One kind of victim: what to prepare with SQL before it runs, its command,
// its success line, and the rows that make up its effect, all of which must
// be there after success and either all or none after a kill.
struct Victim {
  // Shown in the scoped trace of each iteration and in the per-kind lines printed at the end.
  const char* name;
  // Runs on a direct connection with the same index i the command gets, so the rows it plants are
  // exactly the ones the command then targets; most kinds plant nothing.
  std::function<void(Sql&, int i)> prepare;
  // Arguments placed after -db, built from i so every iteration works on names no other iteration
  // uses.
  std::function<std::vector<std::string>(int i)> positional;
  // The subcommand words that CommandArgv places before -db.
  std::vector<std::string> words;
  // The success line; "#" stands for any identifier.
  std::function<std::vector<std::string>(int i)> success_parts;
  // Counts of the rows of the effect: {before, after} for each query.
  std::function<std::vector<std::string>(int i)> effect_queries;
  // One count per effect query, in the same order; compared as a whole vector with what Effect
  // returns.
  std::vector<int64_t> before;
  // Counts once the command has committed; a killed run must leave exactly these or exactly
  // before, nothing in between.
  std::vector<int64_t> after;
};

// Stamps an index into names and SQL literals: "k" + N(7) gives "k7".
std::string N(int i) { return std::to_string(i); }

// Built once as a function-local static and shared by calibration and the kill loop; iteration i
// runs entry i % 6.
const std::vector<Victim>& Victims() {
  // One victim to a block of lines, laid out by hand.
  // clang-format off
  static const std::vector<Victim> victims = {
      {"add",
       [](Sql&, int) {},
       [](int i) { return std::vector<std::string>{"k" + N(i)}; },
       {"add"},
       [](int i) { return std::vector<std::string>{"Created org #", ": k" + N(i) + "\n"}; },
       [](int i) { return std::vector<std::string>{"SELECT count(*) FROM orgs WHERE name = 'k" + N(i) + "'"}; },
       {0},
       {1}},
      {"domain add",
       [](Sql&, int) {},
       [](int i) { return std::vector<std::string>{"base", "k" + N(i) + ".example"}; },
       {"domain", "add"},
       [](int i) { return std::vector<std::string>{"Added domain k" + N(i) + ".example to org #", " (base)\n"}; },
       [](int i) {
         // The domain goes to the org named base, created at the start of the test; the "#" in the
         // success line is that org's id.
         return std::vector<std::string>{"SELECT count(*) FROM org_domains WHERE domain = 'k" + N(i) + ".example'"};
       },
       {0},
       {1}},
      // A delete that cascades through four tables.
      {"rm",
       [](Sql& sql, int i) {
         // One transaction plants org c<i> with three domains, memberships for users base and
         // other, one prompt override and two versions of it, giving the before counts {1, 3, 2,
         // 1, 2}; each max(id) picks the row inserted just before it in the same transaction.
         sql.Exec("BEGIN;"
                  "INSERT INTO orgs (name) VALUES ('c" + N(i) + "');"
                  "INSERT INTO org_domains (org_id, domain) SELECT max(id), 'c" + N(i) + ".one' FROM orgs;"
                  "INSERT INTO org_domains (org_id, domain) SELECT max(id), 'c" + N(i) + ".two' FROM orgs;"
                  "INSERT INTO org_domains (org_id, domain) SELECT max(id), 'c" + N(i) + ".three' FROM orgs;"
                  "INSERT INTO user_orgs (user_id, org_id) SELECT (SELECT id FROM users WHERE username = 'base'), max(id) FROM orgs;"
                  "INSERT INTO user_orgs (user_id, org_id) SELECT (SELECT id FROM users WHERE username = 'other'), max(id) FROM orgs;"
                  "INSERT INTO prompt_overrides (org_id, prompt_type, prompt_content) SELECT max(id), 'summary', 'p' FROM orgs;"
                  "INSERT INTO prompt_versions (prompt_override_id, prompt_content) SELECT max(id), 'v1' FROM prompt_overrides;"
                  "INSERT INTO prompt_versions (prompt_override_id, prompt_content) SELECT max(id), 'v2' FROM prompt_overrides;"
                  "COMMIT;");
       },
       [](int i) { return std::vector<std::string>{"c" + N(i)}; },
       {"rm"},
       [](int i) { return std::vector<std::string>{"Deleted org #", ": c" + N(i) + "\n"}; },
       [](int i) {
         // Resolves the org's id by name; after a committed delete it yields NULL, "org_id = NULL"
         // matches nothing, and those counts read 0.
         const std::string org = "(SELECT id FROM orgs WHERE name = 'c" + N(i) + "')";
         // Order matches before and after: the org, its domains by the c<i>. prefix, memberships,
         // overrides, and versions reached through the overrides.
         return std::vector<std::string>{
             "SELECT count(*) FROM orgs WHERE name = 'c" + N(i) + "'",
             "SELECT count(*) FROM org_domains WHERE domain LIKE 'c" + N(i) + ".%'",
             "SELECT count(*) FROM user_orgs WHERE org_id = " + org,
             "SELECT count(*) FROM prompt_overrides WHERE org_id = " + org,
             "SELECT count(*) FROM prompt_versions WHERE prompt_override_id IN (SELECT id FROM prompt_overrides WHERE org_id = " + org + ")"};
       },
       {1, 3, 2, 1, 2},
       {0, 0, 0, 0, 0}},
      {"user add",
       [](Sql&, int) {},
       [](int i) { return std::vector<std::string>{"u" + N(i), "pw-" + N(i)}; },
       {"user", "add"},
       [](int i) { return std::vector<std::string>{"Created user #", ": u" + N(i) + "\n"}; },
       [](int i) { return std::vector<std::string>{"SELECT count(*) FROM users WHERE username = 'u" + N(i) + "'"}; },
       {0},
       {1}},
      // A delete that cascades to memberships and sessions.
      {"user rm",
       [](Sql& sql, int i) {
         // Plants user r<i> with memberships in base and other and two sessions, giving {1, 2, 2};
         // the tokens tok-a-<i> and tok-b-<i> are what the LIKE pattern below catches, its _
         // matching the single a or b.
         sql.Exec("BEGIN;"
                  "INSERT INTO users (username, password_hash) VALUES ('r" + N(i) + "', 'x');"
                  "INSERT INTO user_orgs (user_id, org_id) SELECT max(id), (SELECT min(id) FROM orgs WHERE name = 'base') FROM users;"
                  "INSERT INTO user_orgs (user_id, org_id) SELECT max(id), (SELECT min(id) FROM orgs WHERE name = 'other') FROM users;"
                  "INSERT INTO sessions (user_id, token, expires_at) SELECT max(id), 'tok-a-" + N(i) + "', '2099-01-01' FROM users;"
                  "INSERT INTO sessions (user_id, token, expires_at) SELECT max(id), 'tok-b-" + N(i) + "', '2099-01-01' FROM users;"
                  "COMMIT;");
       },
       [](int i) { return std::vector<std::string>{"r" + N(i)}; },
       {"user", "rm"},
       [](int i) { return std::vector<std::string>{"Deleted user #", ": r" + N(i) + "\n"}; },
       [](int i) {
         // Same name lookup as in rm; once the user is gone it is NULL and the membership count
         // drops to 0.
         const std::string user = "(SELECT id FROM users WHERE username = 'r" + N(i) + "')";
         return std::vector<std::string>{
             "SELECT count(*) FROM users WHERE username = 'r" + N(i) + "'",
             "SELECT count(*) FROM user_orgs WHERE user_id = " + user,
             "SELECT count(*) FROM sessions WHERE token LIKE 'tok-_-" + N(i) + "'"};
       },
       {1, 2, 2},
       {0, 0, 0}},
      {"user assign",
       [](Sql& sql, int i) { sql.Exec("INSERT INTO orgs (name) VALUES ('a" + N(i) + "')"); },
       [](int i) { return std::vector<std::string>{"base", "a" + N(i)}; },
       {"user", "assign"},
       [](int i) { return std::vector<std::string>{"Assigned user #", " (base) to org #", " (a" + N(i) + ")\n"}; },
       [](int i) {
         // Only the fresh org a<i> is counted, so assigning base moves its membership count from 0
         // to 1.
         return std::vector<std::string>{
             "SELECT count(*) FROM user_orgs WHERE org_id = (SELECT id FROM orgs WHERE name = 'a" + N(i) + "')"};
       },
       {0},
       {1}},
  };
  // clang-format on
  return victims;
}

// Runs each count query in order, so a whole effect can be compared with before or after in one
// equality.
std::vector<int64_t> Effect(Sql& sql, const std::vector<std::string>& queries) {
  std::vector<int64_t> counts;
  for (const std::string& query : queries) counts.push_back(sql.Int(query));
  return counts;
}

// Per-kind counters printed at the end; each run adds to runs and to exactly one of the other
// three.
struct Tally {
  int runs = 0;
  int killed_before_commit = 0;  // killed, no effect
  int killed_after_commit = 0;   // killed, full effect (the line may or may not have been written)
  int finished = 0;              // ended on its own before the kill
};

TEST(Crash, TwoHundredKillsDuringWritesLoseNothingAndBreakNothing) {
  const unsigned seed = Seed();
  std::printf("kill moments seeded with VELKIT_STRESS_SEED=%u\n", seed);
  std::mt19937 random(seed);
  TempDir dir;
  const std::string db = dir.File("velkit.db");
  // Creates orgs base and other and users base and other, which prepare steps and arguments refer
  // to by name; the first command also creates the database.
  for (const auto& args : std::vector<std::vector<std::string>>{{"add", "-db", db, "base"},
                                                                {"add", "-db", db, "other"},
                                                                {"user", "add", "-db", db, "base", "pw"},
                                                                {"user", "add", "-db", db, "other", "pw"}}) {
    ASSERT_TRUE(RunToEnd(VelkitArgv(args)).Exited(0));
  }

  // How long each kind runs undisturbed, so the kills can land anywhere in it.
  const std::vector<Victim>& victims = Victims();
  std::vector<std::chrono::microseconds> duration(victims.size());
  // Calibration indices start at 100000 so their names never collide with the kill loop's, whose
  // indices stay below 2000.
  int index = 100000;
  for (size_t v = 0; v < victims.size(); ++v) {
    std::vector<std::chrono::microseconds> samples;
    // Three undisturbed runs per kind; after sorting, samples[1] is the median, so one slow or
    // fast outlier does not set the window.
    for (int sample = 0; sample < 3; ++sample, ++index) {
      {
        // The braces close this connection before velkit starts, so calibration times velkit alone
        // on the file.
        Sql sql(db);
        victims[v].prepare(sql, index);
      }
      const Outcome outcome = RunToEnd(CommandArgv({victims[v].words, victims[v].positional(index)}, db));
      ASSERT_TRUE(outcome.Exited(0)) << victims[v].name << ": " << Describe(outcome);
      samples.push_back(std::chrono::duration_cast<std::chrono::microseconds>(outcome.elapsed));
    }
    std::sort(samples.begin(), samples.end());
    duration[v] = samples[1];
    std::printf("%-12s runs for about %lld us\n", victims[v].name, static_cast<long long>(duration[v].count()));
  }
  // Frozen copy of the measured times; the adaptive window below never grows past twice these.
  const std::vector<std::chrono::microseconds> calibrated = duration;

  std::vector<Tally> tally(victims.size());
  int kills = 0, iterations = 0, followups = 0, bystanders = 0;
  // Highest org id handed out so far by bystanders and follow-ups; each follow-up must exceed it.
  int64_t highest_org_id = 0;
  // Stops at 200 landed kills or 2000 iterations, whichever comes first; iterations feeds the
  // final report.
  for (int i = 0; kills < 200 && i < 2000; ++i, ++iterations) {
    // Kinds rotate: with six kinds, iteration 7 runs entry 1, domain add.
    const size_t v = static_cast<size_t>(i) % victims.size();
    const Victim& victim = victims[v];
    SCOPED_TRACE(std::string(victim.name) + " #" + N(i));
    {
      Sql sql(db);
      victim.prepare(sql, i);
      // Confirms the preparation left exactly the before counts, so any later difference is the
      // command's own doing.
      ASSERT_EQ(Effect(sql, victim.effect_queries(i)), victim.before);
    }
    // Every other iteration the service keeps a connection open throughout,
    // so the killed writer's frames stay in a WAL that others go on using;
    // otherwise velkit is alone and may die while checkpointing on close.
    std::optional<Sql> service;
    if (i % 2 == 1) service.emplace(db);
    // Every third iteration another velkit writes at the same moment.
    std::optional<Child> bystander;
    // Its org b<i> is matched below, and its id raises highest_org_id.
    if (i % 3 == 0) bystander.emplace(Child::Start(VelkitArgv({"add", "-db", db, "b" + N(i)})));

    Child child = Child::Start(CommandArgv({victim.words, victim.positional(i)}, db));
    // Uniform between 0 and the current window: with a 20000 us window a draw of 7000 lands about
    // a third of the way in. If the child has already ended, outcome.signal is not SIGKILL and the
    // run counts as finished.
    std::uniform_int_distribution<long long> delay(0, duration[v].count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    child.Signal(SIGKILL);
    const Outcome outcome = child.Wait();
    ++tally[v].runs;

    if (bystander) {
      const Outcome other = bystander->Wait();
      ++bystanders;
      // Fills the "#" gap; nullopt when the output does not match the whole line.
      const auto ids = MatchNumbers(other.out, {"Created org #", ": b" + N(i) + "\n"});
      EXPECT_TRUE(other.Exited(0) && other.err.empty() && ids) << "bystander: " << Describe(other);
      if (ids) highest_org_id = std::max(highest_org_id, (*ids)[0]);
    }

    Sql sql(db);
    // Checked right after the kill, while the service connection may still be open.
    ASSERT_EQ(ConsistencyReport(sql), "ok");
    const std::vector<int64_t> effect = Effect(sql, victim.effect_queries(i));
    // True only when stdout holds the whole success line; empty output is allowed below, a
    // fragment is not.
    const bool line_written = MatchNumbers(outcome.out, victim.success_parts(i)).has_value();
    EXPECT_EQ(outcome.err, "") << Describe(outcome);
    EXPECT_TRUE(outcome.out.empty() || line_written) << "a partial line: " << Describe(outcome);
    // Other load on the machine changes how long a run takes: a kill that
    // came too late shortens the window, one that landed widens it again, so
    // that most kills land somewhere in the whole run.
    duration[v] = outcome.signal == SIGKILL ? std::min(duration[v] * 21 / 20, calibrated[v] * 2)
                                            : std::max(duration[v] * 4 / 5, std::chrono::microseconds(1000));
    if (outcome.signal == SIGKILL) {
      ++kills;
      // For rm, {0, 3, 0, 0, 0} would mean the org vanished but its domains stayed.
      EXPECT_TRUE(effect == victim.before || effect == victim.after)
          << "half an effect: " << ::testing::PrintToString(effect);
      // A written line proves the commit happened; the converse does not hold, since a kill
      // between commit and print leaves after without the line.
      if (line_written) {
        EXPECT_EQ(effect, victim.after) << "a success line for a change that is not there";
      }
      // Classified by what the database shows, not by the output.
      ++(effect == victim.after ? tally[v].killed_after_commit : tally[v].killed_before_commit);
    } else {
      ++tally[v].finished;
      EXPECT_TRUE(outcome.Exited(0) && line_written) << Describe(outcome);
      EXPECT_EQ(effect, victim.after);
    }
    // Closes the service connection before the follow-up, so that command runs against whatever
    // the kill left.
    service.reset();

    // The next command works, and identifiers keep growing.
    const Outcome next = RunToEnd(VelkitArgv({"add", "-db", db, "f" + N(i)}));
    ++followups;
    const auto ids = MatchNumbers(next.out, {"Created org #", ": f" + N(i) + "\n"});
    ASSERT_TRUE(next.Exited(0) && next.err.empty() && ids) << "next command: " << Describe(next);
    // Ids must keep rising past everything handed out before, so a kill never lets an id be
    // reused.
    EXPECT_GT((*ids)[0], highest_org_id);
    highest_org_id = std::max(highest_org_id, (*ids)[0]);
  }

  Sql sql(db);
  EXPECT_EQ(ConsistencyReport(sql), "ok");
  // No victim in the loop targets base, so it must still exist exactly once.
  EXPECT_EQ(sql.Int("SELECT count(*) FROM orgs WHERE name = 'base'"), 1);
  // The loop ends with a follow-up add, so the orgs sequence in sqlite_sequence must equal the
  // largest id present.
  EXPECT_EQ(sql.Int("SELECT seq FROM sqlite_sequence WHERE name = 'orgs'"), sql.Int("SELECT max(id) FROM orgs"));
  // Fails when the 2000-iteration cap ran out before 200 kills landed.
  EXPECT_GE(kills, 200) << "too few kills landed in " << iterations << " iterations";
  for (size_t v = 0; v < victims.size(); ++v) {
    std::printf("%-12s kill window ended at %lld us\n", victims[v].name, static_cast<long long>(duration[v].count()));
  }
  for (size_t v = 0; v < victims.size(); ++v) {
    std::printf("%-12s runs %3d: killed before commit %3d, killed after commit %3d, finished %3d\n", victims[v].name,
                tally[v].runs, tally[v].killed_before_commit, tally[v].killed_after_commit, tally[v].finished);
  }
  std::printf("kills %d in %d iterations; %d concurrent bystanders and %d follow-up commands all succeeded\n", kills,
              iterations, bystanders, followups);
  // Stores the count as a property in gtest's XML report.
  RecordProperty("kills", kills);
}

// Kills while velkit creates a new database: the next run finishes the job.
TEST(Crash, KillsWhileCreatingANewDatabaseLeaveItUsable) {
  const unsigned seed = Seed();
  std::printf("kill moments seeded with VELKIT_STRESS_SEED=%u\n", seed);
  std::mt19937 random(seed);
  TempDir dir;
  std::chrono::microseconds creation{};
  {
    // A separate file, so calibration times the creation of a fresh database, as each run below
    // does.
    const Outcome first = RunToEnd(VelkitArgv({"add", "-db", dir.File("calibration.db"), "X"}));
    ASSERT_TRUE(first.Exited(0)) << Describe(first);
    creation = std::chrono::duration_cast<std::chrono::microseconds>(first.elapsed);
  }
  const std::chrono::microseconds calibrated = creation;
  int kills = 0, runs = 0;
  for (int i = 0; kills < 40 && i < 400; ++i, ++runs) {
    // A new file each iteration, so every kill hits a database being created from nothing.
    const std::string db = dir.File("new-" + N(i) + ".db");
    SCOPED_TRACE(db);
    Child child = Child::Start(VelkitArgv({"add", "-db", db, "X"}));
    std::uniform_int_distribution<long long> delay(0, creation.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    child.Signal(SIGKILL);
    const Outcome outcome = child.Wait();
    if (outcome.signal == SIGKILL) ++kills;
    // Same adaptation as in the writing test: widen 5% after a kill, narrow 20% after a finish.
    creation = outcome.signal == SIGKILL ? std::min(creation * 21 / 20, calibrated * 2)
                                         : std::max(creation * 4 / 5, std::chrono::microseconds(1000));
    EXPECT_EQ(outcome.err, "");

    // The next run on the same file must finish creation from whatever state the kill left.
    const Outcome next = RunToEnd(VelkitArgv({"add", "-db", db, "Y"}));
    const auto ids = MatchNumbers(next.out, {"Created org #", ": Y\n"});
    ASSERT_TRUE(next.Exited(0) && next.err.empty() && ids) << Describe(next);
    Sql sql(db);
    EXPECT_EQ(ConsistencyReport(sql), "ok");
    EXPECT_EQ(JournalMode(sql), "wal");
    // The full schema must be present: 12 tables and 12 indexes.
    EXPECT_EQ(TableNames(sql).size(), 12u);
    EXPECT_EQ(IndexNames(sql).size(), 12u);
    // 0 when the killed add never committed its org, 1 when it did.
    const int64_t x = sql.Int("SELECT count(*) FROM orgs WHERE name = 'X'");
    EXPECT_LE(x, 1);
    // A run that finished on its own must have added X.
    if (outcome.Exited(0)) {
      EXPECT_EQ(x, 1);
    }
    // Y gets id 1 when X never committed and 2 when it did, so a kill never uses up an id.
    EXPECT_EQ((*ids)[0], x + 1);
  }
  std::printf("kills during creation: %d of %d runs\n", kills, runs);
  EXPECT_GE(kills, 40);
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace velkit::stress
