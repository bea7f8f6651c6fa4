#include "gui/shell/restart.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

namespace velto::gui {

QStringList relaunchArguments() {
  return {QStringLiteral("--velto-restart-show-window"),
          QStringLiteral("--velto-language-restart")};
}

bool relaunchGui(const GuiLauncher& launcher) {
  const QString program = QCoreApplication::applicationFilePath();
  const QString folder = QCoreApplication::applicationDirPath();
  if (launcher) return launcher(program, relaunchArguments(), folder);
  return QProcess::startDetached(program, relaunchArguments(), folder);
}

void GuiRestartScheduler::schedule(int delayMs, std::function<bool()> launch,
                                   std::function<void()> onFailed, std::function<void()> quit,
                                   std::function<bool()> canRestartNow) {
  if (pending_) return;
  pending_ = true;
  auto* timer = new QTimer(this);
  timer->setObjectName(QLatin1String(kGuiRestartTimerName));
  timer->setSingleShot(true);
  timer->setInterval(qMax(0, delayMs));
  QObject::connect(timer, &QTimer::timeout, this,
                   [this, timer, launch = std::move(launch), onFailed = std::move(onFailed),
                    quit = std::move(quit), canRestartNow = std::move(canRestartNow)] {
                     timer->deleteLater();
                     if (canRestartNow && !canRestartNow()) {
                       pending_ = false;
                       return;
                     }
                     if (launch && launch()) {
                       if (quit) quit();
                       return;
                     }
                     pending_ = false;
                     if (onFailed) onFailed();
                   });
  timer->start();
}

}  // namespace velto::gui
