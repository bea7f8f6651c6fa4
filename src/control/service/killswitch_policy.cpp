// The kill-switch policy: the switch turned on and off with the store and the guard kept in step
// (a failed save undoes the guard change), the guard installed for the mode's effective
// kill-switch state, its repair from the stored setting, and the check after a new runtime that
// the guard really enforces. Without a guard of this platform's the fallback refuses to enable,
// so with the kill switch on these fail instead of reporting protection that is not there.
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/killswitch_views.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

namespace {

constexpr Duration kGuardRestoreTimeout = std::chrono::seconds(5);

std::string lastErrorOr(const state::KillSwitchStatus& status, std::string_view fallback) {
  std::string why = unicode::TrimSpace(status.LastError);
  return why.empty() ? std::string(fallback) : why;
}

}  // namespace

Status validateKillSwitchCompatibleMode(const state::ModeState& mode) {
  if (mode.Transport != "proxy") return {};
  return Fail(errors::Errorf(
      "%w: kill-switch does not support proxy mode; switch to veltovpn mode before enabling "
      "kill-switch",
      ErrInvalidInput));
}

std::pair<state::KillSwitchStatus, Error> Service::Parts::installKillSwitchPolicyLocked(
    const Context& ctx, const std::shared_ptr<runtimeState>& rt, const state::ModeState& mode,
    const state::KillSwitchState& st) {
  state::KillSwitchState eff = effectiveKillSwitchStateForMode(st, mode);
  if (kill_switch_guard_ == nullptr) {
    // No guard to ask: the fallback's status says why, and nothing is called on it.
    state::KillSwitchStatus status = killSwitchStatusForModeState(ctx, mode, eff);
    status.LastError = lastErrorOr(
        status, "kill-switch repair is not implemented until platform guard support is installed");
    return {status, errors::Errorf("%w: %s", ErrControlRouteNotImplemented, status.LastError)};
  }
  if (!eff.Enabled) {
    killswitch::Outcome out = guard().Disable(ctx);
    return {normalizeKillSwitchStatus(out.Status, eff), out.Err};
  }
  updateKillSwitchWireGuardEndpoints(rt ? rt->wireGuardEndpoints : std::vector<std::string>{});
  killswitch::Outcome out = guard().Enable(ctx, eff);
  state::KillSwitchStatus status = normalizeKillSwitchStatus(out.Status, eff);
  if (out.Err) return {status, out.Err};
  if (status.Guard != "active") {
    status.LastError = lastErrorOr(status, "kill-switch guard did not become active");
  }
  return {status, Error()};
}

Result<state::PersistentState> Service::Parts::persistKillSwitchState(
    const std::function<Status(state::PersistentState&)>& mutate) {
  return svc.updateState(mutate);
}

// The enable or disable mutation (the stored lockdown kept only while enabled), published when
// saved.
Result<state::PersistentState> Service::Parts::persistKillSwitchEnabled(bool enabled) {
  const Time now = clock_.Now();
  Result<state::PersistentState> saved =
      persistKillSwitchState([&](state::PersistentState& st) -> Status {
        st.KillSwitch.Enabled = enabled;
        st.KillSwitch = state::NormalizeKillSwitchState(st.KillSwitch);
        st.KillSwitch.UpdatedAt = now;
        return {};
      });
  if (saved) svc.setState(*saved);
  return saved;
}

std::pair<state::KillSwitchStatus, Error> Service::Parts::enableKillSwitch(const Context& ctx) {
  std::unique_lock<std::mutex> command = runtime_commands_.lockCommand();
  svc.syncStateFromStoreBestEffort();
  if (Error err = ctx.Err()) return {state::KillSwitchStatus{}, err};
  guardChangeScope end_change(svc.observer().beginStatusGuardChange());
  state::ModeState mode;
  state::KillSwitchState stored;
  std::shared_ptr<runtimeState> rt;
  {
    std::shared_lock lk(mu_);
    mode = state_->st().Mode;
    stored = state_->st().KillSwitch;
    rt = runtime_slot_.runtimeLocked();
  }
  if (Status st = validateKillSwitchCompatibleMode(mode); !st) {
    return {killSwitchStatusForModeState(ctx, mode, stored), st.error()};
  }
  updateKillSwitchWireGuardEndpoints(rt ? rt->wireGuardEndpoints : std::vector<std::string>{});
  const bool was_enabled = state::NormalizeKillSwitchState(stored).Enabled;
  state::KillSwitchState on = stored;
  on.Enabled = true;
  const state::KillSwitchState target = effectiveKillSwitchStateForMode(on, mode);
  state::KillSwitchState target_off = target;
  target_off.Enabled = false;

  killswitch::Outcome out = guard().Enable(ctx, target);
  if (out.Err) return {normalizeKillSwitchStatus(out.Status, target_off), out.Err};
  if (out.Status.Guard != "active") {
    state::KillSwitchStatus status = normalizeKillSwitchStatus(out.Status, target_off);
    status.LastError = lastErrorOr(status, "kill-switch guard did not become active");
    return {status, errors::Errorf("%w: %s", ErrSafetyInvariant, status.LastError)};
  }
  Result<state::PersistentState> saved = persistKillSwitchEnabled(true);
  if (saved) return {normalizeKillSwitchStatus(out.Status, target), Error()};
  if (was_enabled) return {normalizeKillSwitchStatus(out.Status, target), saved.error()};
  // It was off: take the guard down again, so the stored "off" is what is in force.
  killswitch::Outcome off = guard().Disable(ctx);
  if (off.Err) {
    return {normalizeKillSwitchStatus(off.Status, target_off),
            errors::Errorf("%w; clear kill-switch guard after persist failure: %v", saved.error(),
                           off.Err)};
  }
  return {normalizeKillSwitchStatus(off.Status, target_off), saved.error()};
}

std::pair<state::KillSwitchStatus, Error> Service::Parts::disableKillSwitch(const Context& ctx) {
  std::unique_lock<std::mutex> command = runtime_commands_.lockCommand();
  if (Error err = ctx.Err()) return {state::KillSwitchStatus{}, err};
  guardChangeScope end_change(svc.observer().beginStatusGuardChange());
  state::ModeState mode;
  state::KillSwitchState stored;
  {
    std::shared_lock lk(mu_);
    mode = state_->st().Mode;
    stored = state_->st().KillSwitch;
  }
  const state::KillSwitchState previous = effectiveKillSwitchStateForMode(stored, mode);
  state::KillSwitchState off = stored;
  off.Enabled = false;
  const state::KillSwitchState target = effectiveKillSwitchStateForMode(off, mode);

  killswitch::Outcome out = guard().Disable(ctx);
  if (out.Err) return {normalizeKillSwitchStatus(out.Status, previous), out.Err};
  Result<state::PersistentState> saved = persistKillSwitchEnabled(false);
  if (saved) return {normalizeKillSwitchStatus(out.Status, target), Error()};
  if (!previous.Enabled) return {normalizeKillSwitchStatus(out.Status, previous), saved.error()};
  // The stored "on" still stands: put its guard back even when the caller has gone.
  auto [restore_ctx, cancel] =
      Context::WithTimeout(Context::WithoutCancel(ctx), kGuardRestoreTimeout, clock_);
  CancelOnExit end_restore(cancel);
  killswitch::Outcome back = guard().Enable(restore_ctx, previous);
  if (back.Err) {
    return {normalizeKillSwitchStatus(back.Status, previous),
            errors::Errorf("%w; restore kill-switch guard after persist failure: %v", saved.error(),
                           back.Err)};
  }
  return {normalizeKillSwitchStatus(back.Status, previous), saved.error()};
}

std::pair<state::KillSwitchStatus, Error> Service::SetKillSwitch(const Context& ctx, bool enabled) {
  std::lock_guard<std::mutex> mode_write(parts_->mode_write_mu_);
  return enabled ? parts_->enableKillSwitch(ctx) : parts_->disableKillSwitch(ctx);
}

Result<state::PersistentState> Service::updateState(
    const std::function<Status(state::PersistentState&)>& mutate) {
  return parts_->seams_.updateState(store(), mutate);
}

std::mutex& Service::modeWriteMutex() { return parts_->mode_write_mu_; }

std::pair<state::KillSwitchStatus, Error> Service::Parts::repairKillSwitchLocked(
    const Context& ctx) {
  if (Error err = ctx.Err()) return {state::KillSwitchStatus{}, err};
  std::function<void()> end_change = svc.observer().beginStatusGuardChange();
  state::KillSwitchState stored;
  state::ModeState mode;
  std::shared_ptr<runtimeState> rt;
  {
    std::shared_lock lk(mu_);
    stored = state_->st().KillSwitch;
    mode = state_->st().Mode;
    rt = runtime_slot_.runtimeLocked();
  }
  auto out = installKillSwitchPolicyLocked(ctx, rt, mode, stored);
  end_change();
  return out;
}

std::pair<state::KillSwitchStatus, Error> Service::RepairKillSwitch(const Context& ctx) {
  std::unique_lock<std::mutex> lock = parts_->runtime_commands_.lockMutex();
  syncStateFromStoreBestEffort();
  return parts_->repairKillSwitchLocked(ctx);
}

Status Service::Parts::reconcileKillSwitchAfterRuntimeStart(const Context& ctx) {
  std::vector<std::string> endpoints;
  {
    std::shared_lock lk(mu_);
    if (!state::NormalizeKillSwitchState(state_->st().KillSwitch).Enabled) return {};
    if (runtime_slot_.runtimeLocked())
      endpoints = runtime_slot_.runtimeLocked()->wireGuardEndpoints;
  }
  updateKillSwitchWireGuardEndpoints(endpoints);
  auto [repair_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5), clock_);
  auto [status, err] = repairKillSwitchLocked(repair_ctx);
  cancel();
  if (err) return Fail(errors::Errorf("repair kill-switch guard after runtime start: %w", err));
  if (status.Guard == "active") {
    svc.Log("INFO", Sprintf("kill-switch guard reconciled after runtime start platform=%s",
                            status.Platform));
    return {};
  }
  std::string why = unicode::TrimSpace(status.LastError);
  if (why.empty()) {
    why = "kill-switch guard did not become active after runtime start";
  }
  return Fail(errors::Errorf("%w: %s", ErrSafetyInvariant, why));
}

void Service::Parts::updateKillSwitchWireGuardEndpoints(const std::vector<std::string>& endpoints) {
  if (auto* setter = dynamic_cast<killswitch::WireGuardEndpointSetter*>(&guard())) {
    setter->SetWireGuardEndpoints(endpoints);
  }
}

Error Service::Parts::prepareWireGuardCandidateGuard(const std::vector<std::string>& endpoints,
                                                     const state::ModeState& mode) {
  state::KillSwitchState eff;
  {
    std::shared_lock lk(mu_);
    eff = effectiveKillSwitchStateForMode(state_->st().KillSwitch, mode);
  }
  if (!eff.Enabled) return {};
  killswitch::Guard* g = kill_switch_guard_ != nullptr ? kill_switch_guard_ : default_guard_.get();
  if (g == nullptr) {
    return errors::Errorf("%w: wireguard kill-switch endpoint guard is unavailable",
                          ErrSafetyInvariant);
  }
  std::function<void()> end_change = svc.observer().beginStatusGuardChange();
  updateKillSwitchWireGuardEndpoints(endpoints);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock_);
  killswitch::Outcome out = g->Enable(ctx, eff);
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

}  // namespace velto::control
