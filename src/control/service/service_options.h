// What a control service is built from: its options (the store, the clock, the pool, the
// factories of the packet controller and the fake-IP owner, the seams other parts of the daemon
// fill, the tunables), the log hooks it installs, the GUI update download manager it drives, and
// the error sentinels its callers test by identity. service.h builds a Service from them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "base/log_func.h"
#include "control/service/connect_host.h"
#include "control/runtime/orchestrator.h"
#include "control/service/lifecycle_seams.h"
#include "control/service/pac_service.h"
#include "control/service/split_settings.h"
#include "control/service/system_proxy_host.h"
#include "engine/interfaces/dns_guard.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/interfaces/killswitch_guard.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/split_rules.h"
#include "sockets/socketopt/socketopt.h"
#include "state/daemon_status.h"
#include "state/store.h"
#include "update/download.h"

namespace velto::apiutil {
struct BackendEnv;
}

namespace velto::control {

// live observation ran; callers test it by identity.
inline const Error ErrRuntimeChangedDuringLiveStatus =
    Error::Sentinel("runtime changed during live status verification");

// What the download manager's Start answers while a job for another release runs.
inline const Error& ErrGUIUpdateDownloadInProgress = update::ErrGUIUpdateDownloadInProgress;

// The GUI update download manager as the service drives it: one installer download job at a
// time, running in the background under the context Start is given. Safe from any thread.
class releaseChecker;  // update_checks.h

class updateDownloadManager {
 public:
  virtual ~updateDownloadManager() = default;
  // Starts the job for the release: the status at the start. The same release while its job
  // runs gives that job's status; another one ErrGUIUpdateDownloadInProgress.
  virtual Result<state::GUIUpdateDownloadStatus> Start(const Context& ctx, std::string version,
                                                       int64_t expected_version_num) = 0;
  virtual state::GUIUpdateDownloadStatus Status() = 0;
  // Moves a checking, downloading or verifying job to "canceling" and cancels it; the status
  // (unchanged in any other state).
  virtual state::GUIUpdateDownloadStatus Cancel() = 0;
};

// A log hook installer: installs `sink` process-wide and returns the restore function.
using DiagSink = std::function<void(std::string_view level, std::string_view category,
                                    std::string_view message)>;
using LogHookRestore = std::function<void()>;

// The process-wide log sinks the service installs at its start (each into its log) and restores
// at its close, in the order wintun, diagnostic, network. Each method installs `sink` and returns
// the function that restores what was there (none: nothing to restore); its body here is the
// service's own: the diagnostic switch's diaglog::SetLogger, no network configuration logger
// (the service links no network engine) and no TUN device log (this platform's device has no
// log callback; the step is kept for the close order).
//
// Who fills what: the daemon's composition (compose::daemonLogHooks, derived from this class)
// adds the network engine's logger, and withDaemonEngines puts it in when the options carry no
// hooks; hooks a caller gives are kept whole. A test's double (tests/support/scripted_log_hooks.h)
// wraps whichever hooks it is given, the composition's for a test that runs through it, this
// class otherwise, and hands every step it does not script to them.
class ServiceLogHooks {
 public:
  virtual ~ServiceLogHooks() = default;
  virtual LogHookRestore setDiagLogger(DiagSink sink);
  virtual LogHookRestore setNetworkConfigLogger(LogFunc sink);
  virtual LogHookRestore setWintunLogger(LogFunc sink);
};

// The packet controller of the backend, its network snapshots under the recovery root and its
// work on the pool given (the service's).
using ControllerFactory = std::function<Result<std::unique_ptr<packet::Controller>>(
    const std::string& backend, const std::string& recovery_root, IoPool& pool)>;
using FakeIPOwnerFactory =
    std::function<Result<std::unique_ptr<fakeip::Owner>>(const fakeip::PoolOptions& opts)>;

// The node latency probes as the service stops and reports them.
class nodePingControl {
 public:
  virtual ~nodePingControl() = default;
  // Ends the probes under way: with the background context and at close.
  virtual void cancelNodePing() = 0;
  // Whether probes run, for the node view.
  virtual bool nodePingRunning() = 0;
};

struct ServiceOptions {
  std::string version;
  state::Store* store = nullptr;  // shared: the caller keeps it alive until after Close
  std::string lifecycle;          // "unmanaged" when not a lifecycle word
  // Used, not owned; none: the guard of a platform without enforcement.
  killswitch::Guard* killSwitchGuard = nullptr;
  // The process's one DNS guard, which every DNS lock-down backend is to hold by reference, so
  // that a repair's clear reaches what an earlier backend applied. Used, not owned (it lives
  // until the process ends); none: no DNS guard on this platform.
  dnsguard::Guard* dnsGuard = nullptr;
  Clock* clock = nullptr;  // required: every time the service reads or stamps
  // The engines, required (the daemon's composition, daemon/compose, hands in its own): the
  // packet controller, the fake-IP owner and the rule engine's reader and check of the split
  // rule files (used, not owned; it outlives the service).
  ControllerFactory newController;
  FakeIPOwnerFactory newFakeIPOwner;
  const splitrules::Compiler* splitRules = nullptr;
  // The desktop installer's download manager; none: the service's own over
  // guiUpdateDownloadDir, or no manager when that is empty too.
  std::shared_ptr<updateDownloadManager> guiUpdateDownload;
  std::string guiUpdateDownloadDir;  // absolute; the daemon's is "updates" in its ConfigDir
  // The release check of the control API's checks and the automatic schedule; none:
  // update::CheckWithOptions over the backend environment (update_checks.h).
  std::shared_ptr<releaseChecker> releaseChecks;
  // The process-wide log hooks; none: the service's own (ServiceLogHooks).
  std::shared_ptr<ServiceLogHooks> hooks;
  // The control-plane resolver's status; none: no resolver (no "control_plane_dns").
  std::function<state::ControlPlaneDNSStatus()> resolverStatus;
  // Node latency probes. None (and no seams.startNodePing): the service's own ICMP probes;
  // given: the caller's (tests hand in no-ops or a recording fake).
  std::shared_ptr<nodePingControl> nodePing;
  int pid = 0;  // 0: this process's id
  // The backend calls' surroundings; used, not owned (the caller keeps it alive until after
  // Close). None: the service's own apiutil::ServiceBackendEnv on its clock.
  const apiutil::BackendEnv* backendEnv = nullptr;
  // The mark of the daemon's own inet sockets, which the kill switch lets through: run on the
  // PAC listener, the exit-IP probes' sockets and, through the connections, the tunnel client's
  // and the local proxy's. None: unmarked (a process without CAP_NET_ADMIN, tests).
  socketopt::SocketControlFunc socketMark;
  // Why this process cannot own the kill switch (it cannot change the packet filter: a user's
  // own daemon), or empty. Set: the start-up reconcile is not tried and this is logged once.
  std::string killSwitchUnavailable;
  // The process's I/O pool, which the backend calls, the catalog refresh loop, the exit-IP probes,
  // the PAC service and the service's worker coroutines run on, with their blocking calls on its
  // blocking side; used, not owned (it outlives the service). None: a small pool of the
  // service's own, for a service built alone (a benchmark, the fuzz harness).
  IoPool* ioPool = nullptr;
  // The URLs under which applications reach the proxy and the PAC file, for the status; none:
  // proxyAccessURLs over the machine's LAN addresses.
  ProxyAccessURLsFunc proxyAccessURLs;
  // The host of the web purchase page; empty: the built-in one.
  std::string purchaseWebHost;
  // The public IP echo services the exit-IP probe asks first ("https://<host>/?format=json"), one
  // per family; empty: only the backend's user-IP endpoint answers for that family.
  std::string exitIPEchoHostIPv4;
  std::string exitIPEchoHostIPv6;
  // How long Close waits for the queued node channel releases before it abandons them (so that a
  // stop does not leave the backend counting this device's session, nor hang on a backend that
  // never answers).
  Duration remoteDisconnectCloseWait = std::chrono::seconds(5);
  // The time limit of one node channel release at the backend.
  Duration remoteDisconnectRequestTimeout = std::chrono::seconds(30);
  // How long after the refresh loop starts a due catalog is fetched.
  Duration catalogRefreshStartupDelay = std::chrono::seconds(5);
  // The start-up auto-connect's back-off: 5 s doubling up to 300 s.
  Duration startupAutoConnectRetryBaseDelay = std::chrono::seconds(5);
  Duration startupAutoConnectRetryMaxDelay = std::chrono::seconds(300);
  // The system-proxy host's settings store, agents' folder and nudge.
  systemProxyHostOptions systemProxy;
  // The callees other parts of the daemon, or a test, replace (lifecycle_seams.h); none: the
  // production ones.
  std::shared_ptr<ServiceSeams> seams;
  // The split settings' prefetches of the built-in lists and regional zones.
  splitPrefetchSeams splitPrefetch;
  // Builds connection orchestration over the finished service's host; none: every connect
  // answers ErrControlRouteNotImplemented.
  std::function<std::unique_ptr<connectionOrchestrator>(ConnectHost&)> newConnections;
};

}  // namespace velto::control
