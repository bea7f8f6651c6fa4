#include "engine/split/fakeip_cache_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/split/fakeip_cache_codec.h"
#include "platform/file/atomic_file.h"

namespace velto::split {
namespace {

Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         std::string(op) + " " + path.native());
}

// Owner and mode of an open descriptor: someone else's file is refused rather than taken over.
Status protect(int fd, const std::filesystem::path& path, bool dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(osError("stat", path, errno));
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return Fail(ErrInvalidFakeIPCache);
  if (st.st_uid != ::geteuid()) {
    return Fail(Error::New("fake-IP cache path " + path.native() + " is owned by another user"));
  }
  const mode_t want = dir ? 0700 : 0600;
  if ((st.st_mode & 07777) != want && ::fchmod(fd, want) != 0) {
    return Fail(osError("chmod", path, errno));
  }
  return {};
}

}  // namespace

Status prepareFakeIPCacheDir(const std::filesystem::path& dir) {
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Fail(Error::FromCode(ec, "create " + parent.native()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(osError("create", dir, errno));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(ErrInvalidFakeIPCache);
    return Fail(osError("open", dir, errno));
  }
  Status s = protect(fd, dir, true);
  ::close(fd);
  return s;
}

Status safeFakeIPCacheFile(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO planted here cannot hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return Fail(ErrInvalidFakeIPCache);
    return Fail(osError("open", path, errno));
  }
  Status s = protect(fd, path, false);
  ::close(fd);
  return s;
}

Result<platform::FileLock> lockFakeIPCache(const std::filesystem::path& path) {
  if (Status s = safeFakeIPCacheFile(path); !s) return Fail(s.error());
  Result<platform::FileLock> lock = platform::FileLock::Open(path, {.no_follow = true});
  if (!lock) return lock;
  if (Status s = lock->TryLock(); !s) return Fail(s.error());
  return lock;
}

Status writeFakeIPCacheMarker(const std::filesystem::path& path, std::string_view bytes) {
  return platform::WriteFileAtomic(path, bytes, {.mode = 0600, .what = "fake-IP cache marker"});
}

}  // namespace velto::split
