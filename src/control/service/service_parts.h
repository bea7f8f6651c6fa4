// The control service's parts: the components it composes and the state they share (the published
// state under `mu_`, the runtime slot's record, the background context and worker admission).
// Each component's parent interface is a small adapter of its own, declared beside the component
// (its longer methods in the service file named with it); an adapter holds the parts and reaches
// the service through `svc`. Only the service's own files include this header.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/io_pool.h"
#include "control/runtime/background_work.h"
#include "control/runtime/orchestrator.h"
#include "control/service/exit_ip_prober.h"
#include "control/runtime/killswitch_policy.h"
#include "control/service/log_ring.h"
#include "control/runtime/node_credentials.h"
#include "control/service/published_state.h"
#include "control/runtime/runtime_state.h"
#include "control/service/service.h"
#include "control/service/service_identity.h"
#include "control/service/service_parents.h"
#include "control/service/state_holder.h"
#include "control/service/split_settings.h"
#include "control/service/traffic_sampler.h"
#include "control/service/update_checks.h"
#include "nodeping/node_ping.h"

namespace velto::apiutil {
struct BackendEnv;
}
namespace velto::nodeping {
class NodePing;
}

namespace velto::control {

class backendCalls;

struct Service::Parts final {
  Parts(Service& owner, Clock& clock, state::Store& store, state::PersistentState initial,
        std::string log_path, startupAutoConnectBackoff auto_connect_backoff);
  ~Parts();
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  // Runs one backend call on the pool and waits for it (backend_loop.h defines it); after Close
  // the call ends with ErrCanceled.
  template <typename T>
  Result<T> runBackend(boost::asio::awaitable<Result<T>> op);
  // The same call awaited by a coroutine.
  template <typename T>
  boost::asio::awaitable<Result<T>> awaitBackend(boost::asio::awaitable<Result<T>> op);

  // The host through which connection orchestration reaches the service (connect_host.cpp).
  class connectHost;
  static std::unique_ptr<ConnectHost> newConnectHost(Parts& parts);

  Service& svc;

  // ---- the service's own steps, which only its files and the connect host call ----
  // The published state and the current scope, read together.
  std::pair<std::shared_ptr<const state::PersistentState>, veltoVPNNodeScope> stateWithNodeScope()
      const;
  // The release of a node or smart record's channel with the given state; none for other
  // records, without a node ID, a (trimmed) access token or a base URL.
  std::optional<remoteDisconnectRequest> remoteDisconnectForState(
      const runtimeState& rt, const state::PersistentState& st) const;
  // Runs the coroutine body(worker context) as a counted worker on a strand of the pool; false
  // (body not called) once admission stopped.
  bool spawnWorker(std::function<boost::asio::awaitable<void>(Context)> body) {
    return background_.spawn(*io_pool_, std::move(body));
  }
  // Builds the service's own node latency probes and binds the node-ping seams to them.
  void bindOwnNodePing();
  // Steps of the service's construction (NewServiceWithOptions).
  void makeBackendComponents(ServiceOptions& opts, const config::Paths& paths);
  void installLogHooks(ServiceLogHooks& hooks);
  void configureFakeIPPersistence();
  Status ensurePACServiceForLocalProxy(const Context& ctx);

  // Before a repair or a mode switch: whether the start-up auto-connect's monitor recovered.
  std::pair<bool, Error> repairStartupNetworkMonitor(const Context& ctx);
  Error preparePacketRuntimeRepair(const Context& ctx);
  // ---- runtimes that lost their account (runtime_teardown.cpp) ----
  // Caller holds mu (either way).
  bool staleAccountNodeLocked(const std::shared_ptr<runtimeState>& rt) const;
  void stopStaleVeltoVPNNode();
  // Caller holds the runtime command lock.
  void teardownUnauthorizedNodeLocked(std::shared_ptr<runtimeState> rt, const std::string& text);

  // The status views' parent (status.cpp).
  class statusParent final : public statusViews::Parent {
   public:
    explicit statusParent(Parts& p) : p_(p) {}
    Error buildStatus(bool live, const controlCaller& caller, state::DaemonStatus& out) override;
    void syncStatusState() override;
    std::shared_ptr<packet::Runtime> statusLiveRuntime() override;
    state::DoctorReport statusDoctorReport(const state::DaemonStatus& status) override;

   private:
    Parts& p_;
  };
  statusParent status_parent_{*this};
  statusViews status_views_{status_parent_};

  // ---- VPN exit IPs (exitIPProber, exit_ip_prober.h) ----
  void startVPNExitIPProbeAndWatchNetworkRefresh(std::shared_ptr<runtimeState> rt);
  void watchVPNExitIPUpstreamChanges(std::shared_ptr<runtimeState> rt);
  void startVPNExitIPProbeWithMode(std::shared_ptr<runtimeState> rt, bool missing_only);

  // The session-expiry worker: takes the runtime command lock, then expireSessionLocked.
  boost::asio::awaitable<void> runSessionExpiryWorker();
  void expireSessionLocked();
  // The whole record into out, which is empty; with input_out, the observation input it used.
  void assembleStatus(bool live, const controlCaller& caller, state::DaemonStatus& out,
                      Error* monitor_error,
                      std::shared_ptr<const statusObservationInput>* input_out);
  // statusAndMonitorErrorForCaller into out, which is empty: the record, then the second result.
  Error buildStatus(bool live, const controlCaller& caller, state::DaemonStatus& out);
  Clock& clock_;
  daemonIdentity identity_;
  state::Store& store_;
  config::Paths paths_;

  // The record lock: the published state's, shared with the runtime slot's record and the node
  // credentials' epoch, which are handed it when they are made.
  mutable std::shared_mutex mu_;
  stateHolder published_;
  credentialParent credential_parent_{published_};
  // Its epoch changes only with mu held for writing (stateHolder's publication).
  nodeCredentialBook credentials_{mu_, credential_parent_};

  // The PAC host's parent (service.cpp).
  class pacParent final : public pacHost::Parent {
   public:
    explicit pacParent(Parts& p) : p_(p) {}
    pacHostView pacView() const override;
    void publishState(state::PersistentState st) override { p_.svc.setState(std::move(st)); }
    boost::asio::awaitable<Result<AsyncMutex::Guard>> beginRuntimeCommand(Context ctx) override;
    boost::asio::awaitable<proxyRestartOutcome> restartLocalProxy(
        std::vector<state::Listener> listeners) override;
    Status closePACServiceStep() override { return p_.seams_->closePAC(p_.svc); }
    Status startSystemProxySchedulerForPAC() override { return p_.system_proxy_->startScheduler(); }
    void reconcileSystemProxyForPAC(const std::string& reason) override {
      p_.svc.systemProxy().requestReconcile(reason);
    }
    bool startPACWorker(std::function<void()> fn) override {
      return p_.background_.startWorker(std::move(fn));
    }
    void pacLog(std::string_view level, std::string_view message) override {
      p_.svc.Log(level, message);
    }

   private:
    Parts& p_;
  };
  pacParent pac_parent_{*this};
  std::unique_ptr<pacHost> pac_host_;
  runtimeCommandLock runtime_commands_;
  nodeConnectSlot node_connect_;
  // The runtime slot's parent (service.cpp).
  class slotParent final : public runtimeSlot::Parent {
   public:
    explicit slotParent(Parts& p) : p_(p) {}
    const state::PersistentState& slotStateLocked() const override {
      return p_.published_.currentLocked().st();
    }
    Status closePACForTeardown() override;
    boost::asio::awaitable<Status> closePACForTeardownAsync() override;
    void queueRelease(std::shared_ptr<runtimeState> rt,
                      std::shared_ptr<runtimeLocalTeardown> after) override;
    std::optional<remoteDisconnectRequest> releaseRequestFor(
        const std::shared_ptr<runtimeState>& rt) override;
    Status sendRelease(const Context& ctx, const remoteDisconnectRequest& req) override;
    void repairGuardAfterClear() override {
      p_.kill_switch_->clearKillSwitchWireGuardEndpointsAndRepair();
    }

   private:
    Parts& p_;
  };
  slotParent slot_parent_{*this};
  // Its background work is declared below: bound here, used only once the service runs.
  runtimeSlot runtime_slot_{clock_,
                            mu_,
                            node_connect_,
                            credentials_,
                            background_,
                            [this](std::string_view level, std::string_view message) {
                              svc.Log(level, message);
                            },
                            slot_parent_};

  settingsParent settings_parent_{published_, store_,    backend_calls_, backend_env_, identity_,
                                  catalog_,   auto_connect_, logs_};
  userSettings settings_{settings_parent_};

  profileParent profile_parent_{published_,     store_, runtime_commands_,
                                runtime_slot_, status_views_, logs_};
  profileLibrary profiles_{profile_parent_};

  splitParent split_parent_{paths_,           published_,   runtime_slot_, status_views_,
                            asset_refreshes_, backend_env_, clock_,        logs_};
  splitSettings split_{split_parent_};

  std::unique_ptr<packet::Controller> packet_controller_;
  // The controller's status snapshot capability, looked up once (the controller never changes).
  packet::StatusSnapshotter* packet_snapshotter_ = nullptr;
  std::unique_ptr<fakeip::Owner> fakeip_owner_;
  // The kill-switch policy over the caller's guard (else the fallback) and its parent, a small
  // adapter over these parts (killswitch_parent.cpp); made before any command.
  killSwitchParent kill_switch_parent_{published_, runtime_slot_, seams_, store_, observer_, logs_};
  std::unique_ptr<killSwitchPolicy> kill_switch_;
  std::string kill_switch_unavailable_;  // why the reconcile is not tried; set once

  observerParent observer_parent_{{.state = published_,
                                   .runtimes = runtime_slot_,
                                   .background = background_,
                                   .pool = io_pool_,
                                   .catalog = catalog_,
                                   .killSwitch = kill_switch_,
                                   .pac = pac_host_}};
  statusObserver observer_{clock_, observer_parent_};

  catalogParent catalog_parent_{{.state = published_,
                                 .store = store_,
                                 .identity = identity_,
                                 .backendEnv = backend_env_,
                                 .backend = backend_calls_,
                                 .seams = seams_,
                                 .account = account_,
                                 .nodePing = node_ping_,
                                 .background = background_,
                                 .log = logs_}};
  std::unique_ptr<catalogRefresher> catalog_;

  nodeViewParent node_view_parent_{published_, runtime_slot_, node_ping_control_, catalog_};
  nodeViews node_views_{node_view_parent_};

  // Backend calls.
  const apiutil::BackendEnv* backend_env_ = nullptr;
  std::unique_ptr<apiutil::BackendEnv> own_backend_env_;
  IoPool* io_pool_ = nullptr;  // the process's, else own_io_pool_
  std::unique_ptr<IoPool> own_io_pool_;
  std::unique_ptr<backendCalls> backend_calls_;
  // Its jobs run on the pool and reach the service, so it goes before the backend calls do.
  std::unique_ptr<asset::RefreshGroup> asset_refreshes_;
  std::shared_ptr<ServiceSeams> seams_;  // never none once built
  seamCalls seam_calls_{seams_, svc};

  nodePingParent node_ping_parent_{published_, background_, io_pool_, backend_calls_, logs_};
  std::shared_ptr<nodePingControl> node_ping_control_;
  // The service's own probes when the options named none; its runs are backend calls, so it goes
  // before the backend calls do (declared after them).
  std::unique_ptr<nodeping::NodePing> node_ping_;
  std::shared_ptr<updateDownloadManager> gui_update_download_;
  std::function<state::ControlPlaneDNSStatus()> resolver_status_;

  // Logging.
  logRing logs_;
  logBook log_book_;
  LogHookRestore diag_log_restore_, packet_log_restore_, wintun_log_restore_;

  // Background work: the context and the counted workers (background_work.h); its parent stops
  // what must stop with them.
  backgroundParent background_parent_{node_ping_control_, gui_update_download_, observer_,
                                      pac_host_};
  backgroundWork background_{background_parent_};

  trafficParent traffic_parent_{published_, runtime_slot_, identity_, background_,
                                io_pool_,   catalog_,      traffic_};
  trafficSampler traffic_{clock_, traffic_parent_};

  // The start-up auto-connect's parent (startup_tasks.cpp).
  class autoConnectParent final : public startupAutoConnect::Parent {
   public:
    explicit autoConnectParent(Parts& p) : p_(p) {}
    std::optional<startupAutoConnectSnapshotValue> startupAutoConnectSnapshot() override;
    Error startupAutoConnectUpdateGate(const startupAutoConnectSnapshotValue& snap) override;
    bool hasActiveRuntime() override;
    boost::asio::awaitable<std::pair<state::DaemonStatus, Error>> autoConnectOnce(
        Context ctx) override;
    std::string recordAutoConnectError(std::string_view message) override;
    void logAutoConnect(std::string_view level, std::string_view message) override;
    bool startAutoConnectWorker(
        std::function<boost::asio::awaitable<void>(Context)> body) override;
    IoPool& autoConnectPool() override;
    Result<std::unique_ptr<netmon::Monitor>> newAutoConnectNetworkMonitor() override;

   private:
    Parts& p_;
  };
  autoConnectParent auto_connect_parent_{*this};
  startupAutoConnect auto_connect_;

  // The start-up tasks' parent (startup_tasks.cpp).
  class startupParent final : public startupTasks::Parent {
   public:
    explicit startupParent(Parts& p) : p_(p) {}
    std::string startupKillSwitchUnavailable() override;
    std::pair<state::KillSwitchStatus, Error> startupRepairKillSwitch(const Context& ctx) override;
    bool startupPacketRepairEnabled() override;
    std::pair<state::VPNRepairResult, Error> startupRepairVPN(const Context& ctx) override;
    void startupUpdateCheck(const Context& ctx) override;
    boost::asio::awaitable<void> startupAutoConnect(Context ctx) override;
    IoPool& startupPool() override;
    void startupLog(std::string_view level, std::string_view message) override;

   private:
    Parts& p_;
  };
  startupParent startup_parent_{*this};
  startupTasks startup_{startup_parent_};

  systemProxyParent system_proxy_parent_{published_, runtime_slot_, store_, pac_host_,
                                         background_, seam_calls_,   logs_};
  std::unique_ptr<systemProxyHost> system_proxy_;

  // The account session's parent (account.cpp).
  class accountParent final : public accountSession::Parent {
   public:
    explicit accountParent(Parts& p) : p_(p) {}
    void publishAccountState(const state::PersistentState& st) override;
    void syncAccountState() override;
    std::shared_ptr<const state::PersistentState> accountState() const override;
    void updateAccountScope(bool retire, const state::PersistentState& st) override;
    void stopStaleAccountRuntime() override;
    void accountSessionExpired() override;
    void scheduleAccountCatalogRefresh(std::string_view reason) override;
    state::DaemonStatus accountLiveStatus() override;
    void logAccount(std::string_view level, std::string_view message) override;

   private:
    Parts& p_;
  };
  accountParent account_parent_{*this};
  std::unique_ptr<accountSession> account_;

  // Exit IPs.
  exitIPParent exit_ip_parent_{published_, runtime_slot_, backend_env_, logs_};
  std::unique_ptr<exitIPProber> exit_ips_;

  // The release checks and their schedule.
  updateParent update_parent_{{.state = published_,
                               .store = store_,
                               .commands = runtime_commands_,
                               .runtimes = runtime_slot_,
                               .identity = identity_,
                               .backendEnv = backend_env_,
                               .backend = backend_calls_,
                               .background = background_,
                               .pool = io_pool_,
                               .controller = packet_controller_,
                               .snapshotter = packet_snapshotter_,
                               .log = logs_}};
  std::unique_ptr<updateChecks> updates_;

  std::once_flag close_once_;
  Status close_result_;

  // Last, so that they go first: they hold the service.
  std::unique_ptr<ConnectHost> connect_host_;
  std::unique_ptr<connectionOrchestrator> connections_;
};

}  // namespace velto::control
