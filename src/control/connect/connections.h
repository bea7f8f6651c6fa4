// Connection orchestration's entry points and launch: every connect request (the recorded
// default target, a configuration file, an imported profile, an exact node, a smart selector, a
// group, the start-up recovery) is resolved into a configuration and handed to one launch
// sequence, which retires the live runtime, starts the new one, installs and commits it, and
// either leaves it live and committed or leaves no runtime live at all.
//
//   connectOptions opts{.serviceDaemon = true};
//   ServiceOptions so; so.newConnections = [opts](ConnectHost& s) {
//     return newConnectionService(s, opts);
//   };
//   ...
//   svc.connections()->ConnectConfig(ctx, "/home/u/node.json", "auto");  // the service forwards
//
// Locks: the public entries await the runtime command lock (runtimeCommandLock::command) and
// hold it for the whole connect; the methods named "Locked" must be called with it held. The
// service's state lock is taken only inside the service's own short sections, never across a start,
// a close or a wait.
//
// Node authorization (node_authorization.cpp; an exact node's connect is the component's
// exactNodeConnector, exact_node.h) reaches the backend through the seams (connect_seams.h),
// which default to the backend client on the service's loop; the refresh of a record that runs
// on a remembered node credential is the component's nodeRefresher (node_refresh.h); the session
// heartbeats are the component's sessionHeartbeats (heartbeat.h), their backend calls are seams
// too; the WireGuard endpoint watcher, the PAC service and the split-list prefetch belong to
// other parts of the daemon and reach the launch through the other seams. The remote channel
// release is the service's queue.
//
// Threads: the runtimes started here run on the process's I/O pool (or a small one the component
// owns); it outlives every runtime, since the service closes them in its Close before the
// component is destroyed. The heartbeats are coroutines on that pool, counted by the worker group
// of the component's sessionHeartbeats, which cancels and waits for them when the component goes.
#pragma once

#include <sys/types.h>

#include <atomic>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "base/worker_group.h"
#include "catalogapi/catalogapi.h"
#include "connectconfig/connectconfig.h"
#include "control/connect/connect.h"
#include "control/connect/connect_seams.h"
#include "control/connect/heartbeat.h"
#include "control/connect/mode_policy.h"
#include "control/connect/node_refresh.h"
#include "control/service/connect_host.h"
#include "state/persistent_state.h"

namespace velto::control {

// How a node connect was authorized; shared by reference between the caller and the launch.
struct nodeLaunchOptions {
  veltoVPNNodeScope scope;
  bool authorized = false;        // the backend issued a fresh authorization for this connect
  bool cachedCredential = false;  // a remembered credential is reused without one
  bool verified = false;          // written by the launch: the hot upstream check passed
};

// What a successful connect writes into the persisted state.
using connectCommitFunc = std::function<Status(state::PersistentState&)>;

struct runtimeLaunchOptions {
  connectconfig::ResolvedConnectConfig config;
  std::string configPath;
  std::string profileID;
  std::string nodeID;
  std::string apiBaseURL;
  connectCommitFunc commit;  // none: restarts commit nothing
  std::shared_ptr<nodeLaunchOptions> node;
};

// A node authorization and the release of the node connect slot it holds (called exactly once).
struct nodeConnectGrant {
  catalogapi::NodeConnectPayload payload;
  std::function<void()> release;
};
// The backend request of a node authorization, given the state snapshot it is made with. The
// backend's calls are coroutines, and take their arguments by value.
using nodeConnectRequestFunc =
    std::function<boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>>(
        Context, state::PersistentState)>;

// The orchestration's own steps a test replaces to isolate the one it checks; none: the step
// itself.
struct connectHooks {
  // The exact node connect (command lock held); none: exactNodeConnector::connectExactNodeLocked.
  std::function<boost::asio::awaitable<Result<state::DaemonStatus>>(Context, std::string node_id,
                                                                    bool keep)>
      connectExactNodeLocked;
};

struct connectOptions {
  // The daemon runs with more rights than its callers (the service's socket): a start-up
  // recovery reads a recorded configuration file only as the uid that connected it.
  bool serviceDaemon = false;
  connectHooks hooks;
  // The calls out of the orchestration (the backend's, the started runtime's checks, the
  // companions in the service); none: connectSeams itself.
  std::shared_ptr<connectSeams> seams;
  // The substitutable starts of the runtime start (see runtimeEnv); none: the defaults.
  proxyStartFunc startProxy;
  std::function<Result<std::unique_ptr<netmon::Monitor>>()> newLocalProxyNetworkMonitor;
  // The daemon's mark for the runtimes' sockets (see runtimeEnv); none: unmarked.
  socketopt::SocketControlFunc socketMark;
  // The process's I/O pool, which the runtimes run on; used, not owned (it outlives the
  // service). None: a pool of the connections' own, of ioThreads threads and its datagram thread.
  IoPool* ioPool = nullptr;
  int ioThreads = 2;
};

// Errors with fixed texts that callers test by identity.
inline const Error ErrWireGuardStartAborted = Error::Sentinel("wireguard start aborted");
inline const Error ErrVeltoVPNReuse =
    Error::Sentinel("veltovpn runtime cannot reuse this node configuration");

// "off" when the kill switch is not enabled, "lockdown" for its lockdown mode, else "on".
std::string killSwitchModeName(const state::KillSwitchState& st);
// The lockdown rule: a global VPN mode (veltovpn without a split profile, WireGuard or "auto")
// with the protected local network.
bool lockdownModeQualifies(const state::ModeState& mode);
// The launch's check of that rule: outside "lockdown" anything passes.
Status validateLockdownRuntimeMode(std::string_view kill_switch_mode, const state::ModeState& mode);
// The update gate: a forced upgrade recorded for the running version refuses "node" and "smart";
// a record left by another version is cleared first. It reads the store first; the Published
// form judges the published state.
Error ensureConnectAllowedByUpdate(ConnectHost& svc, std::string_view kind);
Error ensureConnectAllowedByPublishedUpdate(ConnectHost& svc, std::string_view kind);
// The default connect front end of the first "socks5" listener, applied where a configuration
// file leaves its listen address or port unset.
Status applyConfigFrontendDefaults(ConnectHost& svc, connectconfig::ResolvedConnectConfig& cfg);

// Reads a configuration file and names the uid whose rights read it (empty: the daemon's own).
struct configFileReader {
  connectconfig::ReadFileFunc read;
  std::string uid;
};

class exactNodeConnector;

class connectionService final : public connectionOrchestrator {
 public:
  connectionService(ConnectHost& svc, connectOptions opts);
  ~connectionService() override;

  // ---- connectionOrchestrator ----
  // Coroutines: each awaits its locks on the pool; under them the connects and the mode switch
  // await the launch and the teardown waits, and hand each platform step (the store's file, the
  // packet filter, a runtime's reload) to the pool's blocking side (blocking()).
  awaitable<Result<DS>> ConnectDefault(Context ctx) override;
  awaitable<Result<DS>> ConnectConfig(Context ctx, std::string path, std::string protocol) override;
  awaitable<Result<DS>> connectProfile(Context ctx, std::string ref, bool id_only) override;
  awaitable<Result<DS>> ConnectNode(Context ctx, std::string node_id) override;
  awaitable<Result<DS>> ConnectSmart(Context ctx, std::string selector) override;
  awaitable<Result<DS>> ConnectGroup(Context ctx, std::string group) override;
  awaitable<std::pair<DS, Error>> connectStartupRecovery(Context ctx) override;
  awaitable<proxyRestartOutcome> restartActiveProxyRuntime(
      std::vector<state::Listener> listeners) override;
  Error connectAllowedByUpdate(std::string_view kind) override {
    return ensureConnectAllowedByUpdate(svc_, kind);
  }
  // The mode policy's commands (mode_policy.h), behind the mode write lock.
  awaitable<Result<state::ModeState>> SetModeContext(Context ctx,
                                                     state::ModeState request) override;
  awaitable<Result<state::ModeState>> SetLocalNetworkPreference(std::string word) override;
  awaitable<Result<state::ModeState>> SetProxyLANPreference(bool enabled) override;
  awaitable<std::pair<state::KillSwitchStatus, Error>> SetKillSwitchAllowLAN(Context ctx,
                                                                             bool allow) override;
  awaitable<std::pair<state::KillSwitchStatus, Error>> SetKillSwitchMode(Context ctx,
                                                                         std::string mode) override;
  std::pair<packet::PacketRuntimeSpec, bool> packetRuntimeSpecForMode(
      const state::ModeState& mode) override;

  // A platform step of a command, run on the pool's blocking side while the command awaits it;
  // each call says which: the store's file, the account database, the packet filter (the kill
  // switch's guard), a runtime's reload or upstream switch in place, the packet backend's
  // prepare and stop, the system proxy's settings and the split lists' files. Locks, teardown
  // waits, the WireGuard handshake wait and the hot upstream check are awaited, not run here.
  template <typename Fn>
  boost::asio::awaitable<std::invoke_result_t<Fn&>> blocking(Fn fn) {
    // Blocking: the platform step the caller names (the store, the packet filter, a process).
    return io_->RunBlocking(std::move(fn));
  }

  // ---- runtime command lock held ----
  // Coroutines: they take their arguments by value (see docs/pitfalls.md).
  // Mode switch reconnects (the mode switch holds the lock; a background context).
  awaitable<Status> reconnectRuntimeAfterModeSwitchAfterTeardown(std::shared_ptr<runtimeState> old,
                                                                 state::LastConnectTarget target);
  awaitable<Status> restartVeltosocksRuntimeAfterModeSwitch(std::shared_ptr<runtimeState> old,
                                                            state::LastConnectTarget target);

  // The launch sequence; sets `verified` in the node options. Its steps: the wait, the checks and
  // the old runtime's retirement (prepareLaunchLocked, the checks' store read blocking), the start
  // (startLaunchRuntime), the record's install and commit (installLaunchedLocked, blocking).
  awaitable<Result<DS>> launchRuntimeWithNodeOptionsLocked(Context ctx, std::string source,
                                                           std::string target,
                                                           std::optional<state::SmartMatch> match,
                                                           std::optional<state::Node> node,
                                                           runtimeLaunchOptions opts);
  awaitable<Result<DS>> launchRuntimeLocked(Context ctx, std::string source, std::string target,
                                            std::optional<state::SmartMatch> match,
                                            std::optional<state::Node> node,
                                            runtimeLaunchOptions opts);
  // The one way a connect writes the persisted state: only while `rt` is still the live record.
  Status commitConnectState(const std::shared_ptr<runtimeState>& rt,
                            const connectCommitFunc& mutation);
  // A node authorization turned into a runtime configuration for the stored transport (a
  // WireGuard node registers this client with the backend).
  awaitable<Result<connectconfig::ResolvedConnectConfig>> resolveNodeRuntimeConfig(
      Context ctx, std::string host, int port, state::ModeState mode,
      catalogapi::NodeConnectPayload payload);
  // The scope of the stored account and the current credential epoch.
  veltoVPNNodeScope currentNodeScope();

  // ---- node authorization (node_authorization.cpp) ----
  // Node authorizations pass one gate: they wait for every channel release queued before them,
  // hold the node connect slot while they talk to the backend (and, for a connect, through the
  // launch that uses the reply), and store or start nothing once the scope they captured is no
  // longer current (a login as another user, a logout, a device change).
  //
  // The gate: on success the caller calls the grant's release exactly once; on error the slot
  // is free. A backend error passes through the account service's session check. Its waits
  // (the queued releases, the slot) run on the blocking side, the backend request on the loop.
  awaitable<Result<nodeConnectGrant>> requestNodeConnect(Context ctx, veltoVPNNodeScope scope,
                                                         nodeConnectRequestFunc request);

  // ---- the guards of an in-place upstream switch (node_refresh.cpp) ----
  // A check context derived from `ctx` that any user command pre-empts
  // (runtimeCommandLock::lockCommand cancels it; it is cancelled at once while a command waits),
  // and its done function, to be called exactly once on every way out of the check.
  std::pair<Context, std::function<void()>> withNodeUpstreamCheck(const Context& ctx);
  // The lockdown rule and a kill-switch guard confirmed in force ("off": nothing to confirm);
  // failures wrap ErrSafetyInvariant, unless `ctx` ended: then its error. Runtime command lock
  // held.
  Status checkNodeUpstreamSwitch(const Context& ctx, std::string_view ks_mode,
                                 const state::ModeState& mode);

  // ---- the command's state (entries.cpp), for the component's parts ----
  // A connect reads the store once: inside a command's scope the first step that needs the
  // state reads the store (and publishes it), the later steps use what is published, the
  // command's own writes included. The scope travels in the command's context (withCommand), so
  // it follows the command across the threads its steps run on; outside one every call reads.
  // These read the store's file: they run on the blocking side.
  void syncCommandState(const Context& ctx);
  // The front end of the first "socks5" listener of the command's state.
  Result<proxy::SOCKS5Config> commandFrontend(const Context& ctx);
  // The context without the command's scope, for work that outlives or runs beside the command.
  static Context withoutCommand(const Context& ctx);

  // The exact node connects (exact_node.h, which callers include).
  exactNodeConnector& exactNodes() { return *exact_; }
  // The session heartbeats of the records this component starts (heartbeat.h).
  sessionHeartbeats& heartbeats() { return *heartbeats_; }
  runtimeLauncher& launcher() { return *launcher_; }
  modePolicy& modes() { return *modes_; }
  ConnectHost& service() { return svc_; }
  const connectOptions& options() const { return opts_; }

 private:
  // ---- the entries' connects, runtime command lock held (entries.cpp) ----
  awaitable<Result<DS>> connectDefaultLocked(Context ctx);
  // `reader` gives the reader of a "config" target (called only for that kind, on the blocking
  // side: it reads the account database).
  awaitable<Result<DS>> connectTargetLocked(Context ctx, state::LastConnectTarget target, bool keep,
                                            std::function<Result<configFileReader>()> reader);
  awaitable<Result<DS>> connectConfigLocked(Context ctx, std::string path, std::string protocol,
                                            configFileReader reader);
  awaitable<Result<DS>> connectProfileLocked(Context ctx, std::string ref, bool select,
                                             bool id_only);
  awaitable<Result<DS>> connectNodeLocked(Context ctx, std::string node_id, bool keep);
  awaitable<Result<DS>> connectSmartLocked(Context ctx, std::string selector, bool group);
  // The reconnect behind reconnectRuntimeAfterModeSwitchAfterTeardown: a node or smart target,
  // while signed in; (whether it reconnected, its error).
  awaitable<std::pair<bool, Error>> reconnectRuntimeAfterModeSwitch(
      std::shared_ptr<runtimeState> old, state::LastConnectTarget target);

  bool hasAccessToken();
  std::string cachedUserNumber(const Context& ctx);

  // ---- the command's state ----
  // The command's scope, which syncCommandState and the steps that use it read (a scope inside
  // another shares the outer one's read).
  static Context withCommand(const Context& ctx);
  // A node or smart connect's way in: the daemon admits the command, then the command's store
  // read and the forced-update gate for `kind` on the blocking side.
  boost::asio::awaitable<Error> admitNodeConnect(const Context& ctx, std::string_view kind);
  // The device ID a backend request carries: the published one, else one made and stored now.
  Result<std::string> commandDeviceID(const Context& ctx);

  // The hooks' exact node connect where set, else exactNodeConnector::connectExactNodeLocked.
  awaitable<Result<DS>> exactNode(Context ctx, std::string ref, bool keep);
  struct startResult {
    startedRuntime started;
    connectconfig::ResolvedConnectConfig config;
  };
  awaitable<Result<startResult>> startRuntimeWithWireGuardCandidates(
      Context rctx, std::string source, bool kill_switch, state::ModeState stored,
      state::ModeState mode, connectconfig::ResolvedConnectConfig cfg);
  // A WireGuard node's configuration: this client registered with the node's manager.
  awaitable<Result<connectconfig::ResolvedConnectConfig>> resolveWireGuardNode(
      Context ctx, std::string language, connectconfig::NodeConnectInput in,
      catalogapi::NodeConnectPayload payload);
  // The launch's state between its steps.
  struct launchPlan;
  awaitable<Status> prepareLaunchLocked(Context ctx, launchPlan* plan);
  Status checkLaunchLocked(const Context& ctx, launchPlan& plan);
  awaitable<Result<startResult>> startLaunchRuntime(Context ctx, Context rctx, launchPlan* plan);
  // `ended`: the request's error once the start was done; `verified`: the hot upstream check's
  // outcome, made before when the connect asks for one.
  Result<DS> installLaunchedLocked(const Context& ctx, const Context& rctx,
                                   const CancelFunc& cancel, const std::function<void()>& unlink,
                                   launchPlan& plan, startResult started, const Error& ended,
                                   const std::optional<std::pair<bool, Error>>& verified);
  Result<DS> failLaunch(launchPlan& plan, Error err);
  // The live record of a started runtime, and what starts beside it once it is committed (the
  // heartbeat, the exit-IP probe, the endpoint watcher, the split lists, the log line).
  std::shared_ptr<runtimeState> newLaunchRecord(const Context& ctx, const Context& rctx,
                                                const CancelFunc& cancel, const launchPlan& plan,
                                                const std::shared_ptr<packet::Runtime>& engine,
                                                const std::string& protocol,
                                                const connectconfig::ResolvedConnectConfig& cfg);
  void startLaunchCompanions(const Context& rctx, const launchPlan& plan,
                             const std::shared_ptr<runtimeState>& rt,
                             const connectconfig::ResolvedConnectConfig& cfg);
  // An install's failure with a started runtime that never became (or no longer is) the live
  // record: the runtime is left in the plan for the launch to close, awaited.
  Result<DS> closeStarted(launchPlan& plan, Error err, const std::shared_ptr<packet::Runtime>& rt,
                          const CancelFunc& cancel);
  Result<DS> rollback(launchPlan& plan, Error err, const std::shared_ptr<runtimeState>& rt);
  // The reader of the caller in `ctx`: its rights on the service's socket, else the daemon's.
  Result<configFileReader> readerForCaller(const Context& ctx);
  // The reader of a recorded target's uid (start-up recovery).
  Result<configFileReader> readerForRecordedTarget(const state::LastConnectTarget& target);
  Result<std::string> readFile(const std::optional<callerRights>& rights, const std::string& path);
  // The record whose channel a failed launch releases again.
  std::shared_ptr<runtimeState> remoteReleaseRecord(const std::string& source,
                                                    const runtimeLaunchOptions& opts,
                                                    const state::PersistentState& st);

  ConnectHost& svc_;
  connectOptions opts_;
  std::unique_ptr<IoPool> own_io_;
  IoPool* io_ = nullptr;
  std::unique_ptr<runtimeLauncher> launcher_;
  std::unique_ptr<modePolicy> modes_;
  // The refreshes of records that run on a remembered credential (node_refresh.h).
  std::unique_ptr<nodeRefresher> refresher_;
  std::unique_ptr<exactNodeConnector> exact_;
  // The heartbeats; after the pool above, so that they end before a pool of the component's own.
  std::unique_ptr<sessionHeartbeats> heartbeats_;
};

std::unique_ptr<connectionOrchestrator> newConnectionService(ConnectHost& svc, connectOptions opts);

// The part of a runtime (the packet part of a composite one) that offers the upstream
// capability: both the verification and the in-place switch; none without.
std::shared_ptr<packet::Runtime> veltoVPNNodeUpstreamRuntime(
    const std::shared_ptr<packet::Runtime>& rt);
// The started runtime's upstream verification: (handled, error); (false, none) without the
// capability.
boost::asio::awaitable<std::pair<bool, Error>> verifyVeltoVPNNodeRuntime(
    Context ctx, std::shared_ptr<packet::Runtime> rt);
// What an exact node connect writes when it commits: the selection and last target unless
// `keep`, the connected node, the base URL unless `cached`; refused (the authentication
// sentinel) for a state of another account than a valid scope's.
connectCommitFunc persistExactNode(const veltoVPNNodeScope& scope, bool cached,
                                   const veltoVPNNodeCredential& cred, bool keep);

}  // namespace velto::control
