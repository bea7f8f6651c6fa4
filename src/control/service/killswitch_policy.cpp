// The kill-switch policy operations a connect relies on: the guard installed for the mode's
// effective kill-switch state, its repair from the stored setting, and the check after a new
// runtime that the guard really enforces. Until this platform has a guard of its own the default
// guard refuses to enable, so with the kill switch on these fail instead of reporting protection
// that is not there.
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/killswitch_views.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

std::pair<state::KillSwitchStatus, Error> Service::Parts::installKillSwitchPolicyLocked(
    const Context& ctx, const std::shared_ptr<runtimeState>&, const state::ModeState& mode,
    const state::KillSwitchState& st) {
  state::KillSwitchState eff = effectiveKillSwitchStateForMode(st, mode);
  killswitch::Outcome out = eff.Enabled ? guard().Enable(ctx, eff) : guard().Disable(ctx);
  state::KillSwitchStatus status = normalizeKillSwitchStatus(out.Status, eff);
  if (out.Err) {
    if (errors::Is(out.Err, ErrControlRouteNotImplemented)) {
      std::string why = unicode::TrimSpace(status.LastError);
      if (why.empty()) {
        why = "kill-switch repair is not implemented until platform guard support is installed";
      }
      return {status, errors::Errorf("%w: %s", ErrControlRouteNotImplemented, why)};
    }
    return {status, out.Err};
  }
  if (eff.Enabled && status.Guard != "active" && unicode::TrimSpace(status.LastError).empty()) {
    status.LastError = "kill-switch guard did not become active";
  }
  return {status, Error()};
}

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
