// The single top-level window of VeltoGUI: the navigation sidebar, a divider and a content
// column with the page title and the stack of five pages (0 VPN, 1 Locations, 2 Mode, 3 Settings,
// 4 Account), and the in-window notification toast.
//
// The window does no daemon request: every user action leaves it as one of its request signals,
// which the window controller relays to the shell. State comes in through AppState's change
// signals (the refresh routines push it into the pages) and through the public operations the
// controller calls. The window is made on demand by the controller and may be destroyed when it
// is closed to the tray; everything it shows is rebuilt from AppState on construction.
//
// Ownership: the pages, sidebar and toast through Qt parenting; the recent activity store, the
// preferences it made itself and the two busy indicators by the window. GUI thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QUrl>
#include <memory>

#include "gui/appstate/app_state.h"
#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/prefs/gui_preferences.h"

class QLabel;
class QStackedWidget;

namespace velto::gui {

class AccountPage;
class DelayedBusyIndicator;
class LocationsPage;
class ModePage;
class NavigationSidebar;
class NotificationHost;
class RecentActivityStore;
class SettingsPage;
class VpnPage;

// The node shown as selected: none while connected or when the runtime's own target is not a
// node, the runtime's selected node when it differs from the list's, else the list's.
NodeInfo effectiveSelectedNode(const RuntimeInfo& runtime, const NodesInfo& nodes);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // preferences: shared, not owned; null makes the window its own.
  MainWindow(AppState* state, GuiPreferences* preferences, QWidget* parent = nullptr);
  ~MainWindow() override;

  void setHideToTrayOnClose(bool hide);
  void setDeleteOnClose(bool remove);
  void setConnectionBusy(bool busy, bool disconnecting, bool canceling);
  void setPendingConnection(const QString& nodeID, const QString& label, bool smart);
  void setModeBusy(bool busy);
  void setSettingsBusy(bool busy);
  void showModeBusyNow();
  void showSettingsBusyNow();
  void setSplitRulesBusy(bool busy);
  void setSplitRulesImportBusy(bool busy);
  void setAccountBusy(bool busy);
  void setPurchaseBusy(bool busy);
  void setUpdateCheckBusy(bool busy);
  void showAccountError(const QString& text);
  void clearAccountError();
  void clearLocationsMessage();
  void clearSettingsError();
  void dismissNotification();
  void showNotification(const QString& text, const QString& kind, int timeoutMs);
  void showInfoNotification(const QString& text);
  void showOperationError(const QString& text);
  void showModeError(const QString& text);
  void showSettingsError(const QString& text);
  void showProfileError(const QString& text);
  void applyProfilesResult(const ProfilesInfo& profiles, const QString& error);
  void deliverProfileContent(const QString& token, const EditableProfileContent& content,
                             const QString& error);
  void applyProfileMutationResult(ProfileOperation operation, const QString& profileID,
                                  const QString& error);
  void acceptSplitRulesEditor();
  void showAccountPage();
  void showLocationsPage();
  void showModePage();

  QString connectedNodeKey() const;
  // The nodes' badges by how many nodes carry them (case folded); limit <= 0: all.
  QStringList popularTags(int limit) const;
  void refreshCatalog();
  void refreshSettings();
  void applyTheme();

  // The preference handlers the Settings page drives.
  void setAppearancePreference(const QString& preference);
  void setShowVPNIPPreference(bool enabled);
  void setShowWindowOnLaunchPreference(bool enabled);
  void setLaunchAtLoginPreference(bool enabled);

  // Read by the controller, tests and the screenshots.
  VpnPage* vpnPage() const { return vpnPage_; }
  // The pages behind the VPN page are built once something needs them: when one is shown or
  // handed something to show, when one of these is called, or at the event loop's first idle
  // after the window's first frame, whichever comes first.
  LocationsPage* locationsPage();
  ModePage* modePage();
  SettingsPage* settingsPage();
  AccountPage* accountPage();
  bool hiddenPagesBuilt() const { return locationsPage_ != nullptr; }
  NavigationSidebar* sidebar() const { return sidebar_; }
  NotificationHost* notificationHost() const { return notificationHost_; }
  QLabel* pageTitleLabel() const { return pageTitleLabel_; }
  QWidget* contentColumn() const { return contentColumn_; }
  RecentActivityStore* recentActivity() const { return recentActivity_.get(); }
  int currentPage() const;
  QSize autoSize() const { return autoSize_; }
  int colorScheme() const { return colorScheme_; }
  QString appearance() const { return appearance_; }
  bool launchAtLoginMirror() const { return launchAtLogin_; }
  int availableWindowHeight() const;

 signals:
  void hiddenToTray();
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
  void openExternalURLRequested(const QUrl& url);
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
  void setProxyListenersRequested(const QString& socksAddress, const QString& httpAddress);
  void setSplitDNSLocalRequested(const QStringList& servers);
  void setSplitDNSPolicyRequested(const QString& policy);
  void clearSplitDNSLocalRequested();
  void resetSplitDNSRequested();
  void repairDiagnosticsRequested();
  void loginRequested(const QString& username, const QString& password, bool rememberMe);
  void logoutRequested();
  void purchaseURLRequested(QString lang);
  void appearancePreferenceChanged();

 public slots:
  void showPage(int index);

 private slots:
  void refreshFromState();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void wireVpnPage();
  void buildHiddenPages();
  // What applyTheme gives the whole tree (palette, switch and scroll-bar colours), for a widget
  // built after it ran: the pages behind the VPN page and the VPN page's quick-entry popup.
  void applyWindowTheme(QWidget* widget) const;
  void wireLocationsPage();
  void wireModePage();
  void wireSettingsPage();
  void wireAccountPage();
  void connectAppState();
  void requestNodeConnection(const QString& nodeID, const QString& label);
  void requestSmartConnection(const QString& selector);
  void requestNodeFavorite(const QString& nodeID, bool favorite);
  void requestLocationsRefresh();
  void requestRuntimeConnection();
  bool ensureSignedIn();
  void openLocationsForActiveTarget();
  QString linkLanguage() const;
  void applyInitialSize();
  void growToFitVpnPage();
  void positionNotification();
  void applyTitleBarTheme();
  // 1 light, 2 dark, from the appearance preference and the system's scheme.
  int resolvedScheme() const;

  AppState* appState_;
  std::unique_ptr<GuiPreferences> ownedPreferences_;
  GuiPreferences* preferences_;
  std::unique_ptr<RecentActivityStore> recentActivity_;
  bool hideToTrayOnClose_ = true;
  bool deleteOnClose_ = false;
  NavigationSidebar* sidebar_ = nullptr;
  QStackedWidget* pageStack_ = nullptr;
  QWidget* contentColumn_ = nullptr;
  QLabel* pageTitleLabel_ = nullptr;
  VpnPage* vpnPage_ = nullptr;
  LocationsPage* locationsPage_ = nullptr;
  ModePage* modePage_ = nullptr;
  SettingsPage* settingsPage_ = nullptr;
  AccountPage* accountPage_ = nullptr;
  NotificationHost* notificationHost_ = nullptr;
  bool accountBusy_ = false;
  bool connectionBusy_ = false;
  bool disconnecting_ = false;
  bool canceling_ = false;
  bool splitRulesLoading_ = false;
  bool splitRulesSaving_ = false;
  bool updateCheckBusy_ = false;
  bool modeBusy_ = false;
  std::unique_ptr<DelayedBusyIndicator> modeBusyIndicator_;
  std::unique_ptr<DelayedBusyIndicator> settingsBusyIndicator_;
  QString appearance_ = "system";
  bool showVPNIP_ = true;
  bool showWindowOnLaunch_ = true;
  bool launchAtLogin_ = false;
  int colorScheme_ = 1;
  bool firstShowPending_ = true;
  bool firstFramePainted_ = false;
  bool purchaseBusy_ = false;
  QSize autoSize_;
  bool catalogSnapshotValid_ = false;
  NodeGroupsInfo lastCatalogGroups_;
  NodesInfo lastCatalogNodes_;
  QString lastConnectedNodeKey_;
  bool revealActiveServerPending_ = false;
  bool userBrowsedLocations_ = false;
};

}  // namespace velto::gui
