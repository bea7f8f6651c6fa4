#include "platform/file/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/format.h"
#include "platform/file/os_error.h"

namespace velto::platform {

using detail::PathError;
namespace fs = std::filesystem;

namespace {

// Random only to avoid collisions between writers; a collision just draws again.
uint32_t TempSuffix() {
  uint32_t n = 0;
  if (getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
  static thread_local uint32_t fallback =
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      static_cast<uint32_t>(getpid());
  fallback = fallback * 1664525u + 1013904223u;
  return fallback;
}

// "a/b/" and "a/b" name the same directory; std::filesystem would see an empty last component.
fs::path StripTrailingSlashes(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

Status CheckExistingDir(const fs::path& p, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Fail(errors::Errorf("mkdir %s: %w", p.native(), ErrSymlink));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", p, ENOTDIR));
  return {};
}

Status WriteAll(int fd, std::string_view data, const fs::path& tmp) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", tmp));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status EnsureDir(const fs::path& path, mode_t mode) {
  const fs::path p = StripTrailingSlashes(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return CheckExistingDir(p, st);
  if (errno != ENOENT) return Fail(PathError("stat", p));

  // Parents may be symbolic links (e.g. a linked home directory); only the last component is
  // checked.
  const fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (::stat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(PathError("stat", parent));
      if (Status s = EnsureDir(parent, mode); !s) return s;
    } else if (!S_ISDIR(st.st_mode)) {
      return Fail(PathError("mkdir", parent, ENOTDIR));
    }
  }

  if (::mkdir(p.c_str(), mode) != 0) {
    if (errno != EEXIST) return Fail(PathError("mkdir", p));
    // Created by someone else meanwhile: accept it on the same terms as above.
    if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("stat", p));
    return CheckExistingDir(p, st);
  }
  // mkdir applies the umask; the caller asked for exact bits.
  if (::chmod(p.c_str(), mode) != 0) return Fail(PathError("chmod", p));
  return {};
}

Status SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir));
  Status result;
  if (::fsync(fd) != 0) result = Fail(PathError("sync", dir));
  ::close(fd);
  return result;
}

Status WriteFileAtomic(const fs::path& path, std::string_view data,
                       const AtomicWriteOptions& opts) {
  const std::string_view what = opts.what;
  const fs::path target = StripTrailingSlashes(path);
  const std::string base = target.filename().native();
  if (base.empty() || base == "." || base == "..") {
    return Fail(errors::Errorf("create temp %s: %w", what, PathError("open", path, EISDIR)));
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  if (opts.create_parent) {
    if (Status s = EnsureDir(dir, 0700); !s) return s;
  }

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / ("." + base + ".tmp-" + std::to_string(TempSuffix()));
    // Private while being written; the requested bits are set before any data goes in.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(errors::Errorf("create temp %s: %w", what, PathError("open", tmp)));

  auto fail = [&](std::string_view step, Error cause) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(errors::Errorf("%s temp %s: %w", step, what, cause));
  };

  if (::fchmod(fd, opts.mode) != 0) return fail("chmod", PathError("chmod", tmp));
  if (Status s = WriteAll(fd, data, tmp); !s) return fail("write", s.error());
  if (::fsync(fd) != 0) return fail("sync", PathError("sync", tmp));
  // Linux closes the descriptor even when close reports an error, so it is never retried.
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", PathError("close", tmp));
  Status renamed;
  if (opts.rename) {
    renamed = opts.rename(tmp, target);
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    renamed = Fail(PathError("rename " + tmp.native(), target));
  }
  if (!renamed) {
    if (opts.publish.empty()) return fail("rename", renamed.error());
    ::unlink(tmp.c_str());
    return Fail(errors::Errorf("%s: %w", opts.publish, renamed.error()));
  }
  // The new content is in place; a failed directory flush only weakens durability across a power
  // cut, so it does not turn the replacement into a failure.
  (void)SyncDir(dir);
  return {};
}

namespace {

// Reads fd to its end, or to max_bytes + 1 bytes; closes it.
Result<std::string> ReadAndClose(int fd, const fs::path& path, size_t max_bytes) {
  const size_t limit = max_bytes == kUnlimited ? kUnlimited : max_bytes + 1;
  struct stat st;
  size_t hint = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) hint = static_cast<size_t>(st.st_size) + 1;
  std::string out(std::min(hint, limit), '\0');
  size_t len = 0;
  while (len < limit) {
    if (len == out.size()) out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = PathError("read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(len);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path));
  return ReadAndClose(fd, path, max_bytes);
}

Result<std::string> ReadRegularFile(const fs::path& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO with no writer, or a device, must not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(errors::Errorf("%s: %w", path.native(), ErrNotRegularFile));
    return Fail(PathError("open", path));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = PathError("stat", path);
    ::close(fd);
    return Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(errors::Errorf("%s: %w", path.native(), ErrNotRegularFile));
  }
  return ReadAndClose(fd, path, max_bytes);
}

Result<std::string> ReadRegularFileWithin(const fs::path& path, size_t max_bytes,
                                          std::string_view what) {
  Result<std::string> data = ReadRegularFile(path, max_bytes);
  if (data && data->size() > max_bytes) {
    return Fail(errors::Errorf("%s %s is larger than %d bytes", what, path.native(), max_bytes));
  }
  return data;
}

}  // namespace velto::platform
