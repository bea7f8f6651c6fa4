// The network handle's status and route trace: what the applied plan changed, the tunnel routes
// the table lacks, and which interface an address would leave through.
#include "engine/packetnet/network_handle.h"
#include "engine/packetnet/status.h"

namespace velto::packetnet {

namespace {

constexpr auto kRouteObserveTTL = std::chrono::seconds(2);
constexpr auto kTraceTimeout = std::chrono::seconds(2);

// A single plan route may expand to several, or to none, depending on the interface's own
// addresses. Both the status texts and the missing-route check use this expanded list, so they
// speak of the same routes. Plan order is kept.
std::vector<netconfig::Route> expandedPlanRoutes(const netconfig::Plan& plan) {
  std::vector<netconfig::Route> out;
  for (const netconfig::Route& r : plan.Routes) {
    for (netconfig::Route& e : expandWindowsPlanRoutes(plan.Interface.Addresses, r)) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

netaddr::IPText unmapped(netaddr::IPText a) {
  if (!a.Mapped()) return a;
  netaddr::IPText v4;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

}  // namespace

std::vector<std::string> windowsNetworkHandle::missingInterfaceRoutesCached(
    std::shared_ptr<windowsNetworkAPI> api, const std::vector<netconfig::Route>& routes,
    const windowsInterfaceRef& tunnel) {
  // The route texts joined by NUL form the cache key, so {"a", "b"} and {"ab"} stay distinct. An
  // empty route list gives an empty key, which equals that of a fresh cache; the observedAt test
  // below keeps that from counting as a hit.
  std::string key;
  for (const std::string& s : routeStrings(routes)) {
    if (!key.empty()) key.push_back('\0');
    key += s;
  }
  // Taken before the table is read, so the two seconds count from the start of the read and a slow
  // one does not lengthen the life of its result.
  const MonoTime now = f_.clock->Monotonic();
  {
    std::lock_guard lk(mu_);
    const windowsRouteObserveCache& c = f_.routeObserveCache;
    if (c.key == key && c.observedAt && now < *c.observedAt + kRouteObserveTTL) return c.missing;
  }
  // The table is read without mu_, so other callers of the handle do not wait for it. Two callers
  // that miss together both read, and the later store wins.
  std::vector<std::string> missing =
      windowsMissingInterfaceRoutes(std::move(api), routes, tunnel, *f_.clock);
  std::lock_guard lk(mu_);
  f_.routeObserveCache = {.key = std::move(key), .missing = missing, .observedAt = now};
  return missing;
}

// Copies what it needs under mu_ and builds the status from the copies. The lock must be released
// first, because missingInterfaceRoutesCached takes mu_ itself.
engine::NetworkConfigStatus windowsNetworkHandle::NetworkConfigStatus() {
  netconfig::Plan plan;
  netmon::Primary primary;
  std::string primaryInterface;
  std::vector<windowsBypassRoute> bypass;
  std::vector<netconfig::ResolvedEndpoint> endpoints;
  size_t reverts = 0, dnsReverts = 0;
  std::shared_ptr<windowsNetworkAPI> api;
  windowsInterfaceRef tunnel;
  {
    std::lock_guard lk(mu_);
    plan = cloneNetconfigPlan(f_.plan);
    primary = f_.primary;
    primaryInterface = f_.primaryInterface;
    bypass = f_.bypassRoutes;
    endpoints = f_.resolvedEndpoints;
    reverts = f_.reverts.size();
    dnsReverts = f_.dnsReverts.size();
    api = f_.api;
    tunnel = f_.tunnel;
  }
  engine::NetworkConfigStatus st =
      networkStatusFromPlan(primary.IPv4, primary.IPv6, primaryInterface, plan);
  const std::vector<netconfig::Route> routes = expandedPlanRoutes(plan);
  st.Routes = routeStrings(routes);
  st.RouteMissing = missingInterfaceRoutesCached(api, routes, tunnel);
  st.DNSPath = dnsPathForRoutes(plan.DNS.Servers, routes, plan.Interface.Name);
  st.BypassRoutes = windowsBypassRouteStrings(bypass);
  for (const netconfig::ResolvedEndpoint& e : endpoints) {
    st.ResolvedEndpoints.push_back(e.PublicKey.empty() ? e.Endpoint
                                                       : e.PublicKey + "=" + e.Endpoint);
  }
  // DNS counts as active while there are DNS reverts to run, whatever the plan lists; a plan
  // applied without its DNS part can therefore name servers and still be inactive.
  st.DNSActive = dnsReverts > 0;
  if (st.DNSActive) st.DNSTargets = {plan.Interface.Name};
  st.RevertCommands = int64_t(reverts);
  st.BypassReverts = int64_t(bypass.size());
  st.DNSReverts = int64_t(dnsReverts);
  return st;
}

std::optional<engine::TraceLiveRoute> windowsNetworkHandle::TraceRouteLookup(
    const Context& ctx, const std::optional<netaddr::IPText>& addr) {
  if (!addr) return std::nullopt;
  std::shared_ptr<windowsNetworkAPI> api;
  windowsInterfaceRef tunnel;
  std::string name;
  {
    std::lock_guard lk(mu_);
    api = f_.api;
    tunnel = f_.tunnel;
    name = f_.plan.Interface.Name;
  }
  if (!api) return std::nullopt;
  const netaddr::IPText a = unmapped(*addr);
  // Derived from the caller's context, so the lookup ends at the caller's cancellation or after
  // two seconds, whichever is first.
  auto [tctx, cancel] = Context::WithTimeout(ctx, kTraceTimeout, *f_.clock);
  Result<std::vector<windowsRoute>> rows = api->ListRoutes(tctx, a.v6);
  cancel();
  if (!rows) return std::nullopt;
  std::optional<windowsRoute> best = windowsBestRouteForAddr(*rows, a);
  if (!best) return std::nullopt;
  // The winning row is passed as a table of its own, so the name found belongs to that row and to
  // no other route covering the address.
  std::string iface = windowsRouteTableInterface({*best}, *best->Target.prefix, name, tunnel);
  if (iface.empty()) return std::nullopt;
  return engine::TraceLiveRoute{.Interface = std::move(iface),
                                .Tunnel = windowsRouteMatchesInterface(*best, tunnel)};
}

}  // namespace velto::packetnet
