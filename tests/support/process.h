// Running a program as a child process that a test can watch: standard
// output and error captured, its pid while it runs, its status when it ends,
// optionally under another user, in another directory or within a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkit::testing {

// A user and group to run a child as (the caller must be root).
struct Identity {
  uid_t uid;
  gid_t gid;
};
inline constexpr Identity kNobody{65534, 65534};

struct SpawnOptions {
  std::string cwd;               // "" keeps the test's working directory
  bool remove_cwd = false;       // remove `cwd` after entering it, so getcwd fails
  std::optional<Identity> as;    // run as this user...
  std::vector<gid_t> groups;     // ...with these supplementary groups (none when empty)
  std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) the environment
  bool close_stdout = false;     // start the child with standard output closed
  std::optional<mode_t> umask;   // the child's umask; the test's own when unset
  int stdout_fd = -1;            // standard output goes here instead of to a pipe (the
                                 // Outcome's `out` then stays empty)
  // Runs in the child after everything above, just before exec: setup that
  // only the child can do, such as entering a private mount namespace. It
  // ends the child with _exit when it fails.
  std::function<void()> before_exec;
};

inline SpawnOptions AsUser(Identity identity) {
  SpawnOptions options;
  options.as = identity;
  return options;
}
inline SpawnOptions InDirectory(const std::string& cwd, bool remove_it = false) {
  SpawnOptions options;
  options.cwd = cwd;
  options.remove_cwd = remove_it;
  return options;
}

struct Outcome {
  pid_t pid = -1;  // the process's id while it ran
  std::string out;
  std::string err;
  int status = -1;                                // exit status, or -1 when ended by a signal
  int signal = 0;                                 // the ending signal, or 0
  std::chrono::steady_clock::duration elapsed{};  // from start to end of the process
  bool Exited(int code) const { return signal == 0 && status == code; }
};

// A running child with its standard output and error captured through pipes
// and standard input from /dev/null.
class Child {
 public:
  static Child Start(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  // Runs `body` in a forked copy of the test process instead of a program;
  // its result is the exit status.
  static Child Fork(const std::function<int()>& body, const SpawnOptions& options = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // kills and reaps a child that is still running

  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // Whether the process has ended (not yet reaped: it stays a zombie until Wait).
  bool HasEnded() const;
  // Reads standard error while the child runs until what it wrote there
  // holds `text`; false when the child ends or `timeout` passes first. What
  // was read is part of the outcome of Wait.
  bool AwaitError(std::string_view text, std::chrono::milliseconds timeout);
  // Reads everything the child writes until it ends, then reaps it. With a
  // limit, a child still running when it passes is killed (the outcome then
  // shows SIGKILL).
  Outcome Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  Child() = default;
  static Child Launch(const SpawnOptions& options, const std::function<int()>& in_child);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string err_so_far_;
  std::chrono::steady_clock::time_point started_{};
};

// Starts `argv` (argv[0] is the program's path) and waits for it to end.
Outcome RunToEnd(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// What /proc/PID/cmdline holds, NUL separators included.
std::string ProcCmdline(pid_t pid);

// True while `pid` sleeps in nanosleep or clock_nanosleep, as SQLite's busy
// handler does between attempts to take a lock.
bool IsSleepingInNanosleep(pid_t pid);

// A readable form of an outcome for failure messages.
std::string Describe(const Outcome& outcome);

}  // namespace velkit::testing
