// A small known database and the commands that run against it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velkit::stress {

// The stress tests run children through the common runner.
using velkit::testing::AsUser;
using velkit::testing::Child;
using velkit::testing::Describe;
using velkit::testing::Identity;
using velkit::testing::InDirectory;
using velkit::testing::IsSleepingInNanosleep;
using velkit::testing::kNobody;
using velkit::testing::Outcome;
using velkit::testing::ProcCmdline;
using velkit::testing::RunToEnd;
using velkit::testing::SpawnOptions;

// The path of the velkit binary under test.
const std::string& Velkit();

// velkit with `args` after the program name.
std::vector<std::string> VelkitArgv(std::vector<std::string> args);

// One velkit command: its command words and its positional arguments; the
// -db option goes between them.
struct Command {
  Command(std::vector<std::string> command_words, std::vector<std::string> positional_arguments,
          std::string error_context = "", std::string store_error_prefix = "")
      : words(std::move(command_words)),
        positional(std::move(positional_arguments)),
        context(std::move(error_context)),
        store_prefix(std::move(store_error_prefix)) {}
  std::vector<std::string> words;
  std::vector<std::string> positional;
  // The context of the "Error: " line when its store operation fails, and the
  // store's own prefix ("" for the deletes, which add none).
  std::string context;
  std::string store_prefix;
};

std::vector<std::string> CommandArgv(const Command& command, const std::string& db);

// The eight commands that change the known database (each would change it
// if it could write), and the two listings.
const std::vector<Command>& WritingCommands();
const std::vector<Command>& AllCommands();

// "Error: <context>: <store prefix>: <cause>\n" for a writing command.
std::string FailureLine(const Command& command, const std::string& cause);

// Builds the known database at `db` with velkit itself, as root or as
// `owner`: orgs Acme (#1, with domain acme.example) and Beta (#2), user
// alice (#1) with the password "pw-alice", member of Acme.
void MakeKnownDatabase(const std::string& db, const SpawnOptions& options = {});
inline constexpr const char* kKnownList = "Org #1: Acme\n  acme.example\nOrg #2: Beta\n  (no domains)\n";
inline constexpr const char* kKnownUserList = "User #1: alice\n  Org #1: Acme\n";

// stat() of a path; st_ino is 0 when it does not exist.
struct stat StatOf(const std::string& path);
bool Exists(const std::string& path);

}  // namespace velkit::stress
