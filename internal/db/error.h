// Error values of the store: a message text, optional SQLite result codes, and
// the inner error that a context prefix was added to.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace db {

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error reported by SQLite, with its primary and extended result codes.
  static Error Sqlite(std::string message, int code, int extended_code);

  // Returns "context: <cause's message>", keeping `cause` reachable.
  static Error Wrap(std::string_view context, Error cause);

  // The whole text, prefixes included.
  const std::string& message() const { return message_; }

  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;

  // SQLite's result codes of the root error; 0 when it did not come from SQLite.
  int sqlite_code() const { return root().code_; }
  int sqlite_extended_code() const { return root().extended_code_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
  int extended_code_ = 0;
};

// What an operation returns: a value or an error.
template <typename T>
using Result = std::expected<T, Error>;

// What an operation with no value returns.
using Status = std::expected<void, Error>;

}  // namespace db
