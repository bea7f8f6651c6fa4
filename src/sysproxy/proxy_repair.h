// The repair of one user's system proxy: what the proxy should be compared with what this session
// really has, set or the program's own proxy switched off under the per-user agent's writer lock,
// read back and the outcome reported. The command line runs it for its own user (asking the
// daemon for the desire first), and a per-user daemon for the user it runs as; it always runs
// with that user's rights, and the service daemon never writes a user's proxy.
//
//   Result<state::ProxyRepairResult> r =
//       co_await RepairCurrentUserSystemProxyWithOptions(ctx, &client, clock, sys,
//       /*force=*/false);
//
// The system's proxy settings and the writer lock come in `proxyRepairPlatform`, which the
// caller binds (to its process's settings store and the agent's writer lock; a test to its
// fakes); the comparison and text form of what is observed are replaceable below. Outcomes that
// name a state ("verify_failed", "externally_managed") are results; only a failed daemon call,
// a failed first read and a failed lock or write are errors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/api/records.h"
#include "privileged/privileged.h"
#include "state/results.h"

namespace velto::control::client {
class Client;
}  // namespace velto::control::client

namespace velto::sysproxy {

namespace asio = boost::asio;
namespace api = control::api;

// The current user's proxy settings as read from the system.
using ObservedProxyState = privileged::ObservedProxyState;

// A platform's comparison of a request with an observed state, and its text of an observed state
// ("unknown" when it cannot be expressed as a request).
struct proxyMatchFormat {
  std::function<bool(const api::ProxyRequest&, const ObservedProxyState&)> match;
  std::function<std::string(const ObservedProxyState&)> format;
};
// The pair of a platform word: "windows" and "linux" read an HTTP proxy alone as a global
// setting, any other word only what every platform can express.
proxyMatchFormat proxyMatchFormatForPlatform(std::string_view platform);

// ---- replaceable (bound to this platform's real operations by the system-proxy work) ----

// The platform word: "windows", "linux" or another; a leaf seam of the platform. A test puts
// another platform's word there.
extern std::function<std::string()> systemProxyPlatform;
// The pair for a platform word (proxyMatchFormatForPlatform); a test puts a fixed pair there.
extern std::function<proxyMatchFormat(std::string_view platform)> proxyMatchFormatFor;
// What the repair reads, writes and locks. This class's own methods are a platform with none of
// them: each fails with ErrControlRouteNotImplemented. storeProxyRepairPlatform reads and writes a
// settings store.
class proxyRepairPlatform {
 public:
  virtual ~proxyRepairPlatform() = default;
  // The user's settings.
  virtual Result<ObservedProxyState> read(const Context& ctx) const;
  virtual Status set(const Context& ctx, const api::ProxyRequest& req) const;
  // Runs `write` while holding the per-user agent's writer lock, taken within ctx's deadline.
  virtual Status withWriterLock(const Context& ctx, const std::function<Status()>& write) const;
};

// The user's settings in a store (privileged::ReadSystemProxyState and Client over it); the
// writer lock is the deriving class's (none here).
class storeProxyRepairPlatform : public proxyRepairPlatform {
 public:
  Result<ObservedProxyState> read(const Context& ctx) const override;
  Status set(const Context& ctx, const api::ProxyRequest& req) const override;

 protected:
  // The store, made or found on the first use.
  virtual platform::sysproxy::UserProxyStore& store() const = 0;
};

asio::awaitable<Result<state::ProxyRepairResult>> RepairCurrentUserSystemProxyWithOptions(
    Context ctx, control::client::Client* client, Clock& clock, const proxyRepairPlatform& sys,
    bool force);
Result<state::ProxyRepairResult> repairCurrentUserSystemProxyDesiredWithOptions(
    const Context& ctx, Clock& clock, const proxyRepairPlatform& sys, bool force,
    const api::SystemProxyDesiredResponse& desired);
Result<state::ProxyRepairResult> repairCurrentUserUnmanagedSystemProxy(
    const Context& ctx, Clock& clock, const proxyRepairPlatform& sys, const proxyMatchFormat& pair,
    bool force, const ObservedProxyState& observed, const api::VeltoProxyOwnershipHints& hints);

}  // namespace velto::sysproxy
