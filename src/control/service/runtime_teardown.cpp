// A node or smart connection belongs to the account it was authorised for; once the state's
// account is another one (a switch, a logout, an expired session) it is torn down.
#include "control/service/runtime_teardown.h"

#include "control/service/system_proxy_host.h"

namespace velto::control {

bool staleAccountRuntimes::staleLocked(const std::shared_ptr<runtimeState>& rt) const {
  // A record with no scope under a signed-in account differs from it too.
  if (!rt || (rt->source != "node" && rt->source != "smart")) return false;
  return rt->nodeScope != r_.credentials.scopeLocked();
}

void staleAccountRuntimes::stopStale() {
  std::shared_ptr<runtimeState> rt;
  bool stale = r_.state.read([&](const publishedState&) {
    rt = r_.runtimes.runtimeLocked();
    return staleLocked(rt);
  });
  if (!stale) return;
  runtimeCommandLock::Guard command = r_.commands.lockCommand();
  // A command may have replaced or re-authorised it while we waited.
  bool still = r_.state.read(
      [&](const publishedState&) { return r_.runtimes.runtimeLocked() == rt && staleLocked(rt); });
  if (!still) return;
  teardownUnauthorizedLocked(rt, "Node connection account changed");
}

void staleAccountRuntimes::teardownUnauthorizedLocked(std::shared_ptr<runtimeState> rt,
                                                      const std::string& text) {
  // Only this record: a caller that found it live under the runtime command lock it still holds
  // sees it live, but a record that left meanwhile is not exchanged for whatever is live now.
  if (r_.runtimes.detachRuntimeIfCurrent(rt)) {
    r_.killSwitch->clearKillSwitchWireGuardEndpointsAndRepair();
    r_.runtimes.dispatchLocalRuntimeTeardown(rt, false, true, "node authorization");
  }
  r_.systemProxy->requestReconcile("node authorization");
  r_.log.add("INFO", text);
}

}  // namespace velto::control
