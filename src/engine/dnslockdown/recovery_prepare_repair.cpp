/*
 * Drives crash recovery in a fixed order: DNS files are imported into the shared record, network
 * snapshots are restored, and only then are recorded DNS originals handled. A start and a repair
 * share the network phase but differ afterwards: a start passes failures up as errors and touches
 * few records, while a repair turns most failures into a result with a stage word. The network
 * phase takes and releases the recovery lock itself, so callers lock again and read the record
 * afresh.
 */
#include "engine/dnslockdown/recovery_prepare_repair.h"

#include <sys/stat.h>

#include <system_error>

#include "base/field_copy.h"
#include "base/format.h"
#include "engine/dnslockdown/applied_lockdown.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/packetnet/snapshot_files.h"

namespace velto::dnslockdown {

namespace {

bool networkDirMissing(const Error& e) {
  return errors::CodeOf(e) == std::make_error_code(std::errc::no_such_file_or_directory);
}

// The stage word of a failed network phase, for the preflight reason.
std::string networkStage(const Error& e) {
  // The packet error is looked for first and its stage is used as it is; a pending snapshot error
  // gets a prefix, so stage "x" becomes "network-x". Other errors give plain "network".
  if (const auto* r = errors::As<packet::packetRecoveryError>(e)) return r->stage;
  if (const auto* n = errors::As<packetnet::pendingNetworkSnapshotError>(e)) {
    return "network-" + n->stage;
  }
  return "network";
}

}  // namespace

// recovery_ is built from opts_, not from the moved-from parameter, so opts_ has to stay declared
// before it in the class.
packetRecoveryCoordinator::packetRecoveryCoordinator(packetRecoveryOptions opts)
    : opts_(std::move(opts)), recovery_({.root = opts_.root, .files = opts_.files}) {
  RecoveryLock held = recovery_.lock();
  (void)recovery_.read(held);  // the pending status follows every read
}

Status packetRecoveryCoordinator::validateWorkingDir(const std::string& kind,
                                                     const std::string& dir) {
  return recovery_.validateWorkingDir(kind, dir);
}

Status packetRecoveryCoordinator::importBeforePrepare(const Context& ctx) {
  return recovery_.importBeforePrepare(ctx);
}

std::optional<engine::DNSLockdownStatus> packetRecoveryCoordinator::PendingDNSRecoveryStatus() {
  return fieldcopy::As<std::optional<engine::DNSLockdownStatus>>(
      recovery_.PendingDNSRecoveryStatus());
}

// Must be called without the recovery lock, which it takes and holds to its end. The first pass
// only looks for directories with snapshot files, so a platform without a configurator still
// succeeds with 0 when there is nothing to restore.
Result<int> packetRecoveryCoordinator::prepareNetworks(const Context& ctx) {
  RecoveryLock held = recovery_.lock();
  if (Status s = recovery_.importDNS(held, ctx); !s) return Fail(s.error());
  std::vector<std::string> found;
  for (const std::string& dir : recovery_.directories()) {
    Result<std::vector<std::string>> files = packetnet::networkSnapshotFiles(dir);
    if (!files) {
      if (networkDirMissing(files.error())) continue;
      return Fail(recovery_.recoveryError(ctx, "network-scan", files.error()));
    }
    if (!files->empty()) found.push_back(dir);
  }
  if (found.empty()) {
    if (Error e = ctx.Err()) return Fail(e);
    return 0;
  }
  Result<std::shared_ptr<netconfig::SnapshotRestorer>> conf =
      opts_.newNetworkConfigurator ? opts_.newNetworkConfigurator()
                                   : Result<std::shared_ptr<netconfig::SnapshotRestorer>>(
                                         Fail(packet::ErrControllerNotImplemented));
  if (!conf) return Fail(recovery_.recoveryError(ctx, "network-backend", conf.error()));
  int count = 0;
  for (const std::string& dir : found) {
    // Listed again because the restore retires files: the count has to come from the list taken
    // before it. With two files in one directory and three in the other, the result is 5. The
    // first failure ends the loop and leaves later directories untouched.
    Result<std::vector<std::string>> files = packetnet::networkSnapshotFiles(dir);
    if (!files) return Fail(recovery_.recoveryError(ctx, "network-scan", files.error()));
    if (Status s = packetnet::restoreNetworkSnapshotsBeforeApplyWithRetire(
            ctx, conf->get(), dir, packetnet::retirePacketSnapshot);
        !s) {
      return Fail(s.error());
    }
    count += static_cast<int>(files->size());
  }
  if (Error e = ctx.Err()) return Fail(e);
  return count;
}

Status packetRecoveryCoordinator::prepare(const Context& ctx) {
  if (opts_.openLinkDNS) {
    if (Status s = opts_.openLinkDNS(); !s) return s;
  }
  if (Result<int> n = prepareNetworks(ctx); !n) return Fail(n.error());
  RecoveryLock held = recovery_.lock();
  Result<DNSLockdownSnapshot> record = recovery_.read(held);
  if (!record) return Fail(recovery_.recoveryError(ctx, "dns-read", record.error()));
  // Only evidence of an earlier version's writes, untouched by any lock-down of ours, is settled
  // before a start; a record a lock-down took over waits for the next take-over or a repair.
  if (!record->RecoveryPlan && !record->RecoveryRestoring && !record->RecoveryApplying &&
      record->RecoveryApplied.empty() && !record->RecoveryLegacyWrites.empty()) {
    Result<std::shared_ptr<DNSLockdownBackend>> backend =
        makeDNSLockdownBackend(opts_.newDNSLockdownBackend);
    if (!backend) return {};
    if (Status r = recovery_.repairDNSLinks(held, ctx, **backend, *record); !r) {
      return Fail(recovery_.recoveryError(ctx, "dns-restore", r.error()));
    }
  }
  if (Error e = ctx.Err()) return Fail(e);
  return {};
}

std::pair<engine::VPNRepairResult, Error> packetRecoveryCoordinator::repair(const Context& ctx) {
  if (opts_.openLinkDNS) {
    if (Status s = opts_.openLinkDNS(); !s) return {engine::VPNRepairResult{}, s.error()};
  }
  Result<std::shared_ptr<DNSLockdownBackend>> backend =
      makeDNSLockdownBackend(opts_.newDNSLockdownBackend);
  // The lambda gives its many exits one way out, and its return destroys the lock. Code placed
  // after it therefore runs unlocked and sees the result whichever branch produced it.
  engine::VPNRepairResult out = [&]() -> engine::VPNRepairResult {
    Result<int> restored = prepareNetworks(ctx);
    if (!restored) {
      return {.Result = "verify_failed",
              .Reason = "packet recovery preflight failed stage=" + networkStage(restored.error()) +
                        "; recovery evidence retained"};
    }
    RecoveryLock held = recovery_.lock();
    Result<DNSLockdownSnapshot> record = recovery_.read(held);
    if (!record) {
      return {.Result = "verify_failed",
              .Reason = "shared DNS recovery read failed stage=dns-read"};
    }
    struct stat st {};
    // A read of an absent record also succeeds, with an empty version 1 value, so the file's
    // presence has to be asked separately. A record that exists is restored and cleaned up even
    // when its lists are empty.
    const bool recordExists = ::stat(recovery_.recordPath().c_str(), &st) == 0;
    if (!backend) {
      const bool unavailable = errors::Is(backend.error(), packet::ErrControllerNotImplemented) ||
                               errors::Is(backend.error(), ErrNilDNSLockdownBackend);
      // A platform with no DNS backend is acceptable only when the record holds neither links nor
      // pending originals. Any other backend error fails the repair even with an empty record,
      // because that backend should have worked.
      if (!record->Links.empty() || !record->RecoveryPending.empty() || !unavailable) {
        return {.Result = "verify_failed",
                .Reason = "shared DNS recovery backend unavailable stage=dns-backend"};
      }
      if (*restored > 0) {
        return {.Result = "released",
                .Actual = "network_snapshots=" + std::to_string(*restored)};
      }
      return {.Result = "already_ok"};
    }
    std::string word = *restored > 0 ? "released" : "already_ok";
    if (recordExists) {
      if (Status r = recovery_.repairDNSLinks(held, ctx, **backend, *record); !r) {
        return {.Result = "verify_failed",
                .Reason = "shared DNS recovery verification failed stage=dns-restore; evidence "
                          "retained"};
      }
      // The cleanup gets its own copy, so the pending and quarantined lists tested below are those
      // of the record as it stood before the cleanup.
      DNSLockdownSnapshot copy = *record;
      if (Status c = recovery_.restored(held, copy); !c) {
        return {.Result = "verify_failed",
                .Reason = "shared DNS recovery cleanup failed stage=dns-cleanup; check "
                          "working-directory permissions and file attributes"};
      }
      word = "released";
    }
    // Pending originals outrank success: even when links were just restored and the word is
    // "released", the repair reports "verify_failed" until a connect settles who owns them.
    if (!record->RecoveryPending.empty()) {
      return {.Result = "verify_failed",
              .Reason = "historical DNS links need ownership verification on connect "
                        "stage=dns-ownership"};
    }
    if (!record->RecoveryQuarantined.empty()) {
      return {.Result = word, .Reason = "Historical DNS evidence archived for diagnosis"};
    }
    return {.Result = word};
  }();
  // After the recovery's lock is released, on every way out.
  if (backend) {
    if (dnsLockdownGuardCleaner* g = (*backend)->GuardCleaner()) {
      // A failed guard cleanup replaces whatever result came before, including "released".
      if (Status c = g->ClearGuard(ctx); !c) {
        out = {.Result = "verify_failed", .Reason = "DNS guard cleanup failed stage=dns-guard"};
      }
    }
  }
  // Cancellation discards the result, even if the restores above were completed.
  if (Error e = ctx.Err()) return {engine::VPNRepairResult{}, e};
  return {out, Error()};
}

}  // namespace velto::dnslockdown
