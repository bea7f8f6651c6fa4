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

// One blocking call: its first argument, or an invalid QVariant with *error set.
QVariant call(const QDBusConnection& bus, const QDBusMessage& msg, int timeoutMs, QString* error) {
  const QDBusMessage reply = bus.call(msg, QDBus::Block, std::max(1, timeoutMs));
  if (reply.type() == QDBusMessage::ErrorMessage) {
    *error = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    return {};
  }
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    *error = QStringLiteral("no reply from ") + msg.member();
    return {};
  }
  return reply.arguments().first();
}

QVariant property(const QDBusConnection& bus, const QString& path, const QString& iface,
                  const QString& name, int timeoutMs, QString* error) {
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, path, kProperties, "Get");
  msg << iface << name;
  const QVariant v = call(bus, msg, timeoutMs, error);
  if (!v.isValid()) return {};
  if (!v.canConvert<QDBusVariant>()) {
    *error = name + QStringLiteral(" is not a variant");
    return {};
  }
  return qvariant_cast<QDBusVariant>(v).variant();
}

}  // namespace

QString daemonServiceUnit() { return QStringLiteral("veltod.service"); }

std::optional<ServiceUnitState> SystemdServiceManager::queryService(const QString& unit,
                                                                    int timeoutMs,
                                                                    QString* errorText) const {
  QElapsedTimer clock;
  clock.start();
  // Each call gets what is left of the one bound.
  auto left = [&] { return static_cast<int>(std::max<qint64>(1, timeoutMs - clock.elapsed())); };
  QString error;
  auto failed = [&](const QString& text) -> std::optional<ServiceUnitState> {
    if (errorText != nullptr) *errorText = text;
    return std::nullopt;
  };
  if (!bus_.isConnected()) return failed(QStringLiteral("no D-Bus connection"));
  QDBusMessage load = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, "LoadUnit");
  load << unit;
  const QVariant pathArg = call(bus_, load, left(), &error);
  if (!pathArg.isValid()) return failed(error);
  if (pathArg.metaType() != QMetaType::fromType<QDBusObjectPath>()) {
    return failed(QStringLiteral("LoadUnit gave no object path"));
  }
  const QString path = qvariant_cast<QDBusObjectPath>(pathArg).path();

  const QVariant loadState = property(bus_, path, kUnit, "LoadState", left(), &error);
  if (!loadState.isValid()) return failed(error);
  if (loadState.metaType() != QMetaType::fromType<QString>() || loadState.toString() != "loaded") {
    return failed(unit + QStringLiteral(" is not loaded (") + loadState.toString() + ')');
  }
  const QVariant active = property(bus_, path, kUnit, "ActiveState", left(), &error);
  if (!active.isValid()) return failed(error);
  if (active.metaType() != QMetaType::fromType<QString>()) {
    return failed(QStringLiteral("ActiveState is not a string"));
  }
  const QVariant pid = property(bus_, path, kServiceIface, "MainPID", left(), &error);
  if (!pid.isValid()) return failed(error);
  if (pid.metaType() != QMetaType::fromType<uint>()) {
    return failed(QStringLiteral("MainPID is not an unsigned 32-bit number"));
  }
  return ServiceUnitState{.activeState = active.toString(), .mainPid = pid.toUInt()};
}

}  // namespace velto::gui
