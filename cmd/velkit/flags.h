// A parser for single-dash text options ("-db path", "-db=path", "--db path"),
// recognised only before the first positional argument.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkit {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a text option with its default value and help text.
  void DefineString(std::string name, std::string default_value, std::string help);

  // What Parse asks of the caller.
  struct Outcome {
    bool stop = false;       // end the process: help was asked for, or parsing failed
    int exit_status = 0;     // 0 after help, 2 after a failure
    std::string diagnostic;  // for standard error: the message line (on failure), then Usage()
  };

  // Walks `args` from the front: options up to "--" or the first argument that
  // is not an option; everything after that is positional. "-help" and "-h"
  // (with or without "=value") ask for help unless defined.
  Outcome Parse(std::span<const std::string_view> args);

  // The value of a defined option: the last one given, or its default.
  const std::string& Value(std::string_view name) const;

  // The positional arguments, views into the parsed `args`.
  const std::vector<std::string_view>& Args() const { return positional_; }

  // "Usage of <name>:" and one entry per option, sorted by name, each ending
  // with a newline.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string default_value;
    std::string help;
    std::string value;
  };
  Option* Find(std::string_view name);
  Outcome Fail(std::string message) const;

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string_view> positional_;
};

// `text` between double quotes with backslash escapes for quotes, backslashes
// and characters that do not print.
std::string Quote(std::string_view text);

}  // namespace velkit
