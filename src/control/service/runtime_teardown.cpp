// A node or smart connection belongs to the account it was authorised for; once the state's
// account is another one (a switch, a logout, an expired session) it is torn down.
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

bool Service::Parts::staleAccountNodeLocked(const std::shared_ptr<runtimeState>& rt) const {
  // A record with no scope under a signed-in account differs from it too.
  if (!rt || (rt->source != "node" && rt->source != "smart")) return false;
  return rt->nodeScope != credentials_.scopeLocked();
}

void Service::Parts::stopStaleVeltoVPNNode() {
  std::shared_ptr<runtimeState> rt;
  {
    std::shared_lock lk(mu_);
    rt = runtime_slot_.runtimeLocked();
    if (!staleAccountNodeLocked(rt)) return;
  }
  runtimeCommandLock::Guard command = runtime_commands_.lockCommand();
  {
    // A command may have replaced or re-authorised it while we waited.
    std::shared_lock lk(mu_);
    if (runtime_slot_.runtimeLocked() != rt || !staleAccountNodeLocked(rt)) return;
  }
  teardownUnauthorizedNodeLocked(rt, "Node connection account changed");
}

void Service::Parts::teardownUnauthorizedNodeLocked(std::shared_ptr<runtimeState> rt,
                                                    const std::string& text) {
  // Only this record: a caller that found it live under the runtime command lock it still holds
  // sees it live, but a record that left meanwhile is not exchanged for whatever is live now.
  if (runtime_slot_.detachRuntimeIfCurrent(rt)) {
    kill_switch_->clearKillSwitchWireGuardEndpointsAndRepair();
    runtime_slot_.dispatchLocalRuntimeTeardown(rt, false, true, "node authorization");
  }
  svc.systemProxy().requestReconcile("node authorization");
  svc.Log("INFO", text);
}

}  // namespace velto::control
