/*
 * Runs child processes for the tests. Start and Fork both go through Launch, which forks, sets
 * standard input to /dev/null, points standard output and error at pipes, and applies the
 * directory, umask and identity from SpawnOptions before running the body. Wait drains both pipes,
 * reaps the child and fills an Outcome; anything AwaitError read from standard error earlier comes
 * first in it. A Child still running when it is destroyed is killed and reaped.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velkit::testing {

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& added : extra) {
      // An extra entry replaces each inherited one with the same name: with TZ=UTC inherited and
      // extra {"TZ=VKT-05:45"}, only the latter is kept, and it is appended after the rest.
      if (added.compare(0, name.size() + 1, std::string(name) + "=") == 0) replaced = true;
    }
    if (!replaced) env.emplace_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Reads both pipes until each reaches end of file, appending what arrives to
// `out` and `err`, and closes them. When `deadline` passes first, `on_deadline`
// runs once (it kills the child, so the pipes then close).
void DrainPipes(int out_fd, int err_fd, std::string& out, std::string& err,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                const std::function<void()>& on_deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  // Negative descriptors are not counted, and poll ignores them, so a missing pipe counts as
  // already closed.
  int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  char buffer[65536];
  while (open_count > 0) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                              std::chrono::steady_clock::now());
      // A deadline that has passed is clamped to 0, so poll returns at once with no events.
      timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      on_deadline();
      // After on_deadline has run, poll waits without a limit for the pipes to close.
      deadline.reset();
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
}

}  // namespace

Child Child::Start(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Everything the child needs is built before fork: the test may be threaded.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env_strings = MergedEnvironment(options.env);
  std::vector<char*> env;
  for (const std::string& entry : env_strings) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  return Launch(options, [&] {
    ::execve(args[0], args.data(), env.data());
    // This is reached only when execve fails. execve does not search PATH, so argv[0] must be a
    // path.
    return 127;
  });
}

Child Child::Fork(const std::function<int()>& body, const SpawnOptions& options) { return Launch(options, body); }

Child Child::Launch(const SpawnOptions& options, const std::function<int()>& in_child) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipes out of the executed program, except for the copies that dup2 puts on
  // descriptors 1 and 2, which do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  Child child;
  // This is set before fork so that Outcome.elapsed covers the whole run.
  child.started_ = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Closing after the dup2 leaves the child with no standard output at all.
    if (options.close_stdout) ::close(STDOUT_FILENO);
    if (cwd != nullptr) {
      if (::chdir(cwd) != 0) ::_exit(125);
      if (options.remove_cwd && ::rmdir(cwd) != 0) ::_exit(125);
    }
    if (options.umask) ::umask(*options.umask);
    if (options.as) {
      // The supplementary groups and the group ids must change before the user id, because once
      // the child is no longer root it may not change them. A failure here exits with 126, and a
      // directory failure exits with 125.
      if (::setgroups(options.groups.size(), options.groups.data()) != 0) ::_exit(126);
      if (::setresgid(options.as->gid, options.as->gid, options.as->gid) != 0) ::_exit(126);
      if (::setresuid(options.as->uid, options.as->uid, options.as->uid) != 0) ::_exit(126);
    }
    if (options.before_exec) options.before_exec();
    ::_exit(in_child());
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed above, so the read ends see end of file once every holder
  // in the child side has closed its copy.
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      err_so_far_(std::move(other.err_so_far_)),
      started_(other.started_) {
  // The moved-from Child holds no process, so its destructor kills nothing.
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
}

Child::~Child() {
  // A child that was never waited for is killed and reaped here, so it leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
}

void Child::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

bool Child::HasEnded() const {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by Wait.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  // With WNOHANG and no exit yet, si_pid stays 0. A stopped child does not count as ended, and a
  // failed waitid, such as for a child already reaped, counts as ended.
  return info.si_pid == pid_;
}

bool Child::AwaitError(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  // The whole text gathered so far is searched, so a match split across two reads is still found.
  while (err_so_far_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0 || err_fd_ < 0) return false;
    pollfd fd{err_fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the child closed it: it has ended
    err_so_far_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

Outcome Child::Wait(std::optional<std::chrono::milliseconds> limit) {
  Outcome outcome;
  outcome.pid = pid_;
  // Standard error already read by AwaitError is kept, in order, before what the drain adds.
  outcome.err = std::move(err_so_far_);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  DrainPipes(out_fd_, err_fd_, outcome.out, outcome.err, deadline, [this] { Signal(SIGKILL); });
  out_fd_ = err_fd_ = -1;
  int wait_status = 0;
  // waitpid is retried only after EINTR; without WUNTRACED it returns only once the child has
  // ended.
  while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  outcome.elapsed = std::chrono::steady_clock::now() - started_;
  pid_ = -1;
  if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
  return outcome;
}

Outcome RunToEnd(const std::vector<std::string>& argv, const SpawnOptions& options) {
  return Child::Start(argv, options).Wait();
}

std::string ProcCmdline(pid_t pid) {
  // Returns the raw bytes, with the arguments separated by NUL characters; the result is empty
  // when the process is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsSleepingInNanosleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  // The first field of /proc/<pid>/syscall is the number of the system call the process is blocked
  // in.
  long number = -1;
  if (!(in >> number)) return false;  // "running", or the process is gone
  // Either call counts, and a call number the platform does not define is left out.
  bool sleeping = false;
#ifdef SYS_nanosleep
  sleeping = sleeping || number == SYS_nanosleep;
#endif
#ifdef SYS_clock_nanosleep
  sleeping = sleeping || number == SYS_clock_nanosleep;
#endif
  return sleeping;
}

std::string Describe(const Outcome& outcome) {
  std::ostringstream text;
  // A signal takes precedence over the exit status. Each stream shows its full size but only its
  // first 2000 bytes.
  if (outcome.signal != 0) {
    text << "killed by signal " << outcome.signal;
  } else {
    text << "exit status " << outcome.status;
  }
  text << "\n--- stdout (" << outcome.out.size() << " bytes) ---\n"
       << outcome.out.substr(0, 2000) << "\n--- stderr (" << outcome.err.size() << " bytes) ---\n"
       << outcome.err.substr(0, 2000);
  return text.str();
}

}  // namespace velkit::testing
