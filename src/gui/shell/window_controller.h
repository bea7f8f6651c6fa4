// Stands between the application shell and the two top-level windows: the main window, made
// only when it has to be shown and dropped again when it is closed to the tray, and the update
// dialog, made on first use and kept. The shell calls the controller's operations and listens to
// its request signals, which relay the main window's requests and the update dialog's buttons.
//
// Busy states the shell sets while no window exists are cached here and replayed into the next
// window, so a window made later shows what one that had lived all along would. Errors and
// notifications sent while no window exists are dropped.
//
// The installer is started through an InstallerLauncher (Debian's pkexec on the absolute path,
// detached); runInstaller first checks that the file is the one the daemon downloaded and
// verified for the offer. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>

#include "gui/appstate/app_state.h"
#include "gui/control/config_requests.h"
#include "gui/control/update_requests.h"
#include "gui/prefs/gui_preferences.h"
#include "gui/mainwindow/main_window.h"
#include "gui/mainwindow/update_dialog.h"
#include "gui/shell/shell_faces.h"

namespace velto::gui {

// Starts a program detached with elevated rights; true when it was started.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual bool startDetached(const QString& program, const QStringList& arguments,
                             const QString& workingDirectory);
};

// The elevated start of an installer: the path must be absolute, exist, be a file and end in
// ".exe" in any letter case; then pkexec runs it from its folder.
bool launchInstallerElevated(const QString& path, InstallerLauncher& launcher);

class WindowController : public ShellWindows {
  Q_OBJECT

 public:
  WindowController(AppState* state, GuiPreferences* preferences, QObject* parent,
                   std::shared_ptr<InstallerLauncher> launcher = {});
  ~WindowController() override;

  MainWindow* ensureMainWindow();
  MainWindow* mainWindow() const { return mainWindow_; }
  UpdateDialog* updateDialog() const { return updateDialog_; }
  int mainWindowCreatedCount() const { return mainWindowCreatedCount_; }
  void applyTheme();

  // Cached and replayed into later windows.
  void setHideToTrayOnClose(bool hide) override;
  void setDeleteOnClose(bool remove) override;
  void setAccountBusy(bool busy) override;
  void setPurchaseBusy(bool busy) override;
  void setConnectionBusy(bool busy, bool disconnecting, bool canceling) override;
  void setPendingConnection(const QString& nodeID, const QString& label, bool smart) override;
  void setModeBusy(bool busy) override;
  void setSettingsBusy(bool busy) override;
  void setUpdateCheckBusy(bool busy) override;
  void setSplitRulesBusy(bool busy) override;
  void setSplitRulesImportBusy(bool busy) override;

  // Passed through to the current window, if any.
  void clearAccountError() override;
  void clearLocationsMessage() override;
  void clearSettingsError() override;
  void dismissNotification() override;
  void acceptSplitRulesEditor() override;
  void deliverProfileContent(const QString& token, const EditableProfileContent& content,
                             const QString& errorMessage) override;
  void applyProfileMutationResult(int operation, const QString& profileID,
                                  const QString& error) override;
  void applyProfilesResult(const ProfilesInfo& profiles, const QString& error) override;
  void showModeBusyNow() override;
  void showSettingsBusyNow() override;
  void showAccountError(const QString& text) override;
  void showOperationError(const QString& text) override;
  void showModeError(const QString& text) override;
  void showProfileError(const QString& text) override;
  void showSettingsError(const QString& text) override;
  void showInfoNotification(const QString& text) override;
  void showNotification(const QString& text, const QString& kind, int timeoutMs) override;

  // The update dialog.
  void showUpdateDialog(const UpdateInfo& info) override;
  void showUpdateDownload(const GUIUpdateDownloadInfo& info) override;
  void showUpdateDownloadLinkError(const QString& text) override;
  void setUpdateStatusMessage(const QString& text, const QString& role) override;
  void dismissUpdateDialog() override;
  bool openUpdateDownloadLink(const UpdateInfo& info) override;

  bool isMainWindowVisible() const override;
  bool isVpnPageVisible() const override;
  bool openPurchaseURL(const QUrl& url) override;
  void openLogDirectory(const ConfigPaths& paths) override;
  // Starts the installer only when path is a regular file (not a link) inside
  // <ConfigDir>/updates, resolved, of the offer's size and SHA-256, downloaded for the offer's
  // version; every refusal returns false with a warning naming the reason.
  bool runInstaller(const QString& path, const UpdateInfo& offer, const ConfigPaths& paths,
                    qint64 downloadedVersionNum) override;

 public slots:
  void showOrRaise() override;
  void showAccount() override;
  void showLocations() override;
  void showModePage() override;
  void activateFromApplication();

 private:
  void openExternalURL(const QUrl& url);
  void handleHiddenToTray();
  void mainWindowDestroyed(QObject* window);
  void openDownloadPage(const QUrl& url);
  void raiseDialog();

  AppState* appState_;
  GuiPreferences* preferences_;
  std::shared_ptr<InstallerLauncher> launcher_;
  QPointer<MainWindow> mainWindow_;
  // The same window as a plain object: a window's destroyed signal comes from ~QWidget, when it
  // is no MainWindow any more, so the comparison there must not cast.
  QPointer<QObject> windowObject_;
  QPointer<UpdateDialog> updateDialog_;
  bool hideToTrayOnClose_ = true;
  bool deleteOnClose_ = false;
  bool accountBusy_ = false;
  bool purchaseBusy_ = false;
  bool connectionBusy_ = false;
  bool disconnecting_ = false;
  bool canceling_ = false;
  QString pendingTitle_;
  QString pendingDetail_;
  bool pendingSmart_ = false;
  bool modeBusy_ = false;
  bool settingsBusy_ = false;
  bool updateCheckBusy_ = false;
  bool splitRulesBusy_ = false;
  bool splitRulesImportBusy_ = false;
  int mainWindowCreatedCount_ = 0;
};

}  // namespace velto::gui
