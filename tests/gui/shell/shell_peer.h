// The tests' view into the shell: its private members, its timers (fired through timeout()
// without waiting) and its private slots.
#pragma once

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include "gui/shell/app_shell.h"

namespace velto::gui {

class VeltoAppShellTestPeer {
 public:
  explicit VeltoAppShellTestPeer(VeltoAppShell& shell) : s_(shell) {}

  QTimer* timer(const char* name) const { return s_.findChild<QTimer*>(QLatin1String(name)); }
  // Runs the timer's timeout as its expiry would.
  void fire(const char* name) const {
    QTimer* t = timer(name);
    if (t->isSingleShot()) t->stop();
    QMetaObject::invokeMethod(t, "timeout", Qt::DirectConnection);
  }

  int compatibilityState() const { return s_.compatibilityState_; }
  quint64 nextRequestId() const { return s_.nextRequestId_; }
  quint64 versionRequestId() const { return s_.versionRequestId_; }
  quint64 statusRequestId() const { return s_.statusRequestId_; }
  quint64 nodesRequestId() const { return s_.nodesRequestId_; }
  quint64 groupsRequestId() const { return s_.groupsRequestId_; }
  quint64 languageReconcileId() const { return s_.languageReconcileId_; }
  bool nodesInFlight() const { return s_.nodesInFlight_; }
  bool groupsInFlight() const { return s_.groupsInFlight_; }
  bool nodesRequestQuiet() const { return s_.nodesRequestQuiet_; }
  bool nodesRequestRefresh() const { return s_.nodesRequestRefresh_; }
  bool catalogRefetchPending() const { return s_.catalogRefetchPending_; }
  int catalogRefreshRoundsLeft() const { return s_.catalogRefreshRoundsLeft_; }
  int languageRetryMs() const { return s_.languageRetryMs_; }
  QString currentUILanguage() const { return s_.currentUILanguage_; }
  QString pendingUILanguage() const { return s_.pendingUILanguage_; }
  bool languageRestartRequested() const { return s_.languageRestartRequested_; }
  bool restartDeferred() const { return s_.restartDeferred_; }
  void setExplicitLanguageInFlight(bool v) { s_.explicitLanguageInFlight_ = v; }
  void setPendingUILanguage(const QString& v) { s_.pendingUILanguage_ = v; }
  void setModeBusy(bool v) { s_.modeBusy_ = v; }
  bool modeBusy() const { return s_.modeBusy_; }
  void setSettingsBusy(bool v) { s_.settingsBusy_ = v; }
  bool settingsBusy() const { return s_.settingsBusy_; }
  void setConnectBusy(bool v) { s_.connectBusy_ = v; }
  bool connectBusy() const { return s_.connectBusy_; }
  ConnectKind connectKind() const { return s_.connectKind_; }
  void setProfileMutation(quint64 id, int operation) {
    s_.profileMutationId_ = id;
    s_.profileMutationOperation_ = operation;
  }
  void setRequiredUpdateGate(bool v) { s_.requiredUpdateGate_ = v; }
  bool requiredUpdateGate() const { return s_.requiredUpdateGate_; }
  bool pendingKillSwitchEnable() const { return s_.pendingKillSwitchEnable_; }
  void setStatusInFlight(bool v) { s_.statusInFlight_ = v; }
  bool accountBusy() const { return s_.accountBusy_; }
  bool hasRecoveryWorker() const { return s_.recoveryWorker_ != nullptr; }
  ControlWorker* worker(ShellWorkerRole role) const {
    switch (role) {
      case ShellWorkerRole::Request:
        return s_.requestWorker_;
      case ShellWorkerRole::Catalog:
        return s_.catalogWorker_;
      case ShellWorkerRole::UpdateCheck:
        return s_.updateCheckWorker_;
      case ShellWorkerRole::UpdateDownload:
        return s_.updateDownloadWorker_;
      case ShellWorkerRole::Traffic:
        return s_.trafficWorker_;
      case ShellWorkerRole::Recovery:
        return s_.recoveryWorker_;
    }
    return nullptr;
  }

  // Returns once every call handed to the shell's workers before it has run. Each worker runs
  // its calls in their order on its own thread, so an empty call through each proves that every
  // request handed out so far has been sent and answered; the answers are then posted to this
  // thread, and QCoreApplication::sendPostedEvents() handles them. A worker held by a reply the
  // test has not released keeps this waiting.
  bool drainWorkers() const {
    for (ShellWorkerRole role :
         {ShellWorkerRole::Request, ShellWorkerRole::Catalog, ShellWorkerRole::UpdateCheck,
          ShellWorkerRole::UpdateDownload, ShellWorkerRole::Traffic, ShellWorkerRole::Recovery}) {
      ControlWorker* w = worker(role);
      if (w == nullptr || w->thread() == QThread::currentThread()) continue;
      if (!QMetaObject::invokeMethod(w, [] {}, Qt::BlockingQueuedConnection)) return false;
    }
    return true;
  }

  void recoverDaemonService() { s_.recoverDaemonService(); }
  void pollTraffic() { s_.pollTraffic(); }

 private:
  VeltoAppShell& s_;
};

}  // namespace velto::gui
