#include "daemon/compose/engines.h"

#include <arpa/inet.h>

#include <mutex>

#include "base/format.h"
#include "base/sentinels.h"
#include "engine/packet/packet.h"
#include "engine/packet/tun_adapter.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/linux_network_api.h"
#include "engine/packetnet/resolved_dns.h"
#include "engine/packetnet/stale_repair.h"
#include "engine/split/compile.h"
#include "engine/split/fakeip_store.h"
#include "engine/split/rule_text.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "engine/wgprocess/wgprocess.h"
#include "log/diaglog/diaglog.h"
#include "log/logx/logx.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"

namespace velto::compose {

namespace {

// The per-link DNS backend of the daemon's runtimes, opened once on first use, so that the
// repair of what a daemon that died connected left (the kept /etc/resolv.conf, links still told to
// systemd-resolved) runs once, before the first apply or stale repair, never under a live runtime.
struct linkDNSHolder {
  std::mutex mu;
  std::shared_ptr<packetnet::linkDNSBackend> backend;
};

Result<std::shared_ptr<packetnet::linkDNSBackend>> openLinkDNS(linkDNSHolder& holder,
                                                               const std::string& recovery_root,
                                                               Clock& clock, bool emulated) {
  std::lock_guard lock(holder.mu);
  if (holder.backend) return holder.backend;
  // The store keeps each link's settings under the recovery root, so a restore after a crash
  // finds what the crashed run set.
  Result<std::shared_ptr<packetnet::linkDNSStore>> store =
      packetnet::linkDNSStore::Open(recovery_root + "/link_dns.json", {});
  if (!store) return Fail(store.error());
  if (emulated) {
    holder.backend = *store;
    return holder.backend;
  }
  auto warn = [](const std::string& m) { diaglog::Logf("warn", "dns", "%s", m); };
  Result<packetnet::machineLinkDNS> machine =
      packetnet::openMachineLinkDNS({.store = *store,
                                     .kept = recovery_root + "/resolv_conf_original.json",
                                     .warn = warn,
                                     .clock = &clock});
  if (!machine) {
    // Said here too: the connect that asked fails with it, and the log keeps why.
    logx::Errorf("per-link DNS: %s", machine.error().Message());
    return Fail(machine.error());
  }
  if (!machine->repair) warn("repair per-link DNS: " + machine->repair.error().Message());
  holder.backend = machine->backend;
  return holder.backend;
}

// The configurator over this namespace's network API and the daemon's per-link DNS backend.
Result<std::shared_ptr<packetnet::windowsWireGuardConfigurator>> machineConfigurator(
    linkDNSHolder& dns_holder, const std::string& recovery_root, Clock& clock,
    const daemonNetworkOptions& net) {
  Result<std::shared_ptr<packetnet::linkDNSBackend>> dns =
      openLinkDNS(dns_holder, recovery_root, clock, net.emulatedLinkDNS);
  if (!dns) return Fail(dns.error());
  auto metrics = net.metrics ? net.metrics : std::make_shared<netconfig::InterfaceMetrics>();
  Result<std::shared_ptr<packetnet::linuxNetworkAPI>> api =
      packetnet::linuxNetworkAPI::Create({.metrics = metrics, .dns = *dns});
  if (!api) return Fail(api.error());
  return std::make_shared<packetnet::windowsWireGuardConfigurator>(
      *api, packetnet::windowsHostResolver{}, net.controlPlaneDialer, &clock);
}

// The two applies and the stale repair over the machine's network, the handle's work on the
// pool.
void bindNetwork(packet::ControllerHooks& hooks, const std::string& recovery_root, Clock& clock,
                 const daemonNetworkOptions& given) {
  auto dns = std::make_shared<linkDNSHolder>();
  packetnet::networkApplyOptions net;
  net.newNetworkConfigurator = [dns, recovery_root, &clock, given] {
    return machineConfigurator(*dns, recovery_root, clock, given);
  };
  if (given.newNetworkMonitor) {
    net.newNetworkMonitor =
        [make = given.newNetworkMonitor]() -> Result<std::shared_ptr<netmon::Monitor>> {
      Result<std::unique_ptr<netmon::Monitor>> m = make();
      if (!m) return Fail(m.error());
      return std::shared_ptr<netmon::Monitor>(std::move(*m));
    };
  }
  net.notifyHostResolverNetworkChange = given.notifyHostResolverNetworkChange;
  net.executor = given.pool->executor();
  net.pool = given.pool;
  net.clock = &clock;
  net.socketMark = given.socketMark;
  auto handle = [](Result<std::shared_ptr<packetnet::persistentAppliedNetworkConfig>> r)
      -> Result<std::shared_ptr<packet::NetworkHandle>> {
    if (!r) return Fail(r.error());
    return std::shared_ptr<packet::NetworkHandle>(*r);
  };
  hooks.applyWireGuardNetwork = [net, handle](Context ctx, packet::Tunnel& tunnel,
                                              packet::PacketRuntimeSpec spec)
      -> boost::asio::awaitable<Result<std::shared_ptr<packet::NetworkHandle>>> {
    co_return handle(co_await packetnet::applyDaemonWireGuardNetwork(ctx, tunnel, spec, net));
  };
  hooks.applyVeltoVPNNetwork = [net, handle](Context ctx, packet::Tunnel& tunnel,
                                             packet::PacketRuntimeSpec spec)
      -> boost::asio::awaitable<Result<std::shared_ptr<packet::NetworkHandle>>> {
    co_return handle(co_await packetnet::applyDaemonVeltoVPNNetwork(ctx, tunnel, spec, net));
  };
  hooks.repairStaleSnapshots = [dns, recovery_root, &clock, given](const Context& ctx,
                                                                   const std::string& dir) {
    packetnet::staleRepairOptions opts{
        .newNetworkConfigurator = [&]() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
          auto c = machineConfigurator(*dns, recovery_root, clock, given);
          if (!c) return Fail(c.error());
          return std::shared_ptr<netconfig::SnapshotRestorer>(*c);
        }};
    return packetnet::repairStalePacketSnapshots(ctx, dir, opts);
  };
}

}  // namespace

std::unique_ptr<packet::Controller> newDaemonController(const std::string& recovery_root,
                                                        Clock& clock,
                                                        const daemonNetworkOptions& net) {
  auto adapter = std::make_shared<packet::TunAdapter>(packet::TunAdapterOptions{.clock = &clock});
  packet::ControllerHooks hooks;
  hooks.openTunnel = [adapter](const packet::PacketRuntimeSpec& spec) {
    return adapter->openDaemonTunnel(spec);
  };
  if (net.pool != nullptr) {
    bindNetwork(hooks, recovery_root, clock, net);
  } else {
    // Without a pool for the handle's work the network is left alone: no handle and no error.
    auto no_network = [](Context, packet::Tunnel&, packet::PacketRuntimeSpec)
        -> boost::asio::awaitable<Result<std::shared_ptr<packet::NetworkHandle>>> {
      co_return nullptr;
    };
    hooks.applyVeltoVPNNetwork = no_network;
    hooks.applyWireGuardNetwork = no_network;
  }
  // Our WireGuard engine over the claimed device; the engine's timers run on the daemon's clock.
  hooks.startWireGuardProcess = [&clock](const Context& ctx, packet::Tunnel& tunnel,
                                         packet::NetworkHandle* network,
                                         const packet::PacketRuntimeSpec& spec) {
    return wgprocess::startDaemonWireGuard(ctx, tunnel, network, spec, {.clock = &clock});
  };
  // Our veltovpn engine over the claimed device, on the daemon's pool (without one, on a small
  // pool of the process's own).
  hooks.startVeltoVPNProcess = [&clock, pool = net.pool, mark = net.socketMark](
                                   const Context& ctx, packet::Tunnel& tunnel,
                                   packet::NetworkHandle* network,
                                   const packet::PacketRuntimeSpec& spec) {
    veltovpn::veltoVPNProcessOptions o{.clock = &clock};
    if (pool) o.executor = pool->executor();
    o.socketMark = mark;
    return veltovpn::startDaemonVeltoVPN(ctx, tunnel, network, spec, std::move(o));
  };
  return packet::NewDaemonController({.hooks = std::move(hooks), .pool = net.pool});
}

Result<std::unique_ptr<packet::Controller>> NewControllerWithRecoveryRoot(
    const std::string& backend, const std::string& recovery_root, Clock& clock,
    const daemonNetworkOptions& net) {
  if (backend != "daemon") {
    return std::unexpected(
        errors::Errorf("%w: packet backend %q", ErrControlRouteNotImplemented, backend));
  }
  return newDaemonController(recovery_root, clock, net);
}

Result<std::unique_ptr<fakeip::Owner>> newFakeIPOwner(const fakeip::PoolOptions& opts,
                                                      Clock& clock) {
  split::FakeIPStoreConfig cfg{.StoreTTL = std::chrono::seconds(opts.LeaseSeconds),
                               .MaxEntries = opts.Capacity,
                               .Now = &clock};
  auto prefix = [](const std::string& text) -> Result<std::optional<netaddr::Prefix>> {
    if (text.empty()) return std::nullopt;
    Result<netaddr::Prefix> p = netaddr::ParsePrefix(text);
    if (!p) return std::unexpected(p.error());
    return *p;
  };
  Result<std::optional<netaddr::Prefix>> v4 = prefix(opts.IPv4Pool), v6 = prefix(opts.IPv6Pool);
  if (!v4) return std::unexpected(v4.error());
  if (!v6) return std::unexpected(v6.error());
  cfg.V4Pool = *v4;
  cfg.V6Pool = *v6;
  for (const std::string& r : opts.ReservedPools) {
    Result<netaddr::Prefix> p = netaddr::ParsePrefix(r);
    if (!p) return std::unexpected(split::ErrInvalidReservedFakeIPPool);
    cfg.ReservedPools.push_back(*p);
  }
  Result<std::unique_ptr<split::FakeIPOwner>> owner = split::NewFakeIPOwner(cfg);
  if (!owner) return std::unexpected(owner.error());
  return std::unique_ptr<fakeip::Owner>(std::move(*owner));
}

namespace {

class engineRuleCompiler final : public splitrules::Compiler {
 public:
  std::vector<std::string> Lines(std::string_view text) const override {
    return split::SplitRuleText(text);
  }
  Status Check(std::string_view list, const std::vector<std::string>& lines) const override {
    Result<split::CompiledRules> c = split::CompileRuleMatchers(list, lines);
    if (!c) return Fail(c.error());
    return {};
  }
};

}  // namespace

const splitrules::Compiler& splitRuleCompiler() {
  static const engineRuleCompiler compiler;
  return compiler;
}

}  // namespace velto::compose
