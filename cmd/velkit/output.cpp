#include "cmd/velkit/output.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velkit {

namespace {

constexpr size_t kFlushThreshold = size_t{64} * 1024;

std::string& Buffer() {
  static std::string buffer;
  return buffer;
}

// As C stdio does: an operator at a terminal sees each line when it is
// written (a listing may wait on a lock between two lines), anything else
// gets large blocks.
bool OutputIsATerminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

// Writes all of `text`. A descriptor that its reader left non-blocking is
// waited on until it takes more, so a slow reader still gets everything.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd ready = {fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Set once a write to standard output failed; nothing more is written there.
int output_errno = 0;

}  // namespace

bool FlushOut() {
  std::string& buffer = Buffer();
  if (output_errno == 0 && !WriteAll(STDOUT_FILENO, buffer)) output_errno = errno;
  buffer.clear();
  return output_errno == 0;
}

void Out(std::string_view text) {
  std::string& buffer = Buffer();
  buffer.append(text);
  if (buffer.size() >= kFlushThreshold || (OutputIsATerminal() && text.find('\n') != std::string_view::npos)) {
    FlushOut();
  }
}

void Err(std::string_view text) {
  FlushOut();
  WriteAll(STDERR_FILENO, text);
}

void Exit(int status) {
  if (!FlushOut()) {
    std::string reason = std::strerror(output_errno);
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    WriteAll(STDERR_FILENO, "Error: Writing output: " + reason + "\n");
    status = 1;
  }
  std::exit(status);
}

}  // namespace velkit
