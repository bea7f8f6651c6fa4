#include "gui/control/service_manager.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <algorithm>

namespace velto::gui {
namespace {

const QString kService = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnit = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kServiceIface = QStringLiteral("org.freedesktop.systemd1.Service");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The name of the D-Bus error of a refused call.
const QString kAccessDeniedError = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
const QString kInteractiveError =
    QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
const QString kNoSuchUnitError = QStringLiteral("org.freedesktop.systemd1.NoSuchUnit");

// One blocking call: its first argument, or an invalid QVariant with *error set (and *denied
// when the bus or the service refused it).
QVariant call(const QDBusConnection& bus, const QDBusMessage& msg, int timeoutMs, QString* error,
              bool* denied = nullptr) {
  const QDBusMessage reply = bus.call(msg, QDBus::Block, std::max(1, timeoutMs));
  if (reply.type() == QDBusMessage::ErrorMessage) {
    *error = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    if (denied != nullptr) *denied = reply.errorName() == kAccessDeniedError;
    return {};
  }
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    *error = QStringLiteral("no reply from ") + msg.member();
    return {};
  }
  return reply.arguments().first();
}

QVariant property(const QDBusConnection& bus, const QString& path, const QString& iface,
                  const QString& name, int timeoutMs, QString* error, bool* denied = nullptr) {
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, path, kProperties, "Get");
  msg << iface << name;
  const QVariant v = call(bus, msg, timeoutMs, error, denied);
  if (!v.isValid()) return {};
  if (!v.canConvert<QDBusVariant>()) {
    *error = name + QStringLiteral(" is not a variant");
    return {};
  }
  return qvariant_cast<QDBusVariant>(v).variant();
}

}  // namespace

QString daemonServiceUnit() { return QStringLiteral("veltod.service"); }

ServiceStatusRecord serviceStatusFromUnit(const ServiceUnitState& unit) {
  ServiceStatusRecord s;
  s.processId = unit.mainPid;
  const QString& active = unit.activeState;
  if (unit.freezerState == QLatin1String("freezing")) {
    s.currentState = 6;
  } else if (unit.freezerState == QLatin1String("frozen")) {
    s.currentState = 7;
  } else if (active == QLatin1String("inactive") || active == QLatin1String("failed")) {
    s.currentState = 1;
  } else if (active == QLatin1String("activating")) {
    s.currentState = 2;
  } else if (active == QLatin1String("deactivating")) {
    s.currentState = 3;
  } else if (active == QLatin1String("active") || active == QLatin1String("reloading")) {
    s.currentState = 4;
  }
  if (active == QLatin1String("failed")) {
    if (unit.result == QLatin1String("exit-code")) {
      s.win32ExitCode = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
      s.serviceSpecificExitCode = static_cast<quint32>(unit.execMainStatus);
    } else {
      s.win32ExitCode = 1067;  // ERROR_PROCESS_ABORTED
    }
  }
  return s;
}

quint32 queryDaemonServiceStatus(const ServiceManager& manager, int timeoutMs,
                                 ServiceStatusRecord* status) {
  *status = {};
  ServiceQueryError error = ServiceQueryError::kUnavailable;
  const std::optional<ServiceUnitState> unit =
      manager.queryService(daemonServiceUnit(), timeoutMs, nullptr, &error);
  if (unit) {
    *status = serviceStatusFromUnit(*unit);
    return 0;
  }
  switch (error) {
    case ServiceQueryError::kNotFound:
      return 1060;  // ERROR_SERVICE_DOES_NOT_EXIST
    case ServiceQueryError::kAccessDenied:
      return 5;  // ERROR_ACCESS_DENIED
    default:
      return 1722;  // RPC_S_SERVER_UNAVAILABLE
  }
}

std::optional<ServiceUnitState> SystemdServiceManager::queryService(
    const QString& unit, int timeoutMs, QString* errorText, ServiceQueryError* errorKind) const {
  QElapsedTimer clock;
  clock.start();
  // Each call gets what is left of the one bound.
  auto left = [&] { return static_cast<int>(std::max<qint64>(1, timeoutMs - clock.elapsed())); };
  QString error;
  bool denied = false;
  auto failed = [&](const QString& text,
                    ServiceQueryError kind =
                        ServiceQueryError::kUnavailable) -> std::optional<ServiceUnitState> {
    if (errorText != nullptr) *errorText = text;
    if (errorKind != nullptr) *errorKind = denied ? ServiceQueryError::kAccessDenied : kind;
    return std::nullopt;
  };
  if (!bus_.isConnected()) return failed(QStringLiteral("no D-Bus connection"));
  QDBusMessage load = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, "LoadUnit");
  load << unit;
  const QVariant pathArg = call(bus_, load, left(), &error, &denied);
  if (!pathArg.isValid()) return failed(error);
  if (pathArg.metaType() != QMetaType::fromType<QDBusObjectPath>()) {
    return failed(QStringLiteral("LoadUnit gave no object path"));
  }
  const QString path = qvariant_cast<QDBusObjectPath>(pathArg).path();

  const QVariant loadState = property(bus_, path, kUnit, "LoadState", left(), &error, &denied);
  if (!loadState.isValid()) return failed(error);
  if (loadState.metaType() != QMetaType::fromType<QString>() || loadState.toString() != "loaded") {
    return failed(unit + QStringLiteral(" is not loaded (") + loadState.toString() + ')',
                  loadState.toString() == QLatin1String("not-found")
                      ? ServiceQueryError::kNotFound
                      : ServiceQueryError::kUnavailable);
  }
  const QVariant active = property(bus_, path, kUnit, "ActiveState", left(), &error, &denied);
  if (!active.isValid()) return failed(error);
  if (active.metaType() != QMetaType::fromType<QString>()) {
    return failed(QStringLiteral("ActiveState is not a string"));
  }
  const QVariant pid = property(bus_, path, kServiceIface, "MainPID", left(), &error, &denied);
  if (!pid.isValid()) return failed(error);
  if (pid.metaType() != QMetaType::fromType<uint>()) {
    return failed(QStringLiteral("MainPID is not an unsigned 32-bit number"));
  }
  ServiceUnitState state{.activeState = active.toString(), .mainPid = pid.toUInt()};
  // Optional: a systemd without a freezer (before 246) has no such property.
  QString ignored;
  const QVariant freezer = property(bus_, path, kUnit, "FreezerState", left(), &ignored);
  if (freezer.metaType() == QMetaType::fromType<QString>()) state.freezerState = freezer.toString();
  if (state.activeState == QLatin1String("failed")) {
    const QVariant result = property(bus_, path, kServiceIface, "Result", left(), &ignored);
    if (result.metaType() == QMetaType::fromType<QString>()) state.result = result.toString();
    const QVariant status = property(bus_, path, kServiceIface, "ExecMainStatus", left(), &ignored);
    if (status.metaType() == QMetaType::fromType<int>()) state.execMainStatus = status.toInt();
  }
  return state;
}

quint32 SystemdServiceManager::startService(const QString& unit, int timeoutMs,
                                            QString* errorText) const {
  auto failed = [&](quint32 code, const QString& text) {
    if (errorText != nullptr) *errorText = text;
    return code;
  };
  if (!bus_.isConnected()) return failed(1722, QStringLiteral("no D-Bus connection"));
  QDBusMessage start =
      QDBusMessage::createMethodCall(kService, kManagerPath, kManager, "StartUnit");
  start << unit << QStringLiteral("replace");
  start.setInteractiveAuthorizationAllowed(false);
  const QDBusMessage reply = bus_.call(start, QDBus::Block, std::max(1, timeoutMs));
  if (reply.type() == QDBusMessage::ReplyMessage) return 0;
  if (reply.type() != QDBusMessage::ErrorMessage) {
    return failed(1722, QStringLiteral("no reply from StartUnit"));
  }
  const QString text = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
  if (reply.errorName() == kAccessDeniedError || reply.errorName() == kInteractiveError) {
    return failed(5, text);  // ERROR_ACCESS_DENIED
  }
  if (reply.errorName() == kNoSuchUnitError) return failed(1060, text);
  return failed(1722, text);
}

}  // namespace velto::gui
