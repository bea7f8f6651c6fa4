// VeltoTrayApp: the system-tray face of the desktop program. One tray icon with a context menu
// that shows the daemon's state (status line, location or error line, account, kill switch,
// mode) and offers the common operations without the main window.
//
// The tray talks to the daemon only through the shell's first request worker, whose answers
// both the shell and the tray receive; each picks its own by identifier (the tray counts from 1,
// the shell from 2^32). Connect, disconnect, cancel and sign-out are sent by the shell only: the
// tray's entries emit signals, and the shell registers each such request with the tray (begin*),
// which then locks the menu and follows the answer. The mode, kill-switch and log requests are
// the tray's own. What the tray learns goes into the shared AppState.
//
// The menu never changes under the pointer: while it is open, state changes only mark a refresh,
// which is applied once the menu and every submenu have closed (three queued hops after the
// menu hides, then a 250 ms re-check until nothing is showing).
//
// The "Node / Location" submenu holds its header lines (current location, "Refresh Nodes", a
// separator) and, while the catalog is not ready, a placeholder. The catalog list (tabs, groups,
// nodes) and the two Regions submenus' 233 countries are built only when their submenu is about
// to show and dropped again once the whole menu has closed, so a large catalog costs nothing
// while the menu is closed.
//
// Files: tray_app.cpp (construction and the menu), tray_presentation.cpp (how state is shown
// and the menu-open deferral), tray_status.cpp (the status poll and the shell's operations),
// tray_requests.cpp (the mode, kill-switch and log requests), tray_nodes.cpp (the node and
// Regions submenus and the tray's catalog requests). GUI thread only.
#pragma once

#include <QAction>
#include <QCoreApplication>
#include <QHash>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>

#include "gui/appstate/app_state.h"
#include "gui/catalog/catalog_groups.h"
#include "gui/mainwindow/recent_activity_store.h"
#include "gui/modes/kill_switch_confirm.h"
#include "gui/prefs/gui_preferences.h"
#include "gui/shell/shell_faces.h"
#include "gui/worker/control_worker.h"

namespace velto::gui {

// The tray's own texts, under the translation context "VeltoTrayApp".
inline QString trayTr(const char* text) {
  return QCoreApplication::translate("VeltoTrayApp", text);
}

inline constexpr char kTrayStatusTimerName[] = "trayStatusTimer";
inline constexpr char kTrayMenuReleaseTimerName[] = "trayMenuReleaseTimer";

class VeltoTrayApp : public ShellTray {
  Q_OBJECT

 public:
  VeltoTrayApp(AppState* state, ControlWorker* worker, GuiPreferences* preferences,
               QObject* parent);
  ~VeltoTrayApp() override;

  // ---- the shell's face ----
  void start() override;
  void setDeferCatalogWhileConnected(bool defer) override { deferCatalogWhileConnected_ = defer; }
  bool handleStatusUnavailable(DaemonServiceRecovery::State serviceState,
                               const QString& errorMessage, bool noReply) override;
  void clearStatusRetry() override { statusRetryPending_ = false; }
  void invalidateStatusRequest() override;
  void refreshAfterServiceRecovery() override;
  void refreshStatusAndKillSwitch() override;
  void refreshStatusNow() override;
  void setDaemonUsable(bool usable, const QString& message) override;
  bool isCatalogRequestInFlight() const override { return nodesInFlight_ || nodeGroupsInFlight_; }
  bool isBusy() const override;
  void setAccountBusy(bool busy) override;
  void markNodeMenuDirty() override;
  void beginConnectionOperation(quint64 requestId, const QString& statusText, bool fromTray,
                                bool cancellable) override;
  QString beginNodeConnect(quint64 requestId, const QString& nodeID, const QString& label,
                           bool fromTray) override;
  void beginLogout(quint64 requestId, bool fromTray) override;
  bool readyForAutoConnectCancel() override;
  void notify(const QString& title, const QString& text) override;

  // The dialog runner of the kill-switch prompt (runConfirmDialog unless replaced).
  void setConfirmRunner(ConfirmRunner runner) { confirmRunner_ = std::move(runner); }
  QMenu* menu() const { return menu_; }
  static QIcon trayStateIcon(bool on);

 private slots:
  void handleTrayActivated(QSystemTrayIcon::ActivationReason reason);
  void openLogs();
  void logoutAccount();
  void connectRuntime();
  void refreshNodes();
  void disconnectRuntime();
  void setMode(const velto::gui::ModeInfo& mode, const QString& statusText);
  void setKillSwitchEnabled(bool enabled);
  void setProxyRoutingDefault(const QString& route);
  void setProxyRoutingRegion(const QString& region);
  void setProxyRoutingGFWList(bool enabled);
  void setLocalNetworkPreference(const QString& mode);
  void setSystemProxyPreference(const QString& mode);
  void setVeltoSplitDefaultRoute(const QString& route);
  void setVeltoSplitRegion(const QString& region);
  void setVeltoSplitGFWList(bool enabled);
  void setVeltoSplitCustomRules(bool enabled);
  void handleStatusFinished(
      quint64 requestId, const velto::gui::RuntimeInfo& info, const QString& errorMessage,
      velto::gui::DaemonServiceRecovery::State serviceState = DaemonServiceRecovery::None,
      bool noReply = false);
  void handleUserFinished(quint64 requestId, const velto::gui::UserInfo& user,
                          const QString& errorMessage);
  void handleNodesFinished(quint64 requestId, const velto::gui::NodesInfo& nodes,
                           const QString& errorMessage);
  void handleNodeGroupsFinished(quint64 requestId, const velto::gui::NodeGroupsInfo& groups,
                                const QString& errorMessage);
  void handleConfigPathsFinished(quint64 requestId, const velto::gui::ConfigPaths& paths,
                                 const QString& errorMessage);
  void handleKillSwitchFinished(quint64 requestId, const velto::gui::KillSwitchInfo& info,
                                const QString& errorMessage);
  void handleConnectFinished(quint64 requestId, const velto::gui::RuntimeInfo& info,
                             const QString& errorMessage);
  void handleDisconnectFinished(quint64 requestId, const velto::gui::RuntimeInfo& info,
                                const QString& errorMessage);
  void handleLogoutFinished(quint64 requestId, const velto::gui::RuntimeInfo& info,
                            const QString& errorMessage);
  void handleModeFinished(quint64 requestId, const velto::gui::ModeInfo& mode,
                          const QString& errorMessage);
  void handleRuntimeStateChanged(const velto::gui::RuntimeInfo& info);
  void handleUserStateChanged(const velto::gui::UserInfo& user);
  void handleNodesStateChanged(const velto::gui::NodesInfo& nodes);
  void handleNodeGroupsStateChanged(const velto::gui::NodeGroupsInfo& groups);
  void handleKillSwitchStateChanged(const velto::gui::KillSwitchInfo& info);
  void handleNodesRefreshCooldownChanged(int secondsRemaining);

 private:
  friend class VeltoTrayAppTestPeer;

  // ---- construction and the menu (tray_app.cpp) ----
  void buildMenu();
  QAction* addSectionHeader(QMenu* menu, const QString& title);
  QAction* addCheckable(QMenu* menu, const QString& text);
  QAction* addModeEntry(const QString& text, const QString& transport, const QString& policy,
                        const QString& statusText);
  void buildNodeMenuHeader();
  // The menu's parts under its mode entries, each built by buildMenu in its place.
  void addVeltoVPNModeEntries();
  void addProxyModeEntries();
  void addSystemProxyMenu();
  void addLocalNetworkMenu();

  // ---- presentation (tray_presentation.cpp) ----
  void applyRuntime(const velto::gui::RuntimeInfo& runtime);
  QString statusLineText(const velto::gui::RuntimeInfo& runtime) const;
  QString accountTextFromRuntime(const velto::gui::RuntimeInfo& runtime) const;
  void applyKillSwitch(const velto::gui::KillSwitchInfo& info);
  void applyKillSwitchFromState();
  void refreshModeEntries();
  void showDaemonUnavailable(const QString& errorMessage);
  void showLoginRequired();
  void setModeEntriesEnabled(bool enabled);
  void updateTrayIcon();
  void updateLogoutEnabled();
  void applyStoredState();
  void refreshNodeMenu();
  void setConnectText(bool cancel);
  // Every entry text built from data goes through here, so that an '&' shows as itself.
  static void setDataText(QAction* action, const QString& text);
  void setStatusLine(const QString& text);
  void setDaemonLine(const QString& text);
  void setAccountLine(const QString& text);
  void handleMenuAboutToShow();
  void handleMenuAboutToHide();
  void releaseWhenMenusClosed();
  bool anyMenuShowing() const;

  // ---- the status poll and the shell's operations (tray_status.cpp) ----
  quint64 takeRequestId() { return nextRequestId_++; }
  template <typename... Args>
  void send(const char* slot, quint64 requestId, int timeoutMs, const Args&... args);
  void fetchStatus(bool afterRecovery, bool fetchUserAfter);
  void fetchUser();
  void fetchKillSwitch();
  void scheduleStatusPoll(const velto::gui::RuntimeInfo& runtime);
  bool allowed() const;
  void connectEntryTriggered();
  void lockMenu();
  void endConnectionOperation();
  void showOperationFailure(const QString& statusText, const QString& errorMessage);
  void restoreAfterOperation(bool requireNoOtherOperation);

  // ---- the mode, kill-switch and log requests (tray_requests.cpp) ----
  void beginModeOperation(const QString& statusText);
  velto::gui::SplitProfileInfo veltoSplitProfileForEdit() const;
  velto::gui::SplitProfileInfo proxySplitProfileForEdit(const QString& route) const;
  void requestVeltoSplit(const velto::gui::SplitProfileInfo& profile, const QString& statusText);
  void openLogDirectory(const velto::gui::ConfigPaths& paths);
  void reportFailure(const QString& text);

  // ---- the node and Regions submenus, the catalog requests (tray_nodes.cpp) ----
  void fetchNodes(bool refresh);
  // The connected-node condition of the automatic catalog load.
  bool catalogAutoLoadAllowed() const;
  void prepareNodeMenu();
  void rebuildNodeMenu();
  void resetNodeMenuHeader();
  void collapseNodeMenu();
  void updateNodesPlaceholder(const velto::gui::NodesInfo& nodes);
  void updateRefreshNodesEntry();
  void addTabEntries(QMenu* menu, const velto::gui::CatalogTabInfo& tab);
  void addGroupEntry(QMenu* menu, const velto::gui::NodeGroupInfo& group,
                     const velto::gui::GroupCountryFold& parentState);
  void addNodeEntry(QMenu* menu, const QString& nodeId, const velto::gui::GroupCountryFold& state);
  void addNodeAction(QMenu* menu, const velto::gui::NodeInfo& node, const QString& nodeId,
                     const QString& label);
  velto::gui::NodeInfo lookupNode(const QString& id) const;
  void requestNodeConnect(const QString& nodeID, const QString& label);
  void releaseSubmenus();
  static int countMenuEntries(const QMenu* menu);
  static void clearMenuRecursively(QMenu* menu);
  void ensureRegionMenu(bool velto);
  void updateRegionMarks(bool velto, const QStringList& codes);
  void updateVeltoRegionMarks();
  void updateProxyRegionMarks();
  static QString regionEntryText(const QString& text, bool chosen);

  ControlWorker* worker_;
  AppState* appState_;
  RecentActivityStore* recentActivity_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QTimer* statusTimer_ = nullptr;
  // The 250 ms re-check while a submenu still shows after the menu closed.
  QTimer* releaseTimer_ = nullptr;
  ConfirmRunner confirmRunner_ = runConfirmDialog;

  QAction* statusAction_ = nullptr;
  QAction* daemonAction_ = nullptr;
  QAction* openAction_ = nullptr;
  QAction* connectAction_ = nullptr;
  QAction* disconnectAction_ = nullptr;
  QMenu* nodeMenu_ = nullptr;
  QAction* currentNodeAction_ = nullptr;
  QAction* refreshNodesAction_ = nullptr;
  QAction* nodesPlaceholderAction_ = nullptr;
  QAction* automaticAction_ = nullptr;
  QAction* wireGuardAction_ = nullptr;
  QAction* veltoGlobalAction_ = nullptr;
  QAction* veltoSplitAction_ = nullptr;
  QMenu* veltoSplitOptionsMenu_ = nullptr;
  QAction* veltoDefaultTunnelAction_ = nullptr;
  QAction* veltoDefaultDirectAction_ = nullptr;
  QMenu* veltoRegionsMenu_ = nullptr;
  QAction* veltoGFWListAction_ = nullptr;
  QAction* veltoCustomRulesAction_ = nullptr;
  QAction* proxyGlobalAction_ = nullptr;
  QAction* proxySplitAction_ = nullptr;
  QMenu* proxySplitOptionsMenu_ = nullptr;
  QAction* proxyDefaultProxyAction_ = nullptr;
  QAction* proxyDefaultDirectAction_ = nullptr;
  QMenu* proxyRegionsMenu_ = nullptr;
  QAction* proxyGFWListAction_ = nullptr;
  // The Regions submenus' entries exist only while the menu is open after their submenu showed.
  QAction* veltoRegionNoneAction_ = nullptr;
  QAction* proxyRegionNoneAction_ = nullptr;
  QAction* veltoRegionSeparator_ = nullptr;
  QAction* proxyRegionSeparator_ = nullptr;
  QList<QAction*> veltoRegionActions_;
  QList<QAction*> proxyRegionActions_;
  // The node lookup of one build: later duplicates win, empty ids are left out.
  QHash<QString, velto::gui::NodeInfo> buildNodesById_;
  velto::gui::CatalogRequestToken nodesRequestToken_;
  velto::gui::CatalogRequestToken nodeGroupsRequestToken_;
  QMenu* systemProxyMenu_ = nullptr;
  QAction* systemProxyOffAction_ = nullptr;
  QAction* systemProxyOnAction_ = nullptr;
  QAction* systemProxyLockAction_ = nullptr;
  QMenu* localNetworkMenu_ = nullptr;
  QAction* localNetworkDirectAction_ = nullptr;
  QAction* localNetworkProtectedAction_ = nullptr;
  QAction* killSwitchAction_ = nullptr;
  QAction* refreshStatusAction_ = nullptr;
  QAction* openLogsAction_ = nullptr;
  QAction* accountAction_ = nullptr;
  QAction* logoutAction_ = nullptr;
  QAction* quitAction_ = nullptr;

  quint64 nextRequestId_ = 1;
  quint64 statusRequestId_ = 0;
  quint64 userRequestId_ = 0;
  quint64 nodesRequestId_ = 0;
  quint64 nodeGroupsRequestId_ = 0;
  quint64 configPathsRequestId_ = 0;
  quint64 killSwitchFetchRequestId_ = 0;
  quint64 killSwitchChangeRequestId_ = 0;
  quint64 modeRequestId_ = 0;
  quint64 connectionRequestId_ = 0;
  quint64 logoutRequestId_ = 0;
  QString pendingKillSwitchMessage_;
  QString pendingModeMessage_;

  bool daemonUsable_ = true;
  bool daemonUnavailableShown_ = false;
  bool menuOpen_ = false;
  bool refreshPending_ = false;
  bool connectionOperationInProgress_ = false;
  bool cancelAvailable_ = false;
  bool connectionFromTray_ = false;
  bool logoutInProgress_ = false;
  bool logoutFromTray_ = false;
  bool modeOperationInProgress_ = false;
  bool killSwitchChangeInProgress_ = false;
  bool killSwitchFetchInFlight_ = false;
  bool accountBusy_ = false;
  bool statusInFlight_ = false;
  bool statusRetryPending_ = false;
  bool userInFlight_ = false;
  bool configPathsInFlight_ = false;
  bool fetchUserAfterStatus_ = true;
  bool nodesInFlight_ = false;
  bool nodeGroupsInFlight_ = false;
  bool nodeMenuExpanded_ = false;
  bool deferCatalogWhileConnected_ = false;
  bool nodeMenuDirty_ = true;
};

template <typename... Args>
void VeltoTrayApp::send(const char* slot, quint64 requestId, int timeoutMs, const Args&... args) {
  if (worker_ == nullptr) return;
  QMetaObject::invokeMethod(worker_, slot, Qt::QueuedConnection,
                            QArgument<quint64>("quint64", requestId),
                            QArgument<Args>(QMetaType::fromType<Args>().name(), args)...,
                            QArgument<int>("int", timeoutMs));
}

}  // namespace velto::gui
