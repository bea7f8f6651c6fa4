// The command line's repair of its own user's system proxy: ask the daemon what the proxy should
// be, compare it with what this session really has, set it or switch the program's own proxy off
// under the per-user agent's writer lock, read it back and report the outcome. It runs in the
// command-line process with the calling user's rights; the daemon never writes a user's proxy.
//
//   Result<state::ProxyRepairResult> r =
//       co_await RepairCurrentUserSystemProxyWithOptions(ctx, &client, clock, /*force=*/false);
//
// The system's proxy settings (privileged's replaceable calls), the comparison and text form of
// what is observed, and the writer lock are replaceable functions below. Outcomes that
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

namespace asio = boost::asio;

class Client;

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

// The platform word: "windows", "linux" or another.
extern std::function<std::string()> systemProxyPlatform;
// The pair for a platform word.
extern std::function<proxyMatchFormat(std::string_view platform)> proxyMatchFormatFor;
// The system's settings, shared with the system-proxy scheduler.
using privileged::platformReadSystemProxy;
using privileged::platformSetSystemProxy;
// Runs `write` while holding the per-user agent's writer lock, taken within ctx's deadline.
extern std::function<Status(const Context&, const std::function<Status()>& write)>
    platformWithSystemProxyUserAgentWriterLock;

asio::awaitable<Result<state::ProxyRepairResult>> RepairCurrentUserSystemProxyWithOptions(
    Context ctx, Client* client, Clock& clock, bool force);
Result<state::ProxyRepairResult> repairCurrentUserSystemProxyDesiredWithOptions(
    const Context& ctx, Clock& clock, bool force, const api::SystemProxyDesiredResponse& desired);
Result<state::ProxyRepairResult> repairCurrentUserUnmanagedSystemProxy(
    const Context& ctx, Clock& clock, const proxyMatchFormat& pair, bool force,
    const ObservedProxyState& observed, const api::VeltoProxyOwnershipHints& hints);

}  // namespace velto::control::client
