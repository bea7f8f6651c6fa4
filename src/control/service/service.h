// The control service: the daemon's one owner of state, and the composition of the components
// that do its work. It owns the store's published copy (replaced whole, never by an older store
// revision), the packet controller, the fake-IP owner, the kill-switch guard, the log ring and
// the background work, and serves the API below to the control server's routes. Each component
// keeps its own state and lock in its own header and calls back only through its small Parent
// interface, each implemented by a small adapter made with references to what it uses
// (service_parents.h, backend_parents.h), never the whole service. The components are the
// service's private members: the runtime command lock, the runtime slot and the node connect
// slot, the node credentials, the kill-switch policy, the background work, the account session,
// the catalog refresher, the node and status views, the PAC host, the system-proxy host, the
// exit-IP prober, the status observer, the traffic sampler, the start-up tasks and auto-connect,
// and the backend calls. The service's own face is the published state, the identity, the
// components, the disconnect and the close; it hands out no lock. Connection orchestration
// (control/connect) reaches the service only through ConnectHost (connect_host.h).
//
//   ServiceOptions opts{.version = "1.2.3", .store = &store, .lifecycle = "systemd",
//                       .clock = &clock};   // service_options.h
//   Result<std::unique_ptr<Service>> svc = NewServiceWithOptions(std::move(opts));
//   (*svc)->background().setContext(daemon_ctx);
//   state::DaemonStatus st = (*svc)->status().StatusForCaller(caller);   // cached form, never waits
//   Status closed = co_await (*svc)->CloseAsync();
//
// Locks, outermost first: the runtime command lock (runtime_command_lock.h); the PAC host's
// operation lock (pac_host.h); the catalog refresher's refresh and favourite locks
// (catalog_refresh.h); the node connect slot (node_connect_slot.h); the state-refresh lock and
// the store's locks; the traffic sampler's (traffic_sampler.h); `mu`, the published state's
// read-write lock (state_holder.h), which the runtime slot's record shares; the runtime slot's
// own (runtime_slot.h); the node credential cache's (node_credentials.h) and the status
// observer's (observation.h); the catalog refresher's field lock; the short field locks (the
// background context and worker admission in background_work.h, pac_host.h, system_proxy_host.h,
// auto_connect.h, runtime_command_lock.h); the backend calls' (backend_loop.h); the log ring's
// (log_ring.h) innermost: Log may be called under any of them.
//
// Threads: every method may be called from any request thread; backend calls run as coroutines
// on the process's pool while the caller waits. CloseAsync runs once, after the daemon stopped
// serving; the destructor closes a service whose owner did not, its thread waiting (call it from
// no thread of the pool, while the pool runs).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/api/records.h"
#include "control/runtime/background_work.h"
#include "control/runtime/caller.h"
#include "control/runtime/killswitch_policy.h"
#include "control/runtime/node_connect_slot.h"
#include "control/runtime/runtime_command_lock.h"
#include "control/runtime/runtime_slot.h"
#include "control/service/account_session.h"
#include "control/service/auto_connect.h"
#include "control/service/catalog_refresh.h"
#include "control/service/connect_host.h"
#include "control/service/log_ring.h"
#include "control/service/node_views.h"
#include "control/service/observation.h"
#include "control/service/pac_host.h"
#include "control/service/profile_library.h"
#include "control/service/profile_update.h"
#include "control/service/runtime_teardown.h"
#include "control/service/service_identity.h"
#include "control/service/service_options.h"
#include "control/service/service_parents.h"
#include "control/service/settings.h"
#include "control/service/split_settings.h"
#include "control/service/startup_tasks.h"
#include "control/service/state_holder.h"
#include "control/service/status_views.h"
#include "control/service/system_proxy_host.h"
#include "control/service/traffic_sampler.h"
#include "control/service/vpn_repair.h"
#include "state/daemon_status.h"
#include "state/log_entry.h"
#include "state/persistent_state.h"
#include "state/profile_store.h"
#include "state/results.h"
#include "state/trace.h"
#include "traffic/traffic.h"

namespace velto::asset {
class RefreshGroup;
}

namespace velto::control {

class Service;
class backendCalls;
class exitIPParent;
class exitIPProber;
class nodePingParent;
class updateChecks;
class updateParent;

Result<std::unique_ptr<Service>> NewServiceWithOptions(ServiceOptions opts);

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- identity ----
  const daemonIdentity& identity() const;  // service_identity.h: PID, version, lifecycle, start
  const config::Paths& Paths() const;
  Clock& clock() const;
  state::Store& store() const;
  // None when the service was built without it.
  connectionOrchestrator* connections() const;
  // What connection orchestration holds of the service (connect_host.h).
  ConnectHost& connectHost();

  // ---- the components (each header says what it owns and where its lock stands) ----
  runtimeSlot& runtimes();             // runtime_slot.h: the record, teardowns, releases
  nodeConnectSlot& nodeConnect();      // node_connect_slot.h
  pacHost& pac();                      // pac_host.h: the PAC service, listeners, access URLs
  systemProxyHost& systemProxy();      // system_proxy_host.h: agents, nudges, scheduler
  statusObserver& observer();          // observation.h: the observation and cached status
  startupAutoConnect& autoConnect();   // auto_connect.h
  catalogRefresher& catalogRefresh();  // catalog_refresh.h: the refresh loop, favourites
  splitSettings& split();              // split_settings.h: rule files, split DNS, reloads
  profileLibrary& profiles();          // profile_library.h: the selection, the profiles
  userSettings& settings();            // settings.h: API URL, auto-connect, TCP fast open, language
  updateChecks& updates();             // update_checks.h: the release checks and their schedule
  // killswitch_policy.h: the switch turned on and off, its repair, the guard's status for a mode
  killSwitchPolicy& killSwitch();
  // The shared group of keyed asset downloads; stopped and waited for by Close.
  asset::RefreshGroup* assetRefreshes();

  // ---- logging ----
  void Log(std::string_view level, std::string_view message);
  logBook& logs();  // log_ring.h: the entries, their clearing, the log file's path

  // ---- state ownership ----
  // The published snapshot; never changed in place.
  std::shared_ptr<const state::PersistentState> stateSnapshot() const;
  void setState(state::PersistentState st);
  void syncStateFromStoreBestEffort();

  // ---- repairs (repairs.cpp) ----
  // The start-up monitor, the runtime's own monitor, then the packet controller's repair.
  boost::asio::awaitable<std::pair<state::VPNRepairResult, Error>> RepairVPN(Context ctx);

  // ---- node credentials (nodeCredentialBook, node_credentials.h) ----
  // The cache holds the credentials of one scope (the current account and its epoch); setState
  // empties it and raises the epoch when the account changes or the user signs out.
  nodeCredentialBook& nodeCredentials();

  // ---- disconnect (disconnect.cpp, remote_disconnect.cpp) ----
  // Clears the ConnectedNodeID, detaches the live runtime and dispatches its teardown; a packet
  // tunnel's teardown is awaited (without the command lock, up to a limit) so that the answer
  // comes once the network is back. Fails only when the store cannot be written, and then
  // changes nothing. A coroutine on the I/O pool: it parks no thread while it waits.
  boost::asio::awaitable<Result<state::DaemonStatus>> Disconnect();

  // ---- background context and workers (background_work.h) ----
  // The daemon's context once it serves (none clears it, first cancelling the node ping and the GUI
  // update download) and the counted workers the close waits for.
  backgroundWork& background();

  // ---- status, doctor and trace ----
  statusViews& status();  // status_views.h: the cached and live status, the doctor, the trace
  nodeViews& nodes();     // node_views.h: the nodes, their groups, refresh and favourite replies

  // ---- account session (account_session.h) ----
  accountSession& account();  // sign-in, sign-out, user info, purchase link

  // ---- start-up tasks ----
  startupTasks& startup();  // startup_tasks.h: the kill-switch reconcile, then repair, release
                            // check and auto-connect

  const apiutil::BackendEnv& backendEnv() const;
  // The callees other parts of the daemon, or a test, replace (the repair seams among them).
  ServiceSeams& seams();

  // ---- selection and profiles: profiles() ----
  using ProfileContentUpdate = profileContentUpdate;  // profile_update.h

  // ---- traffic ----
  trafficSampler& traffic();  // traffic_sampler.h: the totals, their samples and view

  // ---- close ----
  // Stops admission and the background work, clears and closes the runtime and the PAC service,
  // finishes the teardowns, waits for the asset jobs, the workers and the runtime owners,
  // restores the log hooks (TUN device, diagnostic sink, network configuration, in this order)
  // and closes the log ring last; every step runs whatever the others returned, and their errors
  // come back joined in that order. Runs once; later calls wait for the first and return its
  // result. A coroutine on the service's pool: what blocks (the system proxy's scheduler, the
  // packet filter, the fake-IP cache, the log file) runs on its blocking side.
  boost::asio::awaitable<Status> CloseAsync();

 private:
  friend Result<std::unique_ptr<Service>> NewServiceWithOptions(ServiceOptions opts);

  // ---- the steps of the service's construction (NewServiceWithOptions) ----
  Service(Clock& clock, state::Store& store, state::PersistentState initial, std::string log_path,
          startupAutoConnectBackoff auto_connect_backoff);
  // Builds the service's own node latency probes and binds the node-ping seams to them.
  void bindOwnNodePing();
  void makeBackendComponents(ServiceOptions& opts, const config::Paths& paths);
  void installLogHooks(ServiceLogHooks& hooks);
  void configureFakeIPPersistence();
  // The host connection orchestration reaches the service through; made last.
  std::unique_ptr<ConnectHost> newConnectHost();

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

  // The status views' parent, which assembles the record.
  statusParent status_parent_{{.state = published_,
                               .runtimes = runtime_slot_,
                               .identity = identity_,
                               .paths = paths_,
                               .clock = clock_,
                               .autoConnect = auto_connect_,
                               .observer = observer_,
                               .controller = packet_controller_,
                               .snapshotter = packet_snapshotter_,
                               .catalog = catalog_,
                               .systemProxy = system_proxy_,
                               .resolverStatus = resolver_status_,
                               .seams = seams_}};
  statusViews status_views_{status_parent_};

  pacParent pac_parent_{{.state = published_,
                         .runtimes = runtime_slot_,
                         .commands = runtime_commands_,
                         .pool = io_pool_,
                         .connections = connections_,
                         .systemProxy = system_proxy_,
                         .background = background_,
                         .seams = seam_calls_,
                         .log = logs_}};
  std::unique_ptr<pacHost> pac_host_;
  runtimeCommandLock runtime_commands_;
  nodeConnectSlot node_connect_;
  slotParent slot_parent_{{.state = published_,
                           .credentials = credentials_,
                           .identity = identity_,
                           .backendEnv = backend_env_,
                           .backend = backend_calls_,
                           .killSwitch = kill_switch_,
                           .seams = seam_calls_}};
  // Its background work is declared below: bound here, used only once the service runs.
  runtimeSlot runtime_slot_{
      clock_,
      mu_,
      node_connect_,
      credentials_,
      background_,
      [this](std::string_view level, std::string_view message) { logs_.add(level, message); },
      slot_parent_};

  settingsParent settings_parent_{published_, store_,   backend_calls_, backend_env_, identity_,
                                  catalog_,   auto_connect_, io_pool_,  logs_};
  userSettings settings_{settings_parent_};

  profileParent profile_parent_{published_,    store_,        runtime_commands_,
                                runtime_slot_, status_views_, logs_};
  profileLibrary profiles_{profile_parent_};

  splitParent split_parent_{paths_,           published_,   runtime_slot_, status_views_,
                            asset_refreshes_, backend_env_, clock_,        logs_};
  splitSettings split_{split_parent_};

  std::unique_ptr<packet::Controller> packet_controller_;
  // The controller's status snapshot capability, looked up once (the controller never changes).
  packet::StatusSnapshotter* packet_snapshotter_ = nullptr;
  std::unique_ptr<fakeip::Owner> fakeip_owner_;
  // The kill-switch policy over the caller's guard (else the fallback) and its parent
  // (killswitch_parent.cpp); made before any command.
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
                                 .pool = io_pool_,
                                 .log = logs_}};
  std::unique_ptr<catalogRefresher> catalog_;

  nodeViewParent node_view_parent_{published_, runtime_slot_, node_ping_control_, catalog_,
                                   io_pool_};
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
  seamCalls seam_calls_{seams_, *this};

  std::unique_ptr<nodePingParent> node_ping_parent_;  // made with the service's own probes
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

  autoConnectParent auto_connect_parent_{{.state = published_,
                                          .runtimes = runtime_slot_,
                                          .store = store_,
                                          .seams = seams_,
                                          .connections = connections_,
                                          .background = background_,
                                          .pool = io_pool_,
                                          .log = logs_}};
  startupAutoConnect auto_connect_;

  startupParent startup_parent_{{.state = published_,
                                 .runtimes = runtime_slot_,
                                 .killSwitchUnavailable = kill_switch_unavailable_,
                                 .controller = packet_controller_,
                                 .autoConnect = auto_connect_,
                                 .pool = io_pool_,
                                 .seams = seam_calls_,
                                 .log = logs_}};
  startupTasks startup_{startup_parent_};

  systemProxyParent system_proxy_parent_{published_,  runtime_slot_, store_, pac_host_,
                                         background_, seam_calls_,   logs_};
  std::unique_ptr<systemProxyHost> system_proxy_;

  // Node records of an account that is gone.
  staleAccountRuntimes stale_runtimes_{{.state = published_,
                                        .runtimes = runtime_slot_,
                                        .credentials = credentials_,
                                        .commands = runtime_commands_,
                                        .killSwitch = kill_switch_,
                                        .systemProxy = system_proxy_,
                                        .log = logs_}};
  accountParent account_parent_{{.state = published_,
                                 .runtimes = runtime_slot_,
                                 .commands = runtime_commands_,
                                 .fakeIPOwner = fakeip_owner_,
                                 .stale = stale_runtimes_,
                                 .catalog = catalog_,
                                 .status = status_views_,
                                 .background = background_,
                                 .pool = io_pool_,
                                 .log = logs_}};
  std::unique_ptr<accountSession> account_;

  // Exit IPs.
  std::unique_ptr<exitIPParent> exit_ip_parent_;
  std::unique_ptr<exitIPProber> exit_ips_;

  // The release checks and their schedule.
  std::unique_ptr<updateParent> update_parent_;
  std::unique_ptr<updateChecks> updates_;

  vpnRepair vpn_repair_{{.state = published_,
                         .runtimes = runtime_slot_,
                         .commands = runtime_commands_,
                         .autoConnect = auto_connect_,
                         .controller = packet_controller_,
                         .connections = connections_,
                         .clock = clock_,
                         .pool = io_pool_,
                         .log = logs_}};

  // Held through the close: a later close waits for the first and returns its result.
  AsyncMutex close_mu_;
  std::atomic<bool> closed_{false};
  Status close_result_;  // final once closed_

  // Last, so that they go first: they hold the service.
  std::unique_ptr<ConnectHost> connect_host_;
  std::unique_ptr<connectionOrchestrator> connections_;
};

}  // namespace velto::control
