// The live connection record and the start-up auto-connect fields, as far as the status and the
// close sequence read them. Connection orchestration fills and changes them; the fields noted
// "under mu" are read and written only with the service's state lock held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "engine/interfaces/runtime.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "traffic/traffic.h"

namespace velto::control {

// Raised once when an exit-IP probe ends (exit_ip.cpp).
struct vpnExitIPSignal;

struct runtimeState {
  std::string source;  // "node", "smart", "profile", "config", ...
  std::string target;
  std::optional<state::SmartMatch> match;
  std::string protocol;  // "veltovpn", "wireguard", "veltosocks", ...
  Time connectedSince;
  Time trafficStarted;
  std::string profileID;
  std::string nodeID;
  std::optional<state::Node> node;
  std::vector<state::Listener> listeners;
  std::string apiBaseURL;
  // The account a node or smart connection was authorised for (veltoVPNNodeAccountForState of
  // the state it was made with) and the node-credential epoch it saw.
  std::string accountDeviceID;
  std::string accountUserNumber;
  uint64_t credentialEpoch = 0;
  // The running engine; for a composite runtime its packet and proxy parts hang below it.
  std::shared_ptr<packet::Runtime> runtime;
  // Totals of proxy parts replaced during the connection (only "payload" ones), so the
  // connection's totals carry on across a listener restart.
  traffic::Totals retiredProxyTraffic;
  // The connection's own context: it ends when the connection is torn down, and with it every
  // task that serves the record.
  Context ctx;
  // Under mu: the cancel of a running node-credential refresh.
  std::optional<CancelFunc> nodeRefreshCancel;
  // Under mu: the exit-IP probe's record (exit_ip.cpp). The published status is replaced whole,
  // never changed in place; a probe publishes only while its generation is the latest; the
  // done signal of the latest probe is kept after it ends; at most one probe waits behind the
  // running one (full wins over missing-only); the revision is the tunnel upstream's when the
  // published addresses were seen, stale when the upstream moved while they were looked up.
  std::optional<state::VPNExitIPStatus> vpnExitIPs;
  uint64_t exitIPGeneration = 0;
  std::shared_ptr<vpnExitIPSignal> exitIPProbeDone;
  bool exitIPPendingFull = false;
  bool exitIPPendingMissing = false;
  uint64_t exitIPRevision = 0;
  bool exitIPStale = false;
};

// One cached node authorisation: the node, the base URL that answered, and its connect data.
struct veltoVPNNodeCredential {
  std::string nodeID;
  std::string apiBaseURL;
  // The account a node or smart connection was authorised for (veltoVPNNodeAccountForState of
  // the state it was made with) and the node-credential epoch it saw.
  std::string accountDeviceID;
  std::string accountUserNumber;
  uint64_t credentialEpoch = 0;
  std::string connectData;
};

// The start-up auto-connect's progress (its attempt logic belongs to connection orchestration).
struct startupAutoConnectState {
  std::mutex mu;
  bool pending = false;
  bool running = false;
  int attempt = 0;
  TimerHandle retryTimer;
  bool retryArmed = false;
  std::optional<CancelFunc> attemptCancel;
};

// The packet part of a runtime: for a composite runtime its local-proxy part, which is what the
// observation asks for monitor errors and proxy diagnostics.
std::shared_ptr<packet::Runtime> proxyRuntimeOf(const std::shared_ptr<packet::Runtime>& rt);

}  // namespace velto::control
