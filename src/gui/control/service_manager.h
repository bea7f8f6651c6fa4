// The GUI's view of the daemon's system service, `veltod.service`: whether it runs and which
// process is its main one, and the one change the GUI asks for itself, a start. Stopping is left
// to the recovery helper.
//
//   SystemdServiceManager systemd(QDBusConnection::systemBus());
//   QString error;
//   if (auto s = systemd.queryService(daemonServiceUnit(), 2000, &error)) {
//     if (s->activeState == "active" && s->mainPid == peerPid) ...
//   }
//
// Threads: queryService blocks its thread for at most about timeoutMs in all and needs no
// event loop; any thread may call it. The backend keeps only its bus connection.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace velto::gui {

// "veltod.service".
QString daemonServiceUnit();

// One loaded service unit as the service manager reports it.
struct ServiceUnitState {
  QString activeState;  // "active", "inactive", "activating", "deactivating", "failed", ...
  quint32 mainPid = 0;  // 0 while no main process runs
  // Read only of a failed unit: how it ended ("exit-code", "signal", ...) and the main process's
  // exit status.
  QString result;
  qint32 execMainStatus = 0;
  QString freezerState;  // "running", "freezing", "frozen", "thawing"; empty without a freezer

  bool operator==(const ServiceUnitState&) const = default;
};

// Why a query failed.
enum class ServiceQueryError {
  kNone,
  kNotFound,      // the unit is not known ("not-found")
  kAccessDenied,  // the bus refused the call
  kUnavailable,   // no bus, no service manager, another load state, an unexpected reply
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The unit's state; nullopt with *errorText and *error (when given) set when it cannot be
  // read: no service manager, a unit that is not loaded, an unexpected reply, a call past
  // timeoutMs.
  virtual std::optional<ServiceUnitState> queryService(const QString& unit, int timeoutMs,
                                                       QString* errorText,
                                                       ServiceQueryError* error) const = 0;
  std::optional<ServiceUnitState> queryService(const QString& unit, int timeoutMs,
                                               QString* errorText) const {
    return queryService(unit, timeoutMs, errorText, nullptr);
  }
  // Asks for the unit's start without being asked for a password: 0 when the service manager
  // took it (a unit already active starts as a success), 5 when it was refused for lack of
  // rights, 1060 for a unit it does not know, 1722 for any other failure, with *errorText (when
  // given) set.
  virtual quint32 startService(const QString& unit, int timeoutMs, QString* errorText) const = 0;
};

// The service's status in the service control manager's shape, which the GUI's service states
// are classified from: current state (1 stopped, 2 start pending, 3 stop pending, 4 running,
// 6 pause pending, 7 paused, 0 for a word this mapping does not know), the Win32 exit code
// (1066 for a failed unit whose main process exited with a code, which is then the
// service-specific code; 1067 for any other failure), checkpoint and wait hint (always 0 here)
// and the process id.
struct ServiceStatusRecord {
  quint32 currentState = 0;
  quint32 win32ExitCode = 0;
  quint32 serviceSpecificExitCode = 0;
  quint32 checkPoint = 0;
  quint32 waitHint = 0;
  quint32 processId = 0;

  bool operator==(const ServiceStatusRecord&) const = default;
};

ServiceStatusRecord serviceStatusFromUnit(const ServiceUnitState& unit);

// The daemon's service status into *status (zeroed first): 0, or the Win32 error of the query:
// 1060 for a unit that is not known, 5 for a refused call, 1722 for no bus or no systemd (and
// every other failure).
quint32 queryDaemonServiceStatus(const ServiceManager& manager, int timeoutMs,
                                 ServiceStatusRecord* status);

// systemd over D-Bus ("org.freedesktop.systemd1"): the manager's LoadUnit gives the unit's
// object, whose LoadState must be "loaded"; then its ActiveState and the service's MainPID, the
// FreezerState when systemd has one, and Result and ExecMainStatus of a failed unit.
class SystemdServiceManager : public ServiceManager {
 public:
  explicit SystemdServiceManager(QDBusConnection bus) : bus_(std::move(bus)) {}
  using ServiceManager::queryService;
  std::optional<ServiceUnitState> queryService(const QString& unit, int timeoutMs,
                                               QString* errorText,
                                               ServiceQueryError* error) const override;
  // The manager's StartUnit with the mode "replace", interactive authorisation not allowed:
  // polkit decides by its rules alone, and a refusal is AccessDenied or
  // InteractiveAuthorizationRequired.
  quint32 startService(const QString& unit, int timeoutMs, QString* errorText) const override;

 private:
  QDBusConnection bus_;
};

}  // namespace velto::gui
