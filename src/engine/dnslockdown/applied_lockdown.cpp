#include "engine/dnslockdown/applied_lockdown.h"

#include <system_error>

#include "base/field_copy.h"
#include "base/format.h"
#include "base/test_point.h"
#include "engine/dnslockdown/legacy_windows_link.h"
#include "engine/dnslockdown/recovery_takeover.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/snapshot_files.h"
#include "platform/file/packet_snapshot.h"

namespace velto::dnslockdown {

namespace {

constexpr char kCleanupAdvice[] = "check working-directory permissions and file attributes";
// Undoing a change outlives a cancelled caller, but not forever.
constexpr auto kUndoTimeout = std::chrono::seconds(5);

bool lockdownFileMissing(const Error& e) {
  return errors::CodeOf(e) == std::make_error_code(std::errc::no_such_file_or_directory);
}

std::string primaryName(const DNSLockdownPlan& p) { return p.PrimaryLink.Name; }

std::vector<DNSLockdownPlanLink> linkTargets(const std::vector<DNSLockdownLinkState>& links) {
  std::vector<DNSLockdownPlanLink> out;
  for (const DNSLockdownLinkState& l : links) out.push_back({l.Name, l.Layer});
  return out;
}

}  // namespace

// ---- the registry ----

std::function<void()> controlPlaneDNSRegistry::registerLockdown(
    const std::shared_ptr<appliedLockdown>& lockdown) {
  if (!lockdown) return [] {};
  {
    std::unique_lock lk(mu_);
    slot_ = lockdown;
  }
  return [this, raw = lockdown.get()] {
    std::shared_ptr<appliedLockdown> dropped;  // released after the lock
    std::unique_lock lk(mu_);
    if (slot_.get() == raw) dropped = std::move(slot_);
  };
}

std::shared_ptr<appliedLockdown> controlPlaneDNSRegistry::current() const {
  std::shared_lock lk(mu_);
  return slot_;
}

bool controlPlaneDNSRegistry::active() const {
  std::shared_lock lk(mu_);
  return slot_ != nullptr;
}

// ---- the backend factory ----

Result<std::shared_ptr<DNSLockdownBackend>> makeDNSLockdownBackend(
    const newDNSLockdownBackendFunc& factory) {
  Result<std::shared_ptr<DNSLockdownBackend>> b = factory ? factory() : noDNSLockdownBackend();
  if (!b) return b;
  if (!*b) return Fail(ErrNilDNSLockdownBackend);
  return b;
}

// ---- apply ----

namespace {

// The backend to apply with; none (nullptr) where this machine has no DNS lock-down, which the
// recovery record, when there is one, is told of.
Result<std::shared_ptr<DNSLockdownBackend>> lockdownBackendOrNone(
    const Context& ctx, packetSnapshotRecovery* recovery, std::optional<RecoveryLock>& held,
    const lockdownApplyOptions& opts) {
  Result<std::shared_ptr<DNSLockdownBackend>> made = makeDNSLockdownBackend(opts.newBackend);
  if (made) return made;
  const bool unavailable = errors::Is(made.error(), packet::ErrControllerNotImplemented) ||
                           errors::Is(made.error(), ErrNilDNSLockdownBackend);
  if (!unavailable) return Fail(made.error());
  if (!recovery) return nullptr;
  if (Status s = recovery->unavailableDNSBackend(*held, ctx, made.error()); !s) {
    return Fail(s.error());
  }
  return nullptr;
}

// Without a recovery record: the snapshot an earlier run left at path is put back and retired
// before this run takes its own; none there is no work.
Status restoreStaleLockdownSnapshot(const Context& ctx, DNSLockdownBackend& backend,
                                    const std::string& path) {
  Result<DNSLockdownSnapshot> stale = readDNSLockdownSnapshot(path);
  if (!stale) {
    if (lockdownFileMissing(stale.error())) return {};
    return Fail(stale.error());
  }
  packetnet::networkConfigInfof("DNS lockdown stale snapshot restore start path=%s", path);
  if (Status r = backend.Restore(ctx, *stale); !r) {
    return Fail(errors::Errorf("restore stale DNS lockdown snapshot: %w", r.error()));
  }
  if (Status r = packetnet::retirePacketSnapshot(path); !r) {
    return Fail(errors::Errorf("restored DNS lockdown snapshot cleanup failed; %s: %w",
                               kCleanupAdvice, r.error()));
  }
  packetnet::networkConfigInfof("DNS lockdown stale snapshot restore ok path=%s", path);
  return {};
}

// What the plan will change, taken from the backend and made durable before it applies: in the
// recovery record when there is one, else as the snapshot file at path.
Result<DNSLockdownSnapshot> recordLockdownOriginals(
    const Context& ctx, const std::shared_ptr<DNSLockdownBackend>& backend,
    packetSnapshotRecovery* recovery, std::optional<RecoveryLock>& held,
    const DNSLockdownPlan& plan, const std::string& path) {
  Result<DNSLockdownSnapshot> originals = backend->Snapshot(ctx, plan);
  if (!originals) return Fail(originals.error());
  if (originals->Version == 0) originals->Version = 1;

  DNSLockdownSnapshot record = *originals;
  if (recovery) {
    Result<DNSLockdownSnapshot> begun = recovery->begin(*held, ctx, plan, {backend.get()}, record);
    if (!begun) return Fail(begun.error());
    record = std::move(*begun);
    record.RecoveryPlan = cloneDNSLockdownPlan(plan);
    beginDNSRecoveryApply(record, linkTargets(record.Links));
    if (Status p = recovery->publish(*held, record); !p) {
      return Fail(recovery->recoveryError(ctx, "dns-publish", p.error()));
    }
  } else if (Status w = writeDNSLockdownSnapshot(path, record); !w) {
    return Fail(w.error());
  }
  return record;
}

// After a failed Apply: the originals put back and the record retired; the apply's error e,
// joined with the undo's own when it failed too. The undo runs on a context of its own: a connect
// cancelled during Apply fails it with the context's error, and a rollback on that same context
// would fail at once, leaving the tunnel's DNS and the guard in place with no tunnel behind them.
Error rollBackFailedLockdown(const Context& ctx, DNSLockdownBackend& backend,
                             packetSnapshotRecovery* recovery, std::optional<RecoveryLock>& held,
                             DNSLockdownSnapshot& record, const std::string& path, Error e,
                             const lockdownApplyOptions& opts) {
  auto [undo, cancel] =
      Context::WithTimeout(Context::WithoutCancel(ctx), kUndoTimeout, RequiredClock(opts.clock));
  CancelOnExit cancel_on_exit{cancel};
  if (recovery) {
    record.RecoveryRestoring = true;
    if (Status p = recovery->publish(*held, record); !p) {
      return errors::Join({e, recovery->recoveryError(undo, "dns-publish", p.error())});
    }
  }
  if (Status r = backend.Restore(undo, record); !r) {
    return errors::Join(
        {e, errors::Errorf("rollback DNS lockdown after failed apply: %w", r.error())});
  }
  Status cleaned =
      recovery ? recovery->restored(*held, record) : packetnet::retirePacketSnapshot(path);
  if (!cleaned) {
    packetnet::networkConfigWarnf(
        "DNS restored but snapshot cleanup failed; next connection may replay old settings; %s",
        kCleanupAdvice);
  }
  return e;
}

}  // namespace

Result<std::shared_ptr<appliedLockdown>> applyDNSLockdownWithRecovery(
    const Context& ctx, const std::string& workingDir, const std::string& tunnelName,
    const std::optional<netmon::DefaultRoute>& ipv4,
    const std::optional<netmon::DefaultRoute>& ipv6, packetSnapshotRecovery* recovery,
    const netconfig::Plan& networkPlan, const DNSLockdownBootstrapAllow& allow,
    const lockdownApplyOptions& opts) {
  std::optional<RecoveryLock> held;
  if (recovery) held.emplace(recovery->lock());

  Result<std::shared_ptr<DNSLockdownBackend>> made =
      lockdownBackendOrNone(ctx, recovery, held, opts);
  if (!made) return Fail(made.error());
  if (!*made) return nullptr;
  std::shared_ptr<DNSLockdownBackend> backend = *made;

  DNSLockdownPlan plan =
      dnsLockdownPlanFromNetworkPlanWithPrevious(ipv4, ipv6, std::nullopt, std::nullopt,
                                                 networkPlan);
  (void)tunnelName;  // the plan names the tunnel link from the network plan's interface
  if (!plan.Complete()) return nullptr;

  std::string path;
  if (recovery) {
    path = recovery->recordPath();
  } else {
    path = dnsLockdownSnapshotPath(workingDir, plan.TunnelLink.Name);
    if (Status s = restoreStaleLockdownSnapshot(ctx, *backend, path); !s) return Fail(s.error());
  }

  Result<DNSLockdownSnapshot> recorded =
      recordLockdownOriginals(ctx, backend, recovery, held, plan, path);
  if (!recorded) return Fail(recorded.error());
  DNSLockdownSnapshot record = std::move(*recorded);
  TestPoint(testpoint::kDNSTakeoverPublished);

  packetnet::networkConfigInfof(
      "DNS lockdown apply start tunnel=%s primary=%s servers=%d ipv6_mode=%s",
      plan.TunnelLink.Name, primaryName(plan), plan.Servers.size(), plan.IPv6Mode);
  if (Status applied = backend->Apply(ctx, plan, allow); !applied) {
    return Fail(
        rollBackFailedLockdown(ctx, *backend, recovery, held, record, path, applied.error(), opts));
  }
  TestPoint(testpoint::kDNSApplied);
  if (recovery) {
    recovery->recordApplied(*held, ctx, *backend, record, true, plan);
    TestPoint(testpoint::kDNSRecorded);
  }

  auto lockdown = std::make_shared<appliedLockdown>(backend, path, cloneDNSLockdownPlan(plan),
                                                    recovery, record.RecoveryOwner);
  if (opts.registry) lockdown->setControlPlaneRelease(opts.registry->registerLockdown(lockdown));
  packetnet::networkConfigInfof("DNS lockdown apply ok tunnel=%s primary=%s", plan.TunnelLink.Name,
                                primaryName(plan));
  return lockdown;
}

// ---- the handle ----

appliedLockdown::appliedLockdown(std::shared_ptr<DNSLockdownBackend> backend,
                                 std::string snapshotPath, DNSLockdownPlan plan,
                                 packetSnapshotRecovery* recovery, std::string owner)
    : backend_(std::move(backend)),
      snapshotPath_(std::move(snapshotPath)),
      plan_(std::move(plan)),
      recovery_(recovery),
      recoveryOwner_(std::move(owner)) {}

DNSLockdownPlan appliedLockdown::plan() {
  std::lock_guard lk(mu_);
  return cloneDNSLockdownPlan(plan_);
}

void appliedLockdown::setPlan(const DNSLockdownPlan& plan) {
  std::lock_guard lk(mu_);
  plan_ = cloneDNSLockdownPlan(plan);
}

packetnet::dnsLockdownPlan appliedLockdown::currentPlan() {
  std::lock_guard lk(mu_);
  return {.TunnelLink = plan_.TunnelLink.Name, .PrimaryLink = plan_.PrimaryLink.Name};
}

void appliedLockdown::setControlPlaneRelease(std::function<void()> release) {
  clearControlPlaneDNS_ = std::move(release);
}

void appliedLockdown::unregister() {
  if (!clearControlPlaneDNS_) return;
  std::function<void()> release = std::move(clearControlPlaneDNS_);
  clearControlPlaneDNS_ = nullptr;
  release();
}

velto::Status appliedLockdown::persist(const RecoveryLock* held,
                                       const DNSLockdownSnapshot& snapshot) {
  if (recovery_) return recovery_->publish(*held, snapshot);
  return writeDNSLockdownSnapshot(snapshotPath_, snapshot);
}

velto::Status appliedLockdown::Reapply(const Context& ctx,
                                       const std::optional<netmon::DefaultRoute>& prevIPv4,
                                       const std::optional<netmon::DefaultRoute>& prevIPv6,
                                       const std::optional<netmon::DefaultRoute>& ipv4,
                                       const std::optional<netmon::DefaultRoute>& ipv6,
                                       const netconfig::Plan& networkPlan,
                                       const packetnet::DNSLockdownBootstrapAllow&) {
  if (!backend_ || snapshotPath_.empty()) return {};
  std::optional<RecoveryLock> held;
  if (recovery_) {
    held.emplace(recovery_->lock());
    if (velto::Status s = recovery_->requireOwner(*held, recoveryOwner_); !s) return s;
  }
  const RecoveryLock* h = held ? &*held : nullptr;
  DNSLockdownPlan next =
      dnsLockdownPlanFromNetworkPlanWithPrevious(ipv4, ipv6, prevIPv4, prevIPv6, networkPlan);
  if (!next.Complete()) return {};

  DNSLockdownSnapshot existing{.Version = 1};
  if (Result<DNSLockdownSnapshot> r = readDNSLockdownSnapshot(snapshotPath_); r) {
    existing = std::move(*r);
  } else if (!lockdownFileMissing(r.error())) {
    return Fail(r.error());
  }
  Result<DNSLockdownSnapshot> fresh = backend_->Snapshot(ctx, next);
  if (!fresh) return Fail(fresh.error());

  if (recovery_) {
    for (const DNSLockdownLinkState& e : existing.Links) {
      if (e.Layer != kWindowsDNSClientLayer) continue;
      for (const DNSLockdownLinkState& f : fresh->Links) {
        if (dnsLockdownLinkKey(f) == dnsLockdownLinkKey(e) &&
            !windowsDNSRecoveryFamiliesEqual(e, f)) {
          return Fail(Error::New("changing Windows DNS family scope requires reconnect"));
        }
      }
    }
  }
  DNSLockdownSnapshot merged = mergeDNSLockdownSnapshots(existing, *fresh);
  if (recovery_ && !existing.RecoveryPending.empty()) {
    DNSLockdownSnapshot base = existing;
    base.Links.clear();
    base.RecoverySources.clear();
    base.RecoveryOwner.clear();
    base.RecoveryDone = false;
    base.Version = 1;
    Result<DNSLockdownSnapshot> sel = selectDNSOriginals({next}, base, *fresh);
    if (!sel) return Fail(recovery_->recoveryError(ctx, "dns-ownership", sel.error()));
    existing.RecoveryPending = sel->RecoveryPending;
    existing.RecoveryQuarantined = sel->RecoveryQuarantined;
    merged = mergeDNSLockdownSnapshots(existing, *sel);
  }
  if (recovery_) {
    merged.RecoveryPlan = cloneDNSLockdownPlan(next);
    merged.RecoveryTargets = linkTargets(fresh->Links);
    beginDNSRecoveryApply(merged, merged.RecoveryTargets);
  }
  if (velto::Status p = persist(h, merged); !p) return p;

  packetnet::networkConfigInfof(
      "DNS lockdown reapply start tunnel=%s primary=%s servers=%d ipv6_mode=%s",
      next.TunnelLink.Name, primaryName(next), next.Servers.size(), next.IPv6Mode);
  if (velto::Status a = backend_->Apply(ctx, next, {}); !a) return a;
  if (recovery_) recovery_->recordApplied(*held, ctx, *backend_, merged, false, next);
  setPlan(next);

  DNSLockdownSnapshot released = dnsLockdownSnapshotForReleasedPrimary(merged, next);
  if (!released.Links.empty()) {
    const bool restoring = merged.RecoveryRestoring;
    if (recovery_) {
      merged.RecoveryRestoring = true;
      if (velto::Status p = persist(h, merged); !p) return p;
    }
    if (velto::Status r = backend_->Restore(ctx, released); !r) {
      packetnet::networkConfigWarnf("DNS lockdown previous primary release failed: %v", r.error());
      return {};
    }
    merged = removeDNSLockdownSnapshotLinks(released.Links, merged);
    if (recovery_) merged = completeDNSRestorePhase(restoring, std::move(merged));
    if (velto::Status p = persist(h, merged); !p) {
      packetnet::networkConfigWarnf("DNS lockdown previous primary snapshot prune failed: %v",
                                    p.error());
    }
  }
  packetnet::networkConfigInfof("DNS lockdown reapply ok tunnel=%s primary=%s",
                                next.TunnelLink.Name, primaryName(next));
  return {};
}

velto::Status appliedLockdown::Revert(const Context& ctx) {
  if (recovery_) return revertShared(ctx);
  if (!backend_ || snapshotPath_.empty()) {
    unregister();
    return {};
  }
  Result<DNSLockdownSnapshot> originals = readDNSLockdownSnapshot(snapshotPath_);
  if (!originals) {
    if (!lockdownFileMissing(originals.error())) return Fail(originals.error());
    unregister();
    return {};
  }
  packetnet::networkConfigInfof("DNS lockdown restore start path=%s", snapshotPath_);
  if (velto::Status r = backend_->Restore(ctx, *originals); !r) return r;
  if (velto::Status r = packetnet::retirePacketSnapshot(snapshotPath_); !r) {
    packetnet::networkConfigWarnf(
        "DNS restored but snapshot cleanup failed; next connection may replay old settings; %s",
        kCleanupAdvice);
  }
  unregister();
  packetnet::networkConfigInfof("DNS lockdown restore ok path=%s", snapshotPath_);
  return {};
}

velto::Status appliedLockdown::revertShared(const Context& ctx) {
  {
    RecoveryLock held = recovery_->lock();
    velto::Status owned = recovery_->requireOwner(held, recoveryOwner_);
    if (!owned && !errors::Is(owned.error(), ErrClosedConnection)) return owned;
    if (owned) {
      Result<DNSLockdownSnapshot> record = recovery_->read(held);
      if (!record) return Fail(record.error());
      if (velto::Status r = recovery_->repairDNSLinks(held, ctx, *backend_, *record); !r) return r;
      if (!record->RecoveryPending.empty()) {
        packetnet::networkConfigWarnf(
            "DNS restore deferred to shared recovery; original settings retained; run velto "
            "repair");
      }
      if (velto::Status c = recovery_->restored(held, *record); !c) {
        packetnet::networkConfigWarnf("DNS restored but recovery checkpoint cleanup failed; %s",
                                      kCleanupAdvice);
      }
      if (dnsLockdownGuardCleaner* g = backend_->GuardCleaner()) {
        if (velto::Status c = g->ClearGuard(ctx); !c) return c;
      }
    }
  }
  unregister();
  return {};
}

std::optional<engine::DNSLockdownStatus> appliedLockdown::Status(const Context& ctx) {
  if (!backend_) return std::nullopt;
  DNSLockdownPlan p = plan();
  if (p.TunnelLink.Name.empty()) return std::nullopt;
  Result<DNSLockdownObservation> o = backend_->Observe(ctx, p);
  if (o) return fieldcopy::As<engine::DNSLockdownStatus>(o->Status);
  engine::DNSLockdownStatus s;
  s.State = "degraded";
  s.Resolver = "unknown";
  s.Guard = "absent";
  s.IPv4 = "off";
  s.IPv6 = "off";
  s.Message = "DNS lockdown observe failed: " + o.error().Message();
  return s;
}

}  // namespace velto::dnslockdown
