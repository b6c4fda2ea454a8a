/*
 * Builds argument vectors for the velkit binary, whose path comes from the VELKIT_BINARY macro,
 * and holds the tables of commands the stress tests run. It also builds the known database by
 * running velkit itself, step by step. StatOf and Exists report on files through lstat, with a
 * zeroed result standing for absence.
 */
#include "tests/stress/support/fixture.h"

#include <stdexcept>

namespace velkit::stress {

const std::string& Velkit() {
  static const std::string path = VELKIT_BINARY;
  return path;
}

std::vector<std::string> VelkitArgv(std::vector<std::string> args) {
  args.insert(args.begin(), Velkit());
  return args;
}

// The order is the binary, the command words, -db and its path, then the positionals:
// {"domain","add"} with {"Acme","x.example"} becomes velkit domain add -db <db> Acme x.example.
std::vector<std::string> CommandArgv(const Command& command, const std::string& db) {
  std::vector<std::string> argv{Velkit()};
  argv.insert(argv.end(), command.words.begin(), command.words.end());
  argv.push_back("-db");
  argv.push_back(db);
  argv.insert(argv.end(), command.positional.begin(), command.positional.end());
  return argv;
}

const std::vector<Command>& WritingCommands() {
  static const std::vector<Command> commands = {
      {{"add"}, {"Gamma"}, "Creating org", "creating org"},
      {{"rm"}, {"Acme"}, "Deleting org", ""},
      {{"domain", "add"}, {"Acme", "new.example"}, "Adding domain", "adding org domain"},
      {{"domain", "rm"}, {"Acme", "acme.example"}, "Deleting domain", ""},
      {{"user", "add"}, {"bob", "pw-bob"}, "Creating user", "creating user"},
      {{"user", "rm"}, {"alice"}, "Deleting user", ""},
      {{"user", "assign"}, {"alice", "Beta"}, "Assigning user to org", "assigning user to org"},
      {{"user", "unassign"}, {"alice", "Acme"}, "Removing user from org", ""},
  };
  return commands;
}

const std::vector<Command>& AllCommands() {
  static const std::vector<Command> commands = [] {
    std::vector<Command> all = WritingCommands();
    all.push_back({{"list"}, {}, "Listing orgs", "listing orgs"});
    all.push_back({{"user", "list"}, {}, "Listing users", "listing users"});
    return all;
  }();
  return commands;
}

// For add with cause C this gives "Error: Creating org: creating org: C\n"; rm has no store prefix
// and gives "Error: Deleting org: C\n".
std::string FailureLine(const Command& command, const std::string& cause) {
  std::string line = "Error: " + command.context + ": ";
  if (!command.store_prefix.empty()) line += command.store_prefix + ": ";
  return line + cause + "\n";
}

void MakeKnownDatabase(const std::string& db, const SpawnOptions& options) {
  const std::vector<std::vector<std::string>> steps = {
      {"add", "-db", db, "Acme"},
      {"add", "-db", db, "Beta"},
      {"domain", "add", "-db", db, "Acme", "acme.example"},
      {"user", "add", "-db", db, "alice", "pw-alice"},
      {"user", "assign", "-db", db, "alice", "Acme"},
  };
  // The steps must run in this order. The domain and the assignment name Acme and alice, which are
  // made before them, and the creation order gives the ids #1 and #2. A step with a nonzero status
  // or any stderr throws.
  for (const auto& step : steps) {
    const Outcome outcome = RunToEnd(VelkitArgv(step), options);
    if (!outcome.Exited(0) || !outcome.err.empty()) {
      throw std::runtime_error("setting up " + db + " failed: " + Describe(outcome));
    }
  }
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  // lstat does not follow a symbolic link. On failure the struct is cleared, so st_ino is 0, which
  // Exists relies on.
  if (::lstat(path.c_str(), &info) != 0) info = {};
  return info;
}

bool Exists(const std::string& path) { return StatOf(path).st_ino != 0; }

}  // namespace velkit::stress
