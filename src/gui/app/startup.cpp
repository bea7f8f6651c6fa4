#include "gui/app/startup.h"

#include "gui/control/transport.h"
#include "gui/control/version_status.h"

namespace velto::gui {

QString startupDaemonState(const AppOptions& options) {
  const QString address =
      options.controlAddress.isEmpty() ? defaultControlAddress() : options.controlAddress;
  QString error;
  const RuntimeInfo status = ControlClient::fetchStatus(address, 500, &error);
  if (status.valid) {
    return QStringLiteral("Daemon: %1")
        .arg(status.daemonState.isEmpty() ? QStringLiteral("unknown") : status.daemonState);
  }
  return error.isEmpty() ? QStringLiteral("Daemon: unknown") : error;
}

}  // namespace velto::gui
