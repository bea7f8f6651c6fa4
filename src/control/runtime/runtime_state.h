// The live connection record, as far as the status and the close sequence read it. Connection
// orchestration fills and changes it; the fields noted "under mu" are read and written only with
// the service's state lock held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/runtime/node_credentials.h"
#include "engine/interfaces/netmon.h"
#include "engine/interfaces/runtime.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "traffic/traffic.h"

namespace velto::connectconfig {
struct VeltosocksLocalConfig;
}

namespace velto::control {

// Raised once when an exit-IP probe ends (exit_ip_prober.h).
struct vpnExitIPSignal;
// Its once-only local teardown (runtime_slot.h).
struct runtimeLocalTeardown;
// A background node-credential refresh (connection orchestration's).
struct veltoVPNNodeRefresh;

struct runtimeState {
  std::string source;  // "node", "smart", "profile", "config", ...
  std::string target;
  std::optional<state::SmartMatch> match;
  std::string protocol;  // "veltovpn", "wireguard", "veltosocks", ...
  Time connectedSince;
  Time trafficStarted;
  std::string configPath;
  std::string profileID;
  std::string nodeID;
  // The mode the runtime was started for (the runtime mode of its connect).
  state::ModeState appliedMode;
  // Whether the connection runs on a fresh backend authorization (not a remembered credential).
  bool nodeAuthorized = false;
  // The WireGuard peer endpoints in use, the server candidates of a node configuration and the
  // position of the first endpoint among them (-1: not among them).
  std::vector<std::string> wireGuardEndpoints;
  std::vector<std::string> wireGuardCandidates;
  int wireGuardCandidateIndex = 0;
  std::optional<state::Node> node;
  std::vector<state::Listener> listeners;
  // The uid of the service-socket caller whose connect started the record (kept across the
  // daemon's own relaunches of it); none when the daemon connected on its own. Only this caller
  // or an administrator may move the listeners off loopback (proxy_listeners.cpp).
  std::optional<uint32_t> ownerUID;
  std::string apiBaseURL;
  // The scope a node or smart connection was authorized under (empty for files and profiles).
  veltoVPNNodeScope nodeScope;
  // Under mu: the channel release prepared when the record was committed or last switched to a
  // new node credential; used once the account changed, so the channel is released with the
  // credentials of the account that owns it.
  std::optional<remoteDisconnectRequest> disconnectRequest;
  // The running engine; for a composite runtime its packet and proxy parts hang below it. Under
  // mu once the record is live: a listener restart replaces it (or a composite's proxy part).
  std::shared_ptr<packet::Runtime> runtime;
  // The cancel of `ctx` (below); called when the record is closed.
  std::optional<CancelFunc> cancel;
  // Under mu: a private copy of the veltosocks configuration that serves the listeners (none
  // without a local proxy); a listener restart starts the proxy again from it.
  std::shared_ptr<connectconfig::VeltosocksLocalConfig> proxyCfg;
  // The record's once-only local teardown, linked when the record leaves the slot (under the
  // runtime slot's own lock).
  std::shared_ptr<runtimeLocalTeardown> localTeardown;
  // Totals of proxy parts replaced during the connection (only "payload" ones), so the
  // connection's totals carry on across a listener restart.
  traffic::Totals retiredProxyTraffic;
  // The connection's own context: it ends when the connection is torn down, and with it every
  // task that serves the record.
  Context ctx;
  // Under mu: the cancel of a running node-credential refresh, and that refresh (identity only;
  // set and cleared together).
  std::optional<CancelFunc> nodeRefreshCancel;
  std::shared_ptr<veltoVPNNodeRefresh> nodeRefresh;
  // Under mu: the cancel of the record's session heartbeat (left set after it ended).
  std::optional<CancelFunc> heartbeatCancel;
  // Under mu: the exit-IP prober's record (exit_ip_prober.h). The published status is replaced
  // whole, never changed in place; a probe publishes only while its generation is the latest;
  // the done signal of the latest probe is kept after it ends; at most one probe waits behind
  // the running one (full wins over missing-only); the revision is the tunnel upstream's when
  // the published addresses were seen, stale when the upstream moved while they were looked up
  // (or the probe failed).
  std::optional<state::VPNExitIPStatus> vpnExitIPs;
  uint64_t exitIPGeneration = 0;
  std::shared_ptr<vpnExitIPSignal> exitIPProbeDone;
  bool exitIPPendingFull = false;
  bool exitIPPendingMissing = false;
  uint64_t exitIPRevision = 0;
  bool exitIPStale = false;
};

// The start-up auto-connect's progress (its attempt logic belongs to connection orchestration).
// The packet part of a runtime: for a composite runtime its local-proxy part, which is what the
// observation asks for monitor errors and proxy diagnostics.
std::shared_ptr<packet::Runtime> proxyRuntimeOf(const std::shared_ptr<packet::Runtime>& rt);

// "local proxy network monitor is recovering" for the recovering error, else the stopped text
// with the error's URLs redacted.
std::string networkMonitorFailureReason(const Error& err);

}  // namespace velto::control
