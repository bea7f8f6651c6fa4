#include "gui/worker/service_state.h"

#include <QCoreApplication>

#include "gui/control/runtime_info.h"
#include "gui/control/version_status.h"
#include "gui/worker/elevation.h"

namespace velto::gui {

using State = DaemonServiceRecovery::State;

State serviceStateFromStatus(const ServiceStatusRecord& status, GraceDeadline& deadline,
                             const MonotonicClock& clock) {
  switch (status.currentState) {
    case 1:  // stopped
      deadline.disarm();
      return DaemonServiceRecovery::Stopped;
    case 2:  // start pending
    case 5:  // continue pending
      deadline.disarm();
      return DaemonServiceRecovery::Starting;
    case 3:  // stop pending
      deadline.disarm();
      return DaemonServiceRecovery::StopPending;
    case 4:  // running
      if (deadline.condition() == GraceDeadline::Condition::NotArmed) {
        deadline.arm(clock, kRunningGraceMs);
      }
      return deadline.hasExpired(clock) ? DaemonServiceRecovery::RunningUnresponsive
                                        : DaemonServiceRecovery::Starting;
    case 6:  // pause pending
    case 7:  // paused
      deadline.clear();
      return DaemonServiceRecovery::Paused;
    default:
      deadline.clear();
      return DaemonServiceRecovery::Unknown;
  }
}

State probeDaemonServiceState(const QString& address, const std::atomic<bool>* cancelFlag,
                              GraceDeadline& deadline, const MonotonicClock& clock,
                              const ServiceManager& services, bool answered, QString& errorMessage,
                              bool* noReply) {
  if (answered) {
    deadline.clear();
    return DaemonServiceRecovery::Running;
  }
  ServiceStatusRecord status;
  const quint32 code = queryDaemonServiceStatus(services, kServiceProbeTimeoutMs, &status);
  State state;
  QString pending;
  if (code != 0) {
    deadline.clear();
    pending = windowsErrorText(code);
    state = code == 5      ? DaemonServiceRecovery::AccessDenied
            : code == 1060 ? DaemonServiceRecovery::None
                           : DaemonServiceRecovery::Unknown;
  } else {
    state = serviceStateFromStatus(status, deadline, clock);
  }
  if (state == DaemonServiceRecovery::RunningUnresponsive ||
      state == DaemonServiceRecovery::Unknown || state == DaemonServiceRecovery::AccessDenied) {
    QString probeError;
    switch (ControlClient::probeVersion(address, kServiceProbeTimeoutMs, &probeError, cancelFlag)) {
      case VersionProbeResult::kAnswered:
        return DaemonServiceRecovery::Running;
      case VersionProbeResult::kAccessDenied:
        errorMessage = probeError;
        if (noReply != nullptr) *noReply = false;
        return DaemonServiceRecovery::AccessDenied;
      case VersionProbeResult::kIncompatible:
        errorMessage = probeError;
        if (noReply != nullptr) *noReply = false;
        return DaemonServiceRecovery::IncompatibleControl;
      case VersionProbeResult::kNoAnswer:
        if (!pending.isEmpty()) errorMessage = pending;
        return state;
    }
  }
  if (!pending.isEmpty()) {
    errorMessage = pending;
  } else if (state == DaemonServiceRecovery::Stopped || state == DaemonServiceRecovery::Starting ||
             state == DaemonServiceRecovery::StopPending ||
             state == DaemonServiceRecovery::Paused) {
    errorMessage.clear();
  }
  return state;
}

QString windowsErrorText(quint32 code) {
  if (code == 60001) {
    return QCoreApplication::translate("ControlWorker", "The service recovery helper failed.");
  }
  if (code >= kRecoverySystemctlBase && code <= kRecoverySystemctlBase + 225) {
    return QCoreApplication::translate("ControlWorker", "systemctl ended with exit code %1.")
        .arg(code - kRecoverySystemctlBase);
  }
  // Linux has no system message table: our own texts of the codes the service handling meets.
  const char* text = nullptr;
  switch (code) {
    case 5:
      text = QT_TRANSLATE_NOOP("ControlWorker", "Access to the service was denied.");
      break;
    case 13:
      text = QT_TRANSLATE_NOOP("ControlWorker", "The service request was not valid.");
      break;
    case 1056:
      text = QT_TRANSLATE_NOOP("ControlWorker", "The service is already running.");
      break;
    case 1060:
      text = QT_TRANSLATE_NOOP("ControlWorker", "The Velto service is not installed.");
      break;
    case 1062:
      text = QT_TRANSLATE_NOOP("ControlWorker", "The service is not running.");
      break;
    case 1066:
      text =
          QT_TRANSLATE_NOOP("ControlWorker", "The service stopped with an error code of its own.");
      break;
    case 1067:
      text = QT_TRANSLATE_NOOP("ControlWorker", "The service process ended unexpectedly.");
      break;
    case 1223:
      text = QT_TRANSLATE_NOOP("ControlWorker", "The operation was canceled.");
      break;
    case 1722:
      text = QT_TRANSLATE_NOOP("ControlWorker", "The service manager is not reachable.");
      break;
    default:
      return QString::number(code);
  }
  return QStringLiteral("%1 (%2)").arg(QCoreApplication::translate("ControlWorker", text),
                                       QString::number(code));
}

void registerWorkerMetaTypes() {
  static const bool registered = [] {
    registerControlMetaTypes();
    qRegisterMetaType<DaemonServiceRecovery>("DaemonServiceRecovery");
    qRegisterMetaType<DaemonServiceRecovery::State>("DaemonServiceRecovery::State");
    return true;
  }();
  (void)registered;
}

}  // namespace velto::gui
