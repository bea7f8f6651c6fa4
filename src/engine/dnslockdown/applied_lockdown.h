// The DNS lock-down in force on a running packet tunnel: the network configuration applies it
// right after its plan, re-applies it when the primary route changes, reads its status, and
// reverts it when the tunnel stops. The backend does the DNS work on the system; this decides the
// order of the steps, keeps the originals on disk before anything changes, and what survives each
// failure.
//
//   controlPlaneDNSRegistry registry;                 // one per daemon, made at its composition
//   lockdownApplyOptions o{.newBackend = factory, .registry = &registry};
//   Result<std::shared_ptr<appliedLockdown>> l = applyDNSLockdownWithRecovery(
//       ctx, workDir, "Velto", v4, v6, &recovery, plan, {}, o);   // none: no lock-down wanted
//   (*l)->Revert(Context::Background());
//
// Two modes, fixed at apply: with a recovery (the daemon's), the originals live in the shared
// record and the recovery's lock is held for a whole apply or re-apply; without one, in the
// per-tunnel snapshot file of the working directory.
//
// Locks: the recovery's lock is taken after the packet controller's and before mu_; mu_ guards
// only the plan. The registry's lock guards only its slot and is never held while calling out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "engine/dnslockdown/recovery_record.h"
#include "engine/packetnet/applied_config.h"

namespace velto::dnslockdown {

class appliedLockdown;

// The lock-down registered for the daemon's control-plane resolver: at most one, a later
// registration replacing an earlier one. Any thread.
class controlPlaneDNSRegistry {
 public:
  // Puts the lock-down into the slot (none: nothing); the function empties the slot only while
  // it still holds this same lock-down.
  std::function<void()> registerLockdown(const std::shared_ptr<appliedLockdown>& lockdown);
  std::shared_ptr<appliedLockdown> current() const;
  bool active() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<appliedLockdown> slot_;
};

struct lockdownApplyOptions {
  // A fresh backend per lock-down; empty: noDNSLockdownBackend.
  newDNSLockdownBackendFunc newBackend;
  // Where a successful apply registers; none: nowhere.
  controlPlaneDNSRegistry* registry = nullptr;
  // Bounds the undo of a failed apply; required.
  Clock* clock = nullptr;
};

class appliedLockdown final : public packetnet::appliedDNSLockdown {
 public:
  appliedLockdown(std::shared_ptr<DNSLockdownBackend> backend, std::string snapshotPath,
                  DNSLockdownPlan plan, packetSnapshotRecovery* recovery, std::string owner);

  velto::Status Revert(const Context& ctx) override;
  velto::Status Reapply(const Context& ctx, const std::optional<netmon::DefaultRoute>& prevIPv4,
                 const std::optional<netmon::DefaultRoute>& prevIPv6,
                 const std::optional<netmon::DefaultRoute>& ipv4,
                 const std::optional<netmon::DefaultRoute>& ipv6, const netconfig::Plan& plan,
                 const packetnet::DNSLockdownBootstrapAllow& allow) override;
  std::optional<engine::DNSLockdownStatus> Status(const Context& ctx) override;
  packetnet::dnsLockdownPlan currentPlan() override;

  // A deep copy of the plan in force.
  DNSLockdownPlan plan();
  void setPlan(const DNSLockdownPlan& plan);
  const std::string& snapshotPath() const { return snapshotPath_; }
  void setControlPlaneRelease(std::function<void()> release);

 private:
  velto::Status revertShared(const Context& ctx);
  velto::Status persist(const RecoveryLock* held, const DNSLockdownSnapshot& snapshot);
  void unregister();

  const std::shared_ptr<DNSLockdownBackend> backend_;
  const std::string snapshotPath_;
  std::function<void()> clearControlPlaneDNS_;
  std::mutex mu_;
  DNSLockdownPlan plan_;
  packetSnapshotRecovery* const recovery_;
  const std::string recoveryOwner_;
};

// None without an error: no lock-down was wanted or possible.
Result<std::shared_ptr<appliedLockdown>> applyDNSLockdownWithRecovery(
    const Context& ctx, const std::string& workingDir, const std::string& tunnelName,
    const std::optional<netmon::DefaultRoute>& ipv4,
    const std::optional<netmon::DefaultRoute>& ipv6, packetSnapshotRecovery* recovery,
    const netconfig::Plan& plan, const DNSLockdownBootstrapAllow& allow,
    const lockdownApplyOptions& opts);

// The factory backend, the not-implemented error of an unbound one, and "DNS lockdown backend is
// nil" for a factory that gives none.
Result<std::shared_ptr<DNSLockdownBackend>> makeDNSLockdownBackend(
    const newDNSLockdownBackendFunc& factory);
inline const Error ErrNilDNSLockdownBackend = Error::Sentinel("DNS lockdown backend is nil");

}  // namespace velto::dnslockdown
