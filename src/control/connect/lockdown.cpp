// The kill switch's three modes and its lockdown: enabled, the local network protected, a global
// VPN mode, the live runtime reloaded for it, and "lockdown" stored only once the guard reports
// "active" for all of that. A failure after the enable step rolls nothing back: the machine
// stays at least as protected as it was (fail closed).
#include <optional>

#include "base/format.h"
#include "base/sentinels.h"
#include "control/connect/connections.h"
#include "control/connect/mode_policy.h"
#include "control/connect/mode_switch.h"
#include "control/connect/mode_words.h"

namespace velto::control {

namespace {

Error safety(const std::string& text) { return errors::Errorf("%w: %s", ErrSafetyInvariant, text); }

// The saved state published, and the kill-switch status it gives.
std::pair<state::KillSwitchStatus, Error> publishKillSwitch(ConnectHost& svc, const Context& ctx,
                                                            state::PersistentState saved) {
  const state::ModeState mode = saved.Mode;
  const state::KillSwitchState ks = saved.KillSwitch;
  svc.setState(std::move(saved));
  return {svc.killSwitch().killSwitchStatusForModeState(ctx, mode, ks), Error()};
}

}  // namespace

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> modePolicy::SetKillSwitchMode(
    Context ctx, std::string mode) {
  AsyncMutex::Guard mode_write = co_await conn_.service().killSwitch().modeWrite();
  co_return co_await setKillSwitchModeLocked(std::move(ctx), std::move(mode));
}

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
modePolicy::setKillSwitchModeLocked(Context ctx, std::string mode) {
  const KillSwitch word = killSwitchOf(mode);
  if (word == KillSwitch::kLockdown) co_return co_await enableKillSwitchLockdown(std::move(ctx));
  using KS = std::pair<state::KillSwitchStatus, Error>;
  ConnectHost& svc = conn_.service();
  killSwitchPolicy& ks = svc.killSwitch();
  if (word != KillSwitch::kOff && word != KillSwitch::kOn) {
    co_return KS(state::KillSwitchStatus{},
                 errors::Errorf("%w: invalid kill-switch mode %q", ErrInvalidInput, mode));
  }
  KS changed;
  {
    runtimeCommandLock::Guard command = co_await svc.runtimeCommands().command();
    // Platform: the packet filter (the guard) and the store's file.
    changed = co_await conn_.blocking([&] {
      return word == KillSwitch::kOff ? ks.disableKillSwitchLocked(ctx)
                                      : ks.enableKillSwitchLocked(ctx);
    });
  }
  if (word == KillSwitch::kOff || changed.second) co_return changed;
  // Platform: the store's file.
  co_return co_await conn_.blocking([&]() -> KS {
    const Time now = svc.daemon().clock().Now();
    Result<state::PersistentState> saved =
        ks.persistKillSwitchState([&](state::PersistentState& st) -> Status {
          st.KillSwitch.Mode = {};
          st.KillSwitch.UpdatedAt = now;
          return {};
        });
    if (!saved) return {changed.first, saved.error()};
    return publishKillSwitch(svc, ctx, std::move(*saved));
  });
}

std::pair<state::KillSwitchStatus, Error> modePolicy::lockdownStatusNow(const Context& ctx) {
  ConnectHost& svc = conn_.service();
  std::shared_ptr<const state::PersistentState> st = svc.stateSnapshot();
  return {svc.killSwitch().killSwitchStatusForModeState(ctx, st->Mode, st->KillSwitch), Error()};
}

std::optional<std::pair<state::KillSwitchStatus, Error>> modePolicy::checkLockdownLocked(
    const Context& ctx, state::ModeState& mode) {
  ConnectHost& svc = conn_.service();
  killSwitchPolicy& ks = svc.killSwitch();
  svc.syncStateFromStoreBestEffort();
  std::shared_ptr<const state::PersistentState> snap = svc.stateSnapshot();
  mode = snap->Mode;
  const state::KillSwitchState stored = snap->KillSwitch;
  Status pre = validateKillSwitchCompatibleMode(mode);
  if (pre) pre = preflightLockdownRuntime();
  if (!pre) {
    return std::pair<state::KillSwitchStatus, Error>(
        ks.killSwitchStatusForModeState(ctx, mode, stored), pre.error());
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::pair<state::KillSwitchStatus, Error>>>
modePolicy::beginLockdownLocked(Context ctx, state::ModeState* mode, bool* changed) {
  using KS = std::pair<state::KillSwitchStatus, Error>;
  ConnectHost& svc = conn_.service();
  killSwitchPolicy& ks = svc.killSwitch();
  auto status_now = [&] { return lockdownStatusNow(ctx).first; };
  // Platform: the store's file (the read before the checks) and the runtime's capabilities.
  std::optional<KS> refused =
      co_await conn_.blocking([&] { return checkLockdownLocked(ctx, *mode); });
  if (refused) co_return refused;
  Error enable_err;
  {
    runtimeCommandLock::Guard command = co_await svc.runtimeCommands().command();
    // Platform: the packet filter (the guard's enable) and the store's file.
    enable_err = co_await conn_.blocking([&] { return ks.enableKillSwitchLocked(ctx).second; });
  }
  if (enable_err) {
    // Platform: the packet filter (the guard's status).
    state::KillSwitchStatus now = co_await conn_.blocking(status_now);
    co_return KS(std::move(now), enable_err);
  }
  if (localNetworkOf(mode->EffectiveLocalNetwork()) != LocalNetwork::kProtected) {
    *changed = true;
    Result<state::ModeState> m = co_await setLocalNetworkPreferenceLocked(
        "protected", "set-kill-switch-lockdown", "saved lockdown local_network=protected", true);
    if (!m) {
      // Platform: the packet filter (the guard's status).
      state::KillSwitchStatus now = co_await conn_.blocking(status_now);
      co_return KS(std::move(now), m.error());
    }
  }
  co_return std::nullopt;
}

std::pair<state::KillSwitchStatus, Error> modePolicy::commitLockdownLocked(const Context& ctx) {
  ConnectHost& svc = conn_.service();
  killSwitchPolicy& ks = svc.killSwitch();
  auto status_now = [&] { return lockdownStatusNow(ctx).first; };
  const state::KillSwitchStatus status = status_now();
  if (!guardActive(status)) return {status, safety("kill-switch guard is not active")};

  const Time now = svc.daemon().clock().Now();
  Result<state::PersistentState> saved =
      ks.persistKillSwitchState([&](state::PersistentState& st) -> Status {
        // The mode as stored now, which another command may have changed meanwhile.
        if (!lockdownModeQualifies(st.Mode)) {
          return Fail(
              errors::Errorf("%w: lockdown requires a global VPN mode and protected local network",
                             ErrInvalidInput));
        }
        st.KillSwitch.Enabled = true;
        st.KillSwitch.Mode = "lockdown";
        st.KillSwitch.UpdatedAt = now;
        return {};
      });
  if (!saved) return {status, saved.error()};
  return publishKillSwitch(svc, ctx, std::move(*saved));
}

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
modePolicy::enableKillSwitchLockdown(Context ctx) {
  using KS = std::pair<state::KillSwitchStatus, Error>;
  // The checks, the guard's enable and the protected local network.
  state::ModeState mode;
  bool changed = false;
  std::optional<KS> ended = co_await beginLockdownLocked(ctx, &mode, &changed);
  if (ended) co_return std::move(*ended);
  // A veltovpn split mode becomes the global mode, through the mode switch.
  if (transportOf(mode.Transport) == Transport::kVeltoVPN &&
      (policyOf(mode.Policy) != Policy::kGlobal || !mode.SplitProfile.IsZero())) {
    changed = true;
    state::ModeState global;
    global.Transport = "veltovpn";
    global.Policy = "global";
    global.LocalNetwork = "protected";
    Result<state::ModeState> m = co_await setModeContextLocked(ctx, std::move(global));
    if (!m) {
      // Platform: the packet filter (the guard's status).
      std::pair<state::KillSwitchStatus, Error> now =
          co_await conn_.blocking([&] { return lockdownStatusNow(ctx); });
      co_return std::pair<state::KillSwitchStatus, Error>(now.first, m.error());
    }
  }
  if (!changed) {
    // The runtime's reload when nothing else changed, under the runtime command lock.
    runtimeCommandLock::Guard command = co_await conn_.service().runtimeCommands().command();
    // Platform: the live runtime's reload in place (its network and processes).
    Status reloaded = co_await conn_.blocking([&] {
      return reconcileActiveLockdownRuntimeLocked(ctx, conn_.service().stateSnapshot()->Mode);
    });
    command.Unlock();
    if (!reloaded) {
      // Platform: the packet filter (the guard's status).
      KS now = co_await conn_.blocking([&] { return lockdownStatusNow(ctx); });
      co_return KS(std::move(now.first), reloaded.error());
    }
  }
  // Platform: the packet filter (the guard's status) and the store's file.
  co_return co_await conn_.blocking([&] { return commitLockdownLocked(ctx); });
}

Status modePolicy::preflightLockdownRuntime() {
  Status out;
  conn_.service().runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& rt) {
    if (!rt) return;
    // A composite runtime forwards every capability; its packet part is what must have it.
    packet::Runtime* part = rt->runtime.get();
    if (auto* composite = packet::As<packet::Composite>(part)) part = composite->PacketPart().get();
    const Transport protocol = transportOf(rt->protocol);
    if (protocol == Transport::kWireGuard) {
      if (!packet::As<packet::WireGuardLANReloader>(part)) {
        out = Fail(safety("active WireGuard runtime does not support LAN reload"));
      }
    } else if (protocol == Transport::kVeltoVPN) {
      if (!rt->proxyCfg) {
        out = Fail(safety("active VeltoVPN runtime has no reload configuration"));
      } else if (!packet::As<packet::VeltoVPNReloader>(part)) {
        out = Fail(safety("active VeltoVPN runtime does not support mode reload"));
      }
    } else {
      out = Fail(errors::Errorf("%w: active runtime %q does not support Lockdown",
                                ErrSafetyInvariant, rt->protocol));
    }
  });
  return out;
}

Status modePolicy::reconcileActiveLockdownRuntimeLocked(const Context& ctx,
                                                        const state::ModeState& mode) {
  ConnectHost& svc = conn_.service();
  std::shared_ptr<runtimeState> rt = svc.runtimes().runtime();
  if (!rt) return {};
  const Transport protocol = transportOf(rt->protocol);
  if (protocol == Transport::kVeltoVPN) {
    state::ModeState m = mode;
    m.Transport = "veltovpn";
    m.Policy = "global";
    m.Region.clear();
    m.SplitProfile = {};
    m.SetLocalNetwork("protected");
    auto [reloaded, err] = reloadActiveVeltoVPNMode(conn_, ctx, m);
    if (err) return Fail(err);
    if (!reloaded) return Fail(safety("active VeltoVPN runtime cannot apply Lockdown"));
    return {};
  }
  if (protocol == Transport::kWireGuard) {
    auto [reloaded, err] = reloadActiveWireGuardLocalNetwork(conn_, mode);
    if (err) return Fail(err);
    if (!reloaded) return Fail(safety("active WireGuard runtime cannot apply Lockdown"));
    return {};
  }
  return Fail(errors::Errorf("%w: active runtime %q cannot apply Lockdown", ErrSafetyInvariant,
                             rt->protocol));
}

}  // namespace velto::control
