// The service's host for connection orchestration: each coarse step forwarding to the component
// that does it.
#include "control/service/service_connect_host.h"

#include "control/service/backend_loop.h"
#include "control/service/exit_ip_prober.h"
#include "control/service/lifecycle_seams.h"

namespace velto::control {

ConnectHost::snapshot serviceConnectHost::readSnapshot(bool fromStore) {
  // The sync comes before the read, so that the read below can pick up what it publishes.
  if (fromStore) r_.state.syncFromStore();
  // State and scope are taken in one locked read: two separate reads could pair one account's
  // state with another's scope, since a change of account starts a new scope.
  return r_.state.read([&](const publishedState&) {
    return snapshot{r_.state.snapshotLocked(), r_.credentials.scopeLocked()};
  });
}

Result<state::PersistentState> serviceConnectHost::saveState(
    const std::function<Status(state::PersistentState&)>& mutate, bool withPAC) {
  if (withPAC) return r_.pac.updateStateWithPAC(mutate);
  return r_.seams->saveState(r_.store, mutate);
}

void serviceConnectHost::cancelStartupAutoConnect() { r_.autoConnect.Cancel(); }

Status serviceConnectHost::ensurePACServiceForLocalProxy(const Context& ctx) {
  return r_.pac.ensureForLocalProxy(ctx);
}

void serviceConnectHost::requestSystemProxyReconcile(const std::string& reason, bool boundary) {
  if (boundary) {
    r_.systemProxy.requestBoundaryReconcile(reason);
  } else {
    r_.systemProxy.requestReconcile(reason);
  }
}

void serviceConnectHost::requestExitIPProbe(std::shared_ptr<runtimeState> rt, exitIPProbe which) {
  // Each case moves rt away, so each must return: falling into the next one would hand on an empty
  // pointer. probe and probeMissing share one call, whose flag is true just for probeMissing.
  switch (which) {
    case exitIPProbe::probeAndWatchNetworkRefresh:
      r_.exitIPs.StartAndWatchNetworkRefresh(std::move(rt));
      return;
    case exitIPProbe::watchUpstreamChanges:
      r_.exitIPs.WatchUpstreamChanges(std::move(rt));
      return;
    case exitIPProbe::probe:
    case exitIPProbe::probeMissing:
      r_.exitIPs.Start(std::move(rt), which == exitIPProbe::probeMissing);
      return;
  }
}

// Not a coroutine itself: it hands op on and returns the awaitable that Await makes, which the
// caller must await to get the Status.
boost::asio::awaitable<Status> serviceConnectHost::runOnBackend(boost::asio::awaitable<Status> op) {
  return r_.backend.Await(std::move(op));
}

boost::asio::awaitable<Error> serviceConnectHost::handleAuthenticatedRequestError(
    Context ctx, Error err, state::PersistentState st) {
  return r_.account.RequestError(std::move(ctx), std::move(err), std::move(st));
}

void serviceConnectHost::queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                                      std::shared_ptr<runtimeLocalTeardown> after) {
  r_.seamCalls.seams().queueChannelRelease(r_.seamCalls.service(), std::move(rt), std::move(after));
}

}  // namespace velto::control
