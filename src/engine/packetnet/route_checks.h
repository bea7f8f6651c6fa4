// The read-only checks of the routing table that the network handle makes: whether a tunnel
// route or a bypass route still stands as it was written, which interface the table uses for a
// route, the tunnel routes the table lacks (for status), and the row the system would use for an
// address (for route trace). Nothing here changes the machine.
//
//   windowsRouteTableReader reader(api);     // one per repair pass or check
//   Result<windowsRouteCheck> c = windowsInterfaceRouteOperationActive(ctx, reader, route, tunnel);
//
// A reader reads each family's table at most once and keeps what it read, an error included, so
// every check of a family in one pass sees the same table and a failed read fails them all.
//
// Threads: a reader belongs to one pass on one thread; the functions have no state.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/netconfig/plan.h"
#include "engine/packetnet/builder.h"
#include "engine/packetnet/network_api.h"

namespace velto::packetnet {

class windowsRouteTableReader {
 public:
  explicit windowsRouteTableReader(std::shared_ptr<windowsNetworkAPI> api) : api_(std::move(api)) {}
  // The rows of the family's table, read on first use; the list stays the reader's.
  Result<const std::vector<windowsRoute>*> entriesFor(const Context& ctx, bool ipv6);
  // The interface the table uses for exactly the route's destination (windowsRouteTableInterface).
  Result<std::string> interfaceFor(const Context& ctx, const netconfig::Route& route,
                                   const windowsInterfaceRef& tunnel);

 private:
  std::shared_ptr<windowsNetworkAPI> api_;
  std::map<std::string, std::vector<windowsRoute>> entries_;  // "inet", "inet6"
  std::map<std::string, Error> errors_;
};

// The name of the interface of the first row for exactly target: its alias; the expected name
// when it is the tunnel's (by InterfaceIndex, LUID or index); else "#<index>"; "" for a row
// without an index or for no row.
std::string windowsRouteTableInterface(const std::vector<windowsRoute>& rows,
                                       const netaddr::Prefix& target, const std::string& name,
                                       const windowsInterfaceRef& tunnel);
// Whether a table row is on the tunnel: by alias when both have one, else by InterfaceIndex,
// else by LUID, else by index, each only where both sides have it.
bool windowsRouteMatchesInterface(const windowsRoute& row, const windowsInterfaceRef& tunnel);
// The next hops equal, an absent one read as the unspecified address of the target's family.
bool windowsRouteGatewaysEqual(const windowsRoute& a, const windowsRoute& b);
// "via 10.0.0.1 index=7 interface=velto0", the parts a route has.
std::string windowsRouteActual(const windowsRoute& route);
// "via 10.99.0.2 index=2"; the index always.
std::string windowsBypassRouteExpected(const windowsBypassRoute& route);

struct windowsRouteCheck {
  bool active = false;
  std::string actual;  // the deciding row's windowsRouteActual; "" without one
};
// The first row for the expected target decides: on the tunnel with the expected gateway.
Result<windowsRouteCheck> windowsInterfaceRouteOperationActive(const Context& ctx,
                                                               windowsRouteTableReader& reader,
                                                               const windowsRoute& expected,
                                                               const windowsInterfaceRef& tunnel);
// Any row for the target with the bypass route's index and gateway; else the first non-empty
// actual text among the rows for the target.
Result<windowsRouteCheck> windowsBypassRouteActive(const Context& ctx,
                                                   windowsRouteTableReader& reader,
                                                   const windowsBypassRoute& route);
// The routes naming an interface that the table does not carry on it, as "<route> missing",
// "<route> probe_error" or "<route> actual=<interface>"; the table is read with a 2 s bound of
// its own on clock, whatever the caller's context.
std::vector<std::string> windowsMissingInterfaceRoutes(std::shared_ptr<windowsNetworkAPI> api,
                                                       const std::vector<netconfig::Route>& routes,
                                                       const windowsInterfaceRef& tunnel,
                                                       Clock& clock);
// The row the system uses for addr: the longest prefix holding it, then the lower metric, then
// the first in table order.
std::optional<windowsRoute> windowsBestRouteForAddr(const std::vector<windowsRoute>& rows,
                                                    const netaddr::IPText& addr);

}  // namespace velto::packetnet
