// The repair of a packet working directory that no runtime uses: every network snapshot file a
// crashed run left there is restored and retired, then the DNS lock-down snapshots, and the two
// results are combined into the one the control service shows.
//
//   staleRepairOptions opts{.newNetworkConfigurator = [&] { return configurator; }};
//   auto [result, err] = repairStalePacketSnapshots(ctx, workDir, opts);
//
// A failed restore or retirement is a "verify_failed" result with no error (the caller shows
// it); only a failed listing (not a missing directory), a failed read, a configurator failure
// other than "not implemented", and a done context are errors, with an empty result. A file that
// was restored but not retired stays, and the next repair or apply restores it again (every
// revert is idempotent).
//
// Synchronous file and network-API work on the caller's thread; no state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/records.h"
#include "engine/netconfig/plan.h"
#include "platform/file/packet_snapshot.h"

namespace velto::packetnet {

using staleRepairResult = std::pair<engine::VPNRepairResult, Error>;

struct staleRepairOptions {
  // The configurator's snapshot restore; a null one offers none. Required.
  std::function<Result<std::shared_ptr<netconfig::SnapshotRestorer>>()> newNetworkConfigurator;
  // The DNS lock-down snapshots' repair; empty: "already_ok", as nothing holds lock-down here.
  std::function<staleRepairResult(const Context&, const std::string& dir)>
      repairStaleDNSLockdownSnapshots;
  // Empty: the platform's.
  platform::snapshotRemoveFunc remove;
  platform::snapshotRenameFunc rename;
};

staleRepairResult repairStalePacketSnapshots(const Context& ctx, const std::string& workingDir,
                                             const staleRepairOptions& opts);
staleRepairResult repairStaleNetworkSnapshots(const Context& ctx, const std::string& workingDir,
                                              const staleRepairOptions& opts);
engine::VPNRepairResult combineStalePacketRepairResults(const engine::VPNRepairResult& network,
                                                        const engine::VPNRepairResult& dns);

}  // namespace velto::packetnet
