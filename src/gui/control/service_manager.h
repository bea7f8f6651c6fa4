// The GUI's view of the daemon's system service, `veltod.service`: whether it runs and which
// process is its main one. Only queries here; nothing starts or stops the service.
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

  bool operator==(const ServiceUnitState&) const = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The unit's state; nullopt with *errorText (when given) set when it cannot be read: no
  // service manager, a unit that is not loaded, an unexpected reply, a call past timeoutMs.
  virtual std::optional<ServiceUnitState> queryService(const QString& unit, int timeoutMs,
                                                       QString* errorText) const = 0;
};

// systemd over D-Bus ("org.freedesktop.systemd1"): the manager's LoadUnit gives the unit's
// object, whose LoadState must be "loaded"; then its ActiveState and the service's MainPID.
class SystemdServiceManager : public ServiceManager {
 public:
  explicit SystemdServiceManager(QDBusConnection bus) : bus_(std::move(bus)) {}
  std::optional<ServiceUnitState> queryService(const QString& unit, int timeoutMs,
                                               QString* errorText) const override;

 private:
  QDBusConnection bus_;
};

}  // namespace velto::gui
