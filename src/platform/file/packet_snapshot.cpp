#include "platform/file/packet_snapshot.h"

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

bool isMissing(const Error& err) {
  return errors::CodeOf(err) == std::make_error_code(std::errc::no_such_file_or_directory);
}

std::string randomDigits() {
  uint32_t n = 0;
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
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path));
  return {};
}

Status writePacketSnapshotWithRename(const fs::path& path, const std::vector<uint8_t>& data,
                                     snapshotRenameFunc rename) {
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.what = "packet snapshot";
  opts.rename = rename ? std::move(rename) : snapshotRenameFunc(platformRename);
  opts.publish = "publish packet snapshot";
  return WriteFileAtomic(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), opts);
}

Status retireSnapshotWithOps(const fs::path& path, std::string_view reason,
                             const snapshotRemoveFunc& remove, const snapshotRenameFunc& rename) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::Errorf("retire packet snapshot: %w", PathError("stat", path)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(errors::Errorf("retire packet snapshot %s: %w", path.native(), ErrNotRegularFile));
  }
  Status removed = remove ? remove(path) : platformRemove(path);
  if (removed || isMissing(removed.error())) return {};
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path aside =
      dir / ("." + path.filename().native() + "." + std::string(reason) + "-" + randomDigits());
  Status moved = rename ? rename(path, aside) : platformRename(path, aside);
  if (moved || isMissing(moved.error())) return {};
  return Fail(errors::Errorf("retire packet snapshot: remove: %w; move aside: %w", removed.error(),
                             moved.error()));
}

Status retirePacketSnapshot(const fs::path& path) {
  return retireSnapshotWithOps(path, "completed", platformRemove, platformRename);
}

}  // namespace velto::platform
