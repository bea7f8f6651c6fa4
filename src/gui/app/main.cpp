// VeltoGUI: the desktop program. For now one placeholder window over one status request.
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "gui/app/options.h"
#include "gui/app/placeholder_window.h"
#include "gui/app/startup.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  velto::gui::AppOptions options;
  QString error;
  if (!velto::gui::parseAppOptions(QCoreApplication::arguments(), options, error)) {
    std::fprintf(stderr, "VeltoGUI: %s\n", qPrintable(error));
    return 2;
  }
  velto::gui::PlaceholderWindow window;
  window.setDaemonState(velto::gui::startupDaemonState(options));
  if (options.exitAfterFirstFrame) {
    QObject::connect(&window, &velto::gui::PlaceholderWindow::firstFramePainted, &app,
                     &QCoreApplication::quit, Qt::QueuedConnection);
  }
  window.show();
  return app.exec();
}
