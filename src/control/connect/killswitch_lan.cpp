// The kill switch's allow-LAN setting, expressed through the mode's local network: allowing the
// LAN stores "direct", refusing it "protected", and the guard is enabled again for the resulting
// effective state. The guard goes first, then the store, then the runtime; a failed store puts
// the previous guard back, a failed runtime reload the previous store and guard.
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/connect/connections.h"
#include "control/connect/mode_policy.h"
#include "control/connect/mode_switch.h"
#include "control/connect/mode_words.h"

namespace velto::control {

namespace {

// Time limit of either restore path. Both run on a context detached from the caller's, so a
// cancelled command can't cut them short and this is what bounds them.
constexpr Duration kAllowLANRestoreTimeout = std::chrono::seconds(5);

// For a guard that reported no error yet isn't active: the fallback text keeps the reason from
// ever being empty.
std::string guardLastError(const state::KillSwitchStatus& status) {
  std::string why = unicode::TrimSpace(status.LastError);
  return why.empty() ? std::string("kill-switch guard did not become active") : why;
}

}  // namespace

// Lock order: the mode write lock here, then the runtime command lock in the Locked variant.
// Taking them the other way round elsewhere could deadlock.
boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> modePolicy::SetKillSwitchAllowLAN(
    Context ctx, bool allow) {
  AsyncMutex::Guard mode_write = co_await conn_.service().killSwitch().modeWrite();
  co_return co_await setKillSwitchAllowLANLocked(std::move(ctx), allow);
}

// The caller holds the mode write lock; the runtime command lock is taken here and kept until the
// rollback below has been awaited.
boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
modePolicy::setKillSwitchAllowLANLocked(Context ctx, bool allow) {
  runtimeCommandLock::Guard command = co_await conn_.service().runtimeCommands().command();
  // Platform: the store's file, the packet filter (the guard) and the live runtime's reload.
  std::optional<directLANClose> close;
  std::pair<state::KillSwitchStatus, Error> out =
      co_await conn_.blocking([&] { return applyKillSwitchAllowLANLocked(ctx, allow, &close); });
  // Filled in only by the direct-LAN commit. Its teardown has to be awaited, which the blocking
  // section can't do, so it is handed out to here, and its result replaces the error.
  if (close) {
    out.second = co_await closeDirectLANRollback(conn_.service(), std::move(close), out.second);
  }
  co_return out;
}

std::pair<state::KillSwitchStatus, Error> modePolicy::applyKillSwitchAllowLANLocked(
    const Context& ctx, bool allow, std::optional<directLANClose>* close) {
  ConnectHost& svc = conn_.service();
  killSwitchPolicy& ks = svc.killSwitch();
  svc.syncStateFromStoreBestEffort();
  if (Error err = ctx.Err()) return {state::KillSwitchStatus{}, err};
  // Scoped, so the change ends on each of the many returns below.
  guardChangeScope end_change(ks.beginStatusGuardChange());
  state::KillSwitchState current;
  state::ModeState mode;
  std::shared_ptr<runtimeState> rt;
  // Copies taken in one locked section, so the setting, the mode and the live record belong
  // together; the slow guard and store work then runs outside it.
  svc.runtimes().withRuntimeAndStateLocked(
      [&](const std::shared_ptr<runtimeState>& live, const state::PersistentState& st) {
        current = state::NormalizeKillSwitchState(st.KillSwitch);
        mode = st.Mode;
        rt = live;
      });
  const std::string word = killSwitchModeName(current);
  // Refused before the guard or the store is touched, so the status returned is that of the
  // unchanged setting. Refusing the LAN under lockdown passes.
  if (allow && killSwitchOf(word) == KillSwitch::kLockdown) {
    return {ks.killSwitchStatusForModeState(ctx, mode, current),
            errors::Errorf("%w: lockdown requires protected local network", ErrInvalidInput)};
  }
  // Opening a protected network under an enabled kill switch has its own commit path. What goes on
  // below is a refusal, or an allow with the switch off or the network not protected.
  if (allow && current.Enabled &&
      localNetworkOf(mode.EffectiveLocalNetwork()) == LocalNetwork::kProtected) {
    directLANCommit commit = commitDirectLANLocked(conn_, ctx, false, true, mode);
    *close = std::move(commit.close);
    return {commit.status, commit.err};
  }
  state::ModeState new_mode = mode;
  new_mode.SetLocalNetwork(allow ? "direct" : "protected");
  state::KillSwitchState wanted = current;
  wanted.AllowLAN = allow;
  const state::KillSwitchState target = effectiveKillSwitchStateForMode(wanted, new_mode);
  // Computed from the old setting and the old mode together: the guard to return to, and the state
  // that failures before the store are reported against.
  const state::KillSwitchState previous = effectiveKillSwitchStateForMode(current, mode);
  state::KillSwitchStatus base = ks.killSwitchStatusForModeState(ctx, new_mode, target);
  if (target.Enabled) {
    // Set before the guard is enabled, so that it is enabled with the live runtime's endpoints;
    // without a runtime the list is empty.
    ks.updateKillSwitchWireGuardEndpoints(rt ? rt->wireGuardEndpoints : std::vector<std::string>{});
    killSwitchOutcome out = ks.enableGuard(ctx, target);
    if (out.Err) return {normalizeKillSwitchStatus(out.Status, previous), out.Err};
    // A call without an error is not enough: unless the guard is active, the command stops here
    // with nothing stored.
    if (!guardActive(out.Status)) {
      state::KillSwitchStatus status = normalizeKillSwitchStatus(out.Status, previous);
      status.LastError = guardLastError(status);
      return {status, errors::Errorf("%w: %s", ErrSafetyInvariant, status.LastError)};
    }
    base = out.Status;
  }

  const Time now = svc.daemon().clock().Now();
  // Edits the state handed in, not the earlier copy, so unrelated fields keep their stored values.
  Result<state::PersistentState> saved =
      ks.persistKillSwitchState([&](state::PersistentState& st) -> Status {
        st.KillSwitch.AllowLAN = allow;
        st.Mode.SetLocalNetwork(new_mode.EffectiveLocalNetwork().str());
        st.KillSwitch = state::NormalizeKillSwitchState(st.KillSwitch);
        st.KillSwitch.UpdatedAt = now;
        return {};
      });
  if (!saved) {
    // With the switch off in the stored setting there is no guard to put back.
    if (!current.Enabled) {
      return {ks.killSwitchStatusForModeState(ctx, mode, current), saved.error()};
    }
    // The stored setting still stands: its guard back, even when the caller has gone.
    auto [rctx, cancel] = Context::WithTimeout(Context::WithoutCancel(ctx), kAllowLANRestoreTimeout,
                                               svc.daemon().clock());
    CancelOnExit end_restore(cancel);
    killSwitchOutcome back = ks.enableGuard(rctx, previous);
    if (back.Err) {
      return {normalizeKillSwitchStatus(back.Status, previous),
              errors::Errorf("%w; restore kill-switch guard after persist failure: %v",
                             saved.error(), back.Err)};
    }
    return {normalizeKillSwitchStatus(back.Status, previous), saved.error()};
  }
  // Copied out first, because the next line moves the whole state away.
  const state::ModeState saved_mode = saved->Mode;
  svc.setState(std::move(*saved));

  auto [reloaded, reload_err] =
      reloadActiveLocalNetworkMode(conn_, "set-kill-switch-allow-lan", saved_mode);
  if (reload_err) {
    auto [status, restore_err] = restoreKillSwitchAllowLANAfterFailure(rt, mode, current);
    if (restore_err) {
      return {status, errors::Errorf("%w; restore kill-switch allow-lan after runtime update "
                                     "failure: %v",
                                     reload_err, restore_err)};
    }
    // The reload error is returned even after a successful restore; the status then describes the
    // restored setting.
    return {status, reload_err};
  }
  // With the kill switch off nothing else blocks the LAN: a live VPN runtime that kept it direct
  // leaves "protected" unapplied.
  if (!reloaded && !allow && !current.Enabled && rt && packetTransport(transportOf(rt->protocol))) {
    return {normalizeKillSwitchStatus(base, target),
            errors::Errorf("%w: active VPN runtime did not apply protected local network",
                           ErrSafetyInvariant)};
  }
  return {normalizeKillSwitchStatus(base, target), Error()};
}

// Undoes a stored change, in the opposite order: store first, then guard. The error returned is
// only that of the restore; the caller joins it to the reload's.
std::pair<state::KillSwitchStatus, Error> modePolicy::restoreKillSwitchAllowLANAfterFailure(
    const std::shared_ptr<runtimeState>& rt, const state::ModeState& previous_mode,
    const state::KillSwitchState& previous_state) {
  ConnectHost& svc = conn_.service();
  killSwitchPolicy& ks = svc.killSwitch();
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), kAllowLANRestoreTimeout, svc.daemon().clock());
  CancelOnExit end_ctx(cancel);
  Result<state::PersistentState> saved =
      svc.updateState([&](state::PersistentState& st) -> Status {
        st.Mode.SetLocalNetwork(previous_mode.EffectiveLocalNetwork().str());
        // Replaces the whole kill-switch record, so the earlier UpdatedAt comes back too.
        st.KillSwitch = previous_state;
        return {};
      });
  const state::KillSwitchState previous =
      effectiveKillSwitchStateForMode(previous_state, previous_mode);
  auto enable = [&]() {
    ks.updateKillSwitchWireGuardEndpoints(rt ? rt->wireGuardEndpoints : std::vector<std::string>{});
    return ks.enableGuard(ctx, previous);
  };
  if (!saved) {
    // The store still holds the new setting here. The old guard returns only if it was enabled and
    // blocked the LAN; one that allowed it is not brought back, so a failed restore doesn't open
    // the LAN.
    if (!previous.Enabled || previous.AllowLAN) {
      return {ks.killSwitchStatusForModeState(ctx, previous_mode, previous_state), saved.error()};
    }
    killSwitchOutcome out = enable();
    return {normalizeKillSwitchStatus(out.Status, previous),
            errors::Join({saved.error(), out.Err})};
  }
  svc.setState(std::move(*saved));
  if (!previous.Enabled) {
    return {ks.killSwitchStatusForModeState(ctx, previous_mode, previous_state), Error()};
  }
  killSwitchOutcome out = enable();
  return {normalizeKillSwitchStatus(out.Status, previous), out.Err};
}

}  // namespace velto::control
