#include "control/runtime/caller_read.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/format.h"
#include "base/sentinels.h"
#include "platform/file/atomic_file.h"

namespace velto::control {

namespace {

// What the child reports before any data: the step that failed (none: data follows) and errno.
enum class step : int32_t { kOK = 0, kIdentity, kOpen, kStat, kNotRegular };
struct childHeader {
  int32_t step;
  int32_t err;
};

bool ParseID(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Error CodeError(std::string_view op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         std::string(op) + " " + path);
}

Error NotRegular(const std::string& path) {
  return errors::Errorf("%s: %w", path, platform::ErrNotRegularFile);
}

// open without following a final link and without waiting on a FIFO, then fstat. On success
// the descriptor; else the failed step and errno. Async-signal-safe: the child calls it.
step OpenRegular(const char* path, int& fd, int& err) {
  fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return err == ELOOP ? step::kNotRegular : step::kOpen;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return step::kStat;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    err = 0;
    return step::kNotRegular;
  }
  return step::kOK;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The child: only async-signal-safe calls from here to _exit. The identity is switched with raw
// system calls, which change this one thread; glibc's wrappers would try to signal the parent's
// other threads, which do not exist here.
[[noreturn]] void Child(int out, const callerRights& who, const char* path, size_t limit) {
  childHeader h{0, 0};
  // An unprivileged daemon cannot change identity; it already is the caller when the uids agree.
  const bool same_user = ::geteuid() != 0 && ::geteuid() == who.uid;
  if (!same_user && (::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0 ||
                     ::syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0 ||
                     ::syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0)) {
    h = {static_cast<int32_t>(step::kIdentity), errno};
    (void)WriteAll(out, &h, sizeof h);
    ::_exit(0);
  }
  int fd = -1, err = 0;
  step s = OpenRegular(path, fd, err);
  h = {static_cast<int32_t>(s), err};
  if (!WriteAll(out, &h, sizeof h) || s != step::kOK) ::_exit(0);
  char buf[16384];
  size_t left = limit + 1;
  while (left > 0) {
    ssize_t n = ::read(fd, buf, left < sizeof buf ? left : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::_exit(errno & 0xff);  // a read error after the data began: its errno is the exit code
    }
    if (n == 0) break;
    if (!WriteAll(out, buf, static_cast<size_t>(n))) ::_exit(EPIPE);
    left -= static_cast<size_t>(n);
  }
  ::_exit(0);
}

Result<std::string> ReadOpened(int fd, const std::string& path, size_t limit) {
  std::string data;
  char buf[16384];
  while (data.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(CodeError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error StepError(step s, int err, const std::string& path) {
  switch (s) {
    case step::kOK:
      return {};
    case step::kIdentity:
      return CodeError("open", path, err);
    case step::kOpen:
      return CodeError("open", path, err);
    case step::kStat:
      return CodeError("stat", path, err);
    case step::kNotRegular:
      return NotRegular(path);
  }
  return CodeError("open", path, EIO);
}

Result<std::string> ReadAsCaller(const callerRights& who, const std::string& path, size_t limit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(CodeError("open", path, errno));
  // Everything the child needs exists before the fork: it may not allocate.
  const callerRights rights = who;
  const std::string target = path;
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return Fail(CodeError("open", path, err));
  }
  if (pid == 0) {
    ::close(p[0]);
    Child(p[1], rights, target.c_str(), limit);
  }
  ::close(p[1]);
  childHeader h{static_cast<int32_t>(step::kOpen), EIO};
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::read(p[0], reinterpret_cast<char*>(&h) + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  Result<std::string> data;
  if (got < sizeof h) {
    h = {static_cast<int32_t>(step::kOpen), EIO};
  } else if (h.step == static_cast<int32_t>(step::kOK)) {
    data = ReadOpened(p[0], path, limit);
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (h.step != static_cast<int32_t>(step::kOK)) {
    return Fail(StepError(static_cast<step>(h.step), h.err, path));
  }
  if (!data) return data;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int err = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    return Fail(CodeError("read", path, err));
  }
  return data;
}

}  // namespace

Result<std::optional<callerRights>> callerRightsFor(const controlCaller& caller) {
  if (!caller.IsServicePipe) return std::optional<callerRights>();
  callerRights r;
  uint32_t uid = 0, gid = 0;
  if (caller.Err || !ParseID(caller.UID, uid) || !ParseID(caller.GID, gid)) {
    return Fail(errors::Errorf("%w: caller identity unavailable", ErrAuthentication));
  }
  r.uid = uid;
  r.gid = gid;
  for (const std::string& g : caller.Groups) {
    uint32_t id = 0;
    if (!ParseID(g, id)) {
      return Fail(errors::Errorf("%w: caller identity unavailable", ErrAuthentication));
    }
    r.groups.push_back(id);
  }
  return std::optional<callerRights>(std::move(r));
}

Result<std::string> readFileWithRights(const std::optional<callerRights>& rights,
                                       const std::string& path, size_t limit) {
  if (rights) return ReadAsCaller(*rights, path, limit);
  int fd = -1, err = 0;
  if (step s = OpenRegular(path.c_str(), fd, err); s != step::kOK) {
    return Fail(StepError(s, err, path));
  }
  Result<std::string> data = ReadOpened(fd, path, limit);
  ::close(fd);
  return data;
}

Result<callerRights> callerRightsForUID(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return Fail(
        errors::Errorf("%w: no account for uid %d", ErrInvalidInput, static_cast<int64_t>(uid)));
  }
  callerRights r{.uid = uid, .gid = out->pw_gid, .groups = {}};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(out->pw_name, out->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n) + 64);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(n));
  r.groups = std::move(groups);
  return r;
}

std::string homeDirectoryOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return {};
  return out->pw_dir != nullptr ? out->pw_dir : "";
}

}  // namespace velto::control
