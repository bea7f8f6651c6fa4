// The two faces through which the application shell reaches the tray and the window controller.
// The shell holds them, calls the operations below and connects the signals; the tray icon and
// the window controller implement them: VeltoTrayApp (tray_app.h) and WindowController
// (window_controller.h).
//
// Ownership and threads: a face is made by the shell's face factory as a child of the shell and
// lives as long as the shell; everything runs on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "gui/control/catalog.h"
#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/update_requests.h"
#include "gui/worker/service_state.h"

namespace velto::gui {

class ShellTray : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~ShellTray() override = default;

  // Shows the icon and begins the tray's own status poll.
  virtual void start() = 0;
  // The shell refetches the catalog itself when the connected node changes.
  virtual void setDeferCatalogWhileConnected(bool defer) = 0;
  // A status the shell asked for found the daemon unavailable: true when the tray retries
  // quietly, false when it has announced the failure (and emitted runtimeStatusUnavailable).
  virtual bool handleStatusUnavailable(DaemonServiceRecovery::State serviceState,
                                       const QString& errorMessage, bool noReply) = 0;
  virtual void clearStatusRetry() = 0;
  // No outstanding status answer of the tray is applied any more.
  virtual void invalidateStatusRequest() = 0;
  virtual void refreshAfterServiceRecovery() = 0;
  virtual void refreshStatusAndKillSwitch() = 0;
  virtual void refreshStatusNow() = 0;
  virtual void setDaemonUsable(bool usable, const QString& message) = 0;
  virtual bool isCatalogRequestInFlight() const = 0;
  // A connection, kill-switch, sign-out, mode or account operation of the tray runs, or the
  // daemon is not usable.
  virtual bool isBusy() const = 0;
  virtual void setAccountBusy(bool busy) = 0;
  virtual void markNodeMenuDirty() = 0;
  virtual void beginConnectionOperation(quint64 requestId, const QString& statusText, bool fromTray,
                                        bool cancellable) = 0;
  // The label the tray shows for the node.
  virtual QString beginNodeConnect(quint64 requestId, const QString& nodeID, const QString& label,
                                   bool fromTray) = 0;
  virtual void beginLogout(quint64 requestId, bool fromTray) = 0;
  // True when the tray holds a current status; otherwise it asks for one and answers false, so
  // that the daemon's own connect is not canceled on a stale picture.
  virtual bool readyForAutoConnectCancel() = 0;
  // A balloon message where the desktop shows them; the menu's daemon line in every case.
  virtual void notify(const QString& title, const QString& text) = 0;

 signals:
  void runtimeStatusObserved(const velto::gui::RuntimeInfo& runtime);
  void runtimeStatusUnavailable(velto::gui::DaemonServiceRecovery::State serviceState,
                                const QString& errorMessage);
  void openVeltoRequested();
  void openLocationsRequested();
  void accountRequested();
  void logoutRequested();
  void connectRuntimeRequested();
  void cancelConnectRequested();
  void disconnectRuntimeRequested();
  void connectNodeRequested(const QString& nodeID, const QString& label);
  void switchToAutoAndEnableKillSwitchRequested();
  void chooseModeForKillSwitchRequested();
};

class ShellWindows : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~ShellWindows() override = default;

  // Notification kinds: "info", "success", "warning", "error"; timeout 0 stays until replaced.
  virtual void showNotification(const QString& text, const QString& kind, int timeoutMs) = 0;
  virtual void showInfoNotification(const QString& text) = 0;
  virtual void showSettingsError(const QString& text) = 0;
  virtual void showAccountError(const QString& text) = 0;
  virtual void showOperationError(const QString& text) = 0;
  virtual void clearAccountError() = 0;
  virtual void clearLocationsMessage() = 0;
  virtual void setHideToTrayOnClose(bool hide) = 0;
  virtual void setDeleteOnClose(bool remove) = 0;
  virtual void setAccountBusy(bool busy) = 0;
  virtual void setPurchaseBusy(bool busy) = 0;
  virtual void setConnectionBusy(bool busy, bool disconnecting, bool canceling) = 0;
  virtual void setModeBusy(bool busy) = 0;
  virtual void setSettingsBusy(bool busy) = 0;
  virtual bool isMainWindowVisible() const = 0;
  // The main window is visible, not minimised, and shows its VPN page.
  virtual bool isVpnPageVisible() const = 0;
  virtual void deliverProfileContent(const QString& token, const EditableProfileContent& content,
                                     const QString& errorMessage) = 0;
  virtual void dismissNotification() = 0;
  // The profiles pane's answers: the list, and a mutation's operation with the id of the
  // profile the daemon returned (empty when it failed or was refused).
  virtual void applyProfilesResult(const ProfilesInfo& profiles, const QString& error) = 0;
  virtual void applyProfileMutationResult(int operation, const QString& profileID,
                                          const QString& error) = 0;
  // The target a connect is heading for, shown until its answer (empty nodeID: a profile or a
  // smart connect).
  virtual void setPendingConnection(const QString& nodeID, const QString& label, bool smart) = 0;
  virtual void showProfileError(const QString& text) = 0;
  virtual void showModeError(const QString& text) = 0;
  // The busy indicators at once, without the window's delay.
  virtual void showModeBusyNow() = 0;
  virtual void showSettingsBusyNow() = 0;
  virtual void clearSettingsError() = 0;
  virtual void openLogDirectory(const ConfigPaths& paths) = 0;
  // False when the address could not be handed to the desktop.
  virtual bool openPurchaseURL(const QUrl& url) = 0;
  virtual void setSplitRulesBusy(bool busy) = 0;
  virtual void setSplitRulesImportBusy(bool busy) = 0;
  // The split-rules editor closes as saved.
  virtual void acceptSplitRulesEditor() = 0;
  // The update dialog and the settings page's check indicator.
  virtual void setUpdateCheckBusy(bool busy) = 0;
  // Does nothing unless the offer is valid and an update is available.
  virtual void showUpdateDialog(const UpdateInfo& info) = 0;
  virtual void showUpdateDownload(const GUIUpdateDownloadInfo& info) = 0;
  // The dialog's failed state with the text, brought up.
  virtual void showUpdateDownloadLinkError(const QString& text) = 0;
  virtual void setUpdateStatusMessage(const QString& text, const QString& role) = 0;
  virtual void dismissUpdateDialog() = 0;
  // The offer's download link in the browser; false when it could not be opened.
  virtual bool openUpdateDownloadLink(const UpdateInfo& info) = 0;
  // Starts the downloaded installer after checking it against the offer; false when it did not.
  virtual bool runInstaller(const QString& path, const UpdateInfo& offer, const ConfigPaths& paths,
                            qint64 downloadedVersionNum) = 0;

 public slots:
  virtual void showOrRaise() = 0;
  virtual void showModePage() = 0;
  virtual void showAccount() = 0;
  virtual void showLocations() = 0;

 signals:
  void connectRuntimeRequested();
  void recoverDaemonServiceRequested();
  void cancelConnectRequested();
  void disconnectRuntimeRequested();
  void setModeRequested(const velto::gui::ModeInfo& mode);
  void splitRulesRequested();
  void importSplitRulesRequested(const QString& kind, const QString& content);
  void setLocalNetworkRequested(const QString& mode);
  void refreshLocationsRequested();
  void connectNodeRequested(const QString& nodeID, const QString& label);
  void profilesRequested();
  void profileContentRequested(const QString& token, const QString& id);
  void mutateProfileRequested(velto::gui::ProfileOperation operation,
                              const velto::gui::ProfileInfo& profile, const QString& content,
                              const QString& revision = QString());
  void connectProfileRequested(const velto::gui::ProfileInfo& profile);
  void recentConnectionsCleared();
  void connectSmartRequested(const QString& selector);
  void setNodeFavoriteRequested(const QString& nodeID, bool favorite);
  void openLogsRequested();
  void settingsVisibleRequested();
  void setKillSwitchEnabledRequested(bool enabled);
  void setKillSwitchModeRequested(const QString& mode);
  void switchToAutoAndEnableKillSwitchRequested();
  void chooseModeForKillSwitchRequested();
  void modePageLeft();
  void setSystemProxyRequested(const QString& mode);
  void setAPIURLRequested(const QString& apiURL);
  void resetAPIURLRequested();
  void setAutoConnectRequested(const QString& value);
  void setLanguageRequested(const QString& source, const QString& language);
  void checkUpdateRequested();
  void updateDownloadRequested();
  void updateDownloadCancelRequested();
  void setProxyListenersRequested(const QString& socksAddress, const QString& httpAddress);
  void setSplitDNSLocalRequested(const QStringList& servers);
  void setSplitDNSPolicyRequested(const QString& policy);
  void clearSplitDNSLocalRequested();
  void resetSplitDNSRequested();
  void repairDiagnosticsRequested();
  void loginRequested(const QString& username, const QString& password, bool rememberMe);
  void logoutRequested();
  void purchaseURLRequested(QString lang);
  void forceUpdateExitRequested();
};

}  // namespace velto::gui
