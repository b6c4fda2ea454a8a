/*
 * Builds the store's errors: Sqlite adds result codes to a plain message, Wrap prefixes a context
 * and keeps the inner error behind a shared pointer, and root follows those pointers inward.
 */
#include "internal/db/error.h"

namespace db {

Error Error::Sqlite(std::string message, int code, int extended_code) {
  Error error(std::move(message));
  error.code_ = code;
  error.extended_code_ = extended_code;
  return error;
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message;
  // The 2 counts the ": " separator.
  message.reserve(context.size() + 2 + cause.message_.size());
  message.append(context).append(": ").append(cause.message_);
  Error wrapped(std::move(message));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

const Error& Error::root() const {
  const Error* error = this;
  while (error->cause_) error = error->cause_.get();
  return *error;
}

}  // namespace db
