// What connection orchestration (src/control/connect) holds of the control service. What is plain
// (the version, paths, clock, log, the engines' owners, the backend's environment) and the
// components a connect works with directly (the runtime command lock, the runtime slot, the node
// connect slot, the node credentials, the kill-switch policy, the background workers, all in
// control/runtime with their own locks) are handed over when the host is made; what the service
// still does are its coarse steps: read one snapshot, publish or save the state, the live status,
// and the few notifications a connect makes (the start-up auto-connect's cancel, the PAC service,
// the system proxy's reconcile, the exit-IP probes, the backend's calls and verdicts).
// Orchestration includes this header and no other of the service's.
//
//   std::unique_ptr<connectionOrchestrator> c = newConnectionService(svc.connectHost(), opts);
//   runtimeCommandLock::Guard command = host.runtimeCommands().lockCommand();
//   ConnectHost::snapshot now = host.readSnapshot(/*fromStore=*/true);
//
// Locks: each step takes the service's locks in the service's order (service.h); the methods
// named "Locked" are called with the state lock held (inside the slot's withRuntimeLocked and the
// like), teardownUnauthorizedNodeLocked with the runtime command lock held.
//
// Ownership and threads: the service owns its host for its whole life, and the components and
// values it hands over outlive it; every method may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "catalogapi/catalogapi.h"
#include "config/config.h"
#include "control/runtime/background_work.h"
#include "control/runtime/caller_read.h"
#include "control/runtime/killswitch_policy.h"
#include "control/runtime/node_connect_slot.h"
#include "control/runtime/node_credentials.h"
#include "control/runtime/orchestrator.h"
#include "control/runtime/runtime_command_lock.h"
#include "control/runtime/runtime_slot.h"
#include "control/runtime/runtime_state.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/interfaces/packet.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::control {

// The daemon around a connect: plain values and owners, fixed for the host's life.
class connectDaemon {
 public:
  struct Values {
    Clock* clock = nullptr;
    std::string version;
    config::Paths paths;
    LogFunc log;
    packet::Controller* packetController = nullptr;  // none: no packet runtime here
    fakeip::Owner* fakeIPOwner = nullptr;            // none: no fake-IP owner
    const apiutil::BackendEnv* backendEnv = nullptr;
    backgroundWork* workers = nullptr;
  };
  explicit connectDaemon(Values v) : v_(std::move(v)) {}

  void Log(std::string_view level, std::string_view message) const {
    if (v_.log) v_.log(level, message);
  }
  Clock& clock() const { return *v_.clock; }
  const std::string& Version() const { return v_.version; }
  const config::Paths& Paths() const { return v_.paths; }
  // Runs fn as a counted worker; false (nothing run) once admission stopped.
  bool startWorker(std::function<void()> fn) const { return v_.workers->startWorker(std::move(fn)); }
  // Whether worker admission stopped (the service is closing).
  bool closing() const { return v_.workers->closing(); }
  // Runs the coroutine body as a counted worker on a strand of `pool`; false (body not called)
  // once admission stopped. A body may begin on the calling thread.
  bool spawn(IoPool& pool, std::function<boost::asio::awaitable<void>(Context)> body) const {
    return v_.workers->spawn(pool, std::move(body));
  }
  packet::Controller* packetController() const { return v_.packetController; }
  fakeip::Owner* fakeIPOwner() const { return v_.fakeIPOwner; }
  const apiutil::BackendEnv& backendEnv() const { return *v_.backendEnv; }

 private:
  Values v_;
};

// Which exit-IP probe a committed tunnel runtime asks for.
enum class exitIPProbe {
  probeAndWatchNetworkRefresh,  // a new runtime: probe, and again after each network refresh
  watchUpstreamChanges,         // probe again after each in-place upstream switch
  probe,                        // probe now
  probeMissing,                 // probe now, only what is still missing
};

class ConnectHost {
 public:
  // The components a connect uses directly, each with its own lock.
  struct Components {
    runtimeCommandLock& commands;
    runtimeSlot& runtimes;
    nodeConnectSlot& nodeConnect;
    nodeCredentialBook& credentials;
    killSwitchPolicy& killSwitch;
  };
  // The published state and the node-credential scope, read together.
  struct snapshot {
    std::shared_ptr<const state::PersistentState> state;
    veltoVPNNodeScope nodeScope;
  };

  ConnectHost(Components c, connectDaemon::Values daemon) : c_(c), daemon_(std::move(daemon)) {}
  virtual ~ConnectHost() = default;
  ConnectHost(const ConnectHost&) = delete;
  ConnectHost& operator=(const ConnectHost&) = delete;

  runtimeCommandLock& runtimeCommands() { return c_.commands; }
  runtimeSlot& runtimes() { return c_.runtimes; }
  nodeConnectSlot& nodeConnect() { return c_.nodeConnect; }
  nodeCredentialBook& credentials() { return c_.credentials; }
  killSwitchPolicy& killSwitch() { return c_.killSwitch; }
  const connectDaemon& daemon() const { return daemon_; }

  // ---- the service's steps ----
  // The published snapshot (never changed in place) with the current node-credential scope;
  // with fromStore, the store is read and its state published first (best effort: a failed read
  // leaves the published state).
  virtual snapshot readSnapshot(bool fromStore) = 0;
  // Publishes a state (a change of account starts a new credential scope).
  virtual void setState(state::PersistentState st) = 0;
  // Persists a change through the service's update seam; withPAC: with the PAC file rewritten for
  // it and the saved state published (the PAC host's updateStateWithPAC), else not published.
  virtual Result<state::PersistentState> saveState(
      const std::function<Status(state::PersistentState&)>& mutate, bool withPAC) = 0;
  // The store itself, for the commit's own write and the device ID.
  virtual state::Store& store() = 0;
  // The live status for command replies.
  virtual state::DaemonStatus LiveStatus() = 0;
  // A command of the user's has come: the start-up auto-connect gives way.
  virtual void cancelStartupAutoConnect() = 0;
  virtual Status ensurePACServiceForLocalProxy(const Context& ctx) = 0;
  // boundary: the reconcile at a runtime's start or end, else an ordinary one.
  virtual void requestSystemProxyReconcile(const std::string& reason, bool boundary) = 0;
  virtual void requestExitIPProbe(std::shared_ptr<runtimeState> rt, exitIPProbe which) = 0;
  // Runs op on the service's backend loop while the caller awaits it (after the service closed,
  // ErrCanceled without running it).
  virtual boost::asio::awaitable<Status> runOnBackend(boost::asio::awaitable<Status> op) = 0;
  // The error to give the caller of a failed backend request made with `st` (the account
  // session's check, awaited).
  virtual boost::asio::awaitable<Error> handleAuthenticatedRequestError(
      Context ctx, Error err, state::PersistentState st) = 0;
  // Queues the release of `rt`'s channel behind `after` (the service's seam); never blocks.
  virtual void queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                            std::shared_ptr<runtimeLocalTeardown> after) = 0;
  // Ends a runtime whose account lost its authorization (runtime command lock held).
  virtual void teardownUnauthorizedNodeLocked(std::shared_ptr<runtimeState> rt,
                                              const std::string& text) = 0;

  // ---- the same steps in the forms a connect uses ----
  std::shared_ptr<const state::PersistentState> stateSnapshot() { return readSnapshot(false).state; }
  void syncStateFromStoreBestEffort() { (void)readSnapshot(true); }
  std::pair<std::shared_ptr<const state::PersistentState>, veltoVPNNodeScope> stateWithNodeScope() {
    snapshot s = readSnapshot(false);
    return {std::move(s.state), s.nodeScope};
  }
  // The one write of the mode, local-network and kill-switch commands; not published.
  Result<state::PersistentState> updateState(
      const std::function<Status(state::PersistentState&)>& mutate) {
    return saveState(mutate, false);
  }
  Result<state::PersistentState> updateStateWithPAC(
      const std::function<Status(state::PersistentState&)>& mutate) {
    return saveState(mutate, true);
  }
  void requestSystemProxyReconcile(const std::string& reason) {
    requestSystemProxyReconcile(reason, false);
  }
  void requestSystemProxyBoundaryReconcile(const std::string& reason) {
    requestSystemProxyReconcile(reason, true);
  }
  void startVPNExitIPProbeAndWatchNetworkRefresh(std::shared_ptr<runtimeState> rt) {
    requestExitIPProbe(std::move(rt), exitIPProbe::probeAndWatchNetworkRefresh);
  }
  void watchVPNExitIPUpstreamChanges(std::shared_ptr<runtimeState> rt) {
    requestExitIPProbe(std::move(rt), exitIPProbe::watchUpstreamChanges);
  }
  void startVPNExitIPProbeWithMode(std::shared_ptr<runtimeState> rt, bool missing_only) {
    requestExitIPProbe(std::move(rt), missing_only ? exitIPProbe::probeMissing : exitIPProbe::probe);
  }
  // A backend call awaited on the service's backend loop.
  template <typename T>
  boost::asio::awaitable<Result<T>> awaitBackend(boost::asio::awaitable<Result<T>> op) {
    std::optional<Result<T>> out;
    Status ran = co_await runOnBackend(deliver(std::move(op), out));
    if (!out) co_return Fail(ran ? ErrCanceled : ran.error());
    co_return std::move(*out);
  }
  boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> awaitNodeConnect(
      boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> op) {
    return awaitBackend(std::move(op));
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> awaitAddresses(
      boost::asio::awaitable<Result<std::vector<std::string>>> op) {
    return awaitBackend(std::move(op));
  }
  // The release of a node or smart record's channel with the given state; none for others.
  std::optional<remoteDisconnectRequest> remoteDisconnectForState(
      const runtimeState& rt, const state::PersistentState& st) const {
    return control::remoteDisconnectForState(rt, st, daemon_.backendEnv());
  }

 private:
  template <typename T>
  static boost::asio::awaitable<Status> deliver(boost::asio::awaitable<Result<T>> op,
                                                std::optional<Result<T>>& out) {
    out.emplace(co_await std::move(op));
    co_return Status{};
  }

  Components c_;
  connectDaemon daemon_;
};

}  // namespace velto::control
