/*
 * Stores a snapshot through an atomic replace and later takes it out of service. Writing delegates
 * to WriteFileAtomic, while retiring tries a plain removal first and falls back to renaming the
 * file onto a freshly made placeholder. The removal and rename steps are passed in as functions,
 * and an empty one selects the platform version. No state is kept between calls.
 */
#include "platform/file/packet_snapshot.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "base/format.h"
#include "platform/file/atomic_file.h"
#include "platform/file/os_error.h"

namespace velto::platform {

using detail::PathError;
namespace fs = std::filesystem;

namespace {

// Compares by error code rather than text, so a wrapped error still matches as long as CodeOf
// finds its code.
bool isMissing(const Error& err) {
  return errors::CodeOf(err) == std::make_error_code(std::errc::no_such_file_or_directory);
}

std::string randomDigits() {
  uint32_t n = 0;
  // A short or failed read leaves n unusable, so pid and time stand in. Uniqueness does not rest
  // on this number, because the caller creates the file with O_EXCL.
  if (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    n = static_cast<uint32_t>(::getpid()) ^ static_cast<uint32_t>(::time(nullptr));
  }
  return std::to_string(n);
}

}  // namespace

Status platformRename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(PathError("rename " + from.native(), to));
  return {};
}

Status platformRemove(const fs::path& path) {
  if (::remove(path.c_str()) != 0) return Fail(PathError("remove", path));
  return {};
}

Status writePacketSnapshotWithRename(const fs::path& path, const std::vector<uint8_t>& data,
                                     snapshotRenameFunc rename) {
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.what = "packet snapshot";
  // An empty std::function would throw when called, hence the substitution.
  opts.rename = rename ? std::move(rename) : snapshotRenameFunc(platformRename);
  opts.publish = "publish packet snapshot";
  return WriteFileAtomic(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), opts);
}

Status retireSnapshotWithOps(const fs::path& path, std::string_view suffix,
                             const snapshotRemoveFunc& remove, const snapshotRenameFunc& rename,
                             const snapshotWarnFunc& warn) {
  // The conditional yields a temporary whose lifetime the reference extends to the end of the
  // function.
  const snapshotRemoveFunc& rm = remove ? remove : snapshotRemoveFunc(platformRemove);
  const snapshotRenameFunc& mv = rename ? rename : snapshotRenameFunc(platformRename);
  // Removed, or already gone: done. An empty directory goes the same way.
  Status removed = rm(path);
  if (removed || isMissing(removed.error())) return {};
  const Error first = removed.error();
  struct stat st;
  // lstat does not follow links, so a symbolic link is judged as itself and refused below as not
  // regular.
  if (::lstat(path.c_str(), &st) != 0) {
    // The file vanished between the failed removal and this look-up, which is the wanted outcome.
    if (errno == ENOENT) return {};
    return Fail(errors::Join({first, PathError("lstat", path)}));
  }
  if (!S_ISREG(st.st_mode)) return Fail(errors::Join({first, ErrRestoredSnapshotNotRegular}));
  // It cannot be deleted: take it off its name instead, onto a hidden placeholder no scan
  // matches. The placeholder is made first, exclusively, so the rename replaces only our own
  // empty file.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path placeholder;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // For "net.json", suffix "completed" and digits 42 this gives ".net.json.completed-42".
    placeholder =
        dir / ("." + path.filename().native() + "." + std::string(suffix) + "-" + randomDigits());
    fd = ::open(placeholder.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another try; other errors would repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(errors::Join({first, PathError("open", placeholder)}));
  if (::close(fd) != 0) {
    // Built before the unlink, which may overwrite errno.
    Error closed = PathError("close", placeholder);
    ::unlink(placeholder.c_str());
    return Fail(errors::Join({first, closed}));
  }
  if (Status moved = mv(path, placeholder); !moved) {
    ::unlink(placeholder.c_str());
    return Fail(errors::Join({first, moved.error()}));
  }
  (void)SyncDir(dir);
  // By now the original name is free, so a failed removal only warns.
  if (Status gone = rm(placeholder); !gone && !isMissing(gone.error()) && warn) {
    warn("restored packet snapshot removed from recovery scans; completed file cleanup deferred");
  }
  return {};
}

Status retirePacketSnapshot(const fs::path& path) {
  return retireSnapshotWithOps(path, "completed", platformRemove, platformRename);
}

}  // namespace velto::platform
