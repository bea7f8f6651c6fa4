#include "control/service/engine_defaults.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "base/sentinels.h"
#include "engine/packet/packet.h"
#include "engine/packet/tun_adapter.h"
#include "netaddr/text.h"

namespace velto::control {

namespace {

class inertFakeIPOwner final : public fakeip::Owner {
 public:
  Status ConfigurePersistence(const std::string&, const fakeip::AccountScope&, bool) override {
    return {};
  }
  bool UpdateAccountScope(const fakeip::AccountScope&, bool, bool) override { return false; }
  Status Close() override { return {}; }
};

// "a.b.c.d/n" or "x::/n" of the wanted family.
bool IsPrefixOfFamily(const std::string& text, bool v6) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = text.substr(0, slash), bits = text.substr(slash + 1);
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(addr);
  if (!ip || ip->v6 != v6) return false;
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (v6 ? 128 : 32);
}

}  // namespace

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

Result<std::unique_ptr<fakeip::Owner>> newInertFakeIPOwner(const fakeip::PoolOptions& opts) {
  if (!IsPrefixOfFamily(opts.IPv4Pool, false)) {
    return std::unexpected(
        errors::Errorf("fake-ip ipv4 pool %q is not an IPv4 prefix", opts.IPv4Pool));
  }
  if (!IsPrefixOfFamily(opts.IPv6Pool, true)) {
    return std::unexpected(
        errors::Errorf("fake-ip ipv6 pool %q is not an IPv6 prefix", opts.IPv6Pool));
  }
  return std::make_unique<inertFakeIPOwner>();
}

Result<std::unique_ptr<netmon::Monitor>> newUnavailableNetworkMonitor() {
  return std::unexpected(
      errors::Errorf("%w: network monitor is not available", ErrControlRouteNotImplemented));
}

}  // namespace velto::control
