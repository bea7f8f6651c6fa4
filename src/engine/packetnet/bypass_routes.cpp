// The bypass routes of the network handle: the comparison of the wanted set with the installed
// one, the exception update, and the replacement of the installed set with its rollback.
#include <map>

#include "engine/packetnet/network_handle.h"
#include "engine/packetnet/runner.h"

namespace velto::packetnet {

namespace {

// Leaves out gateway and interface, so a route whose gateway changed is matched with its installed
// form and treated as a replacement, not as an unrelated route.
std::string targetKey(const windowsBypassRoute& b) { return b.target.String(); }

}  // namespace

// Gives the larger list size rather than an exact difference: 3 installed and 5 wanted routes
// count as 5 even if 3 are shared. The comparison depends on order, so a reordered list also
// counts as changed.
int windowsBypassRouteChangeCount(const std::vector<windowsBypassRoute>& installed,
                                  const std::vector<windowsBypassRoute>& wanted) {
  if (installed == wanted) return 0;
  return int(std::max(installed.size(), wanted.size()));
}

// opMu_ is held for the whole update, including the wait for host names. The new routes are built
// before anything is touched, so a resolution error leaves routes and fields as they were.
boost::asio::awaitable<Result<netconfig::ReconfigureResult>> windowsNetworkHandle::UpdateExceptions(
    Context ctx, std::vector<netconfig::RouteException> exceptions, netmon::Primary primary) {
  AsyncMutex::Guard op = co_await opMu_.Lock();
  Result<windowsBypassState> state =
      co_await buildWindowsBypassState(ctx, exceptions, primary.IPv4, primary.IPv6, f_.resolveHost);
  if (!state) co_return Fail(state.error());
  const int changed = windowsBypassRouteChangeCount(f_.bypassRoutes, state->routes);
  if (changed > 0) {
    if (Status st = replaceBypassRoutesLocked(ctx, state->routes); !st) {
      co_return Fail(st.error());
    }
  }
  {
    // Reached only once the routes are in place. It runs for an unchanged route set too, since the
    // exceptions, primary or endpoints may still differ.
    std::lock_guard lk(mu_);
    f_.plan.Exceptions = std::move(exceptions);
    recordPrimaryLocked(primary);
    f_.resolvedEndpoints = state->endpoints;
  }
  co_return netconfig::ReconfigureResult{
      .BypassRoutesChanged = changed, .DNSChanged = false, .ResolvedEndpoints = state->endpoints};
}

// Runs under the caller's opMu_ and takes mu_ itself at the end. With A and B installed, and A
// through a new gateway plus C wanted, A is deleted and written anew, C is written, and B is
// deleted last.
Status windowsNetworkHandle::replaceBypassRoutesLocked(
    const Context& ctx, const std::vector<windowsBypassRoute>& wanted) {
  std::map<std::string, windowsBypassRoute> installed;
  for (const windowsBypassRoute& b : f_.bypassRoutes) installed.emplace(targetKey(b), b);
  std::map<std::string, bool> wantedTargets;
  for (const windowsBypassRoute& b : wanted) wantedTargets[targetKey(b)] = true;
  std::vector<windowsBypassRoute> added, replaced, removed;
  windowsNetworkAPI& api = *f_.api;
  // Captures the three lists by reference, so the rollback covers exactly the steps recorded when
  // the failure occurs. A rollback error is joined to the original one, not put in its place.
  auto fail = [&](const Error& err, bool withRemoved) -> Status {
    Status rb = rollbackBypassRouteChanges(
        ctx, added, replaced, withRemoved ? removed : std::vector<windowsBypassRoute>{});
    if (rb) return Fail(err);
    return Fail(errors::Join({err, rb.error()}));
  };
  for (const windowsBypassRoute& b : wanted) {
    auto it = installed.find(targetKey(b));
    if (it != installed.end()) {
      if (it->second == b) continue;
      Status del = runWindowsOperation(ctx, api, bypassRouteOperation("delete_route", it->second));
      if (!del && !isIgnorableWindowsRevertError(del.error())) return fail(del.error(), false);
      // Recorded between the delete and the write, so the old route is restored even when writing
      // the new one fails.
      replaced.push_back(it->second);
    }
    Status put = runWindowsOperation(ctx, api, bypassRouteOperation("replace_route", b));
    if (!put) return fail(put.error(), false);
    added.push_back(b);
  }
  // Stale routes go only after all wanted ones are written, so a failed write never costs a route
  // to another target.
  for (const windowsBypassRoute& b : f_.bypassRoutes) {
    if (wantedTargets.contains(targetKey(b))) continue;
    Status del = runWindowsOperation(ctx, api, bypassRouteOperation("delete_route", b));
    if (!del && !isIgnorableWindowsRevertError(del.error())) return fail(del.error(), true);
    removed.push_back(b);
  }
  // The installed list changes only after full success; on failure it still names the earlier set.
  std::lock_guard lk(mu_);
  f_.bypassRoutes = wanted;
  return {};
}

// Keeps going after an error so that one failed step does not stop the rest, and returns the
// errors joined. Each list is undone from its newest entry back.
Status windowsNetworkHandle::rollbackBypassRouteChanges(
    const Context& ctx, const std::vector<windowsBypassRoute>& added,
    const std::vector<windowsBypassRoute>& replaced,
    const std::vector<windowsBypassRoute>& removed) {
  std::vector<Error> errs;
  windowsNetworkAPI& api = *f_.api;
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    if (Status st = runWindowsOperation(ctx, api, bypassRouteOperation("replace_route", *it));
        !st) {
      errs.push_back(st.error());
    }
  }
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    if (Status st = runWindowsOperation(ctx, api, bypassRouteOperation("replace_route", *it));
        !st) {
      errs.push_back(st.error());
    }
  }
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    Status st = runWindowsOperation(ctx, api, bypassRouteOperation("delete_route", *it));
    // Some delete errors are ignorable by the same test the forward path uses, and these do not
    // make the rollback fail.
    if (!st && !isIgnorableWindowsRevertError(st.error())) errs.push_back(st.error());
  }
  if (Error e = errors::Join(std::move(errs))) return Fail(e);
  return {};
}

}  // namespace velto::packetnet
