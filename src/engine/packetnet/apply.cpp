// Applying a network plan: from the configurator and the stale snapshots of the working
// directory to the running monitor loop of the applied configuration.
#include "base/run_and_wait.h"
#include "engine/netmon/netmon.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/linux_network_api.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/plans.h"
#include "engine/packetnet/snapshot_files.h"
#include "engine/packetnet/status.h"
#include "platform/file/atomic_file.h"

namespace velto::packetnet {

namespace {

Result<std::shared_ptr<windowsWireGuardConfigurator>> defaultConfigurator(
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

Result<std::shared_ptr<netmon::Monitor>> defaultMonitor(const networkApplyOptions& opts) {
  Result<std::unique_ptr<netmon::Monitor>> m = netmon::New({.executor = opts.executor});
  if (!m) return Fail(m.error());
  return std::shared_ptr<netmon::Monitor>(std::move(*m));
}

Result<std::shared_ptr<scopedEgressRuntime>> defaultScopedEgress(
    const Context& ctx, const std::string& interfaceName, const Primary& primary, Clock& clock,
    socketopt::SocketControlFunc mark) {
  Result<std::shared_ptr<windowsScopedEgressRuntime>> rt = startScopedEgressRuntime(
      ctx, interfaceName, primary.IPv4, primary.IPv6, clock, std::move(mark));
  if (!rt) return Fail(rt.error());
  return wrapScopedEgressRuntime(*rt);
}

std::string primaryInterfaceName(const Primary& p) {
  if (p.IPv4) return p.IPv4->IfName;
  if (p.IPv6) return p.IPv6->IfName;
  return "";
}

}  // namespace

Result<std::shared_ptr<persistentAppliedNetworkConfig>> applyDaemonNetwork(
    const Context& ctx, const std::string& workingDir, const std::string& interfaceName,
    const netconfig::Plan& plan, packet::RecoveryCoordinator* recovery,
    const networkApplyOptions& opts) {
  Clock& clock = RequiredClock(opts.clock);
  Result<std::shared_ptr<windowsWireGuardConfigurator>> conf =
      opts.newNetworkConfigurator ? opts.newNetworkConfigurator() : defaultConfigurator(opts);
  if (!conf) return Fail(conf.error());
  // A killed run's changes are undone before new ones go on top of them; with a recovery
  // coordinator its own preparation has done that already.
  if (recovery == nullptr) {
    if (Status st = restoreNetworkSnapshotsBeforeApplyWithRetire(ctx, conf->get(), workingDir,
                                                                 platform::retirePacketSnapshot);
        !st) {
      return Fail(st.error());
    }
  }
  // The bypass routes and the binder need the primary routes as they are now.
  Result<std::shared_ptr<netmon::Monitor>> mon =
      opts.newNetworkMonitor ? opts.newNetworkMonitor() : defaultMonitor(opts);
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
  // The monitor's context outlives this call: the loop it runs ends with the configuration.
  std::shared_ptr<netconfig::Binder> binder = netconfig::NewBinder();
  binder->Update(*primary);
  auto [monitorCtx, cancel] = Context::WithCancel(ctx);
  Result<std::shared_ptr<scopedEgressRuntime>> egress =
      opts.startScopedEgressRuntime
          ? opts.startScopedEgressRuntime(ctx, workingDir, *primary)
          : defaultScopedEgress(ctx, interfaceName, *primary, clock, opts.socketMark);
  if (!egress) {
    cancel();
    (void)monitor->Close();
    return Fail(egress.error());
  }
  // Lock-down owns the tunnel's DNS only where a lock-down backend is installed; otherwise the
  // configurator sets it on the tunnel's link.
  const bool lockdownOwnsDNS = opts.applyDNSLockdownWithRecovery && recovery != nullptr &&
                               !plan.DNS.Servers.empty() && !plan.Interface.Name.empty() &&
                               !primaryInterfaceName(*primary).empty();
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
  Result<std::shared_ptr<windowsNetworkHandle>> handle =
      lockdownOwnsDNS
          ? RunAndWait(opts.executor, (*conf)->ApplyWithoutDNS(ctx, plan, *primary, before))
          : RunAndWait(opts.executor, (*conf)->Apply(ctx, plan, *primary, before));
  if (!handle) {
    cancel();
    (void)monitor->Close();
    if (Status st = (*egress)->Close(); !st) {
      networkConfigWarnf("scoped egress close failed: %v", st.error());
    }
    // The configurator undid its own changes; the record written before them goes only once a
    // replay of it succeeds, otherwise the next start replays it.
    if (preWritten) {
      Result<std::string> data = platform::ReadRegularFile(snapshotPath, kMaxNetworkSnapshotBytes);
      Status restored =
          data ? (*conf)->RestoreSnapshot(Context::Background(),
                                          std::vector<uint8_t>(data->begin(), data->end()))
               : Status(Fail(data.error()));
      if (restored) restored = platform::retirePacketSnapshot(snapshotPath);
      if (!restored) {
        networkConfigWarnf("network snapshot left for the next start after a failed apply: %v",
                           restored.error());
      }
    }
    return Fail(handle.error());
  }
  auto cfg = std::make_shared<persistentAppliedNetworkConfig>(
      persistentAppliedNetworkConfig::Parts{.handle = *handle,
                                            .scopedEgress = *egress,
                                            .monitor = monitor,
                                            .binder = binder,
                                            .plan = plan,
                                            .monitorContext = monitorCtx,
                                            .cancel = cancel},
      opts);
  // Written again now that every change is known.
  cfg->setSnapshotPath(snapshotPath);
  if (Status st = cfg->persistSnapshot(); !st) {
    (void)cfg->Revert(ctx);
    return Fail(st.error());
  }
  std::shared_ptr<appliedDNSLockdown> lockdown;
  if (opts.applyDNSLockdownWithRecovery) {
    Result<std::shared_ptr<appliedDNSLockdown>> l = opts.applyDNSLockdownWithRecovery(
        ctx, workingDir, interfaceName, primary->IPv4, primary->IPv6, recovery, plan,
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
  if (lockdown && opts.notifyHostResolverNetworkChange) opts.notifyHostResolverNetworkChange();
  cfg->startMonitorLoop(*primary);
  networkConfigInfof("network config apply ok interface=%s primary=%s", plan.Interface.Name,
                     primarySummary(primary->IPv4, primary->IPv6));
  return cfg;
}

namespace {

// The two entry points differ only in the runtime settings they read and the plan they build
// from them.
template <typename Part, typename Build>
Result<std::shared_ptr<persistentAppliedNetworkConfig>> applyPart(
    const Context& ctx, packet::Tunnel& tunnel, const std::optional<Part>& part,
    packet::RecoveryCoordinator* recovery, Build build, const networkApplyOptions& opts) {
  if (!part) return Fail(packet::ErrControllerNotImplemented);
  Result<netconfig::Plan> plan = build(tunnel.Name(), *part);
  if (!plan) return Fail(plan.error());
  return applyDaemonNetwork(ctx, part->WorkingDir, tunnel.Name(), *plan, recovery, opts);
}

}  // namespace

Result<std::shared_ptr<persistentAppliedNetworkConfig>> applyDaemonWireGuardNetwork(
    const Context& ctx, packet::Tunnel& tunnel, const packet::PacketRuntimeSpec& spec,
    const networkApplyOptions& opts) {
  return applyPart(ctx, tunnel, spec.WireGuard, spec.Recovery, buildWireGuardNetworkPlan, opts);
}

Result<std::shared_ptr<persistentAppliedNetworkConfig>> applyDaemonVeltoVPNNetwork(
    const Context& ctx, packet::Tunnel& tunnel, const packet::PacketRuntimeSpec& spec,
    const networkApplyOptions& opts) {
  return applyPart(ctx, tunnel, spec.VeltoVPN, spec.Recovery, buildVeltoVPNNetworkPlan, opts);
}

}  // namespace velto::packetnet
