#include "engine/packetnet/network_handle.h"

#include "engine/packetnet/runner.h"

namespace velto::packetnet {

std::vector<uint8_t> windowsSnapshotBytes(const std::vector<windowsOperation>& ops) {
  std::string text = encodeWindowsNetworkSnapshot({.Reverts = ops});
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::pair<std::string, uint32_t> windowsPrimaryInterface(const netmon::Primary& primary) {
  for (const std::optional<netmon::DefaultRoute>* r : {&primary.IPv4, &primary.IPv6}) {
    if (*r && (*r)->IfIndex > 0) return {(*r)->IfName, uint32_t((*r)->IfIndex)};
  }
  return {"", 0};
}

std::vector<windowsOperation> windowsNetworkHandle::snapshotOperationsLocked() const {
  std::vector<windowsOperation> ops;
  ops.reserve(f_.reverts.size() + f_.bypassRoutes.size() + f_.dnsReverts.size());
  ops.insert(ops.end(), f_.reverts.begin(), f_.reverts.end());
  for (const windowsBypassRoute& b : f_.bypassRoutes) {
    ops.push_back(bypassRouteOperation("delete_route", b));
  }
  ops.insert(ops.end(), f_.dnsReverts.begin(), f_.dnsReverts.end());
  return ops;
}

Result<std::vector<uint8_t>> windowsNetworkHandle::Snapshot() {
  std::lock_guard lk(mu_);
  return windowsSnapshotBytes(snapshotOperationsLocked());
}

Status windowsNetworkHandle::Revert() { return RevertWithContext(Context::Background()); }

Status windowsNetworkHandle::RevertWithContext(const Context& ctx) {
  std::vector<windowsOperation> dns, reverts;
  std::vector<windowsBypassRoute> bypass;
  std::shared_ptr<windowsNetworkAPI> api;
  {
    std::lock_guard lk(mu_);
    dns = f_.dnsReverts;
    bypass = f_.bypassRoutes;
    reverts = f_.reverts;
    api = f_.api;
  }
  Error first;
  auto run = [&](const windowsOperation& op) {
    Status st = runWindowsOperation(ctx, *api, op);
    if (!st && !first && !isIgnorableWindowsRevertError(st.error())) first = st.error();
  };
  for (auto it = dns.rbegin(); it != dns.rend(); ++it) run(*it);
  for (auto it = bypass.rbegin(); it != bypass.rend(); ++it) {
    run(bypassRouteOperation("delete_route", *it));
  }
  for (auto it = reverts.rbegin(); it != reverts.rend(); ++it) run(*it);
  netconfig::setState(f_.dialer, false, std::nullopt, std::nullopt);
  if (first) return Fail(first);
  return {};
}

netconfig::controlPlaneBindState windowsNetworkHandle::setDialer(
    const netconfig::controlPlaneBindState& s) {
  return netconfig::setState(f_.dialer, s.active, s.primary.IPv4, s.primary.IPv6);
}

netconfig::ReconfigureResult windowsNetworkHandle::currentResultLocked() {
  std::lock_guard lk(mu_);
  return {.BypassRoutesChanged = 0, .DNSChanged = false, .ResolvedEndpoints = f_.resolvedEndpoints};
}

void windowsNetworkHandle::recordPrimaryLocked(const netmon::Primary& primary) {
  auto [name, index] = windowsPrimaryInterface(primary);
  f_.primary = primary;
  f_.primaryInterface = std::move(name);
  f_.primaryIfindex = index;
}

boost::asio::awaitable<Result<netconfig::ReconfigureResult>> windowsNetworkHandle::Reconfigure(
    Context ctx, netmon::Primary primary) {
  AsyncMutex::Guard op = co_await opMu_.Lock();
  if (primary == f_.primary) {
    setDialer(f_.controlPlaneBind);
    if (Status st = repairAppliedNetworkLocked(ctx); !st) co_return Fail(st.error());
    co_return currentResultLocked();
  }
  const netconfig::controlPlaneBindState recorded = f_.controlPlaneBind;
  const netconfig::controlPlaneBindState next{.active = true, .primary = primary};
  setDialer(next);
  Result<windowsBypassState> state = co_await buildWindowsBypassState(
      ctx, f_.plan.Exceptions, primary.IPv4, primary.IPv6, f_.resolveHost);
  if (!state) {
    setDialer(recorded);
    co_return Fail(state.error());
  }
  const int changed = windowsBypassRouteChangeCount(f_.bypassRoutes, state->routes);
  if (changed > 0) {
    if (Status st = replaceBypassRoutesLocked(ctx, state->routes); !st) {
      setDialer(recorded);
      co_return Fail(st.error());
    }
  }
  windowsRouteTableReader reader(f_.api);
  if (Status st = repairCoreNetworkLocked(ctx, reader); !st) {
    setDialer(recorded);
    co_return Fail(st.error());
  }
  {
    std::lock_guard lk(mu_);
    recordPrimaryLocked(primary);
    f_.controlPlaneBind = next;
    f_.resolvedEndpoints = state->endpoints;
  }
  co_return netconfig::ReconfigureResult{
      .BypassRoutesChanged = changed, .DNSChanged = false, .ResolvedEndpoints = state->endpoints};
}

std::vector<windowsOperation> windowsNetworkHandle::reverts() {
  std::lock_guard lk(mu_);
  return f_.reverts;
}
std::vector<windowsOperation> windowsNetworkHandle::dnsReverts() {
  std::lock_guard lk(mu_);
  return f_.dnsReverts;
}
std::vector<windowsBypassRoute> windowsNetworkHandle::bypassRoutes() {
  std::lock_guard lk(mu_);
  return f_.bypassRoutes;
}
netconfig::Plan windowsNetworkHandle::plan() {
  std::lock_guard lk(mu_);
  return f_.plan;
}
netconfig::controlPlaneBindState windowsNetworkHandle::controlPlaneBind() {
  std::lock_guard lk(mu_);
  return f_.controlPlaneBind;
}
netmon::Primary windowsNetworkHandle::primary() {
  std::lock_guard lk(mu_);
  return f_.primary;
}

}  // namespace velto::packetnet
