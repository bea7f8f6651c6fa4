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

}  // namespace velto::control
