// The packet controller's crash-recovery coordinator: before a start it undoes what an earlier
// daemon left (network snapshot files of the working directories, per-tunnel DNS snapshots
// imported into the shared record, recorded DNS originals that legacy-write evidence lets it
// restore), and with no runtime running it repairs them on request.
//
//   packetRecoveryCoordinator rec({.root = root, .newDNSLockdownBackend = f,
//                                  .newNetworkConfigurator = g});
//   ControllerOptions{.recovery = ...};        // the controller calls the interface below
//   auto [result, err] = rec.repair(ctx);      // err only when ctx was cancelled
//
// The recovery's lock is taken after the packet controller's lock, never before; the network
// phase takes it for the import and the restores, prepare and repair take it again for the DNS
// part, and repair clears the DNS guard after releasing it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "engine/dnslockdown/recovery_record.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/netconfig/plan.h"

namespace velto::dnslockdown {

struct packetRecoveryOptions {
  std::string root;                      // the packet recovery root
  std::shared_ptr<recoveryFiles> files;  // null: the platform's
  // A fresh DNS backend per pass; empty: none on this platform (not implemented).
  newDNSLockdownBackendFunc newDNSLockdownBackend;
  // The configurator whose snapshot restore undoes network snapshot files; empty: not
  // implemented.
  std::function<Result<std::shared_ptr<netconfig::SnapshotRestorer>>()> newNetworkConfigurator;
  // Runs first in prepare and repair: the machine's per-link DNS opened, whose opening gives back
  // what a daemon that died connected left there; its failure is theirs. Empty: nothing.
  std::function<Status()> openLinkDNS;
};

class packetRecoveryCoordinator final : public packet::RecoveryCoordinator {
 public:
  // Reads the record once, so the pending status is known before the first start.
  explicit packetRecoveryCoordinator(packetRecoveryOptions opts);

  Status validateWorkingDir(const std::string& kind, const std::string& dir) override;
  Status importBeforePrepare(const Context& ctx) override;
  Status prepare(const Context& ctx) override;
  std::pair<engine::VPNRepairResult, Error> repair(const Context& ctx) override;
  std::optional<engine::DNSLockdownStatus> PendingDNSRecoveryStatus() override;

  // The network phase: the import, then every working directory's network snapshot files
  // restored and retired; the number of files restored.
  Result<int> prepareNetworks(const Context& ctx);

  packetSnapshotRecovery& recovery() { return recovery_; }

 private:
  packetRecoveryOptions opts_;
  packetSnapshotRecovery recovery_;
};

}  // namespace velto::dnslockdown
