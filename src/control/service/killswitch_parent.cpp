// The kill-switch policy's parent: the published state, the live runtime's endpoints and the
// store, through the seams' save.
#include <shared_mutex>

#include "control/service/lifecycle_seams.h"
#include "control/service/service_parents.h"

namespace velto::control {

killSwitchPolicy::Snapshot killSwitchParent::killSwitchSnapshot() {
  return state_.read([&](const publishedState& published) {
    killSwitchPolicy::Snapshot out{.killSwitch = published.st().KillSwitch,
                                   .mode = published.st().Mode,
                                   .runtime = runtimes_.runtimeLocked()};
    if (out.runtime) out.wireGuardEndpoints = out.runtime->wireGuardEndpoints;
    return out;
  });
}

Result<state::PersistentState> killSwitchParent::killSwitchUpdateState(
    const std::function<Status(state::PersistentState&)>& mutate) {
  return seams_->saveState(store_, mutate);
}

}  // namespace velto::control
