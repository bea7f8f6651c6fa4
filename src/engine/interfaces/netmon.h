// The network monitor: a signal on network changes, the primary default routes on demand, and its
// close; a managed monitor also reports its failure and recovers from it.
//
// Ownership and threads: whoever made the monitor owns it and closes it once; Changed may be
// called from any thread and registers fn to run (on the monitor's thread) after each burst of
// changes; Snapshot may block for as long as reading the routes takes and honours the context.
// The capabilities (ErrorReporter, Recoverer) are found with packet::As.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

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

// The primary default route of each family, each possibly absent.
struct Primary {
  std::optional<DefaultRoute> IPv4;
  std::optional<DefaultRoute> IPv6;

  friend bool operator==(const Primary&, const Primary&) = default;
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
