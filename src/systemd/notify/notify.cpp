#include "systemd/notify/notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/format.h"
#include "base/unicode.h"

namespace velto::notify {

namespace {
constexpr std::string_view kEnv = "NOTIFY_SOCKET";

Error OSError(std::string_view op, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()), op);
}

// A whole decimal number without sign or spaces.
bool ParseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}
}  // namespace

Notifier NewFromEnv() {
  const char* v = std::getenv(std::string(kEnv).c_str());
  return Notifier{v == nullptr ? std::string() : unicode::TrimSpace(v)};
}

Status NotifyReady(const Notifier& n, int64_t pid) {
  if (n.Socket.empty()) return {};
  if (pid <= 0) return Fail(errors::Errorf("invalid pid %d", pid));
  std::string id = std::to_string(pid);
  return NotifyState(n, {"READY=1", "MAINPID=" + id, "STATUS=running pid=" + id});
}

Status NotifyWatchdog(const Notifier& n) { return NotifyState(n, {"WATCHDOG=1"}); }

Result<std::optional<Duration>> ParseWatchdog(const char* usec, const char* pid_text, int64_t pid) {
  if (usec == nullptr) return std::optional<Duration>();
  uint64_t us = 0;
  // Beyond what a signed count of nanoseconds holds no interval is meant.
  constexpr uint64_t kMaxMicros = static_cast<uint64_t>(Duration::max().count() / 1000);
  if (!ParseDecimal(usec, us) || us > kMaxMicros) {
    return Fail(errors::Errorf("invalid WATCHDOG_USEC %q", usec));
  }
  if (pid_text != nullptr) {
    uint64_t target = 0;
    if (!ParseDecimal(pid_text, target) || target == 0) {
      return Fail(errors::Errorf("invalid WATCHDOG_PID %q", pid_text));
    }
    if (target != static_cast<uint64_t>(pid)) return std::optional<Duration>();
  }
  if (us == 0) return std::optional<Duration>();
  return std::optional<Duration>(std::chrono::microseconds(us));
}

Result<std::optional<Duration>> WatchdogFromEnv() {
  return ParseWatchdog(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
}

Status NotifyState(const Notifier& n, const std::vector<std::string>& lines) {
  if (n.Socket.empty()) return {};
  Result<UnixAddr> addr = ResolveSocketAddr(n.Socket);
  if (!addr) return Fail(addr.error());
  std::string msg;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) msg.push_back('\n');
    msg += lines[i];
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(OSError("dial unixgram: socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(OSError(Sprintf("dial unixgram %s", n.Socket), err));
  }
  ssize_t sent = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  int err = errno;
  ::close(fd);
  if (sent < 0) return Fail(OSError(Sprintf("write unixgram %s", n.Socket), err));
  if (static_cast<size_t>(sent) != msg.size()) return Fail(ErrShortWrite);
  return {};
}

Result<UnixAddr> ResolveSocketAddr(std::string_view name) {
  if (name.empty()) return Fail(errors::Errorf("%s is empty", kEnv));
  if (name == "@") return Fail(errors::Errorf("%s abstract socket is empty", kEnv));
  if (name[0] != '/' && name[0] != '@') {
    return Fail(errors::Errorf("%s must start with '/' or '@': %q", kEnv, name));
  }
  UnixAddr out;
  out.addr.sun_family = AF_UNIX;
  // A path needs room for its terminating zero; an abstract name does not have one.
  size_t room = sizeof(out.addr.sun_path) - (name[0] == '/' ? 1 : 0);
  if (name.size() > room) {
    return Fail(errors::Errorf("%s is too long for a socket address: %q", kEnv, name));
  }
  std::memcpy(out.addr.sun_path, name.data(), name.size());
  if (name[0] == '@') {
    out.addr.sun_path[0] = '\0';
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else {
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }
  return out;
}

}  // namespace velto::notify
