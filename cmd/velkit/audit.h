// The trail of account changes in the system's auth log: one record per change
// that took effect, "<change> by uid N (name)[, login uid M (name)]", sent as
// syslog(3) sends it (ident "velkit", the PID, authpriv.info, no console) but
// never waiting long for the log daemon, and silently dropped when there is none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/models/models.h"

namespace velkit {

// Who makes a change, as the kernel knows it. Nothing comes from the
// environment: a variable such as SUDO_USER is whatever its setter wanted.
struct AuditActor {
  uid_t uid = 0;
  std::optional<std::string> name;  // from the password database
  std::optional<uid_t> login_uid;   // only when set and different from `uid`
  std::optional<std::string> login_name;
};

// This process's real uid and login uid (/proc/self/loginuid), with their names.
AuditActor CurrentAuditActor();

// The user name of `uid` in the password database, or none.
std::optional<std::string> PasswdName(uid_t uid);

// The contents of /proc/self/loginuid as a uid; none when it is unset
// (4294967295) or not a number.
std::optional<uid_t> ParseLoginUid(std::string_view contents);

// "uid 0 (root), login uid 1000 (alice)"; a uid without a name in the password
// database shows as "uid 1234" alone. Names are escaped as by EscapeForLog.
std::string DescribeActor(const AuditActor& actor);

// The longest name, in bytes, that a record carries whole.
inline constexpr size_t kLogNameMaxBytes = 256;

// A name as a record shows it: control bytes (0x00-0x1f, 0x7f), the backslash
// and every byte that is not part of printable UTF-8 as \xHH (lower-case hex),
// so that no name can end a record early, start a forged one or reach a
// terminal as a control sequence. A name longer than kLogNameMaxBytes is cut at
// the last character boundary within the limit and followed by "...".
std::string EscapeForLog(std::string_view name);

// Receives each record's text (without the syslog header).
using AuditSink = std::function<void(std::string_view record)>;

// Words each change once, attributes it to the actor and hands it to the sink.
// Takes ids and names only, so a password or hash cannot reach a record.
class AuditLog {
 public:
  // `actor` is asked once, at the first record, so that a run that changes
  // nothing looks up no names. `ready`, when given, is asked before each
  // record is worded; while it says no, the change goes unrecorded and no
  // name is looked up (a name service can be slow, and there is nobody to
  // tell).
  AuditLog(AuditSink sink, std::function<AuditActor()> actor, std::function<bool()> ready = nullptr);

  void OrgCreated(const models::Org& org);
  void OrgDeleted(const models::Org& org);
  void DomainAdded(std::string_view domain, const models::Org& org);
  void DomainRemoved(std::string_view domain, const models::Org& org);
  void UserCreated(int64_t user_id, std::string_view username);
  void UserDeleted(int64_t user_id, std::string_view username);
  void UserAssigned(int64_t user_id, std::string_view username, const models::Org& org);
  void UserUnassigned(int64_t user_id, std::string_view username, const models::Org& org);

 private:
  void Write(std::string change);

  AuditSink sink_;
  std::function<AuditActor()> actor_;
  std::function<bool()> ready_;
  std::optional<std::string> actor_text_;
};

// The process's log: records go to /dev/log through SendToSyslog, attributed
// to CurrentAuditActor(), and only while SyslogListening().
AuditLog& Audit();

// LOG_AUTHPRIV | LOG_INFO, the priority of every record.
inline constexpr int kAuditPriority = (10 << 3) | 6;

// The bytes syslog(3) would send for `message`:
// "<86>Mmm dd hh:mm:ss velkit[pid]: message", the time in local time.
std::string SyslogDatagram(std::string_view message, std::time_t when, pid_t pid);

// Whether a log daemon accepts connections on `socket_path` (as a datagram or
// a stream socket). Never waits.
bool SyslogListening(const std::string& socket_path = "/dev/log");

// Sends `message` to the log daemon listening on `socket_path` (a datagram
// socket, or a stream socket as syslog(3) falls back to). Waits at most
// `patience` for room when the daemon's queue is full; false when the record
// was not delivered, which includes having no daemon at all.
bool SendToSyslog(std::string_view message, const std::string& socket_path = "/dev/log",
                  std::chrono::milliseconds patience = std::chrono::milliseconds(1000));

}  // namespace velkit
