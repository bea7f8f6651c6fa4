// Applying a network plan: from the configurator and the stale snapshots of the working
// directory to the running monitor loop of the applied configuration.
#include "base/run_blocking_on.h"
#include "base/test_point.h"
#include "engine/netmon/netmon.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/linux_network_api.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/plans.h"
#include "engine/packetnet/snapshot_files.h"
#include "engine/packetnet/status.h"
#include "platform/file/atomic_file.h"

namespace velto::packetnet {

Result<std::shared_ptr<windowsWireGuardConfigurator>> networkApplyEngines::newNetworkConfigurator(
    const networkApplyOptions& opts) {
  std::shared_ptr<linkDNSBackend> dns = opts.linkDNS;
  if (!dns) {
    Result<std::shared_ptr<linkDNSStore>> store = linkDNSStore::Open({}, {});
    if (!store) return Fail(store.error());
    dns = *store;
  }
  Result<std::shared_ptr<linuxNetworkAPI>> api = linuxNetworkAPI::Create(
      {.metrics = std::make_shared<netconfig::InterfaceMetrics>(), .dns = dns});
  if (!api) return Fail(api.error());
  return std::make_shared<windowsWireGuardConfigurator>(*api, opts.resolveHost,
                                                        opts.controlPlaneDialer, opts.clock);
}

Result<std::shared_ptr<netmon::Monitor>> networkApplyEngines::newNetworkMonitor(
    const networkApplyOptions& opts) {
  Result<std::unique_ptr<netmon::Monitor>> m = netmon::New({.executor = opts.executor});
  if (!m) return Fail(m.error());
  return std::shared_ptr<netmon::Monitor>(std::move(*m));
}

Result<std::shared_ptr<scopedEgressRuntime>> networkApplyEngines::startScopedEgressRuntime(
    const Context& ctx, const std::string&, const std::string& interfaceName,
    const Primary& primary, const networkApplyOptions& opts) {
  Result<std::shared_ptr<windowsScopedEgressRuntime>> rt = packetnet::startScopedEgressRuntime(
      ctx, interfaceName, primary.IPv4, primary.IPv6, RequiredClock(opts.clock), opts.socketMark);
  if (!rt) return Fail(rt.error());
  return wrapScopedEgressRuntime(*rt);
}

Result<std::shared_ptr<appliedDNSLockdown>> networkApplyEngines::applyDNSLockdown(
    const Context&, const std::string&, const std::string&, const std::optional<DefaultRoute>&,
    const std::optional<DefaultRoute>&, packet::RecoveryCoordinator*, const netconfig::Plan&,
    const DNSLockdownBootstrapAllow&) {
  return nullptr;
}

networkApplyEngines& applyEnginesOf(const networkApplyOptions& opts) {
  static networkApplyEngines machine;
  return opts.engines ? *opts.engines : machine;
}

namespace {

std::string primaryInterfaceName(const Primary& p) {
  if (p.IPv4) return p.IPv4->IfName;
  if (p.IPv6) return p.IPv6->IfName;
  return "";
}

}  // namespace

namespace {

// What the apply's first steps made: the configurator, the route monitor and the primary it saw,
// the binder and the scoped egress over that primary, and the monitor's own context.
struct applyStart {
  std::shared_ptr<windowsWireGuardConfigurator> conf;
  std::shared_ptr<netmon::Monitor> monitor;
  Primary primary;
  std::shared_ptr<netconfig::Binder> binder;
  std::shared_ptr<scopedEgressRuntime> egress;
  Context monitorCtx = Context::Background();
  CancelFunc cancel;
};

Result<applyStart> startApply(const Context& ctx, const std::string& workingDir,
                              const std::string& interfaceName, const netconfig::Plan& plan,
                              packet::RecoveryCoordinator* recovery,
                              const networkApplyOptions& opts) {
  (void)RequiredClock(opts.clock);
  networkApplyEngines& engines = applyEnginesOf(opts);
  Result<std::shared_ptr<windowsWireGuardConfigurator>> conf = engines.newNetworkConfigurator(opts);
  if (!conf) return Fail(conf.error());
  // A killed run's changes are undone before new ones go on top of them; with a recovery
  // coordinator its own preparation has done that already.
  if (recovery == nullptr) {
    if (Status st = restoreNetworkSnapshotsBeforeApplyWithRetire(ctx, conf->get(), workingDir,
                                                                 retirePacketSnapshot);
        !st) {
      return Fail(st.error());
    }
  }
  // The bypass routes and the binder need the primary routes as they are now.
  Result<std::shared_ptr<netmon::Monitor>> mon = engines.newNetworkMonitor(opts);
  if (!mon) return Fail(mon.error());
  std::shared_ptr<netmon::Monitor> monitor = *mon;
  Result<Primary> primary = monitor->Snapshot(ctx);
  if (!primary) {
    (void)monitor->Close();
    return Fail(primary.error());
  }
  networkConfigInfof("network config apply start interface=%s primary=%s routes=%d dns_servers=%d",
                     plan.Interface.Name, primarySummary(primary->IPv4, primary->IPv6),
                     plan.Routes.size(), plan.DNS.Servers.size());
  // The monitor's context outlives the apply: the loop it runs ends with the configuration.
  std::shared_ptr<netconfig::Binder> binder = netconfig::NewBinder();
  binder->Update(*primary);
  auto [monitorCtx, cancel] = Context::WithCancel(ctx);
  Result<std::shared_ptr<scopedEgressRuntime>> egress =
      engines.startScopedEgressRuntime(ctx, workingDir, interfaceName, *primary, opts);
  if (!egress) {
    cancel();
    (void)monitor->Close();
    return Fail(egress.error());
  }
  return applyStart{.conf = *conf,
                    .monitor = monitor,
                    .primary = *primary,
                    .binder = binder,
                    .egress = *egress,
                    .monitorCtx = monitorCtx,
                    .cancel = cancel};
}

// After a failed apply: the first steps' parts closed, and the snapshot written before the
// configurator's changes replayed and retired (or left for the next start).
void undoFailedApply(applyStart& a, bool preWritten, const std::string& snapshotPath) {
  a.cancel();
  (void)a.monitor->Close();
  if (Status st = a.egress->Close(); !st) {
    networkConfigWarnf("scoped egress close failed: %v", st.error());
  }
  // The configurator undid its own changes; the record written before them goes only once a
  // replay of it succeeds, otherwise the next start replays it.
  if (!preWritten) return;
  Result<std::string> data = platform::ReadRegularFile(snapshotPath, kMaxNetworkSnapshotBytes);
  Status restored = data ? a.conf->RestoreSnapshot(Context::Background(),
                                                   std::vector<uint8_t>(data->begin(), data->end()))
                         : Status(Fail(data.error()));
  if (restored) restored = retirePacketSnapshot(snapshotPath);
  if (!restored) {
    networkConfigWarnf("network snapshot left for the next start after a failed apply: %v",
                       restored.error());
  }
}

// After a successful apply: the configuration built, its snapshot written again, the DNS
// lock-down applied and the monitor loop started; a failure reverts it all.
Result<std::shared_ptr<persistentAppliedNetworkConfig>> finishApply(
    const Context& ctx, applyStart& a, std::shared_ptr<windowsNetworkHandle> handle,
    const std::string& workingDir, const std::string& interfaceName, const netconfig::Plan& plan,
    packet::RecoveryCoordinator* recovery, bool lockdownOwnsDNS, const std::string& snapshotPath,
    const networkApplyOptions& opts) {
  auto cfg = std::make_shared<persistentAppliedNetworkConfig>(
      persistentAppliedNetworkConfig::Parts{.handle = std::move(handle),
                                            .scopedEgress = a.egress,
                                            .monitor = a.monitor,
                                            .binder = a.binder,
                                            .plan = plan,
                                            .monitorContext = a.monitorCtx,
                                            .cancel = a.cancel},
      opts);
  // Written again now that every change is known.
  cfg->setSnapshotPath(snapshotPath);
  if (Status st = cfg->persistSnapshot(); !st) {
    (void)cfg->Revert(ctx);
    return Fail(st.error());
  }
  TestPoint(testpoint::kNetworkApplied);
  networkApplyEngines& engines = applyEnginesOf(opts);
  std::shared_ptr<appliedDNSLockdown> lockdown;
  if (engines.appliesDNSLockdown()) {
    Result<std::shared_ptr<appliedDNSLockdown>> l = engines.applyDNSLockdown(
        ctx, workingDir, interfaceName, a.primary.IPv4, a.primary.IPv6, recovery, plan,
        DNSLockdownBootstrapAllow{});
    Error err = l ? Error() : l.error();
    if (!err && lockdownOwnsDNS && !*l) {
      err = recoveryError(ctx, "dns-backend", Error::New("shared DNS owner unavailable"));
    }
    if (err) {
      (void)cfg->Revert(ctx);
      return Fail(err);
    }
    lockdown = *l;
  }
  cfg->setDNSLockdown(lockdown, lockdownOwnsDNS);
  if (lockdown) engines.notifyHostResolverNetworkChange();
  cfg->startMonitorLoop(a.primary);
  networkConfigInfof("network config apply ok interface=%s primary=%s", plan.Interface.Name,
                     primarySummary(a.primary.IPv4, a.primary.IPv6));
  return cfg;
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<persistentAppliedNetworkConfig>>> applyDaemonNetwork(
    Context ctx, std::string workingDir, std::string interfaceName, netconfig::Plan plan,
    packet::RecoveryCoordinator* recovery, networkApplyOptions opts) {
  // Blocking platform calls: the replay of a killed run's snapshot, the route monitor's first
  // dump and the scoped egress's sockets.
  Result<applyStart> started = co_await RunBlockingOn(
      opts.pool, [&] { return startApply(ctx, workingDir, interfaceName, plan, recovery, opts); });
  if (!started) co_return Fail(started.error());
  applyStart& a = *started;
  // Lock-down owns the tunnel's DNS only where a lock-down backend is installed; otherwise the
  // configurator sets it on the tunnel's link.
  const bool lockdownOwnsDNS = applyEnginesOf(opts).appliesDNSLockdown() && recovery != nullptr &&
                               !plan.DNS.Servers.empty() && !plan.Interface.Name.empty() &&
                               !primaryInterfaceName(a.primary).empty();
  // The snapshot is published before the first change, so a crash in the middle of the apply
  // leaves a record of what to undo.
  const std::string snapshotPath = networkSnapshotPath(workingDir, interfaceName);
  platform::snapshotRenameFunc rename = opts.rename ? opts.rename : platform::platformRename;
  bool preWritten = false;
  windowsBeforeApply before = [&](const std::vector<uint8_t>& snap) -> Status {
    if (Status st = platform::writePacketSnapshotWithRename(snapshotPath, snap, rename); !st) {
      return st;
    }
    preWritten = true;
    return {};
  };
  Result<std::shared_ptr<windowsNetworkHandle>> handle = nullptr;
  if (lockdownOwnsDNS) {
    handle = co_await a.conf->ApplyWithoutDNS(ctx, plan, a.primary, before);
  } else {
    handle = co_await a.conf->Apply(ctx, plan, a.primary, before);
  }
  if (!handle) {
    // Blocking platform calls: the closes and the replay of the snapshot written before.
    co_await RunBlockingOn(opts.pool, [&] {
      undoFailedApply(a, preWritten, snapshotPath);
      return true;
    });
    co_return Fail(handle.error());
  }
  // Blocking platform calls: the snapshot file and the DNS lock-down's filter and resolver.
  co_return co_await RunBlockingOn(opts.pool, [&] {
    return finishApply(ctx, a, *handle, workingDir, interfaceName, plan, recovery, lockdownOwnsDNS,
                       snapshotPath, opts);
  });
}

namespace {

// The two entry points differ only in the runtime settings they read and the plan they build
// from them.
template <typename Part, typename Build>
boost::asio::awaitable<Result<std::shared_ptr<persistentAppliedNetworkConfig>>> applyPart(
    Context ctx, std::string tunnelName, std::optional<Part> part,
    packet::RecoveryCoordinator* recovery, Build build, networkApplyOptions opts) {
  if (!part) co_return Fail(packet::ErrControllerNotImplemented);
  Result<netconfig::Plan> plan = build(tunnelName, *part);
  if (!plan) co_return Fail(plan.error());
  co_return co_await applyDaemonNetwork(std::move(ctx), part->WorkingDir, std::move(tunnelName),
                                        std::move(*plan), recovery, std::move(opts));
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<persistentAppliedNetworkConfig>>>
applyDaemonWireGuardNetwork(const Context& ctx, packet::Tunnel& tunnel,
                            const packet::PacketRuntimeSpec& spec,
                            const networkApplyOptions& opts) {
  return applyPart(ctx, tunnel.Name(), spec.WireGuard, spec.Recovery, buildWireGuardNetworkPlan,
                   opts);
}

boost::asio::awaitable<Result<std::shared_ptr<persistentAppliedNetworkConfig>>>
applyDaemonVeltoVPNNetwork(const Context& ctx, packet::Tunnel& tunnel,
                           const packet::PacketRuntimeSpec& spec, const networkApplyOptions& opts) {
  return applyPart(ctx, tunnel.Name(), spec.VeltoVPN, spec.Recovery, buildVeltoVPNNetworkPlan,
                   opts);
}

}  // namespace velto::packetnet
