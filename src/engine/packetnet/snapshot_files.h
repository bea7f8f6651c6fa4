// The network snapshot files of a packet working directory: their names, their listing, and
// the restore of what a crashed run left behind before a new plan is applied.
//
//   std::string path = networkSnapshotPath(workDir, "velto0");  //
//   <dir>/network_snapshot_velto0.json Status s = restoreNetworkSnapshotsBeforeApplyWithRetire(ctx,
//   &configurator, workDir,
//                                                           platform::retirePacketSnapshot);
//
// A restore walks the files in name order and stops at the first failure, leaving it and the
// files after it for a later attempt; the failure is a pendingNetworkSnapshotError, which
// matches ErrSafetyInvariant and its cause, unless the context ended (then the context's error,
// and no warning). A file is retired only once its restore succeeded.
//
// Synchronous file work; thread-safe, no state.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/netconfig/plan.h"

namespace velto::packetnet {

// A snapshot file larger than this is refused at stage "read".
inline constexpr size_t kMaxNetworkSnapshotBytes = 16u << 20;

// A stale snapshot that could not be listed ("scan"), read ("read"), restored ("restore") or
// retired after its restore ("cleanup"). Found with errors::As; unwraps to ErrSafetyInvariant
// and the cause.
struct pendingNetworkSnapshotError {
  std::string stage;
  velto::Error cause;
  std::string Error() const;
};
velto::Error PendingNetworkSnapshotError(std::string stage, velto::Error cause);

// "network_snapshot_" + the last element of the interface name (either separator counts;
// "unknown" for an empty one, "." or "\") + ".json", in the working directory.
std::string networkSnapshotPath(const std::string& workingDir, const std::string& interfaceName);
// The entries of dir (empty: ".") named "network_snapshot_*.json", joined to it, sorted by
// name. A directory that cannot be read gives the error of the read (a missing one has the code
// no_such_file_or_directory).
Result<std::vector<std::string>> networkSnapshotFiles(const std::string& dir);

using snapshotRetireFunc = std::function<Status(const std::filesystem::path&)>;

// A retirement's warning (a moved-aside file whose removal is deferred), through the network
// configuration's warning channel.
void snapshotRetireWarning(std::string_view message);
// platform::retireSnapshotWithOps with the suffix "completed", the platform's remove and rename
// and snapshotRetireWarning.
Status retirePacketSnapshot(const std::filesystem::path& path);

// restorer is the configurator's snapshot restore; none blocks at "restore" when a file exists.
Status restoreNetworkSnapshotsBeforeApplyWithRetire(const Context& ctx,
                                                    netconfig::SnapshotRestorer* restorer,
                                                    const std::string& dir,
                                                    const snapshotRetireFunc& retire);

// The context's error when it is done; otherwise warns "packet recovery blocked stage=%s" and
// returns the packet recovery error of that stage and cause.
velto::Error recoveryError(const Context& ctx, const std::string& stage, velto::Error cause);

}  // namespace velto::packetnet
