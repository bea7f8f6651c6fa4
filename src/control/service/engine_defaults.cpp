#include "control/service/engine_defaults.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "base/sentinels.h"
#include "netaddr/text.h"

namespace velto::control {

namespace {

class daemonController final : public packet::Controller,
                               public packet::StatusSnapshotter,
                               public packet::PendingDNSRecoveryReporter {
 public:
  explicit daemonController(std::string root) : root_(std::move(root)) {}
  std::string Backend() override { return "daemon"; }
  packet::Status Status(const Context&) override { return Idle(); }
  packet::Status StatusSnapshot() override { return Idle(); }
  std::optional<state::DNSLockdownStatus> PendingDNSRecoveryStatus() override {
    return std::nullopt;
  }
  // The TUN device, the user-space stack and the tunnel engines are not part of this build yet:
  // the settings are still checked, so that malformed ones fail as they will then, and good ones
  // fail cleanly instead of half starting.
  Result<std::shared_ptr<packet::Runtime>> Start(const Context& ctx,
                                                 const packet::PacketRuntimeSpec& spec) override {
    return std::unexpected(ErrorOf(Prepare(ctx, spec)));  // Prepare never succeeds here
  }
  velto::Status Prepare(const Context&, const packet::PacketRuntimeSpec& spec) override {
    if (velto::Status st = spec.Validate(); !st) return st;
    return std::unexpected(errors::Errorf(
        "%w: prepare %s on %s", packet::ErrControllerNotImplemented, spec.Kind, spec.Backend));
  }

 private:
  static packet::Status Idle() {
    return packet::Status{.Backend = "daemon", .TunnelState = "idle"};
  }
  const std::string root_;  // where crash recovery will keep its snapshots
};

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

std::unique_ptr<packet::Controller> newDaemonController(const std::string& recovery_root) {
  return std::make_unique<daemonController>(recovery_root);
}

Result<std::unique_ptr<packet::Controller>> NewControllerWithRecoveryRoot(
    const std::string& backend, const std::string& recovery_root) {
  if (backend != "daemon") {
    return std::unexpected(
        errors::Errorf("%w: packet backend %q", ErrControlRouteNotImplemented, backend));
  }
  return newDaemonController(recovery_root);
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
