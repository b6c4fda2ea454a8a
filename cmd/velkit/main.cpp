// velkit: administers the organizations, domains, users and memberships of
// the service's SQLite account database, one command per run.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velkit/audit.h"
#include "cmd/velkit/db.h"
#include "cmd/velkit/flags.h"
#include "cmd/velkit/output.h"
#include "cmd/velkit/secret.h"

namespace velkit {
namespace {

using Args = std::span<const std::string_view>;

// Declared ahead so that Handler, which every table entry holds, can take a reference to the type
// being defined.
struct Command;
using Handler = void (*)(const Command& command, Args args);

// One leaf command: its words, its option set and argument count, its usage
// line when arguments are missing, and its line in the top-level usage text.
struct Command {
  std::string_view group;  // "" for top-level words, else "domain" or "user"
  std::string_view word;
  // Name given to the FlagSet, so it appears in that command's option usage text as "Usage of
  // <option_set>:".
  std::string_view option_set;
  // A minimum only: parseInvocation rejects fewer positionals, while extra ones pass and are
  // ignored because handlers index no further than this count.
  size_t required_args;
  // Empty where required_args is 0, since no argument count can then fall short and it is never
  // printed.
  std::string_view usage_line;
  // Padded to 38 columns by printUsage, so each synopsis must stay at most 38 characters.
  std::string_view synopsis;
  std::string_view description;
  Handler handler;
};

// Declared ahead so kCommands can name every handler before its definition.
void cmdList(const Command&, Args);
void cmdOrgAdd(const Command&, Args);
void cmdOrgRm(const Command&, Args);
void cmdDomainAdd(const Command&, Args);
void cmdDomainRm(const Command&, Args);
void cmdUserAdd(const Command&, Args);
void cmdUserRm(const Command&, Args);
void cmdUserList(const Command&, Args);
void cmdUserAssign(const Command&, Args);
void cmdUserUnassign(const Command&, Args);

// Entries are matched by the pair (group, word), so "add" and "rm" can be both top-level and group
// words. Table order sets the order of lines in printUsage and of alternatives in a group's usage.
constexpr Command kCommands[] = {
    {"", "list", "list", 0, "", "list", "List all organizations and their domains", cmdList},
    {"", "add", "add", 1, "Usage: velkit add <name>\n", "add <name>", "Add a new organization", cmdOrgAdd},
    {"", "rm", "rm", 1, "Usage: velkit rm <name>\n", "rm <name>", "Remove an organization", cmdOrgRm},
    {"domain", "add", "domain-add", 2, "Usage: velkit domain add <org> <domain>\n", "domain add <org> <domain>",
     "Add a domain to an organization", cmdDomainAdd},
    {"domain", "rm", "domain-rm", 2, "Usage: velkit domain rm <org> <domain>\n", "domain rm <org> <domain>",
     "Remove a domain from an organization", cmdDomainRm},
    {"user", "add", "user-add", 2, "Usage: velkit user add <username> <password>\n", "user add <username> <password>",
     "Add a new user", cmdUserAdd},
    {"user", "rm", "user-rm", 1, "Usage: velkit user rm <username>\n", "user rm <username>", "Remove a user",
     cmdUserRm},
    {"user", "list", "user-list", 0, "", "user list", "List all users", cmdUserList},
    {"user", "assign", "user-assign", 2, "Usage: velkit user assign <username> <org>\n", "user assign <username> <org>",
     "Assign a user to an organization", cmdUserAssign},
    {"user", "unassign", "user-unassign", 2, "Usage: velkit user unassign <username> <org>\n",
     "user unassign <username> <org>", "Remove a user from an organization", cmdUserUnassign},
};

void printUsage() {
  constexpr size_t kSynopsisWidth = 38;
  std::string usage = "Usage: velkit <command> [args]\n\nCommands:\n";
  for (const Command& command : kCommands) {
    usage += "  ";
    usage += command.synopsis;
    // Aligns descriptions: "list" (4 characters) gets 34 spaces, so every description starts 40
    // columns in.
    usage.append(kSynopsisWidth - command.synopsis.size(), ' ');
    usage += command.description;
    usage += '\n';
  }
  // Sent to standard error as one message, after whatever standard output holds.
  Err(usage);
}

// The database this run opened, while it is open. The exits of fatal and
// notFound close it as a handler's return does: closing the last connection
// removes -wal and -shm, which the file's owner cannot open when another
// member of its group made them.
db::Database* open_database = nullptr;

// Deleter run when a handler returns normally; it clears open_database first so a later exit never
// touches a deleted database.
struct CloseDatabase {
  void operator()(db::Database* database) const {
    if (open_database == database) open_database = nullptr;
    delete database;
  }
};
using OpenDatabase = std::unique_ptr<db::Database, CloseDatabase>;

// Needed because Exit ends through std::exit, which does not unwind the stack, so a handler's
// OpenDatabase would never run its deleter.
[[noreturn]] void exitClosingDatabase(int status) {
  if (open_database != nullptr) open_database->Close();
  open_database = nullptr;
  Exit(status);
}

// Reports a failed store operation as "Error: <context>: <message>" and ends
// the process with status 1, closing the open database first.
[[noreturn]] void fatal(std::string_view context, const db::Error& error) {
  std::string line = "Error: ";
  line += context;
  line += ": ";
  line += error.message();
  line += '\n';
  Err(line);
  exitClosingDatabase(1);
}

// The positional arguments and the -db value of one run of a command.
struct Invocation {
  std::string db_path;
  std::vector<std::string_view> args;
};

// The start of every command: parses its options (ending the process on help
// or a parse failure) and checks that its positional arguments are there.
Invocation parseInvocation(const Command& command, Args args) {
  // A fresh option set per run, named after the command's option_set.
  FlagSet flags{std::string(command.option_set)};
  flags.DefineString("db", "data/lumarch.db", "Path to SQLite database");
  // stop is set for help (status 0, the usage text as diagnostic) and for a parse failure (status
  // 2, a message line such as "flag provided but not defined: -x" followed by the usage text).
  if (FlagSet::Outcome outcome = flags.Parse(args); outcome.stop) {
    Err(outcome.diagnostic);
    Exit(outcome.exit_status);
  }
  // Option parsing stops at the first non-option, so in "add acme -db x" the "-db x" are
  // positionals and, beyond the one required, ignored. "user add alice" gives 1 < 2: usage line,
  // status 1.
  if (flags.Args().size() < command.required_args) {
    Err(command.usage_line);
    Exit(1);
  }
  // The positionals stay views into the caller's arguments, which is what lets cmdUserAdd wipe the
  // password in place.
  return Invocation{flags.Value("db"), flags.Args()};
}

// Ownership moves from openDB's result into an OpenDatabase, and the pointer is recorded so fatal
// and notFound can close it.
OpenDatabase openOrFatal(const std::string& path) {
  auto database = openDB(path);
  // Runs before open_database is set, so this exit has nothing of this run's to close.
  if (!database) fatal("Opening database", database.error());
  OpenDatabase opened(database->release());
  open_database = opened.get();
  return opened;
}

// Reports e.g. "Org not found: acme" and ends with status 1, closing the database like fatal does.
[[noreturn]] void notFound(std::string_view what, std::string_view name) {
  std::string line(what);
  line += " not found: ";
  line += name;
  line += '\n';
  Err(line);
  exitClosingDatabase(1);
}

std::string Number(int64_t value) { return std::to_string(value); }

// Only a failure to list organizations ends the run; a failed domain lookup for one organization
// is printed in its place and the listing goes on.
void cmdList(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  auto database = openOrFatal(invocation.db_path);
  auto orgs = getOrgs(*database);
  if (orgs.error) fatal("Listing orgs", *orgs.error);
  if (orgs.records.empty()) {
    Out("No organizations configured.\n");
    return;
  }
  std::string line;
  for (const models::Org& org : orgs.records) {
    // One string is reused for every line, so its storage is kept between lines.
    line.assign("Org #").append(Number(org.ID)).append(": ").append(org.Name).append("\n");
    Out(line);
    auto domains = getOrgDomains(*database, org.ID);
    if (domains.error) {
      line.assign("  (error listing domains: ").append(domains.error->message()).append(")\n");
      Out(line);
      continue;
    }
    if (domains.records.empty()) {
      Out("  (no domains)\n");
      continue;
    }
    for (const models::OrgDomain& domain : domains.records) {
      line.assign("  ").append(domain.Domain).append("\n");
      Out(line);
    }
  }
}

void cmdOrgAdd(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  auto database = openOrFatal(invocation.db_path);
  auto org = createOrg(*database, invocation.args[0]);
  if (!org) fatal("Creating org", org.error());
  Audit().OrgCreated(*org);
  Out("Created org #" + Number(org->ID) + ": " + org->Name + "\n");
}

// Looks an organization up by name; ends the process when that fails or finds none.
models::Org findOrg(db::Database& database, std::string_view name) {
  auto org = getOrgByName(database, name);
  if (!org) fatal("Looking up org", org.error());
  // A failed query is fatal; a query that succeeds with an empty optional means no such name.
  if (!org->has_value()) notFound("Org", name);
  return std::move(**org);
}

// Same contract as findOrg, for users: returns the user or ends the process.
models::User findUser(db::Database& database, std::string_view username) {
  auto user = getUserByName(database, username);
  if (!user) fatal("Looking up user", user.error());
  if (!user->has_value()) notFound("User", username);
  return std::move(**user);
}

void cmdOrgRm(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  auto database = openOrFatal(invocation.db_path);
  // Looked up before deleting so the audit record and the message can still give the ID and name
  // once the row is gone.
  const models::Org org = findOrg(*database, invocation.args[0]);
  if (auto deleted = deleteOrg(*database, org.ID); !deleted) fatal("Deleting org", deleted.error());
  Audit().OrgDeleted(org);
  Out("Deleted org #" + Number(org.ID) + ": " + org.Name + "\n");
}

void cmdDomainAdd(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  // Taken before opening the database; the view stays valid because it points into the argument
  // vector.
  const std::string_view domain = invocation.args[1];
  auto database = openOrFatal(invocation.db_path);
  const models::Org org = findOrg(*database, invocation.args[0]);
  if (auto added = addOrgDomain(*database, org.ID, domain); !added) fatal("Adding domain", added.error());
  Audit().DomainAdded(domain, org);
  Out("Added domain " + std::string(domain) + " to org #" + Number(org.ID) + " (" + org.Name + ")\n");
}

void cmdDomainRm(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  const std::string_view domain = invocation.args[1];
  auto database = openOrFatal(invocation.db_path);
  const models::Org org = findOrg(*database, invocation.args[0]);
  if (auto removed = deleteOrgDomain(*database, org.ID, domain); !removed) fatal("Deleting domain", removed.error());
  Audit().DomainRemoved(domain, org);
  Out("Removed domain " + std::string(domain) + " from org #" + Number(org.ID) + " (" + org.Name + ")\n");
}

void cmdUserAdd(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  // Take the password out of the argument vector before anything can wait.
  Secret password = Secret::TakeArgument(invocation.args[1]);
  auto database = openOrFatal(invocation.db_path);
  // The copy is wiped right after this call whether it succeeded or not, because fatal ends via
  // std::exit and the Secret destructor would not run.
  auto user = createUser(*database, invocation.args[0], password.view());
  password.Wipe();
  if (!user) fatal("Creating user", user.error());
  // Audit is written only after the store reported success, as in every mutating command.
  Audit().UserCreated(user->ID, user->Username);
  Out("Created user #" + Number(user->ID) + ": " + user->Username + "\n");
}

void cmdUserRm(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  auto database = openOrFatal(invocation.db_path);
  const models::User user = findUser(*database, invocation.args[0]);
  if (auto deleted = deleteUser(*database, user.ID); !deleted) fatal("Deleting user", deleted.error());
  Audit().UserDeleted(user.ID, user.Username);
  Out("Deleted user #" + Number(user.ID) + ": " + user.Username + "\n");
}

// Mirrors cmdList: a failed per-user organization lookup is shown inline and the loop continues.
void cmdUserList(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  auto database = openOrFatal(invocation.db_path);
  auto users = getUsers(*database);
  if (users.error) fatal("Listing users", *users.error);
  if (users.records.empty()) {
    Out("No users configured.\n");
    return;
  }
  std::string line;
  for (const models::User& user : users.records) {
    line.assign("User #").append(Number(user.ID)).append(": ").append(user.Username).append("\n");
    Out(line);
    auto orgs = getUserOrgs(*database, user.ID);
    if (orgs.error) {
      line.assign("  (error listing orgs: ").append(orgs.error->message()).append(")\n");
      Out(line);
      continue;
    }
    if (orgs.records.empty()) {
      Out("  (no orgs)\n");
      continue;
    }
    for (const models::Org& org : orgs.records) {
      line.assign("  Org #").append(Number(org.ID)).append(": ").append(org.Name).append("\n");
      Out(line);
    }
  }
}

void cmdUserAssign(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  auto database = openOrFatal(invocation.db_path);
  // The user is resolved before the organization, so when both are missing only "User not found"
  // is reported.
  const models::User user = findUser(*database, invocation.args[0]);
  const models::Org org = findOrg(*database, invocation.args[1]);
  if (auto assigned = assignUserToOrg(*database, user.ID, org.ID); !assigned) {
    fatal("Assigning user to org", assigned.error());
  }
  Audit().UserAssigned(user.ID, user.Username, org);
  Out("Assigned user #" + Number(user.ID) + " (" + user.Username + ") to org #" + Number(org.ID) + " (" + org.Name +
      ")\n");
}

void cmdUserUnassign(const Command& command, Args args) {
  const Invocation invocation = parseInvocation(command, args);
  auto database = openOrFatal(invocation.db_path);
  const models::User user = findUser(*database, invocation.args[0]);
  const models::Org org = findOrg(*database, invocation.args[1]);
  // Uses the same lookup order as cmdUserAssign.
  if (auto removed = removeUserFromOrg(*database, user.ID, org.ID); !removed) {
    fatal("Removing user from org", removed.error());
  }
  Audit().UserUnassigned(user.ID, user.Username, org);
  Out("Removed user #" + Number(user.ID) + " (" + user.Username + ") from org #" + Number(org.ID) + " (" + org.Name +
      ")\n");
}

// Picks the leaf command of `group` named by args[0] and runs it with the rest.
void dispatchGroup(std::string_view group, Args args) {
  // With no subcommand the usage lists the group's words from the table, e.g. "Usage: velkit
  // domain <add|rm> ...".
  if (args.empty()) {
    std::string usage = "Usage: velkit " + std::string(group) + " <";
    std::string_view separator;
    for (const Command& command : kCommands) {
      if (command.group != group) continue;
      usage.append(separator).append(command.word);
      separator = "|";
    }
    Err(usage + "> ...\n");
    Exit(1);
  }
  for (const Command& command : kCommands) {
    // The handler receives only the arguments after the subcommand word.
    if (command.group == group && command.word == args[0]) return command.handler(command, args.subspan(1));
  }
  Err("Unknown " + std::string(group) + " subcommand: " + std::string(args[0]) + "\n");
  Exit(1);
}

void cmdDomain(Args args) { dispatchGroup("domain", args); }
void cmdUser(Args args) { dispatchGroup("user", args); }

int run(Args args) {
  if (args.empty()) {
    printUsage();
    Exit(1);
  }
  const std::string_view word = args[0];
  // Group words are tested first, since group entries reuse top-level words such as "add".
  if (word == "domain") {
    cmdDomain(args.subspan(1));
  } else if (word == "user") {
    cmdUser(args.subspan(1));
  } else {
    const Command* chosen = nullptr;
    // Scans the whole table; top-level words are unique, so at most one entry matches.
    for (const Command& command : kCommands) {
      if (command.group.empty() && command.word == word) chosen = &command;
    }
    if (chosen == nullptr) {
      Err("Unknown command: " + std::string(word) + "\n");
      printUsage();
      Exit(1);
    }
    chosen->handler(*chosen, args.subspan(1));
  }
  // Reached only when the handler returned; every failure path has already exited.
  return 0;
}

}  // namespace
}  // namespace velkit

// argc can be 0, in which case there is no program name to skip and args is empty, giving the
// top-level usage.
int main(int argc, char** argv) {
  // Views into argv itself, so a secret argument can be wiped where it lies.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // run's return value is ignored; Exit(0) still flushes standard output and turns a failed write
  // into status 1.
  velkit::run(args);
  velkit::Exit(0);
}
