// The shell's start sequence, activation and shutdown.
#include <QCoreApplication>

#include "gui/shell/app_shell.h"

namespace velto::gui {
void VeltoAppShell::start() {
  const bool trayAvailable = options_.parts->systemTrayAvailable();
  if (launchedAtLogin_ && !trayAvailable && !preferences_->showWindowOnLaunch()) {
    // Nothing would let the user reach the program.
    QTimer::singleShot(0, this, [this] { emit exitRequested(); });
    return;
  }
  setCompatibilityState(1, shellTr("Checking Velto service compatibility..."));
  requestVersion();
  windows_->setHideToTrayOnClose(trayAvailable);
  windows_->setDeleteOnClose(trayAvailable);
  tray_->start();
  if (!trayAvailable || preferences_->showWindowOnLaunch()) windows_->showOrRaise();
  scheduleUpdateCheck(requiredUpdateGate_ ? 0 : 30000);
}

void VeltoAppShell::activateFromSecondary() {
  windows_->showOrRaise();
  checkForUpdatesIfDue();
}

void VeltoAppShell::activateFromApplication() { activateFromSecondary(); }

void VeltoAppShell::leaveRunning(QThread*& thread, ControlWorker*& worker) {
  // Destroying a running QThread aborts the process; let go of it and of its worker instead.
  qWarning("VeltoAppShell: %s still running at exit", qPrintable(thread->objectName()));
  thread->setParent(nullptr);
  // Once it ends at last (in a test process that lives on), the thread object goes too.
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  threadsLeftRunning_ = true;
  thread = nullptr;
  worker = nullptr;
}

bool VeltoAppShell::waitBounded(QThread*& thread, ControlWorker*& worker,
                                std::initializer_list<int> boundsMs) {
  if (thread == nullptr) return true;
  for (const int bound : boundsMs) {
    if (thread->wait(QDeadlineTimer(bound))) return true;
  }
  leaveRunning(thread, worker);
  return false;
}

VeltoAppShell::~VeltoAppShell() {
  shutdown();
  delete preferences_;
  // The base destructor deletes the finished threads, the timers, the faces and the state; the
  // workers went with their threads' finished signals.
}

bool VeltoAppShell::shutdown() {
  if (shutDown_) return !threadsLeftRunning_;
  shutDown_ = true;
  const int first = options_.shutdownFirstWaitMs;
  const int second = options_.shutdownSecondWaitMs;
  trafficPollTimer_->stop();
  trafficWorker_->requestShutdown();
  trafficThread_->quit();
  trafficThread_->wait();
  for (ControlWorker* w :
       {requestWorker_, catalogWorker_, updateCheckWorker_, updateDownloadWorker_}) {
    w->requestShutdown();
  }
  if (recoveryWorker_ != nullptr) {
    recoveryWorker_->requestShutdown();
    recoveryThread_->quit();
  }
  for (QThread* t : {requestThread_, catalogThread_, updateCheckThread_, updateDownloadThread_}) {
    t->quit();
  }
  waitBounded(requestThread_, requestWorker_, {first, second});
  catalogThread_->wait();
  waitBounded(updateCheckThread_, updateCheckWorker_, {first, second});
  waitBounded(updateDownloadThread_, updateDownloadWorker_, {first, second});
  waitBounded(recoveryThread_, recoveryWorker_, {second});
  return !threadsLeftRunning_;
}

}  // namespace velto::gui
