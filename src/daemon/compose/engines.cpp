#include "daemon/compose/engines.h"

#include <arpa/inet.h>

#include <mutex>

#include "base/field_copy.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "engine/dnslockdown/linux_backend.h"
#include "engine/dnslockdown/recovery_prepare_repair.h"
#include "engine/dnslockdown/stale_repair.h"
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
  std::string kind;  // the machine's: "resolved" or "resolv.conf"; "" for the emulated store
};

void warnLinkDNS(const std::string& m) { diaglog::Logf("warn", "dns", "%s", m); }

// The per-link DNS over the files under root, with the machine's repair of what a daemon that
// died connected left; emulated: the store alone.
Result<std::shared_ptr<packetnet::linkDNSBackend>> linkDNSUnder(const std::filesystem::path& root,
                                                                Clock& clock, bool emulated,
                                                                Status* repair,
                                                                std::string* kind = nullptr) {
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
  if (kind) *kind = machine->kind;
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
  repairLegacyRoot(net.legacyRecoveryRoot, recovery_root, clock, net);
  Status repair;
  Result<std::shared_ptr<packetnet::linkDNSBackend>> dns =
      linkDNSUnder(recovery_root, clock, net.emulatedLinkDNS, &repair, &holder.kind);
  if (!dns) return Fail(dns.error());
  if (!repair) warnLinkDNS("repair per-link DNS: " + repair.error().Message());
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

// The DNS lock-down's backends over this namespace's network API and the process's one guard,
// on the layer of the per-link DNS in force: systemd-resolved's links, /etc/resolv.conf, or the
// emulated store.
dnslockdown::newDNSLockdownBackendFunc dnsLockdownBackends(std::shared_ptr<linkDNSHolder> holder,
                                                           std::string recovery_root, Clock& clock,
                                                           daemonNetworkOptions net) {
  if (net.dnsGuard == nullptr) return {};
  return [holder, root = std::move(recovery_root), &clock,
          net]() -> Result<std::shared_ptr<dnslockdown::DNSLockdownBackend>> {
    Result<std::shared_ptr<packetnet::linkDNSBackend>> dns =
        openLinkDNS(*holder, root, clock, net);
    if (!dns) return Fail(dns.error());
    auto metrics = net.metrics ? net.metrics : std::make_shared<netconfig::InterfaceMetrics>();
    Result<std::shared_ptr<packetnet::linuxNetworkAPI>> api =
        packetnet::linuxNetworkAPI::Create({.metrics = metrics, .dns = *dns});
    if (!api) return Fail(api.error());
    dnslockdown::linuxDNSLockdownBackendOptions o{
        .api = *api,
        // The guard outlives every backend: it is the process's.
        .guard = std::shared_ptr<dnsguard::Guard>(std::shared_ptr<void>(), net.dnsGuard)};
    std::string kind;
    {
      std::lock_guard lock(holder->mu);
      kind = holder->kind;
    }
    if (kind == "resolved") {
      o.layer = std::string(dnslockdown::kResolvedLayer);
      for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::path(dir) / "resolvectl";
        if (std::filesystem::exists(p, ec)) {
          o.resolvectl = p.native();
          break;
        }
      }
    } else if (kind == "resolv.conf") {
      o.layer = std::string(dnslockdown::kResolvConfLayer);
    }
    return dnslockdown::newLinuxDNSLockdownBackend(std::move(o));
  };
}

// The engines of the daemon's applies: the configurator over this namespace's network API and the
// daemon's per-link DNS backend, the daemon's network monitor (the machine's without one), the
// DNS lock-down over the lock-down backends (none without them) and the host resolver's nudge.
// Copied into each applied configuration, which may outlive the controller's parts, so it holds
// copies of what it uses (the clock outlives both).
class daemonApplyEngines final : public packetnet::networkApplyEngines {
 public:
  daemonApplyEngines(std::shared_ptr<linkDNSHolder> dns, std::string recovery_root, Clock& clock,
                     daemonNetworkOptions given, dnslockdown::newDNSLockdownBackendFunc backends)
      : dns_(std::move(dns)),
        recovery_root_(std::move(recovery_root)),
        clock_(clock),
        given_(std::move(given)),
        backends_(std::move(backends)) {}

  Result<std::shared_ptr<packetnet::windowsWireGuardConfigurator>> newNetworkConfigurator(
      const packetnet::networkApplyOptions&) override {
    return machineConfigurator(*dns_, recovery_root_, clock_, given_);
  }
  Result<std::shared_ptr<netmon::Monitor>> newNetworkMonitor(
      const packetnet::networkApplyOptions& opts) override {
    if (!given_.newNetworkMonitor) return networkApplyEngines::newNetworkMonitor(opts);
    Result<std::unique_ptr<netmon::Monitor>> m = given_.newNetworkMonitor();
    if (!m) return Fail(m.error());
    return std::shared_ptr<netmon::Monitor>(std::move(*m));
  }
  bool appliesDNSLockdown() override { return static_cast<bool>(backends_); }
  Result<std::shared_ptr<packetnet::appliedDNSLockdown>> applyDNSLockdown(
      const Context& ctx, const std::string& dir, const std::string& name,
      const std::optional<netmon::DefaultRoute>& v4, const std::optional<netmon::DefaultRoute>& v6,
      packet::RecoveryCoordinator* coord, const netconfig::Plan& plan,
      const packetnet::DNSLockdownBootstrapAllow&) override {
    auto* rec = dynamic_cast<dnslockdown::packetRecoveryCoordinator*>(coord);
    Result<std::shared_ptr<dnslockdown::appliedLockdown>> l =
        dnslockdown::applyDNSLockdownWithRecovery(
            ctx, dir, name, v4, v6, rec ? &rec->recovery() : nullptr, plan, {},
            {.newBackend = backends_, .registry = given_.controlPlaneDNS.get(), .clock = &clock_});
    if (!l) return Fail(l.error());
    return std::shared_ptr<packetnet::appliedDNSLockdown>(*l);
  }
  void notifyHostResolverNetworkChange() override {
    if (given_.notifyHostResolverNetworkChange) given_.notifyHostResolverNetworkChange();
  }

 private:
  const std::shared_ptr<linkDNSHolder> dns_;
  const std::string recovery_root_;
  Clock& clock_;
  const daemonNetworkOptions given_;
  const dnslockdown::newDNSLockdownBackendFunc backends_;
};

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
    dnsBackends_ = dnsLockdownBackends(dns_, recovery_root_, clock, given);
    net_.engines =
        std::make_shared<daemonApplyEngines>(dns_, recovery_root_, clock, given, dnsBackends_);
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

  std::pair<engine::VPNRepairResult, Error> RepairStaleSnapshots(const Context& ctx,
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
    if (dnsBackends_) {
      opts.repairStaleDNSLockdownSnapshots =
          [this](const Context& c, const std::string& d) -> packetnet::staleRepairResult {
        auto [repaired, err] = dnslockdown::repairStaleDNSLockdownSnapshots(c, d, dnsBackends_);
        return {fieldcopy::As<engine::VPNRepairResult>(repaired), err};
      };
    }
    return packetnet::repairStalePacketSnapshots(ctx, dir, opts);
  }

  // The crash recovery of the packet root: the controller's coordinator, with the same network
  // configurator and DNS backends as the runtimes. None without a pool (no network is applied).
  std::shared_ptr<packet::RecoveryCoordinator> newRecovery() {
    if (given_.pool == nullptr) return nullptr;
    return std::make_shared<dnslockdown::packetRecoveryCoordinator>(dnslockdown::packetRecoveryOptions{
        .root = recovery_root_,
        .newDNSLockdownBackend = dnsBackends_,
        .newNetworkConfigurator =
            [dns = dns_, root = recovery_root_, &clock = clock_,
             given = given_]() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
          auto c = machineConfigurator(*dns, root, clock, given);
          if (!c) return Fail(c.error());
          return std::shared_ptr<netconfig::SnapshotRestorer>(*c);
        },
        // Also when no working directory holds anything, as at start: a kept resolv.conf of a
        // daemon that died connected comes back before anything else.
        .openLinkDNS = [dns = dns_, root = recovery_root_, &clock = clock_,
                        given = given_]() -> Status {
          if (auto opened = openLinkDNS(*dns, root, clock, given); !opened) {
            return Fail(opened.error());
          }
          return {};
        }});
  }

 private:
  const std::string recovery_root_;
  Clock& clock_;
  const daemonNetworkOptions given_;
  const std::shared_ptr<packet::TunAdapter> adapter_;
  const std::shared_ptr<linkDNSHolder> dns_ = std::make_shared<linkDNSHolder>();
  packetnet::networkApplyOptions net_;
  dnslockdown::newDNSLockdownBackendFunc dnsBackends_;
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
  auto parts = std::make_shared<daemonControllerParts>(recovery_root, clock, net);
  std::shared_ptr<packet::RecoveryCoordinator> recovery = parts->newRecovery();
  return packet::NewDaemonController(
      {.parts = std::move(parts), .recovery = std::move(recovery), .pool = net.pool});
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
