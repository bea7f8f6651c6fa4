// The desktop program's command line: the control address to speak to (the service's socket
// unless given) and the start benchmark's switch that quits once the first frame is painted.
#pragma once

#include <QString>
#include <QStringList>

namespace velto::gui {

struct AppOptions {
  QString controlAddress;  // empty: the service's socket
  bool exitAfterFirstFrame = false;
};

// Reads the arguments after the program's name. Unknown arguments are left for Qt (which takes
// its own, such as -platform) and ignored here; a --control-address without a value is an error,
// written into errorText.
bool parseAppOptions(const QStringList& arguments, AppOptions& options, QString& errorText);

}  // namespace velto::gui
