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
// command lock (runtime_command_lock.h), the catalog refresher's refresh lock or its favourite
// lock (catalog_refresh.h), the node connect slot (node_connect_slot.h), the state-refresh lock,
// the store's own locks, the traffic sampler's lock (traffic_sampler.h), `mu` (read-write: the
// published state, and the runtime slot's record and revision, which the slot is given this lock
// for), the runtime slot's own lock (teardown registry and release chain, runtime_slot.h), the
// node credential cache's lock (node_credentials.h) and the status observer's (observation.h),
// the catalog refresher's field lock, the short field locks (background context, worker
// admission, the system-proxy host's agent reports in system_proxy_host.h, the start-up
// auto-connect's in auto_connect.h, the command lock's check cancels), the backend calls'
// (backend_loop.h), and the log ring's lock innermost: Log may be called under any of them.
// The PAC host's operation lock (pac_host.h) comes right after the runtime command lock, its
// field lock among the short field locks.
//
// Components with their own state and lock, each reading the service back through the small
// parent interface declared beside it: the traffic sampler (traffic_sampler.h), the status
// observer (observation.h), the start-up auto-connect (auto_connect.h), the account session
// (account_session.h), the catalog refresher (catalog_refresh.h), the system-proxy host
// (system_proxy_host.h), the exit-IP prober (exit_ip_prober.h), the PAC host (pac_host.h), the
// runtime slot (runtime_slot.h); and the node credential cache (node_credentials.h), the runtime
// command lock (runtime_command_lock.h) and the node connect slot (node_connect_slot.h), which
// call nothing back.
//
// The published state is an immutable shared value: readers copy the pointer under `mu` taken
// for reading and work on it outside the lock; it is only ever replaced as a whole, and never by
// a snapshot older (by store revision) than the one held.
//
// Backend calls (login, user info, catalog, favourites, base-URL checks) run as coroutines on the
// process's pool while the calling thread waits (backend_loop.h); their time-outs run on the
// service's clock.
//
// Threads: every method may be called from any request thread. Close runs once, after the
// daemon stopped serving; the destructor closes a service that was not closed.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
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
#include "base/io_pool.h"
#include "base/log_func.h"
#include "base/worker_group.h"
#include "config/config.h"
#include "control/api/records.h"
#include "control/service/account_session.h"
#include "control/service/auto_connect.h"
#include "control/service/caller.h"
#include "control/service/catalog_refresh.h"
#include "control/service/connect_host.h"
#include "control/service/connections.h"
#include "control/service/exit_ip_prober.h"
#include "control/service/lifecycle_seams.h"
#include "control/service/log_ring.h"
#include "control/service/node_connect_slot.h"
#include "control/service/observation.h"
#include "control/service/pac_host.h"
#include "control/service/published_state.h"
#include "control/service/runtime_command_lock.h"
#include "control/service/runtime_slot.h"
#include "control/service/runtime_state.h"
#include "control/service/service_options.h"
#include "control/service/settings.h"
#include "control/service/system_proxy_host.h"
#include "control/service/traffic_sampler.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/interfaces/killswitch_guard.h"
#include "engine/interfaces/netmon.h"
#include "engine/interfaces/packet.h"
#include "state/daemon_status.h"
#include "state/log_entry.h"
#include "state/persistent_state.h"
#include "state/profile_store.h"
#include "state/results.h"
#include "state/store.h"
#include "state/trace.h"
#include "traffic/traffic.h"

namespace velto::apiutil {
struct BackendEnv;
}
namespace velto::nodeping {
class NodePing;
}
namespace velto::asset {
class RefreshGroup;
}

namespace velto::control {

class backendCalls;

// What live verification answers when the runtime or the kill-switch guard changed while the
class Service;

Result<std::unique_ptr<Service>> NewServiceWithOptions(ServiceOptions opts);

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- identity ----
  int PID() const;
  const std::string& Version() const;
  const state::DaemonLifecycle& Lifecycle() const;
  const config::Paths& Paths() const;
  Time Started() const;
  Clock& clock() const;
  state::Store& store() const;
  packet::Controller* packetController() const;
  fakeip::Owner* fakeIPOwner() const;
  // None when the service was built without it.
  connectionOrchestrator* connections() const;
  // What connection orchestration holds of the service (connect_host.h).
  ConnectHost& connectHost();

  // ---- logging ----
  void Log(std::string_view level, std::string_view message);
  std::vector<state::LogEntry> Logs();
  Result<state::LogClearResult> ClearLogs();
  const std::string& logPath() const;

  // ---- state ownership ----
  // The published snapshot; never changed in place.
  std::shared_ptr<const state::PersistentState> stateSnapshot() const;
  void setState(state::PersistentState st);
  // The published state; caller holds mu (either way) for as long as it uses it.
  const state::PersistentState& stateLocked() const;
  void syncStateFromStoreBestEffort();

  // ---- node credentials (nodeCredentialCache, node_credentials.h) ----
  // The cache holds the credentials of one scope (the current account and `nodeCredentialEpoch`);
  // setState empties it and raises the epoch when the account changes or the user signs out.
  //
  // Caller holds mu (either way): the current scope.
  veltoVPNNodeScope nodeCredentialScopeLocked() const;
  veltoVPNNodeScope nodeCredentialScope() const;
  // The published state and the current scope, read together.
  std::pair<std::shared_ptr<const state::PersistentState>, veltoVPNNodeScope> stateWithNodeScope()
      const;
  uint64_t nodeCredentialEpoch() const;
  // Caller holds mu for writing; nothing happens unless `scope` is valid and current.
  void rememberVeltoVPNNodeCredentialLocked(const veltoVPNNodeScope& scope,
                                            const veltoVPNNodeCredential& cred);
  void forgetVeltoVPNNodeCredentialLocked(const veltoVPNNodeScope& scope,
                                          const std::string& node_id);
  // The same, taking the state write lock.
  void rememberVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                      const veltoVPNNodeCredential& cred);
  void forgetVeltoVPNNodeCredential(const veltoVPNNodeScope& scope, const std::string& node_id);
  // A copy (with its own veltosocks part) of the remembered credential of `node_id`, only while
  // `scope` is still the current one.
  std::optional<veltoVPNNodeCredential> nodeCredentialFor(const veltoVPNNodeScope& scope,
                                                          const std::string& node_id) const;
  // The node IDs of the remembered credentials, newest first.
  std::vector<std::string> nodeCredentialIDs() const;

  // ---- the node connect slot (nodeConnectSlot, node_connect_slot.h) ----
  nodeConnectSlot& nodeConnect();

  // ---- remote channel disconnect (remote_disconnect.cpp) ----
  // The release of a node or smart record's channel with the given state; none for other
  // records, without a node ID, a (trimmed) access token or a base URL.
  std::optional<remoteDisconnectRequest> remoteDisconnectForState(
      const runtimeState& rt, const state::PersistentState& st) const;
  // The request to send for `rt`: its prepared one once its scope is no longer current (none
  // without one), else one built from the current state.
  std::optional<remoteDisconnectRequest> snapshotRemoteDisconnect(
      const std::shared_ptr<runtimeState>& rt) const;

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

  // ---- the runtime slot (runtimeSlot, runtime_slot.h: the record, local teardowns, channel
  // releases) ----
  runtimeSlot& runtimes();
  const runtimeSlot& runtimes() const;
  // Clears the ConnectedNodeID, detaches the live runtime and dispatches its teardown without
  // waiting for it; fails only when the store cannot be written, and then changes nothing.
  Result<state::DaemonStatus> Disconnect();
  // The system-proxy host's reconcile (systemProxyHost::requestReconcile).
  void requestSystemProxyReconcile(const std::string& reason);

  // The shared group of keyed asset downloads; stopped and waited for by Close.
  asset::RefreshGroup* assetRefreshes();

  // ---- the PAC host (pacHost, pac_host.h): the PAC service, the listeners, the access URLs ----
  pacHost& pac();
  Result<state::ProxyListenResult> SetProxyListenersContext(const Context& ctx,
                                                            std::vector<state::Listener> listeners,
                                                            const controlCaller& caller);

  // ---- the runtime command lock (runtimeCommandLock, runtime_command_lock.h) ----
  runtimeCommandLock& runtimeCommands();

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

  // ---- status observation (statusObserver, observation.h) ----
  std::shared_ptr<const statusObservation> publishedObservation() const;
  bool statusSampling() const;

  // ---- views and doctor ----
  state::NodesResponse Nodes();
  state::CatalogGroupsResponse NodeGroups();
  Result<state::CatalogGroupMatch> ShowNodeGroup(std::string_view group);
  state::ProfilesResponse Profiles();
  state::DoctorReport DoctorForCaller(const controlCaller& caller);

  // ---- account session (accountSession, account_session.h) ----
  Result<state::DaemonStatus> Login(const Context& ctx, std::string username, std::string password,
                                    bool remember);
  Result<state::DaemonStatus> Logout();
  Result<state::UserInfo> User();
  Result<std::string> PurchaseURL(std::string_view language);
  // The error to give the caller of a failed backend request made with `st`: the session-expired
  // authentication error once the rejection is confirmed and the session cleared, else `err`.
  Error handleAuthenticatedRequestError(const Context& ctx, Error err,
                                        const state::PersistentState& st);

  // ---- catalog refresh and favourites (catalogRefresher, catalog_refresh.h) ----
  // The start-up refresh and the hourly due check, as coroutines on the pool until ctx ends or
  // the service closes; returns at once.
  void StartCatalogRefreshLoop(const Context& ctx);
  void scheduleCatalogRefresh(std::string_view reason);
  Result<state::NodesResponse> RefreshNodes(const Context& ctx);
  Result<state::NodesResponse> SetNodeFavorite(const Context& ctx, std::string node_id,
                                               bool favorite, std::string expected_user_number);
  // The component itself, for tests that drive one of its steps directly.
  catalogRefresher& catalogRefresh();

  // ---- settings (settings.cpp) ----
  APIURLConfig APIBaseURLConfig();
  Result<APIURLConfig> SetAPIBaseURL(const Context& ctx, std::string url);
  Result<APIURLConfig> ResetAPIBaseURL();
  control::AutoConnectConfig AutoConnectConfig();
  Result<control::AutoConnectConfig> SetAutoConnect(std::string_view toggle);
  control::TCPFastOpenConfig TCPFastOpenConfig();
  Result<control::TCPFastOpenConfig> SetTCPFastOpen(std::string_view mode);
  control::LanguageConfig LanguageConfig();
  Result<control::LanguageConfig> SetLanguageIfSource(std::string_view source,
                                                      std::string_view language,
                                                      std::string_view if_source);

  // ---- start-up tasks (startup_tasks.cpp) ----
  void StartupKillSwitchReconcile(const Context& ctx);
  // On a thread of its own, after the server serves: repair, release check, auto-connect.
  void RunPostKillSwitchStartupTasks(const Context& ctx);
  void StartupPacketRepair(const Context& ctx);

  // ---- start-up auto-connect (startupAutoConnect, auto_connect.h) ----
  void StartupAutoConnect(const Context& ctx);
  void beginStartupAutoConnect();
  void cancelStartupAutoConnect();
  void runStartupAutoConnectAttempt(const Context& ctx);
  // "connecting", "retrying", "queued" or empty.
  std::string startupAutoConnectStatus();
  std::pair<bool, Error> repairStartupNetworkMonitor(const Context& ctx);
  // The component itself, for tests that set up one of its states directly.
  startupAutoConnect& autoConnect();

  const apiutil::BackendEnv& backendEnv() const;
  // The callees other parts of the daemon filled (the repair seams among them).
  const ServiceSeams& seams() const;
  // Runs one backend call on the pool and waits for it (backend_loop.h defines it); after Close
  // the call ends with ErrCanceled.
  template <typename T>
  Result<T> runBackend(boost::asio::awaitable<Result<T>> op);

  // ---- selection and profiles ----
  // The first catalog node whose ID or, failing that for the same node, name is `ref`; stored as
  // the selection and the last-connect target, clearing a selected profile.
  Result<state::DaemonStatus> SelectNode(std::string_view ref);
  // The profile whose ID is `ref`, else the first whose name is; clears a selected node.
  Result<state::DaemonStatus> SelectProfile(std::string_view ref);
  // From the published state, with no reload.
  Result<state::Profile> ShowProfile(std::string_view ref);
  // A profile file the control API read with its caller's rights: `path` only names it and
  // tells its format, `owner` (the caller's SID) becomes its owner. The service never opens a
  // path a caller names.
  Result<state::Profile> ImportProfile(std::string_view owner, std::string_view path,
                                       std::string_view content);
  Result<state::Profile> ImportProfileContent(std::string_view owner, std::string_view name,
                                              std::string_view region,
                                              const std::vector<std::string>& tags,
                                              std::string_view content);
  Result<state::Profile> UpdateProfileMetadata(std::string_view name, std::string_view region,
                                               const std::vector<std::string>& tags,
                                               std::string_view ref,
                                               const std::optional<std::string>& version,
                                               const state::ProfileAccessFunc& may_edit);
  struct ProfileContentUpdate {
    std::string Name;
    std::string Region;
    std::vector<std::string> Tags;
    std::string Profile;                         // the reference
    std::optional<std::string> MetadataVersion;  // plays no part: the revision is the check
    std::string Content;
    std::string Revision;
  };
  // Fails at once, without waiting, while a connection command holds the runtime command lock.
  Result<state::Profile> UpdateProfileContent(const Context& ctx,
                                              const state::ProfileAccessFunc& may_edit,
                                              const ProfileContentUpdate& req);
  // Fails at once while a connection command runs, and refuses the profile of the running
  // connection.
  Result<state::Profile> deleteProfile(const Context& ctx, std::string_view ref, bool id_only,
                                       const state::ProfileAccessFunc& may_edit);
  // Host and port of the local SOCKS5 listener a profile's configuration is built against.
  Result<std::pair<std::string, int>> defaultSOCKS5Frontend();

  // ---- trace ----
  // How the running connection would carry `target`: the runtime's own answer completed from the
  // live status, else the general trace with the runtime's live route of an address target.
  // Never fails; missing pieces leave fields empty.
  state::TraceDecision Trace(std::string_view target);

  // ---- traffic (trafficSampler) ----
  traffic::Snapshot Traffic();
  void sampleTraffic(traffic::Instant now);
  // Starts the sampling worker, a coroutine on the pool whose context ends with ctx or the
  // service's background work; false once admission stopped.
  bool startTrafficSampling(const Context& ctx);

  // ---- the system-proxy host (system_proxy_host.h): the agents, their nudges, the scheduler ----
  systemProxyHost& systemProxy();
  // At mode and runtime boundaries: the scheduler's start (its failure logged), then the reconcile.
  void requestSystemProxyBoundaryReconcile(const std::string& reason);

  // ---- close ----
  // Stops admission and the background work, clears and closes the runtime and the PAC service,
  // finishes the teardowns, waits for the asset jobs, the workers and the runtime owners,
  // restores the log hooks (TUN device, diagnostic sink, network configuration, in this order)
  // and closes the log ring last; every step runs whatever the others returned, and their errors
  // come back joined in that order. Runs once; later calls return the same result.
  Status Close();

 private:
  friend Result<std::unique_ptr<Service>> NewServiceWithOptions(ServiceOptions opts);
  Service(Clock& clock, std::string log_path, startupAutoConnectBackoff auto_connect_backoff);

  // The components, the state they share and the service's side of each parent interface
  // (service_parts.h); built with the service, gone with it.
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace velto::control
