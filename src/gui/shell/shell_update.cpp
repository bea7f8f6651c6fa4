// The update family: the check and its schedule, the offer, and the daemon's verified download
// of the installer (start, progress polls, cancel, release checks, then the installer and the
// program's exit).
//
// The check runs on the update-check worker and every download request on the update-download
// worker, so a slow check never delays a poll and neither waits behind a connect. The record of
// when the shell last asked and which release it last announced lives in the preferences, per
// GUI version: an optional release is announced at most once a day, a required one on every
// check. At most one download request is outstanding; a poll asked for meanwhile is put off by
// 500 ms and a cancel is sent after the outstanding answer.
#include <QDateTime>

#include "gui/mainwindow/update_dialog.h"
#include "gui/shell/app_shell.h"

namespace velto::gui {

namespace {

constexpr qint64 kRetryAfterFailureSeconds = 3600;
constexpr qint64 kRecheckAfterSuccessSeconds = 86400;
// A record time this far after now comes from a clock that was set back; it counts as absent.
constexpr qint64 kClockSkewSeconds = 300;

// The due time of a record, in seconds since the epoch; 0 for at once.
qint64 dueTime(const UpdateCheckRecord& record, qint64 now) {
  const auto usable = [now](qint64 at) { return at > 0 && at <= now + kClockSkewSeconds; };
  if (record.lastAttemptAt > 0) {
    return usable(record.lastAttemptAt) ? record.lastAttemptAt + kRetryAfterFailureSeconds : 0;
  }
  if (record.lastSuccessfulCheckAt > 0) {
    return usable(record.lastSuccessfulCheckAt)
               ? record.lastSuccessfulCheckAt + kRecheckAfterSuccessSeconds
               : 0;
  }
  return 0;
}

bool inAppDownloadPossible(const UpdateInfo& update) {
  const QString url = update.artifactURL.trimmed();
  return !url.isEmpty() && !update.artifactSHA256.trimmed().isEmpty() &&
         update.artifactSize > 0 && url == update.recommended.trimmed();
}

}  // namespace

qint64 VeltoAppShell::nowSeconds() const {
  return options_.clock ? options_.clock() : QDateTime::currentSecsSinceEpoch();
}

bool VeltoAppShell::isDownloadBusy(const GUIUpdateDownloadInfo& info) {
  return isUpdateDownloadActive(info) || info.state == QLatin1String("canceling");
}

bool VeltoAppShell::downloadEngaged() const {
  return downloadRequestInFlight_ || isDownloadBusy(downloadInfo_) || downloadCancelRequested_;
}

void VeltoAppShell::storeDownloadInfo(const GUIUpdateDownloadInfo& info) {
  downloadInfo_ = info;
  windows_->showUpdateDownload(info);
}

// ---- the check ----

void VeltoAppShell::checkSettingsUpdate() { checkForUpdates(true); }
void VeltoAppShell::automaticUpdateCheck() { checkForUpdates(false); }

void VeltoAppShell::checkForUpdates(bool interactive) {
  if (downloadEngaged()) {
    // Skipped; the end of the download re-arms the schedule.
    if (interactive) {
      const UpdateInfo known = appState_->update();
      if (known.valid && known.updateAvailable) showAvailableUpdate(known);
    }
    return;
  }
  const QString version = currentGuiVersion();
  if (version.isEmpty()) {
    if (interactive) windows_->showSettingsError(shellTr("GUI version is unavailable"));
    return;
  }
  if (updateCheckInFlight_) {
    // The user's request joins the running check, which then reports to the user.
    if (interactive) {
      updateCheckInteractive_ = true;
      windows_->setUpdateCheckBusy(true);
    }
    return;
  }
  updateCheckInFlight_ = true;
  updateCheckInteractive_ = interactive;
  updateCheckTimer_->stop();
  if (interactive) {
    windows_->clearSettingsError();
    windows_->setUpdateCheckBusy(true);
  }
  UpdateCheckRecord record = preferences_->updateCheckRecord(version);
  record.lastAttemptAt = nowSeconds();
  preferences_->setUpdateCheckRecord(version, record);
  updateCheckRequestId_ = takeRequestId();
  invokeWorker(updateCheckWorker_, "checkUpdate", updateCheckRequestId_, 30000, version);
}

void VeltoAppShell::handleWindowUpdateFinished(quint64 requestId, const UpdateInfo& info,
                                               const QString& errorMessage) {
  if (requestId != updateCheckRequestId_) return;
  const bool interactive = updateCheckInteractive_;
  updateCheckInFlight_ = false;
  updateCheckInteractive_ = false;
  windows_->setUpdateCheckBusy(false);
  if (!info.valid) {
    // The record keeps the attempt: the next automatic check comes an hour after it.
    if (interactive) {
      windows_->showSettingsError(errorMessage.isEmpty() ? shellTr("Could not check for updates")
                                                         : errorMessage);
    }
    scheduleUpdateCheck(0);
    return;
  }
  appState_->setUpdate(info);
  const QString version = currentGuiVersion();
  const qint64 now = nowSeconds();
  UpdateCheckRecord record = preferences_->updateCheckRecord(version);
  const bool wasRequired = requiredUpdateGate_;
  record.lastAttemptAt = 0;
  record.lastSuccessfulCheckAt = now;
  const bool required = info.updateAvailable && info.forceUpgrade;
  record.forceUpgrade = required;
  requiredUpdateGate_ = required;
  const bool announce =
      info.updateAvailable &&
      (interactive || wasRequired || info.forceUpgrade || record.lastNotifiedAt <= 0 ||
       record.lastNotifiedVersionNum != info.versionNum ||
       now - record.lastNotifiedAt >= kRecheckAfterSuccessSeconds);
  if (announce) {
    record.lastNotifiedAt = now;
    record.lastNotifiedVersionNum = info.versionNum;
  }
  preferences_->setUpdateCheckRecord(version, record);
  if (!info.updateAvailable) {
    if (!downloadEngaged()) windows_->dismissUpdateDialog();
    if (interactive) windows_->showInfoNotification(shellTr("Velto is up to date"));
  } else if (announce) {
    showAvailableUpdate(info);
  }
  scheduleUpdateCheck(0);
}

void VeltoAppShell::scheduleUpdateCheck(int minimumDelayMs) {
  if (updateCheckInFlight_) return;
  const QString version = currentGuiVersion();
  if (version.isEmpty()) return;
  const qint64 now = nowSeconds();
  const qint64 due = dueTime(preferences_->updateCheckRecord(version), now);
  qint64 delay = now < due ? (due - now) * 1000 : 0;
  delay = std::min<qint64>(std::max<qint64>(delay, minimumDelayMs), 2147483647);
  updateCheckTimer_->start(static_cast<int>(delay));
}

void VeltoAppShell::checkForUpdatesIfDue() {
  if (updateCheckInFlight_ || updateCheckTimer_->isActive()) return;
  const QString version = currentGuiVersion();
  if (version.isEmpty()) return;
  const qint64 now = nowSeconds();
  if (now < dueTime(preferences_->updateCheckRecord(version), now)) {
    scheduleUpdateCheck(0);
  } else {
    checkForUpdates(false);
  }
}

void VeltoAppShell::showAvailableUpdate(const UpdateInfo& update) {
  windows_->showUpdateDialog(update);
  // A re-shown dialog shows the running download again instead of a fresh offer.
  if (downloadEngaged() && downloadInfo_.valid &&
      (downloadInfo_.versionNum <= 0 || downloadInfo_.versionNum == update.versionNum)) {
    windows_->showUpdateDownload(downloadInfo_);
  }
}

// ---- the download ----

void VeltoAppShell::startGUIUpdateDownload() {
  const UpdateInfo update = appState_->update();
  if (!update.valid || !update.updateAvailable || update.versionNum <= 0) {
    windows_->showUpdateDownloadLinkError(
        shellTr("Update information is unavailable. Check for updates again."));
    return;
  }
  if (!inAppDownloadPossible(update)) {
    windows_->openUpdateDownloadLink(update);
    return;
  }
  if (updateCheckInFlight_) {
    windows_->setUpdateStatusMessage(
        shellTr("Finishing the latest update check before starting the download..."),
        QStringLiteral("muted"));
    return;
  }
  if (downloadEngaged()) return;
  updateDownloadPollTimer_->stop();
  cancelAfterRequest_ = false;
  downloadCancelRequested_ = false;
  downloadStartUnconfirmed_ = false;
  downloadVersionNum_ = update.versionNum;
  downloadStartError_.clear();
  downloadRequestInFlight_ = true;
  downloadPhase_ = DownloadPhase::Start;
  GUIUpdateDownloadInfo preparing;
  preparing.valid = true;
  preparing.state = QStringLiteral("checking");
  preparing.currentVersion = currentGuiVersion();
  preparing.versionCode = update.versionCode;
  preparing.versionNum = update.versionNum;
  storeDownloadInfo(preparing);
  downloadRequestId_ = takeRequestId();
  invokeWorker(updateDownloadWorker_, "startGUIUpdateDownload", downloadRequestId_, 1500,
               currentGuiVersion(), update.versionNum);
}

void VeltoAppShell::cancelGUIUpdateDownload() {
  downloadCancelRequested_ = true;
  GUIUpdateDownloadInfo canceling = downloadInfo_;
  canceling.valid = true;
  canceling.state = QStringLiteral("canceling");
  storeDownloadInfo(canceling);
  if (downloadRequestInFlight_) {
    cancelAfterRequest_ = true;
  } else if (downloadStartUnconfirmed_) {
    // First learn whether the download began.
    updateDownloadPollTimer_->stop();
    pollGUIUpdateDownload();
  } else {
    requestDownloadCancel();
  }
}

void VeltoAppShell::pollGUIUpdateDownload() {
  if (downloadRequestInFlight_) {
    updateDownloadPollTimer_->start(500);
    return;
  }
  downloadRequestInFlight_ = true;
  downloadPhase_ = DownloadPhase::Poll;
  downloadRequestId_ = takeRequestId();
  invokeWorker(updateDownloadWorker_, "fetchGUIUpdateDownload", downloadRequestId_, 1500);
}

void VeltoAppShell::requestDownloadCancel() {
  if (downloadRequestInFlight_) {
    cancelAfterRequest_ = true;
    return;
  }
  updateDownloadPollTimer_->stop();
  downloadRequestInFlight_ = true;
  cancelAfterRequest_ = false;
  downloadPhase_ = DownloadPhase::Cancel;
  downloadRequestId_ = takeRequestId();
  invokeWorker(updateDownloadWorker_, "cancelGUIUpdateDownload", downloadRequestId_, 1500);
}

void VeltoAppShell::endDownloadNotBegun(const GUIUpdateDownloadInfo& info, const QString& text) {
  // The user may have pressed cancel while the start was outstanding: nothing runs now, so the
  // cancel is done, and Retry and the automatic checks must work again.
  cancelAfterRequest_ = false;
  downloadCancelRequested_ = false;
  storeDownloadInfo(info);
  windows_->showUpdateDownloadLinkError(text);
  scheduleUpdateCheck(0);
}

void VeltoAppShell::handleGUIUpdateDownloadFinished(quint64 requestId,
                                                    const GUIUpdateDownloadInfo& info,
                                                    const QString& errorMessage) {
  if (requestId != downloadRequestId_) return;
  const DownloadPhase phase = downloadPhase_;
  downloadRequestInFlight_ = false;
  downloadPhase_ = DownloadPhase::None;
  const QString notBegun = shellTr("Could not start the update download");

  if (!info.valid) return handleUnreadDownloadReply(phase, errorMessage, notBegun);
  const bool idle = info.state == QLatin1String("idle");
  if (endsUnconfirmedDownloadStart(phase, info, idle, notBegun)) return;
  const bool sameRelease =
      downloadVersionNum_ < 1 || info.versionNum < 1 || info.versionNum == downloadVersionNum_;
  if (!sameRelease) return handleOtherReleaseDownload(phase, info);

  if (cancelAfterRequest_ && phase != DownloadPhase::Cancel) {
    requestDownloadCancel();
    return;
  }
  if (downloadCancelRequested_ && info.state == QLatin1String("ready")) {
    storeDownloadInfo(info);
    downloadCancelRequested_ = false;
    windows_->showUpdateDownloadLinkError(shellTr(
        "The download completed before it could be canceled. The installer was not opened."));
    scheduleUpdateCheck(0);
    return;
  }
  if (downloadCancelRequested_ && isUpdateDownloadActive(info)) {
    // Not stored: the dialog keeps showing "canceling".
    if (phase == DownloadPhase::Poll) {
      requestDownloadCancel();
    } else {
      updateDownloadPollTimer_->start(2000);
    }
    return;
  }

  storeDownloadInfo(info);
  if (isDownloadBusy(info)) {
    updateDownloadPollTimer_->start(500);
    return;
  }
  handleSettledDownload(info, idle);
}

// No download record came back: a start not confirmed is checked by a poll, any other request
// is tried again.
void VeltoAppShell::handleUnreadDownloadReply(DownloadPhase phase, const QString& errorMessage,
                                              const QString& notBegun) {
  if (phase == DownloadPhase::Start) {
    downloadStartUnconfirmed_ = true;
    downloadStartError_ = errorMessage.isEmpty() ? notBegun : errorMessage;
    windows_->setUpdateStatusMessage(
        shellTr("Could not confirm that the download started. Checking its status..."),
        QStringLiteral("error"));
    if (cancelAfterRequest_) {
      pollGUIUpdateDownload();
    } else {
      updateDownloadPollTimer_->start(2000);
    }
    return;
  }
  QString text = errorMessage;
  if (text.isEmpty()) {
    text = phase == DownloadPhase::Cancel
               ? shellTr("Could not confirm cancellation. Retrying...")
               : shellTr("Could not read download progress. Retrying...");
  }
  windows_->setUpdateStatusMessage(text, QStringLiteral("error"));
  updateDownloadPollTimer_->start(2000);
}

// The first record after a start (or a poll after an unconfirmed one): an idle download means
// the start was not taken up, and the flow ends; true then.
bool VeltoAppShell::endsUnconfirmedDownloadStart(DownloadPhase phase,
                                                 const GUIUpdateDownloadInfo& info, bool idle,
                                                 const QString& notBegun) {
  if (phase == DownloadPhase::Start) {
    downloadStartUnconfirmed_ = false;
    downloadStartError_.clear();
    if (idle) {
      endDownloadNotBegun(info, notBegun);
      return true;
    }
  } else if (phase == DownloadPhase::Poll && downloadStartUnconfirmed_) {
    downloadStartUnconfirmed_ = false;
    const QString startError = downloadStartError_;
    downloadStartError_.clear();
    if (idle) {
      endDownloadNotBegun(info, startError.isEmpty() ? notBegun : startError);
      return true;
    }
  }
  return false;
}

// The daemon's download belongs to another release than the one offered: a busy one is
// canceled first, a settled one ends the flow as a failure to check again.
void VeltoAppShell::handleOtherReleaseDownload(DownloadPhase phase,
                                               const GUIUpdateDownloadInfo& info) {
  const bool busy = isDownloadBusy(info);
  cancelAfterRequest_ = false;
  downloadStartUnconfirmed_ = false;
  downloadStartError_.clear();
  if (busy) {
    // The daemon's download belongs to another release: stop it first.
    downloadCancelRequested_ = true;
    GUIUpdateDownloadInfo canceling = info;
    canceling.state = QStringLiteral("canceling");
    canceling.versionNum = downloadVersionNum_;
    canceling.localPath.clear();
    canceling.errorMessage.clear();
    canceling.errorCode = QStringLiteral("release_mismatch");
    storeDownloadInfo(canceling);
    if (info.state == QLatin1String("canceling") || phase == DownloadPhase::Cancel) {
      updateDownloadPollTimer_->start(2000);
    } else {
      requestDownloadCancel();
    }
    return;
  }
  downloadCancelRequested_ = false;
  GUIUpdateDownloadInfo failed;
  failed.valid = true;
  failed.state = QStringLiteral("failed");
  failed.versionNum = downloadVersionNum_;
  failed.errorCode = QStringLiteral("release_mismatch");
  failed.errorMessage =
      shellTr("The download belongs to a different update release. Check for updates again.");
  storeDownloadInfo(failed);
  scheduleUpdateCheck(0);
}

// A stored record that is no longer busy: the installer runs when ready, a failure takes its
// code's way out, a cancel or idle record ends the flow.
void VeltoAppShell::handleSettledDownload(const GUIUpdateDownloadInfo& info, bool idle) {
  const QString& state = info.state;
  if (state == QLatin1String("ready")) {
    downloadCancelRequested_ = false;
    if (runDownloadedInstaller(info)) {
      emit exitRequested();
      return;
    }
    windows_->showUpdateDownloadLinkError(
        shellTr("The update was downloaded, but the installer could not be opened."));
    scheduleUpdateCheck(0);
    return;
  }
  if (state == QLatin1String("failed")) {
    downloadCancelRequested_ = false;
    const QString& code = info.errorCode;
    if (code == QLatin1String("integrity_metadata_unavailable") ||
        code == QLatin1String("download_not_supported")) {
      windows_->openUpdateDownloadLink(appState_->update());
    } else if (code == QLatin1String("release_changed")) {
      checkForUpdates(true);
    } else if (code == QLatin1String("no_update_available")) {
      windows_->dismissUpdateDialog();
    }
    scheduleUpdateCheck(0);
    return;
  }
  if (state == QLatin1String("canceled") || idle) {
    downloadCancelRequested_ = false;
    scheduleUpdateCheck(0);
  }
}

bool VeltoAppShell::runDownloadedInstaller(const GUIUpdateDownloadInfo& info) {
  const QString path = info.localPath.trimmed();
  if (downloadVersionNum_ != info.versionNum || path.isEmpty()) return false;
  // The installer is checked against the offer it was downloaded for: its digest and size.
  const UpdateInfo offer = appState_->update();
  const ConfigPaths paths = appState_->configPaths();
  if (!offer.valid || offer.versionNum != downloadVersionNum_ || !paths.valid) return false;
  return windows_->runInstaller(path, offer, paths, downloadVersionNum_);
}

}  // namespace velto::gui
