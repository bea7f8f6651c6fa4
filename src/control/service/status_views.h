// The daemon's status as the API shows it, and what is read from it: the cached form (never waits
// for an observation), the live form for command replies, the doctor's report and the trace of a
// target through the running connection.
//
// Owns nothing: the record is assembled by its parent from the published state, the live record
// and the status observer (observation.h). No lock of its own. Callbacks (Parent), with nothing of
// this component held: the record built in place, the best-effort reload from the store, the
// live runtime, the doctor's report over a status.
//
// Threads: every method may be called from any request thread.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "control/runtime/caller.h"
#include "engine/interfaces/runtime.h"
#include "state/daemon_status.h"
#include "state/results.h"
#include "state/trace.h"

namespace velto::control {

class statusViews {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    // The record into out, every field of it written whatever out held before (an earlier
    // record, or an empty one); the live form's second result (the live runtime's network
    // monitor error, or ErrRuntimeChangedDuringLiveStatus).
    virtual Error buildStatus(bool live, const controlCaller& caller, state::DaemonStatus& out) = 0;
    virtual void syncStatusState() = 0;
    // The running connection's packet runtime; none without one.
    virtual std::shared_ptr<packet::Runtime> statusLiveRuntime() = 0;
    virtual state::DoctorReport statusDoctorReport(const state::DaemonStatus& status) = 0;
  };

  explicit statusViews(Parent& parent) : parent_(parent) {}
  statusViews(const statusViews&) = delete;
  statusViews& operator=(const statusViews&) = delete;

  // The cached form: never waits for an observation.
  state::DaemonStatus StatusForCaller(const controlCaller& caller);
  // The same into out, which may hold an earlier record (every field is written again): a poller
  // that keeps its record reuses the room its strings and lists already have.
  void StatusForCallerInto(const controlCaller& caller, state::DaemonStatus& out);
  // The live form for command replies (empty caller).
  state::DaemonStatus LiveStatus();
  // The one builder: the status and the live runtime's network monitor error, or (live form)
  // ErrRuntimeChangedDuringLiveStatus.
  std::pair<state::DaemonStatus, Error> statusAndMonitorErrorForCaller(bool live,
                                                                       const controlCaller& caller);
  // The doctor's report over the live status, with a warning when the live checks could not be
  // verified or the network monitor is degraded.
  state::DoctorReport DoctorForCaller(const controlCaller& caller);
  // How the running connection would carry `target`: the runtime's own answer completed from the
  // live status, else the general trace with the runtime's live route of an address target.
  // Never fails; missing pieces leave fields empty.
  state::TraceDecision Trace(std::string_view target);

 private:
  Parent& parent_;
};

}  // namespace velto::control
