#include "engine/packetnet/snapshot_files.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/format.h"
#include "base/sentinels.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/packetnet/logging.h"
#include "platform/file/atomic_file.h"
#include "platform/file/packet_snapshot.h"

namespace velto::packetnet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "network_snapshot_";
constexpr std::string_view kSuffix = ".json";

bool isSnapshotName(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// Go's filepath.Join of two elements: an empty directory leaves the name as it is.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (fs::path(dir) / name).lexically_normal().string();
}

// The returned error when the context is live: a warning, then the pending error.
Error blocked(const Context& ctx, const std::string& stage, Error cause) {
  if (Error e = ctx.Err()) return e;
  if (stage == "cleanup") {
    networkConfigWarnf("network snapshot recovery blocked stage=cleanup; %s",
                       std::string("check working-directory permissions and file attributes"));
  } else {
    networkConfigWarnf(
        "network snapshot recovery blocked stage=%s; run velto repair before reconnecting", stage);
  }
  return PendingNetworkSnapshotError(stage, std::move(cause));
}

}  // namespace

std::string pendingNetworkSnapshotError::Error() const {
  if (stage == "cleanup") {
    return "previous packet network snapshot cleanup failed; check working-directory permissions "
           "and file attributes before reconnecting";
  }
  return "previous packet network snapshot " + stage +
         " failed; run velto repair before reconnecting";
}

Error PendingNetworkSnapshotError(std::string stage, Error cause) {
  Error c = cause;
  return Error::Typed(pendingNetworkSnapshotError{std::move(stage), std::move(cause)},
                      {ErrSafetyInvariant, c});
}

std::string networkSnapshotPath(const std::string& workingDir, const std::string& interfaceName) {
  size_t cut = interfaceName.find_last_of("/\\");
  std::string name = cut == std::string::npos ? interfaceName : interfaceName.substr(cut + 1);
  if (name.empty() || name == "." || name == "\\") name = "unknown";
  return joinPath(workingDir, std::string(kPrefix) + name + std::string(kSuffix));
}

Result<std::vector<std::string>> networkSnapshotFiles(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  DIR* h = ::opendir(d.c_str());
  if (h == nullptr) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "open " + d));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(h)) {
    if (isSnapshotName(e->d_name)) names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(h);
  if (err != 0) {
    return Fail(Error::FromCode(std::error_code(err, std::generic_category()), "readdir " + d));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(joinPath(d, n));
  return out;
}

Status restoreNetworkSnapshotsBeforeApplyWithRetire(const Context& ctx,
                                                    netconfig::SnapshotRestorer* restorer,
                                                    const std::string& dir,
                                                    const snapshotRetireFunc& retire) {
  if (Error e = ctx.Err()) return Fail(e);
  Result<std::vector<std::string>> files = networkSnapshotFiles(dir);
  if (!files) return Fail(blocked(ctx, "scan", files.error()));
  if (files->empty()) return {};
  if (restorer == nullptr) {
    return Fail(blocked(ctx, "restore", Error::New("configurator has no snapshot restorer")));
  }
  for (const std::string& path : *files) {
    if (Error e = ctx.Err()) return Fail(e);
    Result<std::string> data =
        platform::ReadRegularFileWithin(path, kMaxNetworkSnapshotBytes, "network snapshot");
    if (!data) return Fail(blocked(ctx, "read", data.error()));
    if (Error e = ctx.Err()) return Fail(e);
    if (Status s = restorer->RestoreSnapshot(ctx, std::vector<uint8_t>(data->begin(), data->end()));
        !s) {
      return Fail(blocked(ctx, "restore", s.error()));
    }
    if (Status s = retire(path); !s) return Fail(blocked(ctx, "cleanup", s.error()));
  }
  networkConfigInfof("stale network snapshots restored count=%d", files->size());
  if (Error e = ctx.Err()) return Fail(e);
  return {};
}

void snapshotRetireWarning(std::string_view message) { networkConfigWarn(std::string(message)); }

Status retirePacketSnapshot(const std::filesystem::path& path) {
  return platform::retireSnapshotWithOps(path, "completed", platform::platformRemove,
                                         platform::platformRename, snapshotRetireWarning);
}

Error recoveryError(const Context& ctx, const std::string& stage, Error cause) {
  if (Error e = ctx.Err()) return e;
  networkConfigWarnf("packet recovery blocked stage=%s", stage);
  return packet::PacketRecoveryError(stage, std::move(cause));
}

}  // namespace velto::packetnet
