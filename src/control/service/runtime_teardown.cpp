// A node or smart connection belongs to the account it was authorised for; once the state's
// account is another one (a switch, a logout, an expired session) it is torn down.
#include "control/service/service.h"

namespace velto::control {

bool Service::staleAccountNodeLocked(const std::shared_ptr<runtimeState>& rt) const {
  if (!rt || (rt->source != "node" && rt->source != "smart")) return false;
  auto [device, user] = veltoVPNNodeAccountForState(state_->st());
  return device != rt->accountDeviceID || user != rt->accountUserNumber ||
         rt->credentialEpoch != node_credential_epoch_;
}

void Service::stopStaleVeltoVPNNode() {
  std::shared_ptr<runtimeState> rt;
  {
    std::shared_lock lk(mu_);
    rt = runtime_;
    if (!staleAccountNodeLocked(rt)) return;
  }
  std::unique_lock command = lockRuntimeCommand();
  {
    // A command may have replaced or re-authorised it while we waited.
    std::shared_lock lk(mu_);
    if (runtime_ != rt || !staleAccountNodeLocked(rt)) return;
  }
  teardownUnauthorizedNodeLocked(rt, "Node connection account changed");
}

void Service::teardownUnauthorizedNodeLocked(std::shared_ptr<runtimeState> rt,
                                             const std::string& text) {
  // The caller found `rt` live and stale under the runtime command lock it still holds, so the
  // live record is that one.
  (void)rt;
  if (std::shared_ptr<runtimeState> detached = clearRuntime()) {
    dispatchLocalRuntimeTeardown(detached, false, true, "node authorization");
  }
  requestSystemProxyReconcile("node authorization");
  Log("INFO", text);
}

}  // namespace velto::control
