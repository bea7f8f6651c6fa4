// What connection orchestration (src/control/connect) holds of the control service: one host that
// hands out the components a connect works with (the runtime command lock, the runtime slot, the
// node connect slot) and small views of the service's other concerns (the published state, the
// node credentials, the kill-switch policy, the backend, the exit-IP probes, the daemon's
// surroundings). Orchestration includes this header and no other of the service's.
//
//   std::unique_ptr<connectionOrchestrator> c = newConnectionService(svc.connectHost(), opts);
//   runtimeCommandLock::Guard command = host.runtimeCommands().lockCommand();
//   host.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& rt) { ... });
//
// Locks: each view takes the service's locks in the service's order (service.h); the methods
// named "Locked" are called with the state lock held (inside the slot's withRuntimeLocked and the
// like), the kill-switch ones named so with the runtime command lock held.
//
// Ownership and threads: the service owns its host for its whole life; every method may be called
// from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogapi/catalogapi.h"
#include "config/config.h"
#include "control/runtime/caller_read.h"
#include "control/runtime/orchestrator.h"
#include "control/runtime/killswitch_views.h"
#include "control/runtime/node_connect_slot.h"
#include "control/runtime/node_credentials.h"
#include "control/runtime/runtime_command_lock.h"
#include "control/runtime/runtime_slot.h"
#include "control/runtime/runtime_state.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/interfaces/killswitch_guard.h"
#include "engine/interfaces/packet.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::control {

// The published copy of the persistent state, as a connect reads and writes it.
class connectStateView {
 public:
  virtual ~connectStateView() = default;
  virtual state::Store& store() = 0;
  // The published snapshot; never changed in place.
  virtual std::shared_ptr<const state::PersistentState> stateSnapshot() const = 0;
  virtual void setState(state::PersistentState st) = 0;
  virtual void syncStateFromStoreBestEffort() = 0;
  // The live status for command replies.
  virtual state::DaemonStatus LiveStatus() = 0;
  // The one write of the mode, local-network and kill-switch commands (the service's update
  // seam); the saved state is not published.
  virtual Result<state::PersistentState> updateState(
      const std::function<Status(state::PersistentState&)>& mutate) = 0;
};

// The node credential cache of the current account (see node_credentials.h), read under the
// state lock with the account the published state names.
class connectCredentialView {
 public:
  virtual ~connectCredentialView() = default;
  virtual veltoVPNNodeScope nodeCredentialScope() const = 0;
  // State lock held (either way).
  virtual veltoVPNNodeScope nodeCredentialScopeLocked() const = 0;
  // The published state and the current scope, read together.
  virtual std::pair<std::shared_ptr<const state::PersistentState>, veltoVPNNodeScope>
  stateWithNodeScope() const = 0;
  // Nothing happens unless `scope` is valid and current; the Locked forms with the state lock
  // held for writing.
  virtual void rememberVeltoVPNNodeCredentialLocked(const veltoVPNNodeScope& scope,
                                                    const veltoVPNNodeCredential& cred) = 0;
  virtual void forgetVeltoVPNNodeCredentialLocked(const veltoVPNNodeScope& scope,
                                                  const std::string& node_id) = 0;
  virtual void rememberVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                              const veltoVPNNodeCredential& cred) = 0;
  virtual void forgetVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                            const std::string& node_id) = 0;
  // A copy of the remembered credential of `node_id`, only while `scope` is current.
  virtual std::optional<veltoVPNNodeCredential> nodeCredentialFor(
      const veltoVPNNodeScope& scope, const std::string& node_id) const = 0;
};

// The kill-switch policy (runtime command lock held where the name says so).
class connectKillSwitchView {
 public:
  virtual ~connectKillSwitchView() = default;
  // Enables the guard for the mode's effective kill-switch state when it is enabled, else
  // disables it; the normalised status and the guard's error.
  virtual std::pair<state::KillSwitchStatus, Error> installKillSwitchPolicyLocked(
      const Context& ctx, const std::shared_ptr<runtimeState>& rt, const state::ModeState& mode,
      const state::KillSwitchState& st) = 0;
  // Reinstalls the policy for the stored kill switch, mode and live record.
  virtual std::pair<state::KillSwitchStatus, Error> repairKillSwitchLocked(const Context& ctx) = 0;
  // After a new runtime was installed: the guard repaired and required to be active when the
  // kill switch is on.
  virtual Status reconcileKillSwitchAfterRuntimeStart(const Context& ctx) = 0;
  // The guard's repair after a runtime was cleared.
  virtual void clearKillSwitchWireGuardEndpointsAndRepair() = 0;
  virtual void updateKillSwitchWireGuardEndpoints(const std::vector<std::string>& endpoints) = 0;
  // The guard for a WireGuard candidate or endpoint switch; every error wraps ErrSafetyInvariant.
  virtual Error prepareWireGuardCandidateGuard(const std::vector<std::string>& endpoints,
                                               const state::ModeState& mode) = 0;
  virtual state::KillSwitchStatus killSwitchStatusForModeState(
      const Context& ctx, const state::ModeState& mode, const state::KillSwitchState& st) = 0;
  // Marks a guard change for the status observer; the returned function ends it.
  virtual std::function<void()> beginStatusGuardChange() = 0;

  // ---- the kill-switch commands' shared steps ----
  // The mode write lock, held for one mode, local-network or kill-switch write; outermost of all.
  // A coroutine's wait (modeWrite) or a thread's (lockModeWrite) for the same turn.
  [[nodiscard]] virtual boost::asio::awaitable<AsyncMutex::Guard> modeWrite() = 0;
  [[nodiscard]] virtual AsyncMutex::Guard lockModeWrite() = 0;
  // The enable and disable steps; they take the runtime command lock (mode write lock held).
  virtual std::pair<state::KillSwitchStatus, Error> enableKillSwitch(const Context& ctx) = 0;
  virtual std::pair<state::KillSwitchStatus, Error> disableKillSwitch(const Context& ctx) = 0;
  // The kill-switch write (the state update seam); the saved state is not published.
  virtual Result<state::PersistentState> persistKillSwitchState(
      const std::function<Status(state::PersistentState&)>& mutate) = 0;
  // The guard's own Enable (the fallback's where the service has no guard); the state is an
  // effective one.
  virtual killSwitchOutcome enableGuard(const Context& ctx, const state::KillSwitchState& st) = 0;
};

// The backend as a connect reaches it: calls run on the service's backend loop while the connect
// awaits them (after the service closed they end with ErrCanceled).
class connectBackendView {
 public:
  virtual ~connectBackendView() = default;
  virtual const apiutil::BackendEnv& backendEnv() const = 0;
  virtual boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> awaitNodeConnect(
      boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> op) = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> awaitAddresses(
      boost::asio::awaitable<Result<std::vector<std::string>>> op) = 0;
  // The error to give the caller of a failed backend request made with `st` (the account
  // session's check).
  virtual Error handleAuthenticatedRequestError(const Context& ctx, Error err,
                                                const state::PersistentState& st) = 0;
  // The release of a node or smart record's channel with the given state; none for others.
  virtual std::optional<remoteDisconnectRequest> remoteDisconnectForState(
      const runtimeState& rt, const state::PersistentState& st) const = 0;
  // Queues the release of `rt`'s channel behind `after` (the service's seam); never blocks.
  virtual void queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                            std::shared_ptr<runtimeLocalTeardown> after) = 0;
  // Ends a runtime whose account lost its authorization (runtime command lock held).
  virtual void teardownUnauthorizedNodeLocked(std::shared_ptr<runtimeState> rt,
                                              const std::string& text) = 0;
};

// The exit-IP probes of a committed tunnel runtime.
class connectExitIPView {
 public:
  virtual ~connectExitIPView() = default;
  virtual void startVPNExitIPProbeAndWatchNetworkRefresh(std::shared_ptr<runtimeState> rt) = 0;
  virtual void watchVPNExitIPUpstreamChanges(std::shared_ptr<runtimeState> rt) = 0;
  virtual void startVPNExitIPProbeWithMode(std::shared_ptr<runtimeState> rt, bool missing_only) = 0;
};

// The daemon around a connect: identity, log, clock, workers, the engines' owners, the start-up
// auto-connect, the PAC service and the system proxy.
class connectDaemonView {
 public:
  virtual ~connectDaemonView() = default;
  virtual void Log(std::string_view level, std::string_view message) = 0;
  virtual Clock& clock() const = 0;
  virtual const std::string& Version() const = 0;
  virtual const config::Paths& Paths() const = 0;
  // Runs fn as a counted worker; false (nothing run) once admission stopped.
  virtual bool startWorker(std::function<void()> fn) = 0;
  virtual packet::Controller* packetController() const = 0;
  virtual fakeip::Owner* fakeIPOwner() const = 0;
  virtual void cancelStartupAutoConnect() = 0;
  virtual Status ensurePACServiceForLocalProxy(const Context& ctx) = 0;
  virtual void requestSystemProxyReconcile(const std::string& reason) = 0;
  virtual void requestSystemProxyBoundaryReconcile(const std::string& reason) = 0;
  // Persists a change with the PAC file rewritten for it and publishes the saved state (the PAC
  // host's updateStateWithPAC).
  virtual Result<state::PersistentState> updateStateWithPAC(
      const std::function<Status(state::PersistentState&)>& mutate) = 0;
};

class ConnectHost {
 public:
  virtual ~ConnectHost() = default;
  virtual runtimeCommandLock& runtimeCommands() = 0;
  virtual runtimeSlot& runtimes() = 0;
  virtual nodeConnectSlot& nodeConnect() = 0;
  virtual connectStateView& stateView() = 0;
  virtual connectCredentialView& credentials() = 0;
  virtual connectKillSwitchView& killSwitch() = 0;
  virtual connectBackendView& backend() = 0;
  virtual connectExitIPView& exitIPs() = 0;
  virtual connectDaemonView& daemon() = 0;
};

}  // namespace velto::control
