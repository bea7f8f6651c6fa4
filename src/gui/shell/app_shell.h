// VeltoAppShell: the desktop program's central object. It owns the application state, the tray
// and the window controller (through the faces of shell_faces.h), the six control workers with
// their threads and the shell's timers; it turns every user request into one queued call of a
// worker slot, matches the answer to the request by its identifier, writes the result into
// AppState and reports failures through the window face.
//
// Every request family follows one protocol. A user's request passes ensureDaemonUsable and its
// family's busy checks (a background request only its family's in-flight flag); a refused request
// takes no identifier, so it can never be mistaken for an answered one. An accepted request takes
// the next identifier, which counts from 4294967296 so that it never meets the tray's, counted
// from 1 on the same request worker, stores it as its family's pending one and sets the family's
// in-flight flag. The worker slot is called by name and queued, identifier first and timeout last
// (invokeWorker), or a function object is queued onto the worker's thread (queueOnWorker). The
// answer reaches the family's handler on the GUI thread, which drops it unless it carries the
// family's pending identifier: a newer request of the family supersedes every older answer.
//
// Threads: the shell, AppState and the faces live on the GUI thread; each worker runs its slots
// one at a time on its own thread. Across threads the shell only calls requestShutdown and
// cancelConnectRequest, which set the worker's atomics.
//
// Shutdown: the destructor asks every worker to stop and waits for its thread: the traffic and
// catalog threads without limit (the transport honours a cancel within 250 ms), the request,
// update and download threads up to the two bounds of ShellOptions, the recovery thread up to the
// second one. A thread still running past its bound (a request blocked where no cancel reaches,
// such as an elevation prompt) is not destroyed, which would abort the process: the shell lets go
// of it and its worker, writes "VeltoAppShell: <thread name> still running at exit" and reports it
// through shutdown()'s result, and the entry point then ends the process without running further
// destructors.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "gui/appstate/app_state.h"
#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"
#include "gui/control/version_status.h"
#include "gui/prefs/gui_preferences.h"
#include "gui/shell/shell_faces.h"
#include "gui/worker/control_worker.h"
#include "gui/worker/service_state.h"

namespace velto::gui {

// The shell's own texts, under the translation context "VeltoAppShell" (a class's tr() would
// name its namespace too).
inline QString shellTr(const char* text, int n = -1) {
  return QCoreApplication::translate("VeltoAppShell", text, nullptr, n);
}

// The shell's first request identifier: 2 to the power 32.
inline constexpr quint64 kFirstShellRequestId = 4294967296ULL;
// Object names of the shell's timers and threads.
inline constexpr char kTrafficPollTimerName[] = "VeltoTrafficPollTimer";
inline constexpr char kNodePingTimerName[] = "nodePingTimer";
inline constexpr char kCatalogRefreshTimerName[] = "catalogRefreshTimer";
inline constexpr char kLanguageRetryTimerName[] = "languageRetryTimer";
inline constexpr char kUpdateCheckTimerName[] = "updateCheckTimer";
inline constexpr char kUpdateDownloadPollTimerName[] = "updateDownloadPollTimer";

enum class ShellWorkerRole { Request, Catalog, UpdateCheck, UpdateDownload, Traffic, Recovery };

// What the running connection request of the shell is.
enum class ConnectKind {
  None = 0,
  Default = 1,
  Node = 2,
  Profile = 3,
  Smart = 4,
  Cancel = 5,
  AutoConnectCancel = 6,
  Disconnect = 7,
};

// The GUI's version: the project's version text as the build passes it in, trimmed; else the
// application version, trimmed.
QString currentGuiVersion();

// What the shell is made of that the program and its tests supply differently: the workers, the
// two faces and whether the desktop has a system tray. This class is the program's own: plain
// workers, the interim faces and QSystemTrayIcon's answer; a test overrides what it replaces.
class ShellParts {
 public:
  virtual ~ShellParts() = default;
  // Each worker, without parent, for its role; an empty address means the default socket.
  virtual ControlWorker* makeWorker(ShellWorkerRole role, const QString& address);
  // The faces, made as children of the shell.
  virtual ShellTray* makeTray(AppState* state, ControlWorker* requestWorker,
                              GuiPreferences* preferences, QObject* shell);
  virtual ShellWindows* makeWindows(AppState* state, GuiPreferences* preferences, QObject* shell);
  virtual bool systemTrayAvailable();
};

struct ShellOptions {
  // Empty: the service's socket.
  QString controlAddress;
  // Unset: on when the trimmed address is empty or the default one.
  std::optional<bool> serviceRecoveryEnabled;
  // Null: the program's own parts.
  std::shared_ptr<ShellParts> parts;
  // The bounded waits of the destructor.
  int shutdownFirstWaitMs = 2000;
  int shutdownSecondWaitMs = 31000;
  // Now, in whole seconds since the Unix epoch, for the update schedule. Null: the system clock.
  std::function<qint64()> clock;
};

class VeltoAppShell : public QObject {
  Q_OBJECT

 public:
  explicit VeltoAppShell(QObject* parent = nullptr);
  // preferences: handed over (the shell deletes it), or null for a new one.
  VeltoAppShell(const QString& controlAddress, GuiPreferences* preferences, QObject* parent,
                std::optional<bool> serviceRecoveryEnabled = std::nullopt);
  VeltoAppShell(ShellOptions options, GuiPreferences* preferences, QObject* parent = nullptr);
  ~VeltoAppShell() override;

  void setCurrentUILanguage(const QString& tag);
  void setLanguageRestartAllowed(bool allowed) { languageRestartAllowed_ = allowed; }
  void setLaunchedAtLogin(bool launched) { launchedAtLogin_ = launched; }
  void start();

  AppState* appState() const { return appState_; }
  GuiPreferences* preferences() const { return preferences_; }
  ShellTray* tray() const { return tray_; }
  ShellWindows* windows() const { return windows_; }
  ControlWorker* requestWorker() const { return requestWorker_; }
  bool serviceRecoveryEnabled() const { return serviceRecoveryEnabled_; }
  // The destructor's steps, once: asks the workers to stop and waits for their threads; false
  // when a thread was left running, after which the process must end without further
  // destructors. The destructor calls it when nobody did.
  bool shutdown();

  // The gate of every user request.
  bool ensureDaemonUsable();
  void setCompatibilityState(int state, const QString& message);
  void requestVersion();
  void enterIncompatibleState();
  // One nodes request unless a nodes or groups request is outstanding; whether it was sent.
  bool requestNodes(bool refresh);
  void runDeferredCatalogRefetch();
  void handleRuntimeStatusObserved(const velto::gui::RuntimeInfo& runtime);
  // Language follow-up.
  bool reconcileSystemLanguage(const velto::gui::RuntimeInfo& runtime);
  void applyUILanguage(const QString& language);
  void scheduleLanguageRetry();
  void requestLanguageRestart();
  // The update schedule: the next automatic check at the record's due time, not before the
  // minimum delay; on activation, a check when it is due.
  void scheduleUpdateCheck(int minimumDelayMs);
  void checkForUpdatesIfDue();

 signals:
  void restartRequested();
  void exitRequested();

 public slots:
  virtual void activateFromSecondary();
  void activateFromApplication();
  void handleGUIRestartFailed();
  bool deferRestartForProfileEditor();
  virtual void refreshLocationsAfterGUIRestart();

 private slots:
  void pollTraffic();
  void handleTrafficFinished(quint64 requestId, const velto::gui::TrafficInfo& info,
                             const QString& errorMessage);
  void connectRuntime();
  void recoverDaemonService();
  void handleDaemonServiceRecoveryFinished(const velto::gui::RuntimeInfo& runtime,
                                           velto::gui::DaemonServiceRecovery::State serviceState,
                                           const QString& error);
  void connectRuntimeFromTray();
  void cancelConnect();
  void disconnectRuntime();
  void disconnectRuntimeFromTray();
  void setModePreference(const velto::gui::ModeInfo& mode);
  void setLocalNetworkPreference(const QString& mode);
  void refreshLocations();
  void connectNode(const QString& nodeID, const QString& label);
  void connectNodeFromTray(const QString& nodeID, const QString& label);
  void connectProfile(const velto::gui::ProfileInfo& profile);
  void fetchProfiles();
  void readProfileContent(const QString& token, const QString& id);
  void mutateProfile(velto::gui::ProfileOperation operation, const velto::gui::ProfileInfo& profile,
                     const QString& content, const QString& revision);
  void mutateProfile(velto::gui::ProfileOperation operation, const velto::gui::ProfileInfo& profile,
                     const QString& content);
  void connectSmart(const QString& selector);
  void setLocationFavorite(const QString& nodeID, bool favorite);
  void refreshModeSplitRules();
  void importModeSplitRules(const QString& kind, const QString& content);
  void openLogs();
  void refreshConfigPaths();
  void setSettingsAPIURL(const QString& apiURL);
  void resetSettingsAPIURL();
  void setSettingsAutoConnect(const QString& value);
  void setSettingsLanguage(const QString& source, const QString& language);
  void checkSettingsUpdate();
  void startGUIUpdateDownload();
  void cancelGUIUpdateDownload();
  void pollGUIUpdateDownload();
  void setSettingsKillSwitchEnabled(bool enabled);
  void setSettingsKillSwitchMode(const QString& mode);
  void switchToAutoAndEnableKillSwitch();
  void chooseModeForKillSwitch();
  void cancelPendingKillSwitchEnable();
  void setSettingsProxyListeners(const QString& socksAddress, const QString& httpAddress);
  void setSettingsSplitDNSLocal(const QStringList& servers);
  void setSettingsSplitDNSPolicy(const QString& policy);
  void clearSettingsSplitDNSLocal();
  void resetSettingsSplitDNS();
  void repairSettingsDiagnostics();
  void setSettingsSystemProxyPreference(const QString& mode);
  void loginAccount(const QString& username, const QString& password, bool rememberMe);
  void logoutAccount();
  void logoutAccountFromTray();
  void requestPurchaseURL(QString lang);
  void pollWindowNodePing();
  void pollWindowCatalogRefresh();
  void handleWindowStatusFinished(
      quint64 requestId, const velto::gui::RuntimeInfo& info, const QString& errorMessage,
      velto::gui::DaemonServiceRecovery::State serviceState = DaemonServiceRecovery::None,
      bool noReply = false);
  void handleWindowNodesFinished(quint64 requestId, const velto::gui::NodesInfo& nodes,
                                 const QString& errorMessage);
  void handleWindowNodeFavoriteFinished(quint64 account, const QString& nodeID,
                                        const velto::gui::NodeGroupsInfo& groups,
                                        const velto::gui::NodesInfo& legacyNodes,
                                        const QString& errorMessage);
  void sendLocationFavorite(const QString& nodeID, bool favorite);
  void handleWindowNodeGroupsFinished(quint64 requestId, const velto::gui::NodeGroupsInfo& groups,
                                      const QString& errorMessage);
  void handleWindowConnectFinished(quint64 requestId, const velto::gui::RuntimeInfo& info,
                                   const QString& errorMessage);
  void handleWindowDisconnectFinished(quint64 requestId, const velto::gui::RuntimeInfo& info,
                                      const QString& errorMessage);
  void handleWindowModeFinished(quint64 requestId, const velto::gui::ModeInfo& mode,
                                const QString& errorMessage);
  void handleWindowVersionFinished(quint64 requestId, const velto::gui::VersionInfo& info,
                                   const QString& errorMessage);
  void handleWindowAPIURLFinished(quint64 requestId, const velto::gui::APIURLConfigInfo& info,
                                  const QString& errorMessage);
  void handleWindowAutoConnectFinished(quint64 requestId,
                                       const velto::gui::AutoConnectConfigInfo& info,
                                       const QString& errorMessage);
  void handleWindowLanguageFinished(quint64 requestId, const velto::gui::LanguageConfigInfo& info,
                                    const QString& errorMessage);
  void handleProfilesFinished(quint64 requestId, const velto::gui::ProfilesInfo& profiles,
                              const QString& errorMessage);
  void handleProfileMutationFinished(quint64 requestId, const velto::gui::ProfileInfo& profile,
                                     const velto::gui::RuntimeInfo& statusAfterDelete,
                                     const QString& errorMessage);
  void handleWindowUpdateFinished(quint64 requestId, const velto::gui::UpdateInfo& info,
                                  const QString& errorMessage);
  void handleGUIUpdateDownloadFinished(quint64 requestId,
                                       const velto::gui::GUIUpdateDownloadInfo& info,
                                       const QString& errorMessage);
  void handleWindowProxyListenFinished(quint64 requestId,
                                       const velto::gui::ProxyListenResultInfo& info,
                                       const QString& errorMessage);
  void handleWindowSplitDNSFinished(quint64 requestId, const velto::gui::SplitDNSInfo& info,
                                    const QString& errorMessage);
  void handleWindowSplitRulesFinished(quint64 requestId, const velto::gui::SplitRulesInfo& info,
                                      const QString& errorMessage);
  void handleWindowSplitRuleImportFinished(quint64 requestId,
                                           const velto::gui::SplitRuleMutationInfo& info,
                                           const QString& errorMessage);
  void handleWindowRepairFinished(quint64 requestId, const velto::gui::RepairResultInfo& info,
                                  const QString& errorMessage);
  void handleWindowConfigPathsFinished(quint64 requestId, const velto::gui::ConfigPaths& paths,
                                       const QString& errorMessage);
  void handleWindowKillSwitchFinished(quint64 requestId, const velto::gui::KillSwitchInfo& info,
                                      const QString& errorMessage);
  void handleWindowLoginFinished(quint64 requestId, const velto::gui::RuntimeInfo& info,
                                 const QString& errorMessage);
  void handleWindowLogoutFinished(quint64 requestId, const velto::gui::RuntimeInfo& info,
                                  const QString& errorMessage);
  void handleWindowUserFinished(quint64 requestId, const velto::gui::UserInfo& user,
                                const QString& errorMessage);
  void handleWindowPurchaseURLFinished(quint64 requestId, const velto::gui::PurchaseURLInfo& info,
                                       const QString& errorMessage);

 private:
  friend class VeltoAppShellTestPeer;

  // ---- construction (app_shell.cpp) ----
  ControlWorker* makeWorker(ShellWorkerRole role, const QString& address);
  QThread* makeThread(const char* name, ControlWorker* worker);
  QTimer* makeTimer(const char* name, bool singleShot);
  void connectTray();
  void connectWindows();
  void connectWorkers();

  // ---- the request protocol (shell_requests.cpp) ----
  quint64 takeRequestId() { return nextRequestId_++; }
  // Queued call of the worker's slot `slot` with (requestId, args..., timeoutMs).
  template <typename... Args>
  bool invokeWorker(ControlWorker* worker, const char* slot, quint64 requestId, int timeoutMs,
                    const Args&... args);
  // Queued call of `call` with the worker on the worker's thread.
  void queueOnWorker(ControlWorker* worker, std::function<void(ControlWorker*)> call);
  bool invokeWorkerArgs(ControlWorker* worker, const char* slot, QGenericArgument a0,
                        QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                        QGenericArgument a4, QGenericArgument a5, QGenericArgument a6);

  // ---- shutdown (shell_start.cpp) ----
  // Waits for the thread within the bounds; false when it still runs and was let go.
  bool waitBounded(QThread*& thread, ControlWorker*& worker, std::initializer_list<int> boundsMs);
  void leaveRunning(QThread*& thread, ControlWorker*& worker);

  // ---- status, compatibility, recovery (shell_status.cpp) ----
  void runtimeFollowUp(const velto::gui::RuntimeInfo& runtime);
  void recoveryEndStep(const velto::gui::RuntimeInfo& runtime);
  void unavailabilityStep(velto::gui::DaemonServiceRecovery::State serviceState,
                          const QString& errorMessage);
  void recoveryProgressStep(const QString& message);
  void catalogAccountChangedStep();
  QString compatibilityText(int state) const;
  void makeStatusAndVersionStale(bool statusFirst);

  // ---- language (shell_language.cpp) ----
  void languageRetryStep();
  void languageConfigStep(const velto::gui::LanguageConfigInfo& config);
  void runtimeLanguageStep(const velto::gui::RuntimeInfo& runtime);
  void languageReconcileAnswerStep(const velto::gui::LanguageConfigInfo& info);

  // ---- update flow (shell_update.cpp) ----
  // The kind of the outstanding download request.
  enum class DownloadPhase { None = 0, Start = 1, Poll = 2, Cancel = 3 };
  void automaticUpdateCheck();
  void showAvailableUpdate(const velto::gui::UpdateInfo& update);
  void checkForUpdates(bool interactive);
  qint64 nowSeconds() const;
  static bool isDownloadBusy(const velto::gui::GUIUpdateDownloadInfo& info);
  // A download request is outstanding, the daemon's download is busy, or a cancel waits.
  bool downloadEngaged() const;
  void storeDownloadInfo(const velto::gui::GUIUpdateDownloadInfo& info);
  void requestDownloadCancel();
  // A start the daemon did not take up: the flow ends with the text.
  void endDownloadNotBegun(const velto::gui::GUIUpdateDownloadInfo& info, const QString& text);
  bool runDownloadedInstaller(const velto::gui::GUIUpdateDownloadInfo& info);
  // The steps of a download request's answer (handleGUIUpdateDownloadFinished).
  void handleUnreadDownloadReply(DownloadPhase phase, const QString& errorMessage,
                                 const QString& notBegun);
  bool endsUnconfirmedDownloadStart(DownloadPhase phase,
                                    const velto::gui::GUIUpdateDownloadInfo& info, bool idle,
                                    const QString& notBegun);
  void handleOtherReleaseDownload(DownloadPhase phase,
                                  const velto::gui::GUIUpdateDownloadInfo& info);
  void handleSettledDownload(const velto::gui::GUIUpdateDownloadInfo& info, bool idle);

  // ---- profiles (shell_profiles.cpp) ----
  // The gate of a read and a mutation: the daemon usable, no connection, mode or tray operation
  // and no automatic connect running.
  bool profileRequestsAllowed();

  // ---- connections (shell_connection.cpp) ----
  bool ensureNoRequiredUpdatePending();
  void requestConnectRuntime(bool fromTray);
  void requestConnectNode(const QString& nodeID, const QString& label, bool fromTray);
  void requestDisconnect(bool fromTray);
  // The gates every connect shares after its daemon gate: no required update, no connection
  // request of the shell, and a tray that is not busy.
  bool connectGatesPass(bool blockedByModeChange);

  // ---- mode and settings (shell_settings.cpp) ----
  // Steps 3 and 4 of every settings request: false (with the busy indicator shown at once) while
  // another runs.
  bool beginSettingsRequest();
  // The start of every settings answer with its own identifier.
  void endSettingsRequest();
  void continuePendingKillSwitchEnable();
  void requestStatusRefresh();
  void requestConfigPaths(bool openLogsAfter);
  void showWaitForCurrentOperation();
  void explicitLanguageAnswerStep(const velto::gui::LanguageConfigInfo& info,
                                  const QString& errorMessage);

  // ---- account (shell_account.cpp) ----
  void requestLogout(bool fromTray);

  // ---- split rules and split DNS (shell_split.cpp) ----
  void requestSplitRules(bool afterImport);
  void requestSplitDNS();
  template <typename... Args>
  void sendSplitDNSChange(const char* slot, const Args&... args);

  ShellOptions options_;
  bool shutDown_ = false;
  bool threadsLeftRunning_ = false;
  QString controlAddress_;
  bool serviceRecoveryEnabled_ = false;

  AppState* appState_ = nullptr;
  GuiPreferences* preferences_ = nullptr;
  ShellTray* tray_ = nullptr;
  ShellWindows* windows_ = nullptr;

  QThread* requestThread_ = nullptr;
  QThread* catalogThread_ = nullptr;
  QThread* updateCheckThread_ = nullptr;
  QThread* updateDownloadThread_ = nullptr;
  QThread* trafficThread_ = nullptr;
  QThread* recoveryThread_ = nullptr;
  ControlWorker* requestWorker_ = nullptr;
  ControlWorker* catalogWorker_ = nullptr;
  ControlWorker* updateCheckWorker_ = nullptr;
  ControlWorker* updateDownloadWorker_ = nullptr;
  ControlWorker* trafficWorker_ = nullptr;
  ControlWorker* recoveryWorker_ = nullptr;

  QTimer* trafficPollTimer_ = nullptr;
  QTimer* nodePingTimer_ = nullptr;
  QTimer* catalogRefreshTimer_ = nullptr;
  QTimer* languageRetryTimer_ = nullptr;
  QTimer* updateCheckTimer_ = nullptr;
  QTimer* updateDownloadPollTimer_ = nullptr;

  quint64 nextRequestId_ = kFirstShellRequestId;

  bool launchedAtLogin_ = false;
  bool languageRestartAllowed_ = true;
  bool languageRestartRequested_ = false;
  bool restartDeferred_ = false;
  QString currentUILanguage_;
  QString pendingUILanguage_;
  bool explicitLanguageInFlight_ = false;
  bool languageReconcileInFlight_ = false;
  quint64 languageReconcileId_ = 0;
  int languageRetryMs_ = 1000;

  bool trafficInFlight_ = false;
  QString trafficSessionKey_;
  quint64 statusRequestId_ = 0;
  bool statusInFlight_ = false;
  quint64 versionRequestId_ = 0;
  bool versionInFlight_ = false;
  int compatibilityState_ = 0;
  int nodePingRoundsLeft_ = 0;
  int catalogRefreshRoundsLeft_ = 0;
  QString lastConnectedNodeTitle_;
  bool requiredUpdateGate_ = false;
  GUIUpdateDownloadInfo downloadInfo_;
  // The update family.
  quint64 updateCheckRequestId_ = 0;
  bool updateCheckInFlight_ = false;
  bool updateCheckInteractive_ = false;
  quint64 downloadRequestId_ = 0;
  bool downloadRequestInFlight_ = false;
  DownloadPhase downloadPhase_ = DownloadPhase::None;
  bool cancelAfterRequest_ = false;
  bool downloadCancelRequested_ = false;
  bool downloadStartUnconfirmed_ = false;
  qint64 downloadVersionNum_ = 0;
  QString downloadStartError_;

  // The catalog and account families' bookkeeping.
  bool accountBusy_ = false;
  quint64 nodesRequestId_ = 0;
  bool nodesInFlight_ = false;
  CatalogRequestToken nodesToken_;
  bool nodesRequestRefresh_ = false;
  bool nodesRequestIsPing_ = false;
  bool nodesRequestQuiet_ = false;
  QString connectedTitleAtRequest_;
  quint64 groupsRequestId_ = 0;
  bool groupsInFlight_ = false;
  CatalogRequestToken groupsToken_;
  bool groupsRequestQuiet_ = false;
  bool announceLocationsUpdated_ = false;
  bool groupsFailedQuietly_ = false;
  bool catalogRefetchPending_ = false;
  bool catalogRefetchRefresh_ = false;
  bool catalogRefetchQuiet_ = false;

  // The connection family.
  bool connectBusy_ = false;
  ConnectKind connectKind_ = ConnectKind::None;
  quint64 pendingConnectId_ = 0;
  // The profile family's running mutation (its operation 2 is a delete).
  quint64 profileMutationId_ = 0;
  int profileMutationOperation_ = 0;
  QString profileMutationProfileId_;
  quint64 profilesRequestId_ = 0;

  // The mode and settings families.
  bool modeBusy_ = false;
  quint64 modeRequestId_ = 0;
  bool settingsBusy_ = false;
  bool pendingKillSwitchEnable_ = false;
  quint64 killSwitchRequestId_ = 0;
  quint64 localNetworkRequestId_ = 0;
  quint64 systemProxyRequestId_ = 0;
  quint64 proxyListenRequestId_ = 0;
  quint64 apiURLRequestId_ = 0;
  quint64 autoConnectRequestId_ = 0;
  quint64 languageRequestId_ = 0;
  quint64 repairRequestId_ = 0;
  quint64 apiURLFetchId_ = 0;
  bool apiURLFetchInFlight_ = false;
  quint64 languageFetchId_ = 0;
  bool languageFetchInFlight_ = false;
  quint64 configPathsRequestId_ = 0;
  bool configPathsInFlight_ = false;
  bool openLogsAfterPaths_ = false;

  // The account family.
  quint64 accountRequestId_ = 0;
  bool logoutFromTray_ = false;
  quint64 userRequestId_ = 0;
  bool userRequestInFlight_ = false;
  quint64 purchaseRequestId_ = 0;
  bool purchaseInFlight_ = false;

  // Split rules and split DNS.
  quint64 splitRulesRequestId_ = 0;
  bool splitRulesLoading_ = false;
  bool splitRulesAfterImport_ = false;
  quint64 splitRuleImportRequestId_ = 0;
  bool splitRulesImportBusy_ = false;
  quint64 splitDNSRequestId_ = 0;
  quint64 splitDNSFetchId_ = 0;
  bool splitDNSFetchInFlight_ = false;
};

template <typename... Args>
bool VeltoAppShell::invokeWorker(ControlWorker* worker, const char* slot, quint64 requestId,
                                 int timeoutMs, const Args&... args) {
  static_assert(sizeof...(Args) <= 5, "a worker slot takes at most five arguments of its own");
  QGenericArgument list[7] = {
      QArgument<quint64>("quint64", requestId),
      QArgument<Args>(QMetaType::fromType<Args>().name(), args)...,
      QArgument<int>("int", timeoutMs),
  };
  return invokeWorkerArgs(worker, slot, list[0], list[1], list[2], list[3], list[4], list[5],
                          list[6]);
}

}  // namespace velto::gui
