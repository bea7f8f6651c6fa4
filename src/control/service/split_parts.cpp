// The service's side of the split settings' parent.
#include "control/service/service_parts.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/runtime.h"

namespace velto::control {

splitSettings& Service::split() { return parts_->split_; }

std::pair<std::shared_ptr<runtimeState>, std::shared_ptr<packet::SplitReloader>>
Service::Parts::splitReloadTarget() {
  std::shared_lock lk(mu_);
  std::shared_ptr<runtimeState> rt = runtime_slot_.runtimeLocked();
  if (!rt || !rt->runtime) return {};
  auto* reloader = packet::As<packet::SplitReloader>(rt->runtime.get());
  if (reloader == nullptr) return {};
  return {rt, std::shared_ptr<packet::SplitReloader>(rt->runtime, reloader)};
}

void Service::Parts::splitRaiseRevisionIfCurrent(const std::shared_ptr<runtimeState>& rt) {
  (void)runtime_slot_.changeRuntimeIfCurrent(rt, [](runtimeState&) {});
}

std::optional<state::SplitPolicyStatus> Service::Parts::splitPolicyNow() {
  // The live observation's error is ignored: the status it came with is still the best answer.
  auto [st, err] = svc.statusAndMonitorErrorForCaller(true, controlCaller{});
  (void)err;
  return std::move(st.SplitPolicy);
}

state::ModeState Service::Parts::splitCurrentMode() {
  std::shared_lock lk(mu_);
  return state_->st().Mode;
}

}  // namespace velto::control
