#include "cmd/velkit/audit.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace velkit {

namespace {

// The length of the printable UTF-8 character that starts at `text[i]`, or 0
// when the bytes there are none: an ASCII control byte or backslash, a stray
// or truncated sequence, an overlong form, a surrogate, a code point beyond
// U+10FFFF, or a C1 control (U+0080 to U+009F), which some terminals obey.
size_t PrintableCharLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x20 || lead == '\\' || lead == 0x7f) return 0;
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    if (lead == 0xc2) low = 0xa0;  // U+0080 to U+009F are C1 controls
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = i + 2; k < i + length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

void AppendNamed(std::string& out, std::string_view what, int64_t id, std::string_view name) {
  out.append(what).append(" #").append(std::to_string(id)).append(" (").append(EscapeForLog(name)).append(")");
}

void AppendUid(std::string& out, uid_t uid, const std::optional<std::string>& name) {
  out.append("uid ").append(std::to_string(uid));
  if (name) out.append(" (").append(EscapeForLog(*name)).append(")");
}

}  // namespace

std::string EscapeForLog(std::string_view name) {
  const bool cut = name.size() > kLogNameMaxBytes;
  if (cut) {
    // Step back over continuation bytes so a cut never splits a character.
    size_t end = kLogNameMaxBytes;
    while (end > kLogNameMaxBytes - 3 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    name = name.substr(0, end);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size();) {
    if (const size_t length = PrintableCharLength(name, i); length > 0) {
      out.append(name.substr(i, length));
      i += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(name[i++]);
    out.append("\\x").push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  if (cut) out.append("...");
  return out;
}

std::optional<std::string> PasswdName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<uid_t> ParseLoginUid(std::string_view contents) {
  if (!contents.empty() && contents.back() == '\n') contents.remove_suffix(1);
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(contents.data(), contents.data() + contents.size(), value);
  if (contents.empty() || error != std::errc() || end != contents.data() + contents.size()) return std::nullopt;
  if (value == static_cast<uint32_t>(-1)) return std::nullopt;  // no login session set it
  return static_cast<uid_t>(value);
}

AuditActor CurrentAuditActor() {
  AuditActor actor;
  actor.uid = ::getuid();
  actor.name = PasswdName(actor.uid);
  // Absent when the kernel has no audit support; then there is no login uid.
  const int fd = ::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[32];
    ssize_t n;
    while ((n = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n > 0) {
      const auto login_uid = ParseLoginUid(std::string_view(text, static_cast<size_t>(n)));
      if (login_uid && *login_uid != actor.uid) {
        actor.login_uid = login_uid;
        actor.login_name = PasswdName(*login_uid);
      }
    }
  }
  return actor;
}

std::string DescribeActor(const AuditActor& actor) {
  std::string text;
  AppendUid(text, actor.uid, actor.name);
  if (actor.login_uid) {
    text.append(", login ");
    AppendUid(text, *actor.login_uid, actor.login_name);
  }
  return text;
}

AuditLog::AuditLog(AuditSink sink, std::function<AuditActor()> actor, std::function<bool()> ready)
    : sink_(std::move(sink)), actor_(std::move(actor)), ready_(std::move(ready)) {}

void AuditLog::Write(std::string change) {
  if (ready_ && !ready_()) return;
  if (!actor_text_) actor_text_ = DescribeActor(actor_());
  change.append(" by ").append(*actor_text_);
  sink_(change);
}

void AuditLog::OrgCreated(const models::Org& org) {
  std::string change = "created ";
  AppendNamed(change, "org", org.ID, org.Name);
  Write(std::move(change));
}

void AuditLog::OrgDeleted(const models::Org& org) {
  std::string change = "deleted ";
  AppendNamed(change, "org", org.ID, org.Name);
  Write(std::move(change));
}

void AuditLog::DomainAdded(std::string_view domain, const models::Org& org) {
  std::string change = "added domain " + EscapeForLog(domain) + " to ";
  AppendNamed(change, "org", org.ID, org.Name);
  Write(std::move(change));
}

void AuditLog::DomainRemoved(std::string_view domain, const models::Org& org) {
  std::string change = "removed domain " + EscapeForLog(domain) + " from ";
  AppendNamed(change, "org", org.ID, org.Name);
  Write(std::move(change));
}

void AuditLog::UserCreated(int64_t user_id, std::string_view username) {
  std::string change = "created ";
  AppendNamed(change, "user", user_id, username);
  Write(std::move(change));
}

void AuditLog::UserDeleted(int64_t user_id, std::string_view username) {
  std::string change = "deleted ";
  AppendNamed(change, "user", user_id, username);
  Write(std::move(change));
}

void AuditLog::UserAssigned(int64_t user_id, std::string_view username, const models::Org& org) {
  std::string change = "assigned ";
  AppendNamed(change, "user", user_id, username);
  change.append(" to ");
  AppendNamed(change, "org", org.ID, org.Name);
  Write(std::move(change));
}

void AuditLog::UserUnassigned(int64_t user_id, std::string_view username, const models::Org& org) {
  std::string change = "removed ";
  AppendNamed(change, "user", user_id, username);
  change.append(" from ");
  AppendNamed(change, "org", org.ID, org.Name);
  Write(std::move(change));
}

AuditLog& Audit() {
  static AuditLog log([](std::string_view record) { SendToSyslog(record); }, CurrentAuditActor,
                      [] { return SyslogListening(); });
  return log;
}

std::string SyslogDatagram(std::string_view message, std::time_t when, pid_t pid) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  // syslog(3)'s "%h %e %T"; velkit never sets a locale, so the month is English.
  const size_t stamp_length = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string datagram = "<" + std::to_string(kAuditPriority) + ">";
  datagram.append(stamp, stamp_length).append(" velkit[").append(std::to_string(pid)).append("]: ");
  datagram.append(message);
  return datagram;
}

// syslog(3) sends with a blocking send(), which waits for as long as the log
// daemon's queue stays full (a stopped or wedged daemon): velkit would hang
// after its change was made. Here every step is non-blocking and the wait for
// room is bounded; a record that finds no room in time is dropped.
namespace {

// A non-blocking socket connected to the log daemon on `socket_path`, or -1.
// `stream` tells whether it is a stream socket, whose records end with a NUL.
int ConnectToSyslog(const std::string& socket_path, bool& stream) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  stream = connected != 0 && errno == EPROTOTYPE;
  if (stream) {
    // A stream socket, as some syslog daemons offer.
    ::close(fd);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (connected != 0) {  // no daemon (ENOENT, ECONNREFUSED), or its backlog is full
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool SyslogListening(const std::string& socket_path) {
  bool stream = false;
  const int fd = ConnectToSyslog(socket_path, stream);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool SendToSyslog(std::string_view message, const std::string& socket_path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool stream = false;
  const int fd = ConnectToSyslog(socket_path, stream);
  if (fd < 0) return false;
  // Formatted only once there is a daemon: a run without one reads no time zone.
  std::string record = SyslogDatagram(message, std::time(nullptr), ::getpid());
  if (stream) record.push_back('\0');
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return rest.empty();
}

}  // namespace velkit
