// Fuzzes the option parsing of a command together with the resolution of its
// database path.
//
// Input: the first byte picks the option set's name (one of the ten commands'
// names); the rest are the arguments after the command words, each ended by a
// NUL byte (the last one may lack it). The target parses them as a command
// does, with a fresh option set that defines `db`, and resolves the value of
// `db` against two fixed working directories (an ordinary one and the root).
//
// Every outcome is compared with a model of the parsing rules written
// independently below, and the structural properties that hold whatever the
// model says are checked on their own: the positional arguments are a suffix
// of the input, the diagnostics have their fixed shape, a cleaned path is
// clean and stays as it is when cleaned again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velkit/cleanpath.h"
#include "cmd/velkit/flags.h"
#include "fuzz/check.h"

namespace {

constexpr std::string_view kSetNames[] = {
    "list", "add", "rm", "domain-add", "domain-rm", "user-add", "user-rm", "user-list", "user-assign", "user-unassign",
};
constexpr std::string_view kDefaultDb = "data/lumarch.db";
// Working directories to resolve against: an ordinary one and the root.
constexpr std::string_view kWorkingDirectories[] = {"/srv/velkit", "/"};

constexpr std::string_view kBadSyntax = "bad flag syntax: ";
constexpr std::string_view kNotDefined = "flag provided but not defined: -";
constexpr std::string_view kNeedsArgument = "flag needs an argument: -";

std::vector<std::string_view> SplitArguments(std::string_view rest) {
  std::vector<std::string_view> args;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) {
      args.push_back(rest);
      break;
    }
    args.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return args;
}

std::string Show(std::span<const std::string_view> args) {
  std::string shown;
  for (const std::string_view arg : args) {
    shown += '[';
    shown += arg;
    shown += ']';
  }
  return shown;
}

// --- Model of the option parsing ---------------------------------------------

struct ModelOutcome {
  enum Kind { kParsed, kHelp, kFailed } kind = kParsed;
  std::string message;          // kFailed: the message line without its newline
  std::string db;               // kParsed: the value of db
  size_t first_positional = 0;  // kParsed: index of the first positional argument
};

ModelOutcome ParseModel(std::span<const std::string_view> args) {
  ModelOutcome outcome;
  outcome.db = std::string(kDefaultDb);
  size_t i = 0;
  for (;;) {
    if (i == args.size()) break;
    const std::string_view s = args[i];
    if (s.size() < 2 || s.front() != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    std::string_view name = s.starts_with("--") ? s.substr(2) : s.substr(1);
    if (name.starts_with("-") || name.starts_with("=")) {
      outcome.kind = ModelOutcome::kFailed;
      outcome.message = std::string(kBadSyntax) + std::string(s);
      return outcome;
    }
    ++i;
    std::optional<std::string_view> value;
    for (size_t k = 1; k < name.size(); ++k) {
      if (name[k] == '=') {
        value = name.substr(k + 1);
        name = name.substr(0, k);
        break;
      }
    }
    if (name != "db") {
      if (name == "help" || name == "h") {
        outcome.kind = ModelOutcome::kHelp;
      } else {
        outcome.kind = ModelOutcome::kFailed;
        outcome.message = std::string(kNotDefined) + std::string(name);
      }
      return outcome;
    }
    if (!value) {
      if (i == args.size()) {
        outcome.kind = ModelOutcome::kFailed;
        outcome.message = std::string(kNeedsArgument) + std::string(name);
        return outcome;
      }
      value = args[i++];
    }
    outcome.db = std::string(*value);
  }
  outcome.first_positional = i;
  return outcome;
}

// --- Model of lexical cleaning ------------------------------------------------

std::string CleanModel(std::string_view path) {
  const bool rooted = path.starts_with("/");
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

// Whether `path` has the shape that cleaning gives, element by element.
bool LooksClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  if (path.back() == '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  const bool rooted = path.front() == '/';
  std::string_view rest = rooted ? path.substr(1) : path;
  bool leading = !rooted;  // still among the leading ".." of a relative path
  for (;;) {
    const size_t end = rest.find('/');
    const std::string_view element = rest.substr(0, end);
    if (element == ".") return false;
    if (element == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

void CheckCleaning(std::string_view path) {
  const std::string cleaned = velkit::CleanPath(path);
  const std::string shown = std::string(path) + " -> " + cleaned;
  CHECK(cleaned == CleanModel(path), shown);
  CHECK(LooksClean(cleaned), shown);
  CHECK(velkit::CleanPath(cleaned) == cleaned, shown);
  CHECK(cleaned.starts_with("/") == path.starts_with("/"), shown);
  CHECK(cleaned.size() <= std::max<size_t>(path.size(), 1), shown);
}

void CheckResolution(std::string_view db, std::string_view directory) {
  const std::optional<std::string> working_directory{std::string(directory)};
  const std::string resolved = velkit::ResolvePath(db, working_directory);
  const std::string shown = std::string(directory) + " + " + std::string(db) + " -> " + resolved;
  if (db.starts_with("/")) {
    // Absolute paths are taken as typed, not cleaned.
    CHECK(resolved == db, shown);
  } else {
    CHECK(resolved.starts_with("/"), shown);
    CHECK(LooksClean(resolved), shown);
    CHECK(velkit::CleanPath(resolved) == resolved, shown);
    CHECK(resolved == CleanModel(std::string(directory) + "/" + std::string(db)), shown);
    // Cleaning first changes nothing.
    CHECK(velkit::ResolvePath(velkit::CleanPath(db), working_directory) == resolved, shown);
    if (db.empty()) CHECK(resolved == directory, shown);
  }
  // Without a working directory the path stays as it is.
  CHECK(velkit::ResolvePath(db, std::nullopt) == db, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view set_name = kSetNames[input.empty() ? 0 : static_cast<uint8_t>(input[0]) % 10];
  const std::vector<std::string_view> args = SplitArguments(input.empty() ? input : input.substr(1));
  const std::string shown = std::string(set_name) + ": " + Show(args);

  velkit::FlagSet flags{std::string(set_name)};
  flags.DefineString("db", std::string(kDefaultDb), "Path to SQLite database");
  const std::string usage = flags.Usage();
  CHECK(usage == "Usage of " + std::string(set_name) +
                     ":\n  -db string\n    \tPath to SQLite database (default \"data/lumarch.db\")\n",
        usage);

  const velkit::FlagSet::Outcome outcome = flags.Parse(args);
  const ModelOutcome model = ParseModel(args);

  if (!outcome.stop) {
    CHECK(outcome.exit_status == 0, shown);
    CHECK(outcome.diagnostic.empty(), shown);
    CHECK(model.kind == ModelOutcome::kParsed, shown);

    // The positional arguments are the input's tail, as views into it.
    const std::vector<std::string_view>& positional = flags.Args();
    CHECK(positional.size() <= args.size(), shown);
    const size_t first = args.size() - positional.size();
    for (size_t k = 0; k < positional.size(); ++k) {
      CHECK(positional[k].data() == args[first + k].data(), shown);
      CHECK(positional[k].size() == args[first + k].size(), shown);
    }
    CHECK(first == model.first_positional, shown);
    // Parsing stopped at a non-option, right after "--", or at the end.
    if (first < args.size()) {
      const std::string_view stop = args[first];
      CHECK(stop.size() < 2 || stop.front() != '-' || (first > 0 && args[first - 1] == "--"), shown);
    }

    const std::string& db = flags.Value("db");
    CHECK(db == model.db, shown + " db=" + db);
    // The value is the default or was typed: a whole argument or what follows "=".
    bool typed = db == kDefaultDb;
    for (size_t k = 0; k < first && !typed; ++k) {
      typed = args[k] == db ||
              (args[k].ends_with(db) && args[k].size() > db.size() && args[k][args[k].size() - db.size() - 1] == '=');
    }
    CHECK(typed, shown + " db=" + db);

    for (const std::string_view directory : kWorkingDirectories) CheckResolution(db, directory);
    CheckCleaning(db);
  } else if (outcome.exit_status == 0) {
    // Help was asked for: the usage text alone.
    CHECK(model.kind == ModelOutcome::kHelp, shown);
    CHECK(outcome.diagnostic == usage, shown);
  } else {
    CHECK(outcome.exit_status == 2, shown);
    CHECK(model.kind == ModelOutcome::kFailed, shown);
    // The message line, then the usage text.
    CHECK(outcome.diagnostic.size() > usage.size() && outcome.diagnostic.ends_with(usage), outcome.diagnostic);
    const std::string_view line =
        std::string_view(outcome.diagnostic).substr(0, outcome.diagnostic.size() - usage.size());
    CHECK(line.ends_with("\n"), outcome.diagnostic);
    const std::string_view message = line.substr(0, line.size() - 1);
    CHECK(message.starts_with(kBadSyntax) || message.starts_with(kNotDefined) || message.starts_with(kNeedsArgument),
          outcome.diagnostic);
    CHECK(message == model.message, shown + " message=" + std::string(message));
    if (message.starts_with(kNeedsArgument)) CHECK(message == "flag needs an argument: -db", shown);
  }

  // Cleaning on its own, of the whole of every argument.
  for (const std::string_view arg : args) CheckCleaning(arg);
  return 0;
}
