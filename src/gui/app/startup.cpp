#include "gui/app/startup.h"

namespace velto::gui {

QString startupDaemonState(const AppOptions&) { return QStringLiteral("Daemon: unknown"); }

}  // namespace velto::gui
