#include "gui/app/startup.h"

#include "gui/control/transport.h"
#include "gui/control/version_status.h"

namespace velto::gui {

QString startupDaemonState(const AppOptions& options) {
  const QString address =
      options.controlAddress.isEmpty() ? defaultControlAddress() : options.controlAddress;
  QString error;
  const RuntimeInfo status = ControlClient::fetchStatus(address, 500, &error);
  // The line says which daemon was asked: the service's and the user's own look alike.
  const QString asked = controlAddressLabel(address);
  if (status.valid) {
    return QStringLiteral("Daemon: %1 (asked %2)")
        .arg(status.daemonState.isEmpty() ? QStringLiteral("unknown") : status.daemonState, asked);
  }
  return QStringLiteral("%1 (asked %2)")
      .arg(error.isEmpty() ? QStringLiteral("Daemon: unknown") : error, asked);
}

}  // namespace velto::gui
