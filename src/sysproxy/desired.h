// What the current user's system proxy ought to be, and which settings count as the program's
// own, worked out from a snapshot of the daemon's state: the mode's system-proxy toggle, the
// transport, whether a local proxy runtime is live, the PAC port and version and the listeners.
//
//   systemProxySchedulerSnapshot snap = svc.systemProxySchedulerSnapshot();
//   Result<systemProxySchedulerDesiredState> d = systemProxySchedulerDesired(snap);
//   privileged::VeltoProxyOwnershipHints h = systemProxyOwnershipHints(snap);
//
// Pure functions over the copy they are given; callable from any thread without locks.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "privileged/records.h"
#include "state/mode.h"
#include "state/persistent_state.h"

namespace velto::privileged {
struct ObservedProxyState;
}

namespace velto::sysproxy {

using privileged::ProxyRequest;
using privileged::VeltoProxyOwnershipHints;

// The daemon's view of what the desire depends on.
struct systemProxySchedulerSnapshot {
  state::PersistentState state;  // only its mode is read
  // A runtime is live and its protocol is neither "veltovpn" nor "wireguard".
  bool runtimeActive = false;
  // The live runtime's listener rows, else the stored ones (no default rows).
  std::vector<state::Listener> listeners;
};

struct systemProxySchedulerDesiredState {
  bool managed = false;  // the program wants to control the setting
  bool lock = false;     // and enforce it
  ProxyRequest request;  // meaningful when managed
};

// (request, managed); not managed means the user's settings are left alone, an error that the
// desire cannot be worked out now ("pac port is not ready", "no shared socks5 listener
// configured", "parse shared proxy address %q: %w").
Result<std::pair<ProxyRequest, bool>> desiredSystemProxyRequest(
    bool runtimeActive, const std::vector<state::Listener>& listeners,
    const state::PersistentState& st);
// A plain global proxy expresses the mode: all traffic proxied, the local network included.
bool proxyModeCanUseGlobalSystemProxy(const state::ModeState& mode);
// The current PAC URL, or empty while no PAC port is stored.
std::string pacURLForModeAndListeners(const std::vector<state::Listener>& listeners,
                                      const state::ModeState& mode);
// The PAC URLs that count as the program's: the current one and that of the previous version.
std::vector<std::string> veltoPACOwnershipURLs(const std::vector<state::Listener>& listeners,
                                               const state::ModeState& mode);
// The first socks5 row's host (loopback for unspecified) and port text.
Result<std::pair<std::string, std::string>> sharedProxyEndpoint(
    const std::vector<state::Listener>& listeners);
// Never fails: a missing endpoint leaves HTTPProxyEndpoints empty.
VeltoProxyOwnershipHints systemProxyOwnershipHints(const systemProxySchedulerSnapshot& snap);

// The desired state of a snapshot: the zero state when not managed; lock for the toggle "lock".
Result<systemProxySchedulerDesiredState> systemProxySchedulerDesired(
    const systemProxySchedulerSnapshot& snap);
// Whether the fallback poll reconciles: always under "lock", under "on" only while a local proxy
// runtime of the proxy transport is live.
bool systemProxySchedulerShouldPoll(const systemProxySchedulerSnapshot& snap);
using proxyMatchFunc =
    std::function<bool(const privileged::ObservedProxyState&, const ProxyRequest&)>;
// The actual setting against a desire; for an unmanaged one, whether the setting is off.
bool systemProxySchedulerMatchActual(const proxyMatchFunc& match,
                                     const privileged::ObservedProxyState& actual,
                                     const systemProxySchedulerDesiredState& desired);
bool systemProxySchedulerDesiredEqual(const systemProxySchedulerDesiredState& a,
                                      const systemProxySchedulerDesiredState& b);

}  // namespace velto::sysproxy
