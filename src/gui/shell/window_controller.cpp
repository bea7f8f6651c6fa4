#include "gui/shell/window_controller.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "gui/mainwindow/main_window.h"
#include "gui/mainwindow/update_dialog.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/widgets/flag_pixmap.h"
#include "gui/widgets/qt_compat.h"
#include "gui/widgets/title_bar.h"

namespace velto::gui {
namespace {

QString trWC(const char* text) { return QCoreApplication::translate("WindowController", text); }

// The file's SHA-256 in lower-case hex, or empty when it cannot be read.
QString fileSha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return {};
  return QString::fromLatin1(hash.result().toHex());
}

}  // namespace

bool InstallerLauncher::startDetached(const QString& program, const QStringList& arguments,
                                      const QString& workingDirectory) {
  return QProcess::startDetached(program, arguments, workingDirectory);
}

bool launchInstallerElevated(const QString& path, InstallerLauncher& launcher) {
  const QFileInfo info(path);
  if (!info.isAbsolute() || !info.exists() || !info.isFile() ||
      info.suffix().compare("exe", Qt::CaseInsensitive) != 0) {
    return false;
  }
  return launcher.startDetached("pkexec", {info.absoluteFilePath()}, info.absolutePath());
}

WindowController::WindowController(AppState* state, GuiPreferences* preferences, QObject* parent,
                                   std::shared_ptr<InstallerLauncher> launcher)
    : ShellWindows(parent),
      appState_(state),
      preferences_(preferences),
      launcher_(launcher ? std::move(launcher) : std::make_shared<InstallerLauncher>()) {
  auto* watcher = new ColorSchemeWatcher(this);
  connect(watcher, &ColorSchemeWatcher::changed, this, [this] { applyTheme(); });
}

WindowController::~WindowController() {
  delete updateDialog_.data();
  if (mainWindow_) {
    mainWindow_->setAttribute(Qt::WA_DeleteOnClose, false);
    delete mainWindow_.data();
  }
  clearFlagPixmapCache();
}

MainWindow* WindowController::ensureMainWindow() {
  if (mainWindow_) return mainWindow_;
  auto* w = new MainWindow(appState_, preferences_, nullptr);
  mainWindow_ = w;
  windowObject_ = w;
  w->setHideToTrayOnClose(hideToTrayOnClose_);
  w->setDeleteOnClose(deleteOnClose_);
  connect(w, &QObject::destroyed, this, [this](QObject* gone) { mainWindowDestroyed(gone); });
  connect(w, &MainWindow::connectRuntimeRequested, this, &WindowController::connectRuntimeRequested);
  connect(w, &MainWindow::recoverDaemonServiceRequested, this,
          &WindowController::recoverDaemonServiceRequested);
  connect(w, &MainWindow::cancelConnectRequested, this, &WindowController::cancelConnectRequested);
  connect(w, &MainWindow::disconnectRuntimeRequested, this,
          &WindowController::disconnectRuntimeRequested);
  connect(w, &MainWindow::setModeRequested, this, &WindowController::setModeRequested);
  connect(w, &MainWindow::splitRulesRequested, this, &WindowController::splitRulesRequested);
  connect(w, &MainWindow::importSplitRulesRequested, this,
          &WindowController::importSplitRulesRequested);
  connect(w, &MainWindow::setLocalNetworkRequested, this,
          &WindowController::setLocalNetworkRequested);
  connect(w, &MainWindow::refreshLocationsRequested, this,
          &WindowController::refreshLocationsRequested);
  connect(w, &MainWindow::connectNodeRequested, this, &WindowController::connectNodeRequested);
  connect(w, &MainWindow::profilesRequested, this, &WindowController::profilesRequested);
  connect(w, &MainWindow::profileContentRequested, this,
          &WindowController::profileContentRequested);
  connect(w, &MainWindow::mutateProfileRequested, this, &WindowController::mutateProfileRequested);
  connect(w, &MainWindow::connectProfileRequested, this,
          &WindowController::connectProfileRequested);
  connect(w, &MainWindow::recentConnectionsCleared, this,
          &WindowController::recentConnectionsCleared);
  connect(w, &MainWindow::connectSmartRequested, this, &WindowController::connectSmartRequested);
  connect(w, &MainWindow::setNodeFavoriteRequested, this,
          &WindowController::setNodeFavoriteRequested);
  connect(w, &MainWindow::openLogsRequested, this, &WindowController::openLogsRequested);
  connect(w, &MainWindow::settingsVisibleRequested, this,
          &WindowController::settingsVisibleRequested);
  connect(w, &MainWindow::setKillSwitchEnabledRequested, this,
          &WindowController::setKillSwitchEnabledRequested);
  connect(w, &MainWindow::setKillSwitchModeRequested, this,
          &WindowController::setKillSwitchModeRequested);
  connect(w, &MainWindow::switchToAutoAndEnableKillSwitchRequested, this,
          &WindowController::switchToAutoAndEnableKillSwitchRequested);
  connect(w, &MainWindow::chooseModeForKillSwitchRequested, this,
          &WindowController::chooseModeForKillSwitchRequested);
  connect(w, &MainWindow::modePageLeft, this, &WindowController::modePageLeft);
  connect(w, &MainWindow::setSystemProxyRequested, this,
          &WindowController::setSystemProxyRequested);
  connect(w, &MainWindow::setAPIURLRequested, this, &WindowController::setAPIURLRequested);
  connect(w, &MainWindow::resetAPIURLRequested, this, &WindowController::resetAPIURLRequested);
  connect(w, &MainWindow::setAutoConnectRequested, this,
          &WindowController::setAutoConnectRequested);
  connect(w, &MainWindow::setLanguageRequested, this, &WindowController::setLanguageRequested);
  connect(w, &MainWindow::checkUpdateRequested, this, &WindowController::checkUpdateRequested);
  connect(w, &MainWindow::setProxyListenersRequested, this,
          &WindowController::setProxyListenersRequested);
  connect(w, &MainWindow::setSplitDNSLocalRequested, this,
          &WindowController::setSplitDNSLocalRequested);
  connect(w, &MainWindow::setSplitDNSPolicyRequested, this,
          &WindowController::setSplitDNSPolicyRequested);
  connect(w, &MainWindow::clearSplitDNSLocalRequested, this,
          &WindowController::clearSplitDNSLocalRequested);
  connect(w, &MainWindow::resetSplitDNSRequested, this, &WindowController::resetSplitDNSRequested);
  connect(w, &MainWindow::repairDiagnosticsRequested, this,
          &WindowController::repairDiagnosticsRequested);
  connect(w, &MainWindow::openExternalURLRequested, this,
          [this](const QUrl& url) { openExternalURL(url); });
  connect(w, &MainWindow::loginRequested, this, &WindowController::loginRequested);
  connect(w, &MainWindow::logoutRequested, this, &WindowController::logoutRequested);
  connect(w, &MainWindow::purchaseURLRequested, this, &WindowController::purchaseURLRequested);
  connect(w, &MainWindow::appearancePreferenceChanged, this, [this] { applyTheme(); });
  connect(w, &MainWindow::hiddenToTray, this, [this] { handleHiddenToTray(); });

  w->setAccountBusy(accountBusy_);
  w->setPurchaseBusy(purchaseBusy_);
  w->setConnectionBusy(connectionBusy_, disconnecting_, canceling_);
  if (connectionBusy_) w->setPendingConnection(pendingTitle_, pendingDetail_, pendingSmart_);
  w->setModeBusy(modeBusy_);
  w->setSettingsBusy(settingsBusy_);
  w->setUpdateCheckBusy(updateCheckBusy_);
  w->setSplitRulesBusy(splitRulesBusy_);
  w->setSplitRulesImportBusy(splitRulesImportBusy_);
  ++mainWindowCreatedCount_;
  return w;
}

void WindowController::showOrRaise() {
  MainWindow* w = ensureMainWindow();
  if (w->isMinimized()) {
    w->showNormal();
  } else {
    w->show();
  }
  w->raise();
  w->activateWindow();
}

void WindowController::activateFromApplication() { showOrRaise(); }

void WindowController::showAccount() {
  showOrRaise();
  mainWindow_->showAccountPage();
}

void WindowController::showLocations() {
  showOrRaise();
  mainWindow_->showLocationsPage();
}

void WindowController::showModePage() {
  showOrRaise();
  mainWindow_->showModePage();
}

void WindowController::setHideToTrayOnClose(bool hide) {
  hideToTrayOnClose_ = hide;
  if (mainWindow_) mainWindow_->setHideToTrayOnClose(hide);
}

void WindowController::setDeleteOnClose(bool remove) {
  deleteOnClose_ = remove;
  if (mainWindow_) mainWindow_->setDeleteOnClose(remove);
}

void WindowController::setAccountBusy(bool busy) {
  accountBusy_ = busy;
  if (mainWindow_) mainWindow_->setAccountBusy(busy);
}

void WindowController::setPurchaseBusy(bool busy) {
  purchaseBusy_ = busy;
  if (mainWindow_) mainWindow_->setPurchaseBusy(busy);
}

void WindowController::setConnectionBusy(bool busy, bool disconnecting, bool canceling) {
  connectionBusy_ = busy;
  disconnecting_ = disconnecting;
  canceling_ = canceling;
  if (!busy) {
    pendingTitle_.clear();
    pendingDetail_.clear();
    pendingSmart_ = false;
  }
  if (mainWindow_) mainWindow_->setConnectionBusy(busy, disconnecting, canceling);
}

void WindowController::setPendingConnection(const QString& nodeID, const QString& label,
                                            bool smart) {
  pendingTitle_ = nodeID.trimmed();
  pendingDetail_ = label.trimmed();
  pendingSmart_ = smart;
  if (mainWindow_) mainWindow_->setPendingConnection(pendingTitle_, pendingDetail_, smart);
}

void WindowController::setModeBusy(bool busy) {
  modeBusy_ = busy;
  if (mainWindow_) mainWindow_->setModeBusy(busy);
}

void WindowController::setSettingsBusy(bool busy) {
  settingsBusy_ = busy;
  if (mainWindow_) mainWindow_->setSettingsBusy(busy);
}

void WindowController::setUpdateCheckBusy(bool busy) {
  updateCheckBusy_ = busy;
  if (mainWindow_) mainWindow_->setUpdateCheckBusy(busy);
}

void WindowController::setSplitRulesBusy(bool busy) {
  splitRulesBusy_ = busy;
  if (mainWindow_) mainWindow_->setSplitRulesBusy(busy);
}

void WindowController::setSplitRulesImportBusy(bool busy) {
  splitRulesImportBusy_ = busy;
  if (mainWindow_) mainWindow_->setSplitRulesImportBusy(busy);
}

void WindowController::clearAccountError() {
  if (mainWindow_) mainWindow_->clearAccountError();
}
void WindowController::clearLocationsMessage() {
  if (mainWindow_) mainWindow_->clearLocationsMessage();
}
void WindowController::clearSettingsError() {
  if (mainWindow_) mainWindow_->clearSettingsError();
}
void WindowController::dismissNotification() {
  if (mainWindow_) mainWindow_->dismissNotification();
}
void WindowController::acceptSplitRulesEditor() {
  if (mainWindow_) mainWindow_->acceptSplitRulesEditor();
}
void WindowController::deliverProfileContent(const QString& token,
                                             const EditableProfileContent& content,
                                             const QString& errorMessage) {
  if (mainWindow_) mainWindow_->deliverProfileContent(token, content, errorMessage);
}
void WindowController::applyProfileMutationResult(int operation, const QString& profileID,
                                                  const QString& error) {
  if (mainWindow_) {
    mainWindow_->applyProfileMutationResult(static_cast<ProfileOperation>(operation), profileID,
                                            error);
  }
}
void WindowController::applyProfilesResult(const ProfilesInfo& profiles, const QString& error) {
  if (mainWindow_) mainWindow_->applyProfilesResult(profiles, error);
}
void WindowController::showModeBusyNow() {
  if (mainWindow_) mainWindow_->showModeBusyNow();
}
void WindowController::showSettingsBusyNow() {
  if (mainWindow_) mainWindow_->showSettingsBusyNow();
}
void WindowController::showAccountError(const QString& text) {
  if (mainWindow_) mainWindow_->showAccountError(text);
}
void WindowController::showOperationError(const QString& text) {
  if (mainWindow_) mainWindow_->showOperationError(text);
}
void WindowController::showModeError(const QString& text) {
  if (mainWindow_) mainWindow_->showModeError(text);
}
void WindowController::showProfileError(const QString& text) {
  if (mainWindow_) mainWindow_->showProfileError(text);
}
void WindowController::showSettingsError(const QString& text) {
  if (mainWindow_) mainWindow_->showSettingsError(text);
}
void WindowController::showInfoNotification(const QString& text) {
  if (mainWindow_) mainWindow_->showInfoNotification(text);
}
void WindowController::showNotification(const QString& text, const QString& kind, int timeoutMs) {
  if (mainWindow_) mainWindow_->showNotification(text, kind, timeoutMs);
}

void WindowController::raiseDialog() {
  if (!updateDialog_ || updateDialog_->isVisible()) return;
  updateDialog_->show();
  updateDialog_->raise();
  updateDialog_->activateWindow();
}

void WindowController::showUpdateDialog(const UpdateInfo& info) {
  if (!info.valid || !info.updateAvailable) return;
  if (!updateDialog_) {
    auto* dialog = new UpdateDialog(nullptr);
    updateDialog_ = dialog;
    connect(dialog, &UpdateDialog::downloadRequested, this,
            &WindowController::updateDownloadRequested);
    connect(dialog, &UpdateDialog::cancelDownloadRequested, this,
            &WindowController::updateDownloadCancelRequested);
    connect(dialog, &UpdateDialog::exitRequested, this,
            &WindowController::forceUpdateExitRequested);
    connect(dialog, &UpdateDialog::openDownloadPageRequested, this,
            [this](const QUrl& url) { openDownloadPage(url); });
  }
  applyTheme();
  updateDialog_->setUpdateInfo(info);
}

void WindowController::showUpdateDownload(const GUIUpdateDownloadInfo& info) {
  if (!updateDialog_) return;
  updateDialog_->setDownloadInfo(info);
  if (info.state == "failed") raiseDialog();
}

void WindowController::showUpdateDownloadLinkError(const QString& text) {
  if (!updateDialog_) return;
  updateDialog_->showDownloadLinkError(text);
  raiseDialog();
}

void WindowController::setUpdateStatusMessage(const QString& text, const QString& role) {
  if (updateDialog_) updateDialog_->setStatusMessage(text, role);
}

void WindowController::dismissUpdateDialog() {
  if (updateDialog_) updateDialog_->dismiss();
}

bool WindowController::openUpdateDownloadLink(const UpdateInfo& info) {
  const QUrl url = safeUpdateDownloadUrl(info);
  if (!url.isEmpty() && url.isValid() && QDesktopServices::openUrl(url)) {
    if (updateDialog_) updateDialog_->showDownloadLinkOpened();
    return true;
  }
  if (updateDialog_) {
    updateDialog_->showDownloadLinkError(trWC("Could not open the update download link."));
    raiseDialog();
  }
  return false;
}

void WindowController::applyTheme() {
  if (!updateDialog_) return;
  const QString appearance = preferences_ ? preferences_->appearance() : QString("system");
  ColorScheme scheme = ColorScheme::Light;
  if (appearance == "dark") {
    scheme = ColorScheme::Dark;
  } else if (appearance != "light" && systemColorScheme() == ColorScheme::Dark) {
    scheme = ColorScheme::Dark;
  }
  applyWidgetTheme(updateDialog_, themePalette(scheme));
}

bool WindowController::isMainWindowVisible() const {
  return mainWindow_ && mainWindow_->isVisible();
}

bool WindowController::isVpnPageVisible() const {
  if (!mainWindow_ || !mainWindow_->isVisible() || mainWindow_->isMinimized()) return false;
  const VpnPage* page = mainWindow_->findChild<VpnPage*>();
  return page && page->isVisible();
}

bool WindowController::openPurchaseURL(const QUrl& url) {
  return url.isValid() && QDesktopServices::openUrl(url);
}

void WindowController::openLogDirectory(const ConfigPaths& paths) {
  const QString dir = paths.logDir.trimmed();
  const auto report = [this](const QString& text) {
    if (mainWindow_) mainWindow_->showSettingsError(text);
  };
  if (dir.isEmpty()) {
    report(trWC("Log directory is unavailable"));
    return;
  }
  // A file handed to the desktop's default handler would be opened or run: only a folder opens.
  if (!QFileInfo(dir).isDir()) {
    report(trWC("Log directory does not exist: %1").arg(dir));
    return;
  }
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(dir))) {
    if (mainWindow_) mainWindow_->clearSettingsError();
  } else {
    report(trWC("Could not open log directory: %1").arg(dir));
  }
}

bool WindowController::runInstaller(const QString& path, const UpdateInfo& offer,
                                    const ConfigPaths& paths, qint64 downloadedVersionNum) {
  const auto refuse = [&](const char* reason) {
    qWarning("WindowController: installer not started: %s", reason);
    return false;
  };
  const QFileInfo info(path);
  if (!info.isAbsolute()) return refuse("the path is not absolute");
  if (info.isSymLink()) return refuse("the path is a link");
  if (!info.exists() || !info.isFile()) return refuse("the path is not a regular file");
  if (info.suffix().compare("exe", Qt::CaseInsensitive) != 0) return refuse("not an installer");
  const QString updates = QFileInfo(QDir(paths.configDir.trimmed()).filePath("updates"))
                              .canonicalFilePath();
  const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  if (paths.configDir.trimmed().isEmpty() || updates.isEmpty() || folder != updates) {
    return refuse("the file is outside the daemon's update folder");
  }
  if (offer.versionNum != downloadedVersionNum) return refuse("the download is of another offer");
  if (offer.artifactSize <= 0 || info.size() != offer.artifactSize) {
    return refuse("the file's size differs from the offer's");
  }
  const QString digest = fileSha256(info.absoluteFilePath());
  if (digest.isEmpty()) return refuse("the file cannot be read");
  if (digest.compare(offer.artifactSHA256.trimmed(), Qt::CaseInsensitive) != 0) {
    return refuse("the file's SHA-256 differs from the offer's");
  }
  return launchInstallerElevated(info.absoluteFilePath(), *launcher_);
}

void WindowController::openExternalURL(const QUrl& url) {
  if (url.isValid() && QDesktopServices::openUrl(url)) return;
  if (mainWindow_) mainWindow_->showSettingsError(trWC("Could not open link"));
}

void WindowController::handleHiddenToTray() {
  if (!deleteOnClose_) return;
  if (isGuiMemoryLogEnabled()) {
    writeGuiMemoryLog(QStringLiteral("MainWindow QPointer cleared on hide-to-tray (created=%1)")
                          .arg(mainWindowCreatedCount_));
  }
  mainWindow_.clear();
  windowObject_.clear();
}

void WindowController::mainWindowDestroyed(QObject* window) {
  if (windowObject_ && windowObject_.data() != window) return;
  clearFlagPixmapCache();
}

void WindowController::openDownloadPage(const QUrl& url) {
  if (!updateDialog_) return;
  if (url.isValid() && QDesktopServices::openUrl(url)) {
    updateDialog_->showDownloadLinkOpened();
  } else {
    updateDialog_->showDownloadLinkError(trWC("Could not open the update download link."));
  }
}

}  // namespace velto::gui
