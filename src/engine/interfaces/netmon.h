// The network monitor: a signal on network changes, the primary default routes on demand, and its
// close; a managed monitor also reports its failure and recovers from it.
//
// Ownership and threads: whoever made the monitor owns it and closes it once; Changed may be
// called from any thread and registers fn to run (on the monitor's thread) after each burst of
// changes; Snapshot may block for as long as reading the routes takes and honours the context.
// The capabilities (ErrorReporter, Recoverer) are found with packet::As.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netaddr/netaddr.h"

namespace velto::netmon {

// What a managed monitor answers while its automatic recovery runs.
inline const Error ErrRecovering = Error::Sentinel("network route monitor is recovering");
// The backend stopped watching (its notifications are gone).
inline const Error ErrStopped = Error::Sentinel("network route monitor stopped");
// No default route now.
inline const Error ErrDefaultRouteUnavailable =
    Error::Sentinel("network default route is unavailable");

// An address family: 4 for IPv4, 6 for IPv6.
using AddressFamily = int;

// One default route of the physical network.
struct DefaultRoute {
  AddressFamily Family = 0;
  std::string IfName;
  int IfIndex = 0;
  std::string Gateway;

  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// The primary default route of each family, each possibly absent. A copy is a deep copy; two
// primaries are equal when each family's route is absent in both or equal in every field.
struct Primary {
  std::optional<DefaultRoute> IPv4;
  std::optional<DefaultRoute> IPv6;

  friend bool operator==(const Primary&, const Primary&) = default;

  bool IsZero() const { return !IPv4 && !IPv6; }
  // Whether the family of addr has a route; an IPv4-mapped address counts as IPv4. An unspecified
  // address (what an empty, default-constructed one is) belongs to no family.
  bool SupportsAddr(const boost::asio::ip::address& addr) const {
    boost::asio::ip::address a = netaddr::Unmap(addr);
    if (a.is_unspecified()) return false;
    return a.is_v4() ? IPv4.has_value() : IPv6.has_value();
  }
  // The route of family 4 or 6; none for any other number.
  const std::optional<DefaultRoute>& RouteForFamily(AddressFamily family) const {
    static const std::optional<DefaultRoute> none;
    return family == 4 ? IPv4 : family == 6 ? IPv6 : none;
  }
  // The families that have a route, 4 before 6.
  std::vector<AddressFamily> Families() const {
    std::vector<AddressFamily> out;
    if (IPv4) out.push_back(4);
    if (IPv6) out.push_back(6);
    return out;
  }
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Registers fn for network changes; the returned function unregisters it.
  virtual std::function<void()> Changed(std::function<void()> fn) = 0;
  // The current primary routes; ErrDefaultRouteUnavailable when there are none, ErrStopped when
  // the backend stopped.
  virtual Result<Primary> Snapshot(const Context& ctx) = 0;
  virtual Status Close() = 0;
};

// The monitor's current failure: empty while healthy, ErrRecovering while it recovers, else the
// error that stopped it (wrapping ErrStopped).
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual Error Err() = 0;
};

// Replaces a failed backend monitor at once: (whether it repaired anything, error).
class Recoverer {
 public:
  virtual ~Recoverer() = default;
  virtual std::pair<bool, Error> Recover(const Context& ctx) = 0;
};

}  // namespace velto::netmon
