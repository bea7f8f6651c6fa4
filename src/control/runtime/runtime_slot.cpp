// The runtime slot's record: how it is installed, changed in place and detached.
#include "control/runtime/runtime_slot.h"

#include <utility>

namespace velto::control {

runtimeSlot::runtimeSlot(Clock& clock, std::shared_mutex& state_mu, nodeConnectSlot& node_connect,
                         const nodeCredentialBook& credentials, backgroundWork& background,
                         LogFunc log, Parent& parent)
    : clock_(clock),
      state_mu_(state_mu),
      node_connect_(node_connect),
      credentials_(credentials),
      background_(background),
      log_(std::move(log)),
      parent_(parent) {}

void runtimeSlot::setRuntimeLocked(std::shared_ptr<runtimeState> rt) {
  if (runtime_ && runtime_ != rt && runtime_->nodeRefreshCancel) (*runtime_->nodeRefreshCancel)();
  runtime_ = std::move(rt);
  ++revision_;
}

std::shared_ptr<runtimeState> runtimeSlot::detachRuntimeLocked() {
  std::shared_ptr<runtimeState> rt = runtime_;
  if (!rt) return nullptr;
  registerLocalRuntimeTeardown(rt);
  setRuntimeLocked(nullptr);
  return rt;
}

void runtimeSlot::setRuntime(std::shared_ptr<runtimeState> rt) {
  std::unique_lock lk(state_mu_);
  if (runtime_ && runtime_ != rt) registerLocalRuntimeTeardown(runtime_);
  setRuntimeLocked(std::move(rt));
}

std::shared_ptr<runtimeState> runtimeSlot::runtime() const {
  std::shared_lock lk(state_mu_);
  return runtime_;
}

uint64_t runtimeSlot::runtimeRevision() const {
  std::shared_lock lk(state_mu_);
  return revision_;
}

std::shared_ptr<runtimeState> runtimeSlot::clearRuntime() {
  std::shared_ptr<runtimeState> rt;
  {
    std::unique_lock lk(state_mu_);
    rt = detachRuntimeLocked();
  }
  if (rt) parent_.repairGuardAfterClear();
  return rt;
}

bool runtimeSlot::changeRuntimeIfCurrent(const std::shared_ptr<runtimeState>& rt,
                                         const std::function<void(runtimeState&)>& change) {
  std::unique_lock lk(state_mu_);
  if (!rt || runtime_ != rt) return false;
  change(*rt);
  ++revision_;
  return true;
}

bool runtimeSlot::changeRuntimeWithStateIfCurrent(
    const std::shared_ptr<runtimeState>& rt,
    const std::function<void(runtimeState&, const state::PersistentState&)>& change) {
  std::unique_lock lk(state_mu_);
  if (!rt || runtime_ != rt) return false;
  change(*rt, parent_.slotStateLocked());
  ++revision_;
  return true;
}

bool runtimeSlot::detachRuntimeIfCurrent(const std::shared_ptr<runtimeState>& rt,
                                         const std::function<bool()>& also) {
  std::unique_lock lk(state_mu_);
  if (!rt || runtime_ != rt || (also && !also())) return false;
  detachRuntimeLocked();
  return true;
}

Status runtimeSlot::installRuntimeIfEmpty(
    std::shared_ptr<runtimeState> rt,
    const std::function<Error(const state::PersistentState&, uint64_t epoch)>& check,
    const Error& occupied) {
  std::unique_lock lk(state_mu_);
  if (check) {
    if (Error err = check(parent_.slotStateLocked(), credentials_.epochLocked())) {
      return Fail(err);
    }
  }
  if (runtime_) return Fail(occupied);
  setRuntimeLocked(std::move(rt));
  return {};
}

void runtimeSlot::withRuntimeLocked(
    const std::function<void(const std::shared_ptr<runtimeState>&)>& look) {
  std::unique_lock lk(state_mu_);
  look(runtime_);
}

void runtimeSlot::withRuntimeAndStateLocked(
    const std::function<void(const std::shared_ptr<runtimeState>&, const state::PersistentState&)>&
        look) {
  std::unique_lock lk(state_mu_);
  look(runtime_, parent_.slotStateLocked());
}

}  // namespace velto::control
