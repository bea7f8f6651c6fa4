// The shell's side of a relaunch: the request with its notice, the deferral while a profile
// editor is open, and the failure's notice.
#include <QApplication>
#include <QWidget>

#include "gui/shell/app_shell.h"

namespace velto::gui {

void VeltoAppShell::requestLanguageRestart() {
  if (languageRestartRequested_ || restartDeferred_ || deferRestartForProfileEditor()) return;
  languageRestartRequested_ = true;
  windows_->showInfoNotification(shellTr("Restarting Velto to apply the interface language."));
  emit restartRequested();
}

bool VeltoAppShell::deferRestartForProfileEditor() {
  if (restartDeferred_) return true;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || w->objectName() != QLatin1String("VeltoProfileDialog")) continue;
    connect(w, &QObject::destroyed, this, [this] {
      QTimer::singleShot(0, this, [this] {
        restartDeferred_ = false;
        requestLanguageRestart();
      });
    });
    languageRestartRequested_ = false;
    restartDeferred_ = true;
    return true;
  }
  return false;
}

void VeltoAppShell::handleGUIRestartFailed() {
  windows_->showSettingsError(shellTr("Could not restart Velto. Please restart the app manually."));
}

}  // namespace velto::gui
