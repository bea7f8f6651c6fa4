// The runtime slot: the one live connection record, how it is installed, changed in place and
// detached, the user's disconnect, and the kill-switch guard's repair after every cleared runtime.
#include "base/format.h"
#include "base/unicode.h"
#include "control/service/service.h"
#include "state/store.h"

namespace velto::control {

// Caller holds mu_ exclusively. A replaced record's credential refresh is cancelled, but
// installing the same record again leaves its refresh running. The revision rises on every call,
// also for null, so a changed number tells readers to look again.
void Service::setRuntimeLocked(std::shared_ptr<runtimeState> rt) {
  if (runtime_ && runtime_ != rt && runtime_->nodeRefreshCancel) (*runtime_->nodeRefreshCancel)();
  runtime_ = std::move(rt);
  ++runtime_revision_;
}

// Caller holds mu_ exclusively. The teardown is registered before the slot empties, under the same
// hold, so no reader can find the slot empty with the closing record still unregistered. An
// already empty slot leaves the revision alone.
std::shared_ptr<runtimeState> Service::detachRuntimeLocked() {
  std::shared_ptr<runtimeState> rt = runtime_;
  if (!rt) return nullptr;
  registerLocalRuntimeTeardown(rt);
  setRuntimeLocked(nullptr);
  return rt;
}

void Service::setRuntime(std::shared_ptr<runtimeState> rt) {
  std::unique_lock lk(mu_);
  if (runtime_ && runtime_ != rt) registerLocalRuntimeTeardown(runtime_);
  setRuntimeLocked(std::move(rt));
}

std::shared_ptr<runtimeState> Service::runtime() const {
  std::shared_lock lk(mu_);
  return runtime_;
}

uint64_t Service::runtimeRevision() const {
  std::shared_lock lk(mu_);
  return runtime_revision_;
}

std::shared_ptr<runtimeState> Service::clearRuntime() {
  std::shared_ptr<runtimeState> rt;
  {
    std::unique_lock lk(mu_);
    rt = detachRuntimeLocked();
  }
  // Must run after the lock above is released: the repair takes mu_ itself, and one thread can't
  // take it twice.
  if (rt) clearKillSwitchWireGuardEndpointsAndRepair();
  return rt;
}

// The change runs under mu_, so it must be short and must not call methods that lock it. A record
// that is no longer live is left untouched and the revision stays.
bool Service::changeRuntimeIfCurrent(const std::shared_ptr<runtimeState>& rt,
                                     const std::function<void(runtimeState&)>& change) {
  std::unique_lock lk(mu_);
  if (!rt || runtime_ != rt) return false;
  change(*rt);
  ++runtime_revision_;
  return true;
}

// The extra condition is asked only for the live record and under mu_, so its answer still holds
// when the record is detached. The kill-switch repair and the teardown's dispatch are left to the
// caller.
bool Service::detachRuntimeIfCurrent(const std::shared_ptr<runtimeState>& rt,
                                     const std::function<bool()>& also) {
  std::unique_lock lk(mu_);
  if (!rt || runtime_ != rt || (also && !also())) return false;
  detachRuntimeLocked();
  return true;
}

// The check comes before the occupancy test, so its error wins when both apply. Check and install
// share one hold of mu_, so neither state nor epoch can move in between.
Status Service::installRuntimeIfEmpty(
    std::shared_ptr<runtimeState> rt,
    const std::function<Error(const state::PersistentState&, uint64_t epoch)>& check,
    const Error& occupied) {
  std::unique_lock lk(mu_);
  if (check) {
    if (Error err = check(state_->st(), credentials_.epoch())) return Fail(err);
  }
  if (runtime_) return Fail(occupied);
  setRuntimeLocked(std::move(rt));
  return {};
}

void Service::withRuntimeLocked(
    const std::function<void(const std::shared_ptr<runtimeState>&)>& look) {
  std::unique_lock lk(mu_);
  look(runtime_);
}

Result<state::DaemonStatus> Service::Disconnect() {
  cancelStartupAutoConnect();
  std::unique_lock command = lockRuntimeCommand();
  // The last target and the selections stay, so a later default connect reconnects the same one.
  Result<state::PersistentState> saved = store_->Update([](state::PersistentState& st) {
    st.ConnectedNodeID.clear();
    return Status{};
  });
  // Saving comes first: if the store fails, the live connection is left as it was.
  if (!saved) return Fail(saved.error());
  setState(std::move(*saved));
  if (std::shared_ptr<runtimeState> rt = clearRuntime()) {
    requestSystemProxyReconcile("disconnect-runtime");
    Log("INFO", "disconnect requested; closing active runtime");
    dispatchLocalRuntimeTeardown(rt, false, true, "disconnect");
  }
  return LiveStatus();
}

void Service::clearKillSwitchWireGuardEndpointsAndRepair() {
  updateKillSwitchWireGuardEndpoints({});
  reconcileKillSwitchAfterRuntimeCleared();
}

void Service::reconcileKillSwitchAfterRuntimeCleared() {
  {
    std::shared_lock lk(mu_);
    if (!state::NormalizeKillSwitchState(state_->st().KillSwitch).Enabled) return;
  }
  // Starts from the background context, so the repair gets its five seconds whatever became of the
  // command that cleared the runtime.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock_);
  auto [status, err] = repairKillSwitchLocked(ctx);
  cancel();
  if (err) {
    Log("WARN", Sprintf("repair kill-switch guard after runtime clear failed: %v", err));
    return;
  }
  if (status.Guard == "active") return;
  std::string why = status.LastError;
  // Falls back to the guard's state so the warning never ends without a reason.
  if (unicode::TrimSpace(why).empty()) why = "guard=" + status.Guard.str();
  Log("WARN", "repair kill-switch guard after runtime clear failed: " + why);
}

}  // namespace velto::control
