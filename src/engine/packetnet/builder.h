// The operations of a network plan: before anything changes, a plan becomes the list of
// operations that apply it (metrics, MTUs, addresses, tunnel routes, bypass routes, DNS, in that
// order) and, position by position, the reverts that undo them, each revert holding the value
// read from the machine before the change. Route exceptions become bypass routes over the
// physical primary interface, host names among them resolved through the resolver handed in.
//
//   windowsOperationBuilder b{.api = api, .resolveHost = resolver};
//   Result<windowsBuiltOperations> r = co_await b.buildOperations(ctx, primary4, primary6, plan);
//
// Nothing here changes the machine: the builders only read through the network API. Conditions
// that lose part of a plan are warnings (logging.h), not errors; any error ends the build with
// nothing built. Host names never appear unredacted in messages.
//
// Threads: no state between calls; any thread, any number at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/netconfig/plan.h"
#include "engine/packetnet/network_api.h"

namespace velto::packetnet {

// A host name to its addresses.
using windowsHostResolver =
    std::function<boost::asio::awaitable<Result<std::vector<netaddr::IPText>>>(Context,
                                                                               std::string)>;

// One exception destination sent over the physical network.
struct windowsBypassRoute {
  netaddr::Prefix target;
  OptAddr gateway;
  uint32_t ifIndex = 0;
  friend bool operator==(const windowsBypassRoute& a, const windowsBypassRoute& b) {
    return a.target == b.target && a.gateway == b.gateway && a.ifIndex == b.ifIndex;
  }
};

struct windowsBuiltOperations {
  std::vector<windowsOperation> ops;
  std::vector<windowsOperation> reverts;    // reverts[i] undoes ops[i]
  std::vector<windowsOperation> repairOps;  // ops without the bypass routes
  windowsInterfaceRef tunnel;
  std::vector<windowsBypassRoute> bypassRoutes;
  std::vector<netconfig::ResolvedEndpoint> resolvedEndpoints;
  std::vector<windowsOperation> dnsReverts;  // the "set_dns" reverts, tracked apart
};

struct windowsBypassState {
  std::vector<windowsBypassRoute> routes;
  std::vector<netconfig::ResolvedEndpoint> endpoints;
};

struct windowsOperationBuilder {
  std::shared_ptr<windowsNetworkAPI> api;
  windowsHostResolver resolveHost;  // may be empty: host name exceptions then fail

  boost::asio::awaitable<Result<windowsBuiltOperations>> buildOperations(
      Context ctx, std::optional<netmon::DefaultRoute> ipv4,
      std::optional<netmon::DefaultRoute> ipv6, netconfig::Plan plan) const;
  struct dnsOperations {
    std::vector<windowsOperation> ops, reverts;
  };
  Result<dnsOperations> buildDNSOperations(const Context& ctx, const windowsInterfaceRef& tunnel,
                                           const netconfig::DNSConfig& dns) const;
};

// 0.0.0.0/0 and ::/0 as two halves; a route of a family the interface has no address of is
// skipped with a warning.
std::vector<netconfig::Route> expandWindowsPlanRoutes(const std::vector<netaddr::Prefix>& addresses,
                                                      const netconfig::Route& route);
struct windowsRouteOperations {
  windowsOperation replace, remove;
};
Result<windowsRouteOperations> buildWindowsInterfaceRouteOperations(
    const netconfig::Route& route, const windowsInterfaceRef& tunnel);

boost::asio::awaitable<Result<windowsBypassState>> buildWindowsBypassState(
    Context ctx, std::vector<netconfig::RouteException> exceptions,
    std::optional<netmon::DefaultRoute> ipv4, std::optional<netmon::DefaultRoute> ipv6,
    windowsHostResolver resolver);
boost::asio::awaitable<Result<std::vector<netaddr::Prefix>>> expandWindowsExceptionTargets(
    Context ctx, windowsHostResolver resolver, netconfig::RouteException exception);
// The endpoint a host name peer resolved to, in the preferred family; none when the exception
// has no key, endpoint or host name, or no target of a preferred family.
Result<std::optional<netconfig::ResolvedEndpoint>> windowsResolvedEndpoint(
    const std::vector<netaddr::Prefix>& targets, const std::optional<netmon::DefaultRoute>& ipv4,
    const std::optional<netmon::DefaultRoute>& ipv6, const netconfig::RouteException& exception);
std::vector<AddressFamily> windowsEndpointFamilyPreference(
    const std::optional<netmon::DefaultRoute>& ipv4,
    const std::optional<netmon::DefaultRoute>& ipv6);
// "203.0.113.7/32 index=2 gateway=10.99.0.2".
std::vector<std::string> windowsBypassRouteStrings(const std::vector<windowsBypassRoute>& routes);

// The route a bypass route is written and removed as, and the operation of that kind
// ("replace_route" or "delete_route") on it.
windowsRoute bypassRouteRecord(const windowsBypassRoute& b);
windowsOperation bypassRouteOperation(std::string kind, const windowsBypassRoute& b);

}  // namespace velto::packetnet
