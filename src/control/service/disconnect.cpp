// The user's disconnect, and what every cleared runtime leaves to repair: the system proxy's
// reconcile and the kill-switch guard.
#include "base/format.h"
#include "base/unicode.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"
#include "state/store.h"

namespace velto::control {

Result<state::DaemonStatus> Service::Disconnect() {
  autoConnect().Cancel();
  std::unique_lock command = runtimeCommands().lockCommand();
  // The last target and the selections stay, so a later default connect reconnects the same one.
  Result<state::PersistentState> saved = parts_->store_->Update([](state::PersistentState& st) {
    st.ConnectedNodeID.clear();
    return Status{};
  });
  if (!saved) return Fail(saved.error());
  setState(std::move(*saved));
  if (std::shared_ptr<runtimeState> rt = parts_->runtime_slot_.clearRuntime()) {
    systemProxy().requestReconcile("disconnect-runtime");
    Log("INFO", "disconnect requested; closing active runtime");
    parts_->runtime_slot_.dispatchLocalRuntimeTeardown(rt, false, true, "disconnect");
  }
  return LiveStatus();
}

void Service::Parts::clearKillSwitchWireGuardEndpointsAndRepair() {
  updateKillSwitchWireGuardEndpoints({});
  reconcileKillSwitchAfterRuntimeCleared();
}

void Service::Parts::reconcileKillSwitchAfterRuntimeCleared() {
  {
    std::shared_lock lk(mu_);
    if (!state::NormalizeKillSwitchState(state_->st().KillSwitch).Enabled) return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock_);
  auto [status, err] = repairKillSwitchLocked(ctx);
  cancel();
  if (err) {
    svc.Log("WARN", Sprintf("repair kill-switch guard after runtime clear failed: %v", err));
    return;
  }
  if (status.Guard == "active") return;
  std::string why = status.LastError;
  if (unicode::TrimSpace(why).empty()) why = "guard=" + status.Guard.str();
  svc.Log("WARN", "repair kill-switch guard after runtime clear failed: " + why);
}

}  // namespace velto::control
