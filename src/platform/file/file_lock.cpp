#include "platform/file/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "platform/file/os_error.h"

namespace velto::platform {

using detail::PathError;

namespace {

// F_OFD_SETLK(W) on byte 0: the owner is the open file description, so threads exclude each other
// too (classic fcntl locks belong to the process, flock degrades to them on NFS).
int SetLock(int fd, bool wait) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
}

}  // namespace

Result<FileLock> FileLock::Open(const std::filesystem::path& path) { return Open(path, {}); }

Result<FileLock> FileLock::Open(const std::filesystem::path& path, const OpenOptions& opts) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (opts.no_follow ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path));
  return FileLock(fd, path);
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path) {
  Result<FileLock> lock = Open(path);
  if (!lock) return lock;
  if (Status s = lock->Lock(); !s) return Fail(s.error());
  return lock;
}

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::filesystem::path& path) {
  if (Error err = ctx.Err()) return Fail(errors::Errorf("lock %s: %w", path.native(), err));
  Result<FileLock> lock = Open(path);
  if (!lock) return lock;
  if (Status s = lock->Lock(ctx); !s) return Fail(s.error());
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      locked_(std::exchange(other.locked_, false)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

Status FileLock::Lock() {
  if (fd_ < 0) return Fail(PathError("lock", path_, EBADF));
  while (SetLock(fd_, /*wait=*/true) != 0) {
    if (errno != EINTR) return Fail(PathError("lock", path_));
  }
  locked_ = true;
  return {};
}

Status FileLock::TryLock() {
  if (fd_ < 0) return Fail(PathError("lock", path_, EBADF));
  for (;;) {
    if (SetLock(fd_, /*wait=*/false) == 0) break;
    if (errno == EINTR) continue;
    // Some systems answer a held lock with EACCES; it means the same as EAGAIN.
    return Fail(PathError("lock", path_, errno == EACCES ? EAGAIN : errno));
  }
  locked_ = true;
  return {};
}

Status FileLock::Lock(const Context& ctx) {
  if (fd_ < 0) return Fail(PathError("lock", path_, EBADF));

  // The cancel callback may still run after the registration is stopped, so the state it touches
  // is shared rather than on this stack frame.
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto waker = std::make_shared<Waker>();
  CancelRegistration reg = ctx.OnCancel([waker] {
    std::lock_guard lk(waker->mu);
    waker->done = true;
    waker->cv.notify_all();
  });

  using std::chrono::milliseconds;
  milliseconds backoff(1);
  for (;;) {
    if (Error err = ctx.Err()) return Fail(errors::Errorf("lock %s: %w", path_.native(), err));
    if (SetLock(fd_, /*wait=*/false) == 0) break;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      return Fail(PathError("lock", path_));
    }
    std::unique_lock lk(waker->mu);
    waker->cv.wait_for(lk, backoff, [&] { return waker->done; });
    backoff = std::min(backoff * 2, milliseconds(50));
  }
  locked_ = true;
  return {};
}

void FileLock::Unlock() {
  // Closing the descriptor releases the OFD lock; there is no other descriptor of it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  locked_ = false;
}

}  // namespace velto::platform
