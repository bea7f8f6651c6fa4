// The service's side of the split settings' parent.
#include "control/service/service.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/runtime.h"

namespace velto::control {

splitSettings& Service::split() { return split_; }

std::pair<std::shared_ptr<runtimeState>, std::shared_ptr<packet::SplitReloader>>
splitParent::splitReloadTarget() {
  using target = std::pair<std::shared_ptr<runtimeState>, std::shared_ptr<packet::SplitReloader>>;
  return state_.read([&](const publishedState&) -> target {
    std::shared_ptr<runtimeState> rt = runtimes_.runtimeLocked();
    if (!rt || !rt->runtime) return {};
    auto* reloader = packet::As<packet::SplitReloader>(rt->runtime.get());
    if (reloader == nullptr) return {};
    return {rt, std::shared_ptr<packet::SplitReloader>(rt->runtime, reloader)};
  });
}

void splitParent::splitRaiseRevisionIfCurrent(const std::shared_ptr<runtimeState>& rt) {
  (void)runtimes_.changeRuntimeIfCurrent(rt, [](runtimeState&) {});
}

std::optional<state::SplitPolicyStatus> splitParent::splitPolicyNow() {
  // The live observation's error is ignored: the status it came with is still the best answer.
  auto [st, err] = status_.statusAndMonitorErrorForCaller(true, controlCaller{});
  (void)err;
  return std::move(st.SplitPolicy);
}

state::ModeState splitParent::splitCurrentMode() {
  return state_.read([](const publishedState& published) { return published.st().Mode; });
}

}  // namespace velto::control
