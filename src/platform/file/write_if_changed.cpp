/*
 * Compares the target's current bytes with the wanted ones and, when they differ or the file is
 * missing, builds a complete temporary file and renames it into place. Every failure after the
 * temporary file exists goes through one local helper that closes and unlinks it.
 */
#include "platform/file/write_if_changed.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/format.h"
#include "platform/file/atomic_file.h"
#include "platform/file/os_error.h"

namespace velto::platform {

namespace fs = std::filesystem;

Status WriteFileIfChanged(const fs::path& path, std::string_view data, mode_t mode) {
  Result<std::string> existing = ReadFile(path);
  if (existing) {
    // Equal content returns before any directory or temporary file is created.
    if (*existing == data) return {};
  } else if (errors::CodeOf(existing.error()) != std::errc::no_such_file_or_directory) {
    return Fail(errors::Errorf("read existing file: %w", existing.error()));
  }
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (Status st = EnsureDir(dir, 0755); !st) {
    return Fail(errors::Errorf("mkdir target directory: %w", st.error()));
  }
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint32_t n = 0;
    if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
      // Adding the attempt number gives each retry a different name even without random bytes.
      n = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
    }
    tmp = dir / (path.filename().native() + ".tmp-" + std::to_string(n));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return Fail(errors::Errorf("create temp file: %w", detail::PathError("open", tmp)));
  }
  // The cause is built by the caller before this runs, so close and unlink cannot disturb the
  // errno it recorded.
  auto fail = [&](std::string_view step, Error cause) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(errors::Errorf("%s: %w", step, cause));
  };
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write temp file", detail::PathError("write", tmp));
    }
    // A write may be short: if 4 of 10 bytes are taken, the loop continues with the remaining 6.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Unlike the mode given to open, fchmod is not reduced by the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod temp file", detail::PathError("chmod", tmp));
  int closed = ::close(fd);
  // Keeps the helper from closing a descriptor number that another thread may already have reused.
  fd = -1;
  if (closed != 0) return fail("close temp file", detail::PathError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("install file", detail::PathError("rename " + tmp.native(), path));
  }
  return {};
}

}  // namespace velto::platform
