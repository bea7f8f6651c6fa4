// The control service: the daemon's one owner of state. It holds the published copy of the
// persistent state, the live runtime record, the log ring, the packet controller, the fake-IP
// owner, the kill-switch guard and the worker group, and assembles the daemon status, its
// observation cache, the read-only views and the doctor from them.
//
//   ServiceOptions opts{.version = "1.2.3", .store = &store, .lifecycle = "systemd",
//                       .clock = &clock};
//   Result<std::unique_ptr<Service>> svc = NewServiceWithOptions(std::move(opts));
//   (*svc)->setBackgroundContext(daemon_ctx);
//   state::DaemonStatus st = (*svc)->StatusForCaller(caller);   // cached form, never waits
//   (*svc)->Close();
//
// Locks, outermost first (a thread holding several takes them in this order): the runtime
// command lock, the state-refresh lock, the store's own locks, `mu` (read-write: the published
// state, the runtime record and its revision, node credentials, the last catalog-refresh error),
// the short field locks (background context, worker admission, local teardowns, agents, start-up
// auto-connect), and the log ring's lock innermost: Log may be called under any of them.
//
// The published state is an immutable shared value: readers copy the pointer under `mu` taken
// for reading and work on it outside the lock; it is only ever replaced as a whole, and never by
// a snapshot older (by store revision) than the one held.
//
// Threads: every method may be called from any request thread. Close runs once, after the
// daemon stopped serving; the destructor closes a service that was not closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "config/config.h"
#include "control/service/caller.h"
#include "control/service/log_ring.h"
#include "control/service/observation.h"
#include "control/service/published_state.h"
#include "control/service/runtime_state.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/interfaces/killswitch_guard.h"
#include "engine/interfaces/netmon.h"
#include "engine/interfaces/packet.h"
#include "state/daemon_status.h"
#include "state/log_entry.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::control {

// What live verification answers when the runtime or the kill-switch guard changed while the
// live observation ran; callers test it by identity.
inline const Error ErrRuntimeChangedDuringLiveStatus =
    Error::Sentinel("runtime changed during live status verification");

// The GUI update download manager as the service drives it (the update wave fills the slot).
class updateDownloadManager {
 public:
  virtual ~updateDownloadManager() = default;
  // Moves a checking, downloading or verifying job to "canceling" and cancels it.
  virtual void Cancel() = 0;
};

// A log hook installer: installs `sink` process-wide and returns the restore function.
using LogSink = std::function<void(std::string_view level, std::string_view message)>;
using DiagSink = std::function<void(std::string_view level, std::string_view category,
                                    std::string_view message)>;
using LogHookRestore = std::function<void()>;

struct ServiceHooks {
  // The diagnostic log switch's sink; default diaglog::SetLogger.
  std::function<LogHookRestore(DiagSink)> setDiagLogger;
  // The network configuration's logger; default: none installed yet (no such code here).
  std::function<LogHookRestore(LogSink)> setNetworkConfigLogger;
  // The TUN device's log output; this platform's device has no log callback, so the slot is a
  // no-op kept for the close order.
  std::function<LogHookRestore(LogSink)> setWintunLogger;
};

using ControllerFactory = std::function<Result<std::unique_ptr<packet::Controller>>(
    const std::string& backend, const std::string& recovery_root)>;
using FakeIPOwnerFactory =
    std::function<Result<std::unique_ptr<fakeip::Owner>>(const fakeip::PoolOptions& opts)>;

struct ServiceOptions {
  std::string version;
  state::Store* store = nullptr;  // shared: the caller keeps it alive until after Close
  std::string lifecycle;          // "unmanaged" when not a lifecycle word
  // Used, not owned; none: the guard of a platform without enforcement.
  killswitch::Guard* killSwitchGuard = nullptr;
  Clock* clock = nullptr;             // required: every time the service reads or stamps
  ControllerFactory newController;    // none: NewControllerWithRecoveryRoot
  FakeIPOwnerFactory newFakeIPOwner;  // none: the inert owner
  std::shared_ptr<updateDownloadManager> guiUpdateDownload;  // none: no download manager yet
  ServiceHooks hooks;
  // The control-plane resolver's status; none: no resolver (no "control_plane_dns").
  std::function<state::ControlPlaneDNSStatus()> resolverStatus;
  // Node latency probes: cancelled with the background context and at close; running flag for
  // the node view. None: no probes.
  std::function<void()> cancelNodePing;
  std::function<bool()> nodePingRunning;
  int pid = 0;  // 0: this process's id
};

class Service;

// ---- package-level function variables (bound before the service starts; replaced whole) ----

// The doctor's checks over the file locations and one status.
extern std::function<state::DoctorReport(const config::Paths&, const state::DaemonStatus&)>
    BuildDoctorReport;
// The URLs under which applications reach the proxy and the PAC file.
extern std::function<std::vector<state::ProxyAccessURL>(
    const std::vector<state::Listener>& listeners, bool proxy_active,
    const std::optional<state::NetworkConfigStatus>& network, const state::ModeState& mode)>
    proxyAccessURLsForStatus;
// The start-up recovery connect of the start-up auto-connect attempt.
extern std::function<std::pair<state::DaemonStatus, Error>(const Context&, Service&)>
    startupRecoveryConnect;
// The monitor a failed start-up auto-connect waits on before it retries.
extern std::function<Result<std::unique_ptr<netmon::Monitor>>()>
    newStartupAutoConnectNetworkMonitor;

Result<std::unique_ptr<Service>> NewServiceWithOptions(ServiceOptions opts);

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- identity ----
  int PID() const { return pid_; }
  const std::string& Version() const { return version_; }
  const state::DaemonLifecycle& Lifecycle() const { return lifecycle_; }
  const config::Paths& Paths() const { return paths_; }
  Time Started() const { return started_; }

  // ---- logging ----
  void Log(std::string_view level, std::string_view message);
  std::vector<state::LogEntry> Logs();
  Result<state::LogClearResult> ClearLogs();
  const std::string& logPath() const { return log_book_.path(); }

  // ---- state ownership ----
  // The published snapshot; never changed in place.
  std::shared_ptr<const state::PersistentState> stateSnapshot() const;
  void setState(state::PersistentState st);
  void setStateLocked(std::shared_ptr<const publishedState> st);  // caller holds mu
  void syncStateFromStoreBestEffort();
  uint64_t nodeCredentialEpoch() const;
  // Cached node authorisations; thrown away (and the epoch raised) when the account changes.
  void rememberNodeCredential(veltoVPNNodeCredential cred);
  size_t nodeCredentialCount() const;

  // ---- background context and workers ----
  // None clears it, first cancelling the node ping and the GUI update download.
  void setBackgroundContext(std::optional<Context> ctx);
  Context backgroundContext() const;
  // Runs fn as a counted worker on a thread of its own; false (nothing run) once admission
  // stopped.
  bool startWorker(std::function<void()> fn);
  void stopWorkerAdmission();
  // A worker whose context ends with the catalog-refresh context or with `ctx`, whichever first.
  bool startCatalogRefreshWorker(const Context& ctx, std::function<void(const Context&)> fn);

  // ---- the live runtime (connection orchestration sets it) ----
  // Sets or clears the live runtime; raises the runtime revision.
  void setRuntime(std::shared_ptr<runtimeState> rt);
  std::shared_ptr<runtimeState> runtime() const;
  uint64_t runtimeRevision() const;
  // Takes the runtime command lock, first cancelling the checks that give way to commands.
  std::unique_lock<std::mutex> lockRuntimeCommand();
  void setRuntimeCheckCancels(std::optional<CancelFunc> wireguard_switch,
                              std::optional<CancelFunc> node_upstream_check);
  // True once a finished local runtime teardown recorded an error (until the daemon restarts).
  bool localRuntimeTeardownFailed() const { return local_teardown_failed_.load(); }
  void recordLocalRuntimeTeardownError(const Error& err);
  startupAutoConnectState& startupAutoConnect() { return auto_connect_; }
  // "connecting", "retrying", "queued" or empty.
  std::string startupAutoConnectStatus();
  systemProxyAgents& agents() { return agents_; }

  // ---- kill-switch status ----
  std::function<void()> beginStatusGuardChange();
  bool statusGuardObservationCurrent(uint64_t guard_revision) const;
  state::KillSwitchStatus killSwitchStatusForModeState(const Context& ctx,
                                                       const state::ModeState& mode,
                                                       const state::KillSwitchState& st);

  // ---- status ----
  // The cached form: never waits for an observation.
  state::DaemonStatus StatusForCaller(const controlCaller& caller);
  // The live form for command replies (empty caller).
  state::DaemonStatus LiveStatus();
  // The one builder: the status and the live runtime's network monitor error, or (live form)
  // ErrRuntimeChangedDuringLiveStatus.
  std::pair<state::DaemonStatus, Error> statusAndMonitorErrorForCaller(bool live,
                                                                       const controlCaller& caller);
  std::optional<state::PACStatus> observePACStatus(const std::vector<state::Listener>& listeners,
                                                   bool proxy_active, const state::ModeState& mode);
  // "refreshing", "failed", "stale" or "fresh".
  std::string catalogRefreshStatus(bool stale, bool failed);
  void setCatalogRefreshLastError(std::string text);

  // ---- status observation ----
  statusObservation statusObservationFor(bool live, const statusObservationInput& in);
  statusObservation observeStatus(const Context& ctx, const statusObservationInput& in);
  void publishStatusObservation(const Context& ctx, std::shared_ptr<const statusObservation> obs);
  std::shared_ptr<const statusObservation> publishedObservation() const {
    return status_details_.load();
  }
  bool statusSampling() const { return status_sampling_.load(); }

  // ---- views and doctor ----
  state::NodesResponse Nodes();
  state::NodesResponse nodesResponse(const std::optional<state::Node>& connected,
                                     const state::PersistentState& st);
  state::CatalogGroupsResponse NodeGroups();
  Result<state::CatalogGroupMatch> ShowNodeGroup(std::string_view group);
  state::ProfilesResponse Profiles();
  state::DoctorReport DoctorForCaller(const controlCaller& caller);

  // ---- close ----
  // Stops admission, cancels refreshes and pings, closes the engines, waits for the workers,
  // restores the log hooks (TUN device, diagnostic sink, network configuration, in this order)
  // and closes the log ring last. Runs once; later calls do nothing.
  Status Close();

 private:
  friend Result<std::unique_ptr<Service>> NewServiceWithOptions(ServiceOptions opts);
  Service(Clock& clock, std::string log_path);

  std::optional<state::Node> connectedNodeLocked() const;
  killswitch::Guard& guard();
  state::DaemonStatus assembleStatus(bool live, const controlCaller& caller, Error* monitor_error,
                                     statusObservationInput* input_out);

  Clock& clock_;
  std::string version_;
  state::DaemonLifecycle lifecycle_;
  Time started_;
  int pid_ = 0;
  state::Store* store_ = nullptr;
  config::Paths paths_;

  // Guarded by mu_.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const publishedState> state_;
  std::shared_ptr<runtimeState> runtime_;
  uint64_t runtime_revision_ = 0;
  uint64_t node_credential_epoch_ = 0;
  std::vector<veltoVPNNodeCredential> node_credentials_;
  std::string catalog_refresh_last_error_;

  std::mutex state_refresh_mu_;
  std::mutex runtime_command_mu_;
  std::atomic<int32_t> runtime_command_waiters_{0};
  std::mutex runtime_check_mu_;
  std::optional<CancelFunc> wireguard_switch_cancel_, node_upstream_check_cancel_;
  std::atomic<bool> local_teardown_failed_{false};

  std::unique_ptr<packet::Controller> packet_controller_;
  std::unique_ptr<fakeip::Owner> fakeip_owner_;
  killswitch::Guard* kill_switch_guard_ = nullptr;  // the caller's, when given
  std::unique_ptr<killswitch::Guard> default_guard_;

  // Status observation.
  std::atomic<std::shared_ptr<const statusObservation>> status_details_;
  std::atomic<bool> status_sampling_{false};
  std::atomic<uint64_t> guard_observation_revision_{0};
  std::atomic<int32_t> guard_changes_in_flight_{0};

  // Catalog refresh: the parent of its workers and of the background observation.
  Context catalog_refresh_ctx_;
  CancelFunc catalog_refresh_cancel_;
  std::mutex catalog_refresh_schedule_mu_;
  bool catalog_refresh_scheduled_ = false;  // guarded by catalog_refresh_schedule_mu_
  std::atomic<bool> catalog_refresh_active_{false};

  std::function<void()> cancel_node_ping_;
  std::function<bool()> node_ping_running_;
  std::shared_ptr<updateDownloadManager> gui_update_download_;
  std::function<state::ControlPlaneDNSStatus()> resolver_status_;

  // Logging.
  logRing logs_;
  logBook log_book_;
  LogHookRestore diag_log_restore_, packet_log_restore_, wintun_log_restore_;

  // Background work.
  mutable std::shared_mutex background_mu_;
  std::optional<Context> background_ctx_;
  std::mutex worker_mu_;
  bool workers_closing_ = false;  // guarded by worker_mu_
  WorkerGroup workers_;

  startupAutoConnectState auto_connect_;
  systemProxyAgents agents_;

  std::once_flag close_once_;
  Status close_result_;
};

// The account that node credentials belong to: (device id, trimmed user number) when the state
// has an access token and cached user info, else two empty texts.
std::pair<std::string, std::string> veltoVPNNodeAccountForState(const state::PersistentState& st);

// "local proxy network monitor is recovering" for the recovering error, else the stopped text
// with the error's URLs redacted.
std::string networkMonitorFailureReason(const Error& err);
// The custom base URL in full when set, else the redacted automatic one.
std::string statusAPIBaseURL(const state::PersistentState& st);
// None when every field but the lookup time and the cache-hit flag is empty.
std::optional<state::ControlPlaneDNSStatus> controlPlaneDNSStatusFromResolver(
    const state::ControlPlaneDNSStatus& st);
state::RuntimeProcessDiagnostics runtimeProcessDiagnosticsSnapshot();

// The kill-switch views of a stored setting (see state/killswitch.h for the normalised form).
state::KillSwitchState effectiveKillSwitchStateForMode(const state::KillSwitchState& st,
                                                       const state::ModeState& mode);
state::KillSwitchStatus normalizeKillSwitchStatus(state::KillSwitchStatus status,
                                                  const state::KillSwitchState& st);

}  // namespace velto::control
