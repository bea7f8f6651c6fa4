/*
 * Drives the kill-switch guard and the stored setting as one unit: a command changes the guard
 * first, then saves, and a failed save puts the guard back to match what is still stored. Commands
 * enter through coroutines that take the locks and move the blocking work to the pool, or through
 * thread-side calls that take the runtime command lock. The steps below them read one snapshot
 * from the parent, derive the effective state for the mode, hand over the WireGuard endpoints
 * before enabling, and call the guard. Its answer is then normalised against the state being
 * reported. A guard call without an error is not proof of enforcement, so callers also look for a
 * guard of "active".
 */
#include "control/runtime/killswitch_policy.h"

#include "base/field_copy.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/runtime/killswitch_views.h"

namespace velto::control {

namespace {

// Bounds the guard restore in disableKillSwitchLocked, which runs on a context cut loose from the
// caller's cancellation and so needs a limit of its own.
constexpr Duration kGuardRestoreTimeout = std::chrono::seconds(5);

// Blank text counts as no error: a LastError of two spaces yields the fallback, while " denied "
// yields "denied".
std::string lastErrorOr(const state::KillSwitchStatus& status, std::string_view fallback) {
  std::string why = unicode::TrimSpace(status.LastError);
  return why.empty() ? std::string(fallback) : why;
}

// The status is kept even when there is an error, so a failed guard call can still report what the
// guard said.
killSwitchOutcome published(const killswitch::Outcome& out) {
  return {fieldcopy::As<state::KillSwitchStatus>(out.Status), out.Err};
}

}  // namespace

// Converts field by field in both directions between the state package's types and the engine's,
// so the policy deals in the state package's types alone.
state::KillSwitchStatus killSwitchGuardView::Status(const Context& ctx,
                                                    const state::KillSwitchState& st) {
  return fieldcopy::As<state::KillSwitchStatus>(
      guard_.Status(ctx, fieldcopy::As<engine::KillSwitchState>(st)));
}

killSwitchOutcome killSwitchGuardView::Enable(const Context& ctx,
                                              const state::KillSwitchState& st) {
  return published(guard_.Enable(ctx, fieldcopy::As<engine::KillSwitchState>(st)));
}

killSwitchOutcome killSwitchGuardView::Disable(const Context& ctx) {
  return published(guard_.Disable(ctx));
}

killSwitchPolicy::killSwitchPolicy(Clock& clock, IoPool& pool, runtimeCommandLock& commands,
                                   killswitch::Guard* guard, Parent& parent)
    : clock_(clock), pool_(pool), commands_(commands), given_(guard), parent_(parent) {}

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> killSwitchPolicy::set(
    Context ctx, bool enabled) {
  // The mode write lock comes first and the command lock second; a path taking them the other way
  // round could deadlock with this one. Both guards are locals of the coroutine, so they stay held
  // until the blocking work has finished, and the lambda's references to ctx and enabled stay
  // valid for the same reason.
  AsyncMutex::Guard mode_write = co_await modeWrite();
  runtimeCommandLock::Guard command = co_await commands_.command();
  // Blocking: the guard writes the packet filter's table, and the store its file.
  co_return co_await pool_.RunBlocking(
      [&] { return enabled ? enableKillSwitchLocked(ctx) : disableKillSwitchLocked(ctx); });
}

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> killSwitchPolicy::repair(
    Context ctx) {
  runtimeCommandLock::Guard lock = co_await commands_.background();
  // Blocking: the reload reads the store's file, and the guard writes the packet filter's table.
  co_return co_await pool_.RunBlocking([&] {
    // The reload has to come first: repairKillSwitchLocked takes its snapshot from the parent and
    // does not read the store itself.
    parent_.killSwitchSyncFromStore();
    return repairKillSwitchLocked(ctx);
  });
}

// Rejects just the transport "proxy"; every other value passes, an empty one included.
Status validateKillSwitchCompatibleMode(const state::ModeState& mode) {
  if (mode.Transport != "proxy") return {};
  return Fail(errors::Errorf(
      "%w: kill-switch does not support proxy mode; switch to veltovpn mode before enabling "
      "kill-switch",
      ErrInvalidInput));
}

// A guard that was enabled without an error but is not active comes back with an empty Error and a
// filled LastError. Callers that need enforcement must therefore test status.Guard as well as the
// error.
std::pair<state::KillSwitchStatus, Error> killSwitchPolicy::installKillSwitchPolicyLocked(
    const Context& ctx, const std::shared_ptr<runtimeState>& rt, const state::ModeState& mode,
    const state::KillSwitchState& st) {
  state::KillSwitchState eff = effectiveKillSwitchStateForMode(st, mode);
  if (given_ == nullptr) {
    // No guard to ask: the fallback's status says why, and nothing is called on it.
    state::KillSwitchStatus status = killSwitchStatusForModeState(ctx, mode, eff);
    status.LastError = lastErrorOr(
        status, "kill-switch repair is not implemented until platform guard support is installed");
    return {status, errors::Errorf("%w: %s", ErrControlRouteNotImplemented, status.LastError)};
  }
  if (!eff.Enabled) {
    killSwitchOutcome out = guard().Disable(ctx);
    return {normalizeKillSwitchStatus(out.Status, eff), out.Err};
  }
  // Handed over before Enable so that the guard is built with the current list. With no live
  // runtime the list is empty, which drops endpoints left from an earlier one.
  updateKillSwitchWireGuardEndpoints(rt ? rt->wireGuardEndpoints : std::vector<std::string>{});
  killSwitchOutcome out = guard().Enable(ctx, eff);
  state::KillSwitchStatus status = normalizeKillSwitchStatus(out.Status, eff);
  if (out.Err) return {status, out.Err};
  if (status.Guard != "active") {
    status.LastError = lastErrorOr(status, "kill-switch guard did not become active");
  }
  return {status, Error()};
}

// The enable or disable mutation (the stored lockdown kept only while enabled), published when
// saved.
Result<state::PersistentState> killSwitchPolicy::persistKillSwitchEnabled(bool enabled) {
  const Time now = clock_.Now();
  Result<state::PersistentState> saved =
      persistKillSwitchState([&](state::PersistentState& st) -> Status {
        st.KillSwitch.Enabled = enabled;
        // Normalised after Enabled is set, because whether a stored lockdown is kept depends on
        // the new value.
        st.KillSwitch = state::NormalizeKillSwitchState(st.KillSwitch);
        st.KillSwitch.UpdatedAt = now;
        return {};
      });
  // A failed save publishes nothing, so later snapshots still show the old setting, in line with
  // the guard rollback the callers do.
  if (saved) parent_.killSwitchPublish(*saved);
  return saved;
}

// Takes the runtime command lock itself; code already holding it calls enableKillSwitchLocked
// instead.
std::pair<state::KillSwitchStatus, Error> killSwitchPolicy::enableKillSwitch(const Context& ctx) {
  runtimeCommandLock::Guard command = commands_.lockCommand();
  return enableKillSwitchLocked(ctx);
}

std::pair<state::KillSwitchStatus, Error> killSwitchPolicy::disableKillSwitch(const Context& ctx) {
  runtimeCommandLock::Guard command = commands_.lockCommand();
  return disableKillSwitchLocked(ctx);
}

// Guard first, store second: "on" is saved once the guard reports active, so a guard that refuses
// leaves the stored setting as it was.
std::pair<state::KillSwitchStatus, Error> killSwitchPolicy::enableKillSwitchLocked(
    const Context& ctx) {
  parent_.killSwitchSyncFromStore();
  if (Error err = ctx.Err()) return {state::KillSwitchStatus{}, err};
  // Ends the guard change on every return below, the early ones included.
  guardChangeScope end_change(parent_.killSwitchBeginGuardChange());
  const Snapshot now = parent_.killSwitchSnapshot();
  const state::ModeState& mode = now.mode;
  const state::KillSwitchState& stored = now.killSwitch;
  const std::shared_ptr<runtimeState>& rt = now.runtime;
  // Checked before the guard is touched, so a refusal changes nothing and reports the status for
  // the stored setting.
  if (Status st = validateKillSwitchCompatibleMode(mode); !st) {
    return {killSwitchStatusForModeState(ctx, mode, stored), st.error()};
  }
  updateKillSwitchWireGuardEndpoints(rt ? rt->wireGuardEndpoints : std::vector<std::string>{});
  // Remembered for the failed-save path, where it decides whether the guard stays up or is taken
  // down.
  const bool was_enabled = state::NormalizeKillSwitchState(stored).Enabled;
  state::KillSwitchState on = stored;
  on.Enabled = true;
  // Enabled must already be set here, since AllowLAN is derived from the mode only for an enabled
  // state. target_off then keeps the same settings but reports the switch as off on the failure
  // paths.
  const state::KillSwitchState target = effectiveKillSwitchStateForMode(on, mode);
  state::KillSwitchState target_off = target;
  target_off.Enabled = false;

  killSwitchOutcome out = guard().Enable(ctx, target);
  if (out.Err) return {normalizeKillSwitchStatus(out.Status, target_off), out.Err};
  // Success without an active guard is treated as a failure, before anything is saved.
  if (out.Status.Guard != "active") {
    state::KillSwitchStatus status = normalizeKillSwitchStatus(out.Status, target_off);
    status.LastError = lastErrorOr(status, "kill-switch guard did not become active");
    return {status, errors::Errorf("%w: %s", ErrSafetyInvariant, status.LastError)};
  }
  Result<state::PersistentState> saved = persistKillSwitchEnabled(true);
  if (saved) return {normalizeKillSwitchStatus(out.Status, target), Error()};
  // The stored setting was already on, so the guard just enabled agrees with it and stays; the
  // caller still gets the save error.
  if (was_enabled) return {normalizeKillSwitchStatus(out.Status, target), saved.error()};
  // It was off: take the guard down again, so the stored "off" is what is in force.
  killSwitchOutcome off = guard().Disable(ctx);
  // The save error is the wrapped one, so a caller can still match it; the guard's error is added
  // as text.
  if (off.Err) {
    return {normalizeKillSwitchStatus(off.Status, target_off),
            errors::Errorf("%w; clear kill-switch guard after persist failure: %v", saved.error(),
                           off.Err)};
  }
  return {normalizeKillSwitchStatus(off.Status, target_off), saved.error()};
}

std::pair<state::KillSwitchStatus, Error> killSwitchPolicy::disableKillSwitchLocked(
    const Context& ctx) {
  if (Error err = ctx.Err()) return {state::KillSwitchStatus{}, err};
  guardChangeScope end_change(parent_.killSwitchBeginGuardChange());
  const Snapshot now = parent_.killSwitchSnapshot();
  const state::ModeState& mode = now.mode;
  const state::KillSwitchState& stored = now.killSwitch;
  // Serves as the state to report when the disable does not go through, and as the state to enable
  // again after a failed save.
  const state::KillSwitchState previous = effectiveKillSwitchStateForMode(stored, mode);
  state::KillSwitchState off = stored;
  off.Enabled = false;
  const state::KillSwitchState target = effectiveKillSwitchStateForMode(off, mode);

  killSwitchOutcome out = guard().Disable(ctx);
  // Nothing has been saved yet, so the status still shows the previous setting.
  if (out.Err) return {normalizeKillSwitchStatus(out.Status, previous), out.Err};
  Result<state::PersistentState> saved = persistKillSwitchEnabled(false);
  if (saved) return {normalizeKillSwitchStatus(out.Status, target), Error()};
  // The switch was already off, so there is no guard to put back.
  if (!previous.Enabled) return {normalizeKillSwitchStatus(out.Status, previous), saved.error()};
  // The stored "on" still stands: put its guard back even when the caller has gone.
  auto [restore_ctx, cancel] =
      Context::WithTimeout(Context::WithoutCancel(ctx), kGuardRestoreTimeout, clock_);
  CancelOnExit end_restore(cancel);
  killSwitchOutcome back = guard().Enable(restore_ctx, previous);
  if (back.Err) {
    return {normalizeKillSwitchStatus(back.Status, previous),
            errors::Errorf("%w; restore kill-switch guard after persist failure: %v", saved.error(),
                           back.Err)};
  }
  return {normalizeKillSwitchStatus(back.Status, previous), saved.error()};
}

std::pair<state::KillSwitchStatus, Error> killSwitchPolicy::repairKillSwitchLocked(
    const Context& ctx) {
  if (Error err = ctx.Err()) return {state::KillSwitchStatus{}, err};
  std::function<void()> end_change = parent_.killSwitchBeginGuardChange();
  const Snapshot now = parent_.killSwitchSnapshot();
  auto out = installKillSwitchPolicyLocked(ctx, now.runtime, now.mode, now.killSwitch);
  end_change();
  return out;
}

Status killSwitchPolicy::reconcileKillSwitchAfterRuntimeStart(const Context& ctx) {
  const Snapshot now = parent_.killSwitchSnapshot();
  // With the switch off this succeeds without calling the guard.
  if (!state::NormalizeKillSwitchState(now.killSwitch).Enabled) return {};
  updateKillSwitchWireGuardEndpoints(now.wireGuardEndpoints);
  auto [repair_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5), clock_);
  auto [status, err] = repairKillSwitchLocked(repair_ctx);
  cancel();
  if (err) return Fail(errors::Errorf("repair kill-switch guard after runtime start: %w", err));
  // The repair can return no error with a guard that is not active, so the state is checked here
  // too.
  if (status.Guard == "active") {
    parent_.killSwitchLog(
        "INFO",
        Sprintf("kill-switch guard reconciled after runtime start platform=%s", status.Platform));
    return {};
  }
  std::string why = unicode::TrimSpace(status.LastError);
  if (why.empty()) {
    why = "kill-switch guard did not become active after runtime start";
  }
  return Fail(errors::Errorf("%w: %s", ErrSafetyInvariant, why));
}

void killSwitchPolicy::updateKillSwitchWireGuardEndpoints(
    const std::vector<std::string>& endpoints) {
  // Keeping an endpoint list is optional for an engine; one without this interface is skipped
  // silently. This passes the list on without calling Enable, which is left to the caller.
  if (auto* setter = dynamic_cast<killswitch::WireGuardEndpointSetter*>(&guard().engine())) {
    setter->SetWireGuardEndpoints(endpoints);
  }
}

Error killSwitchPolicy::prepareWireGuardCandidateGuard(const std::vector<std::string>& endpoints,
                                                       const state::ModeState& mode) {
  // Combines the stored kill switch with the mode passed in, not the snapshot's mode, so a
  // candidate is judged by the mode it will run under.
  const state::KillSwitchState eff =
      effectiveKillSwitchStateForMode(parent_.killSwitchSnapshot().killSwitch, mode);
  if (!eff.Enabled) return {};
  std::function<void()> end_change = parent_.killSwitchBeginGuardChange();
  updateKillSwitchWireGuardEndpoints(endpoints);
  // There is no caller's context here, so the timeout alone limits the guard call.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock_);
  killSwitchOutcome out = guard().Enable(ctx, eff);
  cancel();
  end_change();
  if (out.Err) {
    return errors::Errorf("%w: prepare wireguard endpoint guard: %v", ErrSafetyInvariant, out.Err);
  }
  if (out.Status.Guard != "active") {
    return errors::Errorf("%w: wireguard endpoint guard did not become active", ErrSafetyInvariant);
  }
  return {};
}

// The parent's snapshot must already be without the old runtime: the repair hands over the
// endpoints of the snapshot's runtime again, and a stale one would bring back the list dropped
// here.
void killSwitchPolicy::clearKillSwitchWireGuardEndpointsAndRepair() {
  updateKillSwitchWireGuardEndpoints({});
  if (!state::NormalizeKillSwitchState(parent_.killSwitchSnapshot().killSwitch).Enabled) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock_);
  auto [status, err] = repairKillSwitchLocked(ctx);
  cancel();
  if (err) {
    parent_.killSwitchLog("WARN",
                          Sprintf("repair kill-switch guard after runtime clear failed: %v", err));
    return;
  }
  if (status.Guard == "active") return;
  std::string why = status.LastError;
  // With a blank LastError and a guard of "unenforced", the logged reason is "guard=unenforced".
  if (unicode::TrimSpace(why).empty()) why = "guard=" + status.Guard.str();
  parent_.killSwitchLog("WARN", "repair kill-switch guard after runtime clear failed: " + why);
}

state::KillSwitchStatus killSwitchPolicy::killSwitchStatusForModeState(
    const Context& ctx, const state::ModeState& mode, const state::KillSwitchState& st) {
  state::KillSwitchState eff = effectiveKillSwitchStateForMode(st, mode);
  return normalizeKillSwitchStatus(guard().Status(ctx, eff), eff);
}

// ---- kill-switch status ----

state::KillSwitchState effectiveKillSwitchStateForMode(const state::KillSwitchState& st,
                                                       const state::ModeState& mode) {
  state::KillSwitchState eff = state::NormalizeKillSwitchState(st);
  if (eff.Enabled) {
    // While enabled, the stored AllowLAN is overwritten: a local network of "direct" gives true
    // outside lockdown and false in lockdown, and any other local network gives false. A disabled
    // state keeps its normalised value.
    eff.AllowLAN = eff.EffectiveMode() != "lockdown" && mode.EffectiveLocalNetwork() == "direct";
  }
  return eff;
}

state::KillSwitchStatus normalizeKillSwitchStatus(state::KillSwitchStatus status,
                                                  const state::KillSwitchState& st_in) {
  state::KillSwitchState st = state::NormalizeKillSwitchState(st_in);
  // The setting's fields come from the state passed in, whatever the guard reported, so the caller
  // chooses which setting the status shows.
  status.Enabled = st.Enabled;
  status.Mode = st.EffectiveMode();
  status.AllowLAN = st.AllowLAN;
  status.LANPolicy = st.LANPolicy;
  status.LANDiscovery = st.LANDiscovery;
  if (status.BlockMode.empty()) status.BlockMode = "ordinary-non-tunnel-block";
  // A guard's own value is kept. An empty one becomes "unenforced" with the switch on, which fails
  // the checks for "active", and "inactive" with it off.
  if (status.Guard.empty()) status.Guard = st.Enabled ? "unenforced" : "inactive";
  return status;
}

}  // namespace velto::control
