// An exclusive lock on a lock file, shared by every process and thread that uses the same file.
//
// The lock belongs to the open file description (Linux OFD lock on byte 0), not to the process:
// two FileLocks on the same path exclude each other whether they live in different processes or
// in different threads of one process. Closing the file releases the lock, also when the process
// dies, so a crashed holder never blocks the others. The descriptor is close-on-exec, so a child
// started while the lock is held does not keep it.
//
// A FileLock is used by one thread at a time; it is movable and releases the lock when destroyed.
// The lock is not re-entrant across objects: a second FileLock on the same path in the same
// thread waits for the first forever.
#pragma once

#include <filesystem>

#include "base/context.h"
#include "base/error.h"

namespace velto::platform {

class FileLock {
 public:
  // Opens the lock file for reading and writing, creating it with mode 0600 when missing. The
  // file is not locked yet. Errors read "open <path>: <os error>".
  static Result<FileLock> Open(const std::filesystem::path& path);
  // What a lock file in a directory others might tamper with needs.
  struct OpenOptions {
    // A symbolic link as the final component fails with ELOOP instead of being followed.
    bool no_follow = false;
  };
  static Result<FileLock> Open(const std::filesystem::path& path, const OpenOptions& opts);
  // Open followed by Lock: waits without a time-out until the lock is granted.
  static Result<FileLock> Acquire(const std::filesystem::path& path);
  // As Acquire, but gives up when ctx ends, with an error that wraps ctx.Err().
  static Result<FileLock> Acquire(const Context& ctx, const std::filesystem::path& path);

  FileLock() = default;  // holds no file
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the exclusive lock, waiting as long as another holder has it. Errors read
  // "lock <path>: <os error>".
  Status Lock();
  // As Lock, but gives up when ctx ends ("lock <path>: " and ctx.Err()). While it waits it retries
  // with a short back-off, so it may come second to a holder that arrived later.
  Status Lock(const Context& ctx);
  // Takes the lock only when it is free now. A lock held elsewhere fails with an error whose
  // code is EAGAIN (errors::CodeOf), "lock <path>: <os error>"; so does every other failure.
  Status TryLock();
  // Releases the lock and closes the file. Safe to call when nothing is held.
  void Unlock();

  bool locked() const { return locked_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  bool locked_ = false;
  std::filesystem::path path_;
};

}  // namespace velto::platform
