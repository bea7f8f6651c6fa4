/*
 * Serves and dials Unix stream sockets, reads the identity of a connected peer and maps a numeric
 * uid to an account name. Listen takes a lock, clears a dead socket file, binds, sets the file's
 * access and only then listens; Close undoes this in reverse, giving up the lock last. Listening
 * and dialling both check the path before building an address from it. Descriptors are held raw
 * until a Listener or an Asio socket takes them, so the failure paths before that close them by
 * hand.
 */
#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/asio_context.h"
#include "base/format.h"

namespace velto::pipe {

namespace {

constexpr size_t kMaxPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

// The caller passes the error number, saved before any cleanup call can overwrite errno.
Error OSError(std::string_view op, std::string_view path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()), Sprintf("%s %s", op, path));
}

// Copies without a bounds check, so the path must have passed CheckSocketPath. The zeroed struct
// supplies the terminator.
sockaddr_un AddressOf(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Counts the family field, the path and its terminating zero: an 11-byte path gives 2 + 11 + 1 =
// 14.
socklen_t AddressLen(std::string_view path) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Whether something accepts connections on the socket at path right now.
bool Answers(std::string_view path) {
  // Non-blocking, so that probing a listener with a full queue returns at once instead of hanging.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr = AddressOf(path);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), AddressLen(path));
  // A full queue (EAGAIN) still means a listener is there.
  bool answers = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return answers;
}

}  // namespace

Status CheckSocketPath(std::string_view path) {
  // An embedded zero is refused as well, because C calls would stop at it and act on a shorter
  // path.
  if (path.size() > kMaxPathBytes || path.find('\0') != std::string_view::npos) {
    return Fail(errors::Errorf("%w: %q (%d bytes, at most %d)", ErrPathTooLong, path, path.size(),
                               kMaxPathBytes));
  }
  return {};
}

// The source is left with both descriptors at -1, so its destructor neither closes them nor
// removes the socket file that now belongs to this object.
Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      path_(std::move(o.path_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // Gives up the current socket and lock first, while path_ still names the file to remove.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

// After this, Close skips the descriptor but still removes the file, since that step depends on
// lock_fd_ alone.
int Listener::Release() { return std::exchange(fd_, -1); }

void Listener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (lock_fd_ >= 0) {
    // The socket file is ours while the lock is: remove it before anyone else can take over.
    ::unlink(path_.c_str());
    ::close(std::exchange(lock_fd_, -1));
  }
}

// Until bind succeeds, failures close only the lock descriptor and reset it to -1. The Listener's
// destructor then finds no lock and leaves alone a file at path that this call did not create.
Result<Listener> Listen(std::string_view path_view, mode_t mode, std::optional<gid_t> group) {
  if (Status st = CheckSocketPath(path_view); !st) return Fail(st.error());
  std::string path(path_view);
  // The lock file stays on disk after Close. If it were deleted, one process could hold a lock on
  // the removed file while another locked a new one of the same name.
  std::string lock_path = path + ".lock";
  Listener l;
  l.path_ = path;

  l.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l.lock_fd_ < 0) return Fail(OSError("open", lock_path, errno));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // An open-file-description lock belongs to this descriptor's open file, not to the process. Two
  // listeners in one process therefore exclude each other, and closing some other descriptor of
  // the lock file does not drop it. This lock type needs l_pid to be zero, which fl's initialiser
  // ensures.
  if (::fcntl(l.lock_fd_, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    ::close(std::exchange(l.lock_fd_, -1));
    if (err == EAGAIN || err == EACCES) {
      return Fail(errors::Errorf("%w: %s is held by another listener", ErrAddressInUse, path));
    }
    return Fail(OSError("lock", lock_path, err));
  }

  // A leftover socket file: removed only when it is a socket that nothing accepts on.
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link at path is refused as not a socket, even if
  // it points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(std::exchange(l.lock_fd_, -1));
      return Fail(errors::Errorf("%w: %s exists and is not a socket", ErrAddressInUse, path));
    }
    if (Answers(path)) {
      ::close(std::exchange(l.lock_fd_, -1));
      return Fail(errors::Errorf("%w: another process accepts on %s", ErrAddressInUse, path));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      int err = errno;
      ::close(std::exchange(l.lock_fd_, -1));
      return Fail(OSError("remove stale socket", path, err));
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    ::close(std::exchange(l.lock_fd_, -1));
    return Fail(OSError("socket", path, err));
  }
  sockaddr_un addr = AddressOf(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), AddressLen(path)) != 0) {
    int err = errno;
    ::close(fd);
    ::close(std::exchange(l.lock_fd_, -1));
    if (err == EADDRINUSE) return Fail(errors::Errorf("%w: %s", ErrAddressInUse, path));
    return Fail(OSError("bind", path, err));
  }
  // The group and the mode are set before listen: nobody can connect before they are right.
  l.fd_ = fd;
  // A uid of -1 leaves the owner unchanged.
  if (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
    int err = errno;
    // The file is ours from bind onwards, so failures now go through Close, which removes it too.
    l.Close();
    return Fail(OSError("chown", path, err));
  }
  // Set explicitly because the mode that bind gives the file depends on the process's umask.
  if (::chmod(path.c_str(), mode) != 0) {
    int err = errno;
    l.Close();
    return Fail(OSError("chmod", path, err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    l.Close();
    return Fail(OSError("listen", path, err));
  }
  return l;
}

Result<PeerCredentials> PeerCredentialsOf(int fd) {
  PeerCredentials out;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(errors::Errorf("read peer credentials: %w",
                               Error::FromCode(std::error_code(errno, std::generic_category()))));
  }
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  std::vector<gid_t> groups(16);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      // The kernel reports the length in bytes: three groups give 12, so the vector shrinks to 3.
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    // On ERANGE the kernel stores the size it needs: 40 groups report 160 bytes, and the vector
    // grows from 16 to 40 entries. Requiring a larger size means each retry has a bigger buffer.
    if (errno == ERANGE && glen > groups.size() * sizeof(gid_t)) {
      groups.resize(glen / sizeof(gid_t));
      continue;
    }
    return Fail(errors::Errorf("read peer credentials: %w",
                               Error::FromCode(std::error_code(errno, std::generic_category()))));
  }
  out.groups = std::move(groups);
  return out;
}

asio::awaitable<Result<asio::local::stream_protocol::socket>> Dial(Context ctx,
                                                                   asio::any_io_executor ex,
                                                                   Clock& clock, std::string path) {
  using Socket = asio::local::stream_protocol::socket;
  if (Status st = CheckSocketPath(path); !st) {
    co_return Fail(errors::Errorf("dial unix %s: %w", path, st.error()));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return Fail(OSError("dial unix", path, errno));
  sockaddr_un addr = AddressOf(path);
  for (;;) {
    if (Error e = ctx.Err()) {
      ::close(fd);
      co_return Fail(e);
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), AddressLen(path));
    if (rc == 0) break;
    // Saved at once, since close can change errno.
    int err = errno;
    if (err == EAGAIN) {
      // Every queue slot is taken: the busy pipe, tried again shortly.
      Status slept = co_await SleepFor(ctx, clock, std::chrono::milliseconds(10));
      if (!slept) {
        ::close(fd);
        co_return Fail(slept.error());
      }
      continue;
    }
    ::close(fd);
    co_return Fail(Error::FromCode(std::error_code(err, std::generic_category()),
                                   Sprintf("dial unix %s: connect", path)));
  }
  Socket sock(ex);
  boost::system::error_code ec;
  // On success sock owns fd and closes it; on failure ownership has not passed.
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Fail(Error::FromCode(ec, Sprintf("dial unix %s", path)));
  }
  co_return sock;
}

}  // namespace velto::pipe

namespace velto::pipe {

Result<std::string> AccountNameForSID(std::string_view sid) {
  uid_t uid = 0;
  bool ok = !sid.empty() && sid.size() <= 10;
  // Digits accumulate from the left, so "1000" goes through 1, 10 and 100. A sign, a space or
  // empty text is refused.
  for (char c : sid) {
    if (c < '0' || c > '9') ok = false;
    if (ok) uid = uid * 10 + static_cast<uid_t>(c - '0');
  }
  if (!ok) return Fail(errors::Errorf("invalid SID %q", sid));
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r returns its error code directly. A missing user is no error: rc is 0 and out stays
  // null.
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out);
  if (rc != 0) {
    return Fail(errors::Errorf(
        "lookup account of %s: %w", sid,
        Error::FromCode(std::error_code(rc, std::generic_category()), "getpwuid_r")));
  }
  if (out == nullptr) return Fail(errors::Errorf("lookup account of %s: no such user", sid));
  // Copied into a string because pw_name points into buf, which ends with this call.
  return std::string(out->pw_name);
}

}  // namespace velto::pipe
