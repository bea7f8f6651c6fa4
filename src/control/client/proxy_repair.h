// The command line's repair of its own user's system proxy: ask the daemon what the proxy should
// be, compare it with what this session really has, set it or switch the program's own proxy off
// under the per-user agent's writer lock, read it back and report the outcome. It runs in the
// command-line process with the calling user's rights; the daemon never writes a user's proxy.
//
//   Result<state::ProxyRepairResult> r =
//       co_await RepairCurrentUserSystemProxyWithOptions(ctx, &client, clock, /*force=*/false);
//
// The system's proxy settings, the comparison and text form of what is observed, and the writer
// lock are replaceable functions below; the system-proxy work binds the real ones. Outcomes that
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
#include "state/results.h"

namespace velto::control::client {

namespace asio = boost::asio;

class Client;

// The current user's proxy settings as read from the system.
struct ObservedProxyState {
  bool Representable = true;  // false: the settings cannot be expressed as one request
  bool PACEnabled = false;
  std::string PACURL;
  bool AutoDetect = false;
  bool HTTPEnabled = false, HTTPSEnabled = false, SOCKSEnabled = false;
  std::string HTTPHost, HTTPPort, HTTPSHost, HTTPSPort, SOCKSHost, SOCKSPort;
};

// "off"; "pac " and the URL (or "pac") for the modes pac and auto; "global host:port" when both
// are set, else "global"; any other mode trimmed.
std::string formatProxyRequest(std::string_view mode, std::string_view pac_url,
                               std::string_view host, std::string_view port);

// A platform's comparison of a request with an observed state, and its text of an observed state
// ("unknown" when it cannot be expressed as a request).
struct proxyMatchFormat {
  std::function<bool(const api::ProxyRequest&, const ObservedProxyState&)> match;
  std::function<std::string(const ObservedProxyState&)> format;
};
// The generic pair: the observed state read as a request (a PAC URL, else an HTTP proxy, else
// off; none when not representable) compared field by field.
proxyMatchFormat genericProxyMatchFormat();

// ---- replaceable (bound to this platform's real operations by the system-proxy work) ----

// The platform word: "windows", "linux" or another.
extern std::function<std::string()> systemProxyPlatform;
// The pair for a platform word.
extern std::function<proxyMatchFormat(std::string_view platform)> proxyMatchFormatFor;
extern std::function<Result<ObservedProxyState>(const Context&)> platformReadSystemProxy;
extern std::function<Status(const Context&, const api::ProxyRequest&)> platformSetSystemProxy;
// Runs `write` while holding the per-user agent's writer lock, taken within ctx's deadline.
extern std::function<Status(const Context&, const std::function<Status()>& write)>
    platformWithSystemProxyUserAgentWriterLock;
// Whether the observed PAC URL or HTTP proxy is one the program itself sets.
extern std::function<bool(const ObservedProxyState&, const api::VeltoProxyOwnershipHints&)>
    MatchesVeltoOwnershipHint;

asio::awaitable<Result<state::ProxyRepairResult>> RepairCurrentUserSystemProxyWithOptions(
    Context ctx, Client* client, Clock& clock, bool force);
Result<state::ProxyRepairResult> repairCurrentUserSystemProxyDesiredWithOptions(
    const Context& ctx, Clock& clock, bool force, const api::SystemProxyDesiredResponse& desired);
Result<state::ProxyRepairResult> repairCurrentUserUnmanagedSystemProxy(
    const Context& ctx, Clock& clock, const proxyMatchFormat& pair, bool force,
    const ObservedProxyState& observed, const api::VeltoProxyOwnershipHints& hints);

}  // namespace velto::control::client
