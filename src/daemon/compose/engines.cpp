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

void warnLinkDNS(const std::string& m) { diaglog::Logf("warn", "dns", "%s", m); }

// The per-link DNS over the files under root, with the machine's repair of what a daemon that
// died connected left; emulated: the store alone.
Result<std::shared_ptr<packetnet::linkDNSBackend>> linkDNSUnder(const std::filesystem::path& root,
                                                                Clock& clock, bool emulated,
                                                                Status* repair) {
  // The store keeps each link's settings under the recovery root, so a restore after a crash
  // finds what the crashed run set.
  Result<std::shared_ptr<packetnet::linkDNSStore>> store =
      packetnet::linkDNSStore::Open(root / "link_dns.json", {});
  if (!store) return Fail(store.error());
  if (emulated) return std::shared_ptr<packetnet::linkDNSBackend>(*store);
  Result<packetnet::machineLinkDNS> machine =
      packetnet::openMachineLinkDNS({.store = *store,
                                     .kept = root / "resolv_conf_original.json",
                                     .warn = warnLinkDNS,
                                     .clock = &clock});
  if (!machine) {
    // Said here too: the connect that asked fails with it, and the log keeps why.
    logx::Errorf("per-link DNS: %s", machine.error().Message());
    return Fail(machine.error());
  }
  *repair = machine->repair;
  return machine->backend;
}

// A service updated while connected finds its recovery files at the old place: while the new
// root records no per-link DNS, what the old one records is repaired once (its kept
// resolv.conf, its network snapshots) and the old folder removed; a failure leaves it for the
// next start.
void repairLegacyRoot(const std::filesystem::path& legacy, const std::filesystem::path& root,
                      Clock& clock, const daemonNetworkOptions& net) {
  std::error_code ec;
  if (legacy.empty() || !std::filesystem::is_directory(legacy, ec) || legacy == root) return;
  if (std::filesystem::exists(root / "link_dns.json", ec) ||
      std::filesystem::exists(root / "resolv_conf_original.json", ec)) {
    return;
  }
  Status repaired;
  Result<std::shared_ptr<packetnet::linkDNSBackend>> dns =
      linkDNSUnder(legacy, clock, net.emulatedLinkDNS, &repaired);
  if (!dns) repaired = Fail(dns.error());
  for (const char* kind : {"wireguard", "veltovpn"}) {
    if (!repaired) break;
    auto metrics = net.metrics ? net.metrics : std::make_shared<netconfig::InterfaceMetrics>();
    packetnet::staleRepairOptions opts{
        .newNetworkConfigurator = [&]() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
          Result<std::shared_ptr<packetnet::linuxNetworkAPI>> api =
              packetnet::linuxNetworkAPI::Create({.metrics = metrics, .dns = *dns});
          if (!api) return Fail(api.error());
          return std::shared_ptr<netconfig::SnapshotRestorer>(
              std::make_shared<packetnet::windowsWireGuardConfigurator>(
                  *api, packetnet::windowsHostResolver{}, net.controlPlaneDialer, &clock));
        }};
    auto [result, err] = packetnet::repairStaleNetworkSnapshots(Context::Background(),
                                                                (legacy / kind).native(), opts);
    if (err) repaired = Fail(err);
    if (!err && result.Result == "verify_failed") repaired = Fail(Error::New(result.Reason));
  }
  if (!repaired) {
    warnLinkDNS("repair recovery files of " + legacy.native() + ": " + repaired.error().Message());
    return;
  }
  std::filesystem::remove_all(legacy, ec);
  if (ec) warnLinkDNS("remove " + legacy.native() + ": " + ec.message());
}

Result<std::shared_ptr<packetnet::linkDNSBackend>> openLinkDNS(linkDNSHolder& holder,
                                                               const std::string& recovery_root,
                                                               Clock& clock,
                                                               const daemonNetworkOptions& net) {
  std::lock_guard lock(holder.mu);
  if (holder.backend) return holder.backend;
  Result<std::shared_ptr<packetnet::linkDNSBackend>> dns =
      openDaemonLinkDNS(recovery_root, clock, net);
  if (!dns) return Fail(dns.error());
  holder.backend = *dns;
  return holder.backend;
}

// The configurator over this namespace's network API and the daemon's per-link DNS backend.
Result<std::shared_ptr<packetnet::windowsWireGuardConfigurator>> machineConfigurator(
    linkDNSHolder& dns_holder, const std::string& recovery_root, Clock& clock,
    const daemonNetworkOptions& net) {
  Result<std::shared_ptr<packetnet::linkDNSBackend>> dns =
      openLinkDNS(dns_holder, recovery_root, clock, net);
  if (!dns) return Fail(dns.error());
  auto metrics = net.metrics ? net.metrics : std::make_shared<netconfig::InterfaceMetrics>();
  Result<std::shared_ptr<packetnet::linuxNetworkAPI>> api =
      packetnet::linuxNetworkAPI::Create({.metrics = metrics, .dns = *dns});
  if (!api) return Fail(api.error());
  return std::make_shared<packetnet::windowsWireGuardConfigurator>(
      *api, packetnet::windowsHostResolver{}, net.controlPlaneDialer, &clock);
}

// The daemon's start parts: the TUN adapter "Velto", with a pool the two applies and the stale
// repair over the machine's network (the handle's work on the pool), and our two tunnel engines.
class daemonControllerParts final : public packet::ControllerParts {
 public:
  daemonControllerParts(std::string recovery_root, Clock& clock, const daemonNetworkOptions& given)
      : recovery_root_(std::move(recovery_root)),
        clock_(clock),
        given_(given),
        adapter_(std::make_shared<packet::TunAdapter>(packet::TunAdapterOptions{.clock = &clock})) {
    if (given_.pool == nullptr) return;
    // Copied into each applied configuration, which may outlive these parts.
    net_.newNetworkConfigurator = [dns = dns_, root = recovery_root_, &clock, given] {
      return machineConfigurator(*dns, root, clock, given);
    };
    if (given_.newNetworkMonitor) {
      net_.newNetworkMonitor =
          [make = given_.newNetworkMonitor]() -> Result<std::shared_ptr<netmon::Monitor>> {
        Result<std::unique_ptr<netmon::Monitor>> m = make();
        if (!m) return Fail(m.error());
        return std::shared_ptr<netmon::Monitor>(std::move(*m));
      };
    }
    net_.notifyHostResolverNetworkChange = given_.notifyHostResolverNetworkChange;
    net_.executor = given_.pool->executor();
    net_.pool = given_.pool;
    net_.clock = &clock_;
    net_.socketMark = given_.socketMark;
  }

  Result<std::shared_ptr<packet::Tunnel>> OpenTunnel(
      const packet::PacketRuntimeSpec& spec) override {
    return adapter_->openDaemonTunnel(spec);
  }

  boost::asio::awaitable<Result<std::shared_ptr<packet::NetworkHandle>>> ApplyNetwork(
      Context ctx, packet::Tunnel& tunnel, packet::PacketRuntimeSpec spec) override {
    // Without a pool for the handle's work the network is left alone: no handle and no error.
    if (given_.pool == nullptr) co_return nullptr;
    Result<std::shared_ptr<packetnet::persistentAppliedNetworkConfig>> r = nullptr;
    if (spec.Kind == "wireguard") {
      r = co_await packetnet::applyDaemonWireGuardNetwork(ctx, tunnel, spec, net_);
    } else {
      r = co_await packetnet::applyDaemonVeltoVPNNetwork(ctx, tunnel, spec, net_);
    }
    if (!r) co_return Fail(r.error());
    co_return std::shared_ptr<packet::NetworkHandle>(*r);
  }

  // Our WireGuard engine over the claimed device, its timers on the daemon's clock; our veltovpn
  // engine over the claimed device, on the daemon's pool (without one, on a small pool of the
  // process's own).
  Result<std::shared_ptr<packet::Process>> StartProcess(
      const Context& ctx, packet::Tunnel& tunnel, packet::NetworkHandle* network,
      const packet::PacketRuntimeSpec& spec) override {
    if (spec.Kind == "wireguard") {
      return wgprocess::startDaemonWireGuard(ctx, tunnel, network, spec, {.clock = &clock_});
    }
    veltovpn::veltoVPNProcessOptions o{.clock = &clock_};
    if (given_.pool) o.executor = given_.pool->executor();
    o.socketMark = given_.socketMark;
    return veltovpn::startDaemonVeltoVPN(ctx, tunnel, network, spec, std::move(o));
  }

  std::pair<state::VPNRepairResult, Error> RepairStaleSnapshots(const Context& ctx,
                                                                const std::string& dir) override {
    if (given_.pool == nullptr) {
      return {
          {.Result = "noop", .Reason = "network snapshot repair is not available in this build"},
          Error()};
    }
    // The per-link DNS first: its opening restores what a daemon that died connected left
    // (a kept resolv.conf), also when no working directory is known yet, as at start.
    if (auto opened = openLinkDNS(*dns_, recovery_root_, clock_, given_); !opened) {
      return {{}, opened.error()};
    }
    packetnet::staleRepairOptions opts{
        .newNetworkConfigurator = [&]() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
          auto c = machineConfigurator(*dns_, recovery_root_, clock_, given_);
          if (!c) return Fail(c.error());
          return std::shared_ptr<netconfig::SnapshotRestorer>(*c);
        }};
    return packetnet::repairStalePacketSnapshots(ctx, dir, opts);
  }

 private:
  const std::string recovery_root_;
  Clock& clock_;
  const daemonNetworkOptions given_;
  const std::shared_ptr<packet::TunAdapter> adapter_;
  const std::shared_ptr<linkDNSHolder> dns_ = std::make_shared<linkDNSHolder>();
  packetnet::networkApplyOptions net_;
};

}  // namespace

Result<std::shared_ptr<packetnet::linkDNSBackend>> openDaemonLinkDNS(
    const std::string& recovery_root, Clock& clock, const daemonNetworkOptions& net) {
  repairLegacyRoot(net.legacyRecoveryRoot, recovery_root, clock, net);
  Status repair;
  Result<std::shared_ptr<packetnet::linkDNSBackend>> dns =
      linkDNSUnder(recovery_root, clock, net.emulatedLinkDNS, &repair);
  if (!dns) return Fail(dns.error());
  if (!repair) warnLinkDNS("repair per-link DNS: " + repair.error().Message());
  return *dns;
}

std::unique_ptr<packet::Controller> newDaemonController(const std::string& recovery_root,
                                                        Clock& clock,
                                                        const daemonNetworkOptions& net) {
  return packet::NewDaemonController(
      {.parts = std::make_shared<daemonControllerParts>(recovery_root, clock, net),
       .pool = net.pool});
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
