// The one repair the GUI makes itself when the daemon's service gives no usable status: start
// the service, or restart it when it runs but stays silent. The start is asked of the service
// manager; a restart, and a start the service manager refuses, go through the recovery helper
// (":/velto/linux/daemon-recovery.sh"), first as the user and, when that is refused, the
// installed copy through pkexec. ControlWorker::recoverDaemonService drives these steps; they
// take their inputs as plain values so that tests run them over fakes.
//
// Threads: everything blocks the calling worker's thread. The helper runs on a launcher thread of
// the worker's RecoveryLaunchers, its result coming back through a promise polled in 100 ms
// slices; when the worker gives up (it is shutting down) the run goes on and its result is
// dropped, since a helper whose stop systemd took must still carry out the start. The worker's
// destruction asks the run to stop and joins its thread (elevation.h says how that is bounded).
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <optional>

#include "gui/control/service_manager.h"
#include "gui/worker/elevation.h"
#include "gui/worker/grace_deadline.h"

namespace velto::gui {

// Where the service install puts the helper, beside the service's binary; pkexec runs only this.
inline constexpr char kInstalledRecoveryHelper[] = "/opt/VeltoCLI/daemon-recovery.sh";
// The helper's text in the GUI's resources.
inline constexpr char kRecoveryHelperResource[] = ":/velto/linux/daemon-recovery.sh";

// What one recovery reaches; all outlive it.
struct RecoveryEnvironment {
  const ServiceManager& services;
  const MonotonicClock& clock;
  RecoveryLaunchers& launchers;     // the worker's, which keeps and joins the helper's runs
  const std::atomic<bool>& cancel;  // the worker's shutting-down flag
  QString helperPath;               // the installed helper
  QString controlVersion;           // the helper's control test asks with it
};

// The stall check of a restart's wait: a service that stays stop pending with an unchanged
// checkpoint past its wait hint (10 s when the hint is 0) has stalled.
class StopStallCheck {
 public:
  // One reading of the service (none: the query failed) at nowMs; true when it shows the stall.
  bool observe(const std::optional<ServiceStatusRecord>& status, qint64 nowMs);

 private:
  std::optional<quint32> checkPoint_;  // of the stop pending being watched
  qint64 stallDeadlineMs_ = 0;
};

// 1223 when cancelled; else the service manager's start, and for its refusal (5) the elevated
// helper's result.
quint32 startDaemonService(const RecoveryEnvironment& env);
// 13 for a process id of 0; else the helper as the user and, when it reports access denied,
// elevated.
quint32 restartDaemonService(const RecoveryEnvironment& env, quint32 processId,
                             const std::function<void()>& progress);
// One run of the helper with the expected service process id, this process's id and start time
// and the control version; its result code (see elevation.h). progress (may be empty) is called
// at most once, when the service's stop stalls.
quint32 runDaemonRecoveryScript(const RecoveryEnvironment& env, quint32 expectedProcessId,
                                bool elevate, const std::function<void()>& progress);

}  // namespace velto::gui
