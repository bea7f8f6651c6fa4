// The Linux network monitor and the primary route selection: which physical interface carries
// the default route of each family, and a signal when routes, addresses or links change.
//
//   auto mon = netmon::New({.executor = pool.executor()});   // in the namespace to watch
//   auto stop = (*mon)->Changed([] { ... read Snapshot again ... });
//   Result<netmon::Primary> p = (*mon)->Snapshot(ctx);
//
// The selection never takes the tunnel the daemon installs: only /0 routes of the main table
// count (the tunnel's default is two /1 halves), and a default route without a real next hop
// (on-link, as a TUN device's is) is passed over. No interface is excluded by name or type.
//
// Ownership and threads: the monitor's sockets belong to the namespace of the thread that made
// it. Events are read on a strand of the executor it is given, and the callbacks run there, one
// at a time: a burst of changes during a callback leaves one more call, never one per change.
// No callback runs once Close has returned; a Close from inside a callback does not wait for
// itself, and a monitor may even be destroyed from one (its event side goes once that callback
// has returned). Snapshot may run on any thread at any time, also after Close; it blocks while it
// reads the kernel's tables.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/netmon.h"
#include "platform/netlink/netlink.h"

namespace velto::netmon {

// The connectivity class of a candidate's interface. Only internet outranks the others; two
// other classes are never compared by metric.
enum class Connectivity { None = 0, Local = 1, Unknown = 2, Internet = 3 };
inline int rank(Connectivity c) { return c == Connectivity::Internet ? 1 : 0; }

// AF_INET6 for 6, AF_INET for any other family.
int netmonKernelFamily(AddressFamily family);
// "IPv4", "IPv6", "unknown".
std::string familyLabel(AddressFamily family);

// A default-route candidate is a row of the route table (platform::netlink::Route); its next hop
// is RTA_GATEWAY, or the first next hop of a multipath route.
using RouteRow = platform::netlink::Route;
struct NextHop {
  int IfIndex = 0;
  platform::netlink::IP Gateway;
};
NextHop rowNextHop(const RouteRow& row);

// The selection's lookups, each replaceable (a test's table needs no kernel). An absent routes,
// ifName or ifUsable lookup is the monitor's own over netlink; an absent ifMetric counts every
// interface as metric 0; an absent ifConn makes every candidate "unknown".
struct Lookups {
  std::function<Result<std::vector<RouteRow>>(const Context&, AddressFamily)> routes;
  std::function<Result<std::string>(int index)> ifName;
  std::function<Result<uint32_t>(AddressFamily, const RouteRow&)> ifMetric;
  std::function<std::pair<Connectivity, Error>(const Context&, AddressFamily, const RouteRow&)>
      ifConn;
  std::function<Result<bool>(AddressFamily, const RouteRow&)> ifUsable;
};

// One line of the monitor's warnings (without the "WARN netmon: " prefix).
using WarnFunc = std::function<void(std::string_view message)>;
// "WARN netmon: <message>\n" on standard error.
void stderrWarn(std::string_view message);

// The best default route of a family among rows (in table order), or the first metric error,
// else the first usable-address error, else ErrDefaultRouteUnavailable. ifUsable must be given.
Result<DefaultRoute> selectDefaultRoute(const Context& ctx, const std::vector<RouteRow>& rows,
                                        AddressFamily family, const Lookups& lookups,
                                        const WarnFunc& warn);
// The family's rows through lookups.routes, then the selection.
Result<DefaultRoute> defaultRoute(const Context& ctx, AddressFamily family, const Lookups& lookups,
                                  const WarnFunc& warn);
// Both families: a family that fails beside one that has a route is left out (with a warning
// unless it only had no route); both failing gives ErrDefaultRouteUnavailable or the other
// errors joined, IPv4's first. A context that ended gives its error, never a partial primary.
Result<Primary> snapshotPrimary(const Context& ctx, const Lookups& lookups, const WarnFunc& warn);

// Whether an address of the interface makes it a usable primary: a unicast address of the
// family that is not unspecified, loopback, multicast or link-local, and is "preferred": no
// tentative, optimistic, failed or deprecated flag (IPv4 has no duplicate address detection).
bool usablePrimaryAddress(const platform::netlink::Address& addr, AddressFamily family);

struct MonitorOptions {
  // Where events are read and the callbacks run (on a strand of its own); required.
  boost::asio::any_io_executor executor;
  // Replacements of the selection's lookups; absent ones are the defaults above.
  Lookups lookups;
  // The interface metric of (family, link index, link name), which the combined metric adds to
  // the route's priority; absent: 0 for every interface. ifMetric in lookups wins over it.
  std::function<Result<uint32_t>(AddressFamily, int index, const std::string& name)>
      interfaceMetric;
  WarnFunc warn;  // none: stderrWarn
  // The event socket's receive queue in bytes; 0: the kernel's default.
  int receiveBuffer = 0;
};

// A monitor of the calling thread's namespace.
Result<std::unique_ptr<Monitor>> New(MonitorOptions opts);

}  // namespace velto::netmon
