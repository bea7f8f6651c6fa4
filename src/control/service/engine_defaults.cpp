#include "control/service/engine_defaults.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "base/sentinels.h"
#include "engine/packet/packet.h"
#include "engine/packet/tun_adapter.h"
#include "engine/split/fakeip_store.h"
#include "engine/wgprocess/wgprocess.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"

namespace velto::control {

std::unique_ptr<packet::Controller> newDaemonController(const std::string& recovery_root,
                                                        Clock& clock) {
  // Crash recovery keeps its snapshots under recovery_root once its coordinator is part of this
  // build; until then there is none, and nothing is applied that it would have to undo.
  (void)recovery_root;
  auto adapter = std::make_shared<packet::TunAdapter>(packet::TunAdapterOptions{.clock = &clock});
  packet::ControllerHooks hooks;
  hooks.openTunnel = [adapter](const packet::PacketRuntimeSpec& spec) {
    return adapter->openDaemonTunnel(spec);
  };
  // No network configuration yet: no handle and no error. No tunnel process either: the
  // controller's built-in answer (neither process nor error) fails the start as not implemented
  // once the adapter is open, and closes it again.
  auto no_network = [](const Context&, packet::Tunnel&, const packet::PacketRuntimeSpec&)
      -> Result<std::shared_ptr<packet::NetworkHandle>> { return nullptr; };
  hooks.applyVeltoVPNNetwork = no_network;
  hooks.applyWireGuardNetwork = no_network;
  // Our WireGuard engine over the claimed device; the engine's timers run on the daemon's clock.
  hooks.startWireGuardProcess = [&clock](const Context& ctx, packet::Tunnel& tunnel,
                                         packet::NetworkHandle* network,
                                         const packet::PacketRuntimeSpec& spec) {
    return wgprocess::startDaemonWireGuard(ctx, tunnel, network, spec, {.clock = &clock});
  };
  return packet::NewDaemonController({.hooks = std::move(hooks)});
}

Result<std::unique_ptr<packet::Controller>> NewControllerWithRecoveryRoot(
    const std::string& backend, const std::string& recovery_root, Clock& clock) {
  if (backend != "daemon") {
    return std::unexpected(
        errors::Errorf("%w: packet backend %q", ErrControlRouteNotImplemented, backend));
  }
  return newDaemonController(recovery_root, clock);
}

state::KillSwitchStatus unsupportedKillSwitchGuard::Status(const Context&,
                                                           const state::KillSwitchState& st) {
  state::KillSwitchStatus out = state::DefaultKillSwitchStatusForState(st);
  if (st.Enabled) out.LastError = std::string(kNotImplemented);
  return out;
}

killswitch::Outcome unsupportedKillSwitchGuard::Enable(const Context&,
                                                       const state::KillSwitchState& st) {
  state::KillSwitchStatus out = state::DefaultKillSwitchStatusForState(st);
  out.Guard = "unenforced";
  out.LastError = std::string(kNotImplemented);
  return {out,
          errors::Errorf("%w: %s", ErrControlRouteNotImplemented, std::string(kNotImplemented))};
}

killswitch::Outcome unsupportedKillSwitchGuard::Disable(const Context&) {
  return {state::DefaultKillSwitchStatusForState(state::KillSwitchState{}), Error()};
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

Result<std::unique_ptr<netmon::Monitor>> newUnavailableNetworkMonitor() {
  return std::unexpected(
      errors::Errorf("%w: network monitor is not available", ErrControlRouteNotImplemented));
}

}  // namespace velto::control
