// The kill-switch policy: the switch turned on and off with the store and the guard kept in step
// (a failed save undoes the guard change), the guard installed for the mode's effective
// kill-switch state, its repair from the stored setting, the check after a new runtime that the
// guard really enforces, its repair after a runtime was cleared, and the WireGuard endpoints a
// guard lets through. Without a guard of this platform's the fallback refuses to enable, so with
// the kill switch on these fail instead of reporting protection that is not there.
//
// Owns: the guard it drives (the daemon's, used and not owned, else the fallback of a platform
// without enforcement) and the mode write lock.
// Locks: `mode_write_mu_`, the mode write lock, is held by every mode, local-network and
// kill-switch write (modeWrite, or lockModeWrite for a thread), outermost of all: before the
// runtime command lock and the state lock. It is an AsyncMutex, so a command that is a coroutine
// holds it across its awaits. The policy keeps no other state; its guard calls are ordered by the
// runtime command lock, which the methods named "Locked" are called with and the enable and disable
// steps take. Callbacks (Parent), with no lock of this component held: the stored kill switch, mode
// and live record read together (the parent takes the state lock for reading); the state update
// seam and the publication of what it saved; the best-effort sync from the store; the status
// observer's guard change; the log.
//
// Threads: every method may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "control/runtime/killswitch_views.h"
#include "control/runtime/platform_fallbacks.h"
#include "control/runtime/runtime_command_lock.h"
#include "control/runtime/runtime_state.h"
#include "engine/interfaces/killswitch_guard.h"
#include "state/killswitch.h"
#include "state/mode.h"
#include "state/persistent_state.h"

namespace velto::control {

class killSwitchPolicy {
 public:
  // What the policy reads of the published state and the live record, read together.
  struct Snapshot {
    state::KillSwitchState killSwitch;
    state::ModeState mode;
    std::shared_ptr<runtimeState> runtime;
    std::vector<std::string> wireGuardEndpoints;  // the live record's, copied under the lock
  };

  class Parent {
   public:
    virtual ~Parent() = default;
    virtual Snapshot killSwitchSnapshot() = 0;
    // The state update seam; the saved state is not published.
    virtual Result<state::PersistentState> killSwitchUpdateState(
        const std::function<Status(state::PersistentState&)>& mutate) = 0;
    virtual void killSwitchPublish(const state::PersistentState& st) = 0;
    virtual void killSwitchSyncFromStore() = 0;
    // Marks a guard change for the status observer; the returned function ends it.
    virtual std::function<void()> killSwitchBeginGuardChange() = 0;
    virtual void killSwitchLog(std::string_view level, std::string_view message) = 0;
  };

  // `guard` none: the fallback without enforcement. The guard's writes run on `pool`'s blocking
  // side.
  killSwitchPolicy(Clock& clock, IoPool& pool, runtimeCommandLock& commands,
                   killswitch::Guard* guard, Parent& parent);
  killSwitchPolicy(const killSwitchPolicy&) = delete;
  killSwitchPolicy& operator=(const killSwitchPolicy&) = delete;

  // The mode write lock, held for one mode, local-network or kill-switch write: a coroutine's
  // wait, and a thread's wait for the same turn.
  boost::asio::awaitable<AsyncMutex::Guard> modeWrite() { return mode_write_mu_.Lock(); }
  [[nodiscard]] AsyncMutex::Guard lockModeWrite() { return mode_write_mu_.LockBlocking(); }

  // ---- the kill-switch commands, each taking its locks ----
  // Turns the kill switch on or off under the mode write lock and then the runtime command lock:
  // the normalised status, informative also beside an error. A coroutine: it waits for both locks
  // without parking a thread; the guard's and the store's writes run on the pool's blocking side.
  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> set(Context ctx, bool enabled);
  // Reinstalls the guard for the stored setting: the runtime command lock awaited directly (no
  // command waits or cancels for it), then the state reloaded and repairKillSwitchLocked on the
  // pool's blocking side.
  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> repair(Context ctx);

  // ---- the kill-switch command (mode write lock held; they take the runtime command lock) ----
  std::pair<state::KillSwitchStatus, Error> enableKillSwitch(const Context& ctx);
  std::pair<state::KillSwitchStatus, Error> disableKillSwitch(const Context& ctx);
  // The same with the runtime command lock held.
  std::pair<state::KillSwitchStatus, Error> enableKillSwitchLocked(const Context& ctx);
  std::pair<state::KillSwitchStatus, Error> disableKillSwitchLocked(const Context& ctx);

  // ---- runtime command lock held ----
  // Enables the guard for the mode's effective kill-switch state when it is enabled, else
  // disables it; the normalised status and the guard's error.
  std::pair<state::KillSwitchStatus, Error> installKillSwitchPolicyLocked(
      const Context& ctx, const std::shared_ptr<runtimeState>& rt, const state::ModeState& mode,
      const state::KillSwitchState& st);
  // Reinstalls the policy for the stored kill switch, mode and live record.
  std::pair<state::KillSwitchStatus, Error> repairKillSwitchLocked(const Context& ctx);
  // After a new runtime was installed: nothing with the kill switch off; else the guard repaired
  // within 5 seconds and required to be active (the safety-invariant sentinel otherwise).
  Status reconcileKillSwitchAfterRuntimeStart(const Context& ctx);
  // After a runtime was cleared: the WireGuard endpoints dropped and, with the kill switch on,
  // the guard reinstalled for the stored state; failures are logged.
  void clearKillSwitchWireGuardEndpointsAndRepair();
  // The guard for a WireGuard candidate or endpoint switch: nothing when the stored kill switch
  // is off for the mode; else the endpoints handed to the guard and the guard enabled within
  // 5 seconds. Every error wraps ErrSafetyInvariant.
  Error prepareWireGuardCandidateGuard(const std::vector<std::string>& endpoints,
                                       const state::ModeState& mode);

  // ---- no lock needed ----
  // The WireGuard endpoints the guard is to let through, for a guard that keeps such a list
  // (nothing otherwise); an empty list drops them.
  void updateKillSwitchWireGuardEndpoints(const std::vector<std::string>& endpoints);
  // The kill-switch write (the state update seam); the saved state is not published.
  Result<state::PersistentState> persistKillSwitchState(
      const std::function<Status(state::PersistentState&)>& mutate) {
    return parent_.killSwitchUpdateState(mutate);
  }
  // The guard's status for the mode's effective state, normalised against it.
  state::KillSwitchStatus killSwitchStatusForModeState(const Context& ctx,
                                                       const state::ModeState& mode,
                                                       const state::KillSwitchState& st);
  // Marks a guard change for the status observer; the returned function ends it.
  std::function<void()> beginStatusGuardChange() { return parent_.killSwitchBeginGuardChange(); }
  // The guard's own Enable (the fallback's where there is no guard); the state is an effective
  // one.
  killSwitchOutcome enableGuard(const Context& ctx, const state::KillSwitchState& st) {
    return guard().Enable(ctx, st);
  }
  // The guard in force: the daemon's, else the fallback.
  killSwitchGuardView guard() {
    return killSwitchGuardView(given_ != nullptr ? *given_ : fallback_);
  }

 private:
  // The enable or disable mutation (the stored lockdown kept only while enabled), published when
  // saved.
  Result<state::PersistentState> persistKillSwitchEnabled(bool enabled);

  Clock& clock_;
  IoPool& pool_;
  runtimeCommandLock& commands_;
  killswitch::Guard* given_;
  unsupportedKillSwitchGuard fallback_;
  Parent& parent_;
  AsyncMutex mode_write_mu_;
};

}  // namespace velto::control
