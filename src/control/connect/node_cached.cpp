// A connect to a node whose credential is remembered. Until the background credential refresh
// exists, a remembered credential only names the node: the connect asks the backend afresh and
// launches from its reply, as a connect with an empty cache does.
#include "control/connect/connections.h"

namespace velto::control {

Result<state::DaemonStatus> connectionService::connectCachedVeltoVPNNodeLocked(
    const Context& ctx, const veltoVPNNodeScope& scope, bool keep,
    const veltoVPNNodeCredential& cred) {
  Result<nodeConnectGrant> grant = requestExactNodeConnect(ctx, scope, cred.node.ID);
  if (!grant) return Fail(grant.error());
  Result<state::DaemonStatus> out = launchFreshNodeLocked(ctx, keep, scope, grant->payload);
  grant->release();
  return out;
}

}  // namespace velto::control
