/*
 * Keeps named text options in a vector sorted by name, parses argument lists against them and
 * renders help. DefineString stores the default both as the default and as the current value, so
 * Value returns the default until Parse assigns another. Parse fills option values and
 * positional_, and returns an Outcome that tells the caller to stop on help or on error. Usage and
 * Quote build the help text.
 */
#include "cmd/velkit/flags.h"

#include <algorithm>
#include <cstdio>

namespace velkit {

void FlagSet::DefineString(std::string name, std::string default_value, std::string help) {
  // The copy becomes the current value; the moved original stays as default_value for Usage.
  Option option{std::move(name), default_value, std::move(help), std::move(default_value)};
  options_.push_back(std::move(option));
  // Re-sorted after every definition, so Usage lists options alphabetically.
  std::sort(options_.begin(), options_.end(), [](const Option& a, const Option& b) { return a.name < b.name; });
}

FlagSet::Option* FlagSet::Find(std::string_view name) {
  for (Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const std::string& FlagSet::Value(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return option.value;
  }
  // An undefined name gets a reference to this static empty string, which stays valid for the
  // whole run.
  static const std::string kEmpty;
  return kEmpty;
}

FlagSet::Outcome FlagSet::Fail(std::string message) const {
  // Exit status 2, with the message followed by the full usage text.
  return Outcome{true, 2, std::move(message) + "\n" + Usage()};
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string_view> args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string_view argument = args[next];
    // "-" alone, or any argument not starting with '-', ends option parsing; it and everything
    // after it become positional.
    if (argument.size() < 2 || argument[0] != '-') break;
    if (argument == "--") {
      ++next;
      break;
    }
    // One or two leading dashes are treated alike; "---x" is rejected below because the name would
    // start with '-'.
    std::string_view name = argument.substr(argument[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(argument));
    }
    ++next;
    bool has_value = false;
    std::string_view value;
    // The search starts at 1 because a leading '=' was already rejected; "-db=" sets an empty
    // value.
    if (const size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    Option* option = Find(name);
    if (option == nullptr) {
      // Help is recognised only when no option of that name is defined, and it exits with status
      // 0.
      if (name == "help" || name == "h") return Outcome{true, 0, Usage()};
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      // A text option takes the next argument whatever it looks like.
      if (next == args.size()) return Fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken even if it starts with '-', so "-db -x" sets db to "-x".
      value = args[next++];
    }
    option->value.assign(value);
  }
  // These views point into the caller's argument storage, which must outlive the FlagSet's use of
  // Args().
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Outcome{};
}

std::string FlagSet::Usage() const {
  std::string usage = "Usage of " + name_ + ":\n";
  for (const Option& option : options_) {
    usage += "  -" + option.name + " string\n    \t" + option.help;
    // An empty default prints no "(default ...)" part.
    if (!option.default_value.empty()) usage += " (default " + Quote(option.default_value) + ")";
    usage += "\n";
  }
  return usage;
}

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      default:
        // Other control bytes become hex, e.g. 0x1b prints as "\x1b"; bytes of 0x80 and above pass
        // through unchanged.
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          (void)std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace velkit
