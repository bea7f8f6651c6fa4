// The system-proxy host: what the daemon keeps of its users' system proxies. The daemon never
// writes a user's proxy; each user's agent does, in that user's session, from the desire this
// host answers, and explicit repairs record their result here.
//
// Owns: the last report of each per-user agent (by the caller's SID), the nudges that ask agents
// to reconcile (tasks of their own, outside the service's worker count so that they never hold
// the close up, joined when the host goes; each ends within 2 s), and the daemon's system-proxy
// scheduler, built with the host and never started (its lifecycle hook answers false), whose
// repair memory the manual repairs set and the status shows.
// Lock: the agents' report lock, a short field lock: taken under none of the host's callbacks and
// never held while calling out; only the log ring's lock is inside it.
// Callbacks (Parent): the scheduler snapshot (the service takes its state lock for reading), the
// fresh stored state and the save of the preference, the background context of the nudges and
// the scheduler, the log, and the daemon's own step after each reconcile request.
//
//   systemProxyHost host(clock, parent, {.store = &settings, .userRuntimeRoot = "/run/user"});
//   host.ReportAgentStatus(caller, report);        // stored; a stale desire nudges that agent
//   host.requestReconcile("set-mode");             // every agent that reported fetches again
//   host.Close();
//
// Threads: every method is safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "control/api/records.h"
#include "control/runtime/caller.h"
#include "platform/sysproxy/sysproxy.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/results.h"
#include "sysproxy/agent.h"
#include "sysproxy/desired.h"
#include "sysproxy/scheduler.h"

namespace velto::control {

// A copy of the report whose state reads "stale" when its heartbeat is more than 120 s old.
state::SystemProxyAgentStatus normalizeSystemProxyAgentStatus(Time now,
                                                              state::SystemProxyAgentStatus s);

// The last report of each per-user system-proxy agent, by SID.
class systemProxyAgents {
 public:
  void Put(const std::string& sid, state::SystemProxyAgentStatus report);
  // The reports the caller may see, none when no agent has reported: a caller on the service
  // socket sees every report when it is an administrator or the system account and its identity
  // was read without error, otherwise only its own SID's; callers on a per-user socket and the
  // empty identity of command replies see all.
  // Each copy reads "stale" once its heartbeat lies more than 120 s before now.
  std::map<std::string, state::SystemProxyAgentStatus> StatusesForCaller(
      const controlCaller& caller, Time now);
  // The visible report of the caller's SID, else the only visible one, else none.
  std::optional<state::SystemProxyAgentStatus> StatusForCaller(const controlCaller& caller,
                                                               Time now);
  // The SIDs that have reported, trimmed, without empty ones.
  std::vector<std::string> SIDs();

 private:
  std::mutex mu_;
  std::map<std::string, state::SystemProxyAgentStatus> reports_;
};

// What the daemon's entry hands the host.
struct systemProxyHostOptions {
  // The daemon's own view of the user settings, which its scheduler's defaults would read, write
  // and watch if it ever ran (used, not owned; it outlives the service). None: an in-memory
  // store of the host's own.
  platform::sysproxy::UserProxyStore* store = nullptr;
  // The folder under which the users' runtime folders, and so their agents' sockets, lie.
  std::string userRuntimeRoot{sysproxy::kUserRuntimeRoot};
  // The nudge of one user's agent; none: the agent's socket under userRuntimeRoot.
  sysproxy::userAgentNudgeFunc nudgeAgent;
  // Runs a write of the user's settings under the per-user agent's writer lock (a per-user
  // daemon's repair); none: sysproxy::withSystemProxyUserAgentWriterLock.
  std::function<Status(const Context&, const std::function<Status(const Context&)>&)>
      withWriterLock;
};

class systemProxyHost {
 public:
  // What the host reads of the service and asks of it.
  class Parent {
   public:
    virtual ~Parent() = default;
    // Under the state read lock: the stored state, whether a local proxy runtime is live (a
    // runtime whose protocol is neither veltovpn nor WireGuard) and its listeners, else the
    // stored ones.
    virtual sysproxy::systemProxySchedulerSnapshot systemProxySnapshot() const = 0;
    // The published state after a best-effort sync from the store.
    virtual std::shared_ptr<const state::PersistentState> systemProxyFreshState() = 0;
    // Persists `mutate` and publishes the saved state; with `rewrite_pac` the current PAC file is
    // rewritten for it too (the PAC file carries the preference).
    virtual Result<state::PersistentState> saveSystemProxyState(
        const std::function<Status(state::PersistentState&)>& mutate, bool rewrite_pac) = 0;
    // What the nudges and the scheduler run under.
    virtual Context systemProxyBackgroundContext() const = 0;
    virtual void logSystemProxy(std::string_view level, std::string_view message) = 0;
    // The daemon's own step after each reconcile request (the reason as given).
    virtual void systemProxyReconcileRequested(const std::string& reason) = 0;
  };

  systemProxyHost(Clock& clock, Parent& parent, systemProxyHostOptions opts);
  ~systemProxyHost();  // waits for the nudges, then closes the scheduler
  systemProxyHost(const systemProxyHost&) = delete;
  systemProxyHost& operator=(const systemProxyHost&) = delete;

  // ---- the preference and the desire ----
  // Saves "on", "off" or "lock" ("lock-on" reads as "lock") into the mode and asks for a
  // reconcile when it changes what the agents apply now (a proxy transport, or "lock").
  Result<state::ModeState> SetPreferenceForCaller(const Context& ctx, std::string value,
                                                  const controlCaller& caller);
  // The answer of the desired route, from a fresh snapshot.
  Result<api::SystemProxyDesiredResponse> Desired();

  // ---- the agents ----
  // Stores an agent's report under the caller's SID and nudges that agent when it reports a
  // desire other than the daemon's managed one.
  Status ReportAgentStatus(const controlCaller& caller, state::SystemProxyAgentStatus report);
  bool agentReportNeedsRefresh(const state::SystemProxyAgentStatus& report);
  // Nudges one agent in the caller's thread; whether the nudge was delivered (logged either way).
  bool nudgeAgent(const Context& ctx, const std::string& sid, const std::string& reason);
  bool requestAgentReconcile(const Context& ctx, const controlCaller& caller);
  // The calling user's system proxy: a nudge of that user's agent, else (on a per-user daemon)
  // the proxy compared, written and read back here, and what it settled recorded.
  std::pair<state::ProxyRepairResult, Error> RepairProxyForCallerWithOptions(
      const Context& ctx, bool force, const controlCaller& caller);
  // One background task per agent that has reported; returns at once.
  void requestKnownAgentReconcile(const std::string& reason);
  std::vector<std::string> knownAgentSIDs();
  // The reports the caller may see (systemProxyAgents).
  std::map<std::string, state::SystemProxyAgentStatus> agentStatusesForCaller(
      const controlCaller& caller, Time now);
  std::optional<state::SystemProxyAgentStatus> agentStatusForCaller(const controlCaller& caller,
                                                                    Time now);
  // Waits for the nudges under way; for tests and the host's end.
  void waitNudges();

  // ---- reconciles ----
  // A running scheduler coalesces the request; every agent that has reported fetches the desire
  // again; then the parent's own step.
  void requestReconcile(const std::string& reason);
  // At mode and runtime boundaries: the scheduler's start (its failure logged), then the
  // reconcile.
  void requestBoundaryReconcile(const std::string& reason);

  // ---- the daemon's scheduler ----
  Status startScheduler();
  // The snapshot the scheduler decides from (Parent::systemProxySnapshot).
  sysproxy::systemProxySchedulerSnapshot snapshot() const { return parent_.systemProxySnapshot(); }
  // None while the scheduler's repair memory is all zero.
  std::optional<state::SystemProxySchedulerStatus> schedulerStatus() const;
  void recordManualRepairState(const sysproxy::systemProxySchedulerDesiredState& desired, Time at);
  void recordManualReleaseState();
  sysproxy::systemProxyScheduler& scheduler() { return *scheduler_; }
  // The settings of the user this daemon runs as, and the writer lock around changing them.
  platform::sysproxy::UserProxyStore& userStore() { return *store_; }
  Status withWriterLock(const Context& ctx, const std::function<Status(const Context&)>& fn) {
    return writer_lock_(ctx, fn);
  }
  // The close step; nothing to wait for when the scheduler never started.
  Status Close();

 private:
  Clock& clock_;
  Parent& parent_;
  std::unique_ptr<platform::sysproxy::UserProxyStore> own_store_;
  platform::sysproxy::UserProxyStore* store_ = nullptr;
  sysproxy::userAgentNudgeFunc nudge_;
  std::function<Status(const Context&, const std::function<Status(const Context&)>&)> writer_lock_;
  systemProxyAgents agents_;
  // The daemon's scheduler's desire: the parent's snapshot, the ownership hints from a fresh one,
  // and a lifecycle that keeps the scheduler from ever starting.
  class schedulerDesire final : public sysproxy::systemProxySnapshotDesire {
   public:
    explicit schedulerDesire(Parent& parent) : parent_(parent) {}
    sysproxy::systemProxySchedulerSnapshot snapshot() override {
      return parent_.systemProxySnapshot();
    }
    sysproxy::VeltoProxyOwnershipHints ownershipHints() override {
      return sysproxy::systemProxyOwnershipHints(parent_.systemProxySnapshot());
    }
    bool lifecycleOn() override { return false; }

   private:
    Parent& parent_;
  };
  schedulerDesire scheduler_desire_{parent_};  // before scheduler_: it outlives it
  std::unique_ptr<sysproxy::systemProxyScheduler> scheduler_;
  // Last, so that it goes first: its tasks call the parent and the nudge.
  WorkerGroup nudges_;
};

}  // namespace velto::control
