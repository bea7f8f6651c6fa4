// The service's side of the split settings' parent.
#include "control/service/service_parts.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/runtime.h"

namespace velto::control {

splitSettings& Service::split() { return parts_->split_; }

std::pair<std::shared_ptr<runtimeState>, std::shared_ptr<packet::SplitReloader>>
Service::Parts::splitParent::splitReloadTarget() {
  std::shared_lock lk(p_.mu_);
  std::shared_ptr<runtimeState> rt = p_.runtime_slot_.runtimeLocked();
  if (!rt || !rt->runtime) return {};
  auto* reloader = packet::As<packet::SplitReloader>(rt->runtime.get());
  if (reloader == nullptr) return {};
  return {rt, std::shared_ptr<packet::SplitReloader>(rt->runtime, reloader)};
}

void Service::Parts::splitParent::splitRaiseRevisionIfCurrent(
    const std::shared_ptr<runtimeState>& rt) {
  (void)p_.runtime_slot_.changeRuntimeIfCurrent(rt, [](runtimeState&) {});
}

std::optional<state::SplitPolicyStatus> Service::Parts::splitParent::splitPolicyNow() {
  // The live observation's error is ignored: the status it came with is still the best answer.
  auto [st, err] = p_.svc.status().statusAndMonitorErrorForCaller(true, controlCaller{});
  (void)err;
  return std::move(st.SplitPolicy);
}

state::ModeState Service::Parts::splitParent::splitCurrentMode() {
  std::shared_lock lk(p_.mu_);
  return p_.state_->st().Mode;
}

}  // namespace velto::control
