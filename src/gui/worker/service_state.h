// The daemon service's state as the GUI shows it when the service's socket gives no usable
// status: its classification from the service manager's status record, the probe a worker runs
// on the default socket, and the texts of the service manager's error codes (translated in the
// context "ControlWorker").
//
// Threads: everything runs on the calling worker's thread; the grace deadline is that worker's
// own and nothing here keeps state.
#pragma once

#include <QMetaType>
#include <QString>

#include <atomic>

#include "gui/control/service_manager.h"
#include "gui/worker/grace_deadline.h"

namespace velto::gui {

struct DaemonServiceRecovery {
  enum State : int {
    None = 0,  // nothing to report, or the service is not installed (1060)
    Stopped = 1,
    Starting = 2,             // start pending, or running within the grace window
    RunningUnresponsive = 3,  // running past the grace window, silent to the version probe
    Restarting = 4,           // stored by the application shell only
    Running = 5,              // running and answering
    IncompatibleControl = 6,  // another control protocol
    StopPending = 7,
    Paused = 8,
    Unknown = 9,        // another state, or a query error other than 5 and 1060
    AccessDenied = 10,  // the service manager or the daemon refused access
  };

  State state = None;
  QString message;
  bool inProgress = false;      // a start or restart runs on the recovery worker
  bool recoveryFailed = false;  // the last recovery ended with an error message
  bool operator==(const DaemonServiceRecovery&) const = default;
};

// How long a service first seen running may stay silent before it is unresponsive.
inline constexpr qint64 kRunningGraceMs = 10000;
// The version probe's time-out.
inline constexpr int kServiceProbeTimeoutMs = 2500;

// The class of a status record, updating the worker's deadline: stopped, start, continue and
// stop pending disarm it; running arms it when it is not armed (Starting until it expires);
// paused, pause pending and any other state clear it.
DaemonServiceRecovery::State serviceStateFromStatus(const ServiceStatusRecord& status,
                                                    GraceDeadline& deadline,
                                                    const MonotonicClock& clock);

// The service probe after a status request on the default socket gave no usable status.
// answered: an HTTP status line came back (the daemon answers: Running, the deadline cleared).
// Otherwise the service is queried; a running-but-silent, unknown or refused one is asked for its
// version on the socket. errorMessage may be replaced by the service manager's or the probe's
// text (or cleared for a stopped or pending service); noReply may be cleared.
DaemonServiceRecovery::State probeDaemonServiceState(const QString& address,
                                                     const std::atomic<bool>* cancelFlag,
                                                     GraceDeadline& deadline,
                                                     const MonotonicClock& clock,
                                                     const ServiceManager& services, bool answered,
                                                     QString& errorMessage, bool* noReply);

// "%1 (%2)" of our own text of a service-manager code and the code in decimal; 60001 the
// recovery helper's failure, and a failed systemctl of the helper its exit code; an unknown code
// the code alone.
QString windowsErrorText(quint32 code);

// Registers every record the workers' slots and signals carry, the control client's and these,
// under their own names. Idempotent; the worker's constructor calls it.
void registerWorkerMetaTypes();

}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::DaemonServiceRecovery)
Q_DECLARE_METATYPE(velto::gui::DaemonServiceRecovery::State)
