// The desktop program's requests to the daemon, off the GUI thread: a worker lives on a thread of
// its own, runs one blocking control-client call per slot and hands the result back in its
// finished signal (the caller's request id, a copy of the record, an error text that is empty on
// success). Callers invoke the slots by name, queued, so the slot and signal lists below (names,
// argument types and names, order) are an interface.
//
//   auto* worker = new ControlWorker(QString());   // no parent: it moves to its thread
//   worker->moveToThread(thread);
//   QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
//   thread->start();
//   QMetaObject::invokeMethod(worker, "fetchStatus", Qt::QueuedConnection,
//                             Q_ARG(quint64, id), Q_ARG(int, 2000));
//   ...
//   worker->requestShutdown(); thread->quit(); thread->wait();
//
// Threads: one request at a time, in invocation order, on the worker's thread. Other threads
// call only requestShutdown and cancelConnectRequest, which touch only the four atomics. The
// address, the default-socket flag, the clock and the service manager are set before the worker
// moves and only read after; the grace deadline is the worker thread's alone.
//
// A failed or cancelled request still emits, with the invalid record of its type and the text
// the control client wrote; the worker never retries. After requestShutdown no slot emits.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/service_manager.h"
#include "gui/control/split_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"
#include "gui/control/version_status.h"
#include "gui/worker/elevation.h"
#include "gui/worker/grace_deadline.h"
#include "gui/worker/service_state.h"

namespace velto::gui {

// What a worker reaches beyond its socket; null or empty members take the real ones (the coarse
// clock, systemd on the system bus, posix_spawn, the installed recovery helper). Each must
// outlive the worker, whose destruction ends and joins every helper run it started.
struct ControlWorkerEnvironment {
  const MonotonicClock* clock = nullptr;
  const ServiceManager* serviceManager = nullptr;
  const ElevationRunner* elevation = nullptr;
  QString recoveryHelper;
};

class ControlWorker : public QObject {
  Q_OBJECT

 public:
  // controlAddress trimmed; a blank one is the default service socket. The default-socket flag:
  // blank, or exactly the default address (case counts).
  explicit ControlWorker(const QString& controlAddress, QObject* parent = nullptr);
  explicit ControlWorker(QObject* parent = nullptr);
  ControlWorker(const QString& controlAddress, ControlWorkerEnvironment environment,
                QObject* parent = nullptr);
  // Asks a helper run still going to stop and waits for it (elevation.h).
  ~ControlWorker() override;

  QString controlAddress() const { return controlAddress_; }
  bool usesDefaultPipe() const { return defaultPipe_; }

  // From the owner's thread: raises the shutting-down flag, then the cancel flag.
  void requestShutdown();
  // From the owner's thread: cancels the connect request with this id, running or still queued.
  void cancelConnectRequest(quint64 requestId);

 public slots:
  void fetchTraffic(quint64 requestId, int timeoutMs);
  void fetchStatus(quint64 requestId, int timeoutMs);
  void fetchStatusAfterDaemonRecovery(quint64 requestId, int timeoutMs);
  // Starts the daemon's service (restart false, the service is stopped) or restarts it (the
  // service runs but is silent); ends in one daemonServiceRecoveryFinished, or in none for a
  // worker of another socket and once the worker is shutting down. Blocks this worker's thread
  // for the whole recovery (service_recovery.h).
  void recoverDaemonService(bool restart);
  void fetchVersion(quint64 requestId, int timeoutMs);
  void fetchAPIURLConfig(quint64 requestId, int timeoutMs);
  void setAPIURL(quint64 requestId, const QString& apiURL, int timeoutMs);
  void resetAPIURL(quint64 requestId, int timeoutMs);
  void setAutoConnectPreference(quint64 requestId, const QString& value, int timeoutMs);
  void fetchLanguageConfig(quint64 requestId, int timeoutMs);
  void setLanguage(quint64 requestId, const QString& source, const QString& language,
                   int timeoutMs);
  void setLanguageIfSource(quint64 requestId, const QString& source, const QString& language,
                           const QString& ifSource, int timeoutMs);
  void checkUpdate(quint64 requestId, const QString& version, int timeoutMs);
  void startGUIUpdateDownload(quint64 requestId, const QString& version, qint64 expectedVersionNum,
                              int timeoutMs);
  void fetchGUIUpdateDownload(quint64 requestId, int timeoutMs);
  void cancelGUIUpdateDownload(quint64 requestId, int timeoutMs);
  void fetchUser(quint64 requestId, int timeoutMs);
  void fetchPurchaseURL(quint64 requestId, const QString& lang, int timeoutMs);
  void fetchNodes(quint64 requestId, bool refresh, int timeoutMs);
  void fetchProfiles(quint64 requestId, int timeoutMs);
  void readProfileContent(const QString& token, const QString& id, int timeoutMs);
  void mutateProfile(quint64 requestId, ProfileOperation operation, const ProfileInfo& profile,
                     const QString& content, int timeoutMs, int statusTimeoutMs,
                     const QString& revision);
  void connectProfile(quint64 requestId, const QString& id, int timeoutMs);
  void setNodeFavorite(quint64 account, const QString& node, bool favorite,
                       const QString& expectedUserNumber, int timeoutMs);
  void fetchNodeGroups(quint64 requestId, int timeoutMs);
  void fetchConfigPaths(quint64 requestId, int timeoutMs);
  void fetchKillSwitch(quint64 requestId, int timeoutMs);
  void connectRuntime(quint64 requestId, int timeoutMs);
  void connectNode(quint64 requestId, const QString& node, int timeoutMs);
  void connectSmart(quint64 requestId, const QString& selector, int timeoutMs);
  void disconnectRuntime(quint64 requestId, int timeoutMs);
  void login(quint64 requestId, const QString& username, const QString& password, bool rememberMe,
             int timeoutMs);
  void logout(quint64 requestId, int timeoutMs);
  void setMode(quint64 requestId, const ModeInfo& mode, int timeoutMs);
  void setSystemProxyPreference(quint64 requestId, const QString& mode, int timeoutMs);
  void setLocalNetworkPreference(quint64 requestId, const QString& mode, int timeoutMs);
  void setProxyLANPreference(quint64 requestId, bool enabled, int timeoutMs);
  void setProxyListeners(quint64 requestId, const QString& socksAddress, const QString& httpAddress,
                         int timeoutMs);
  void fetchSplitDNS(quint64 requestId, int timeoutMs);
  void setSplitDNSLocal(quint64 requestId, const QStringList& servers, int timeoutMs);
  void setSplitDNSPolicy(quint64 requestId, const QString& policy, int timeoutMs);
  void clearSplitDNSLocal(quint64 requestId, int timeoutMs);
  void resetSplitDNS(quint64 requestId, int timeoutMs);
  void fetchSplitRules(quint64 requestId, const QString& kind, int timeoutMs);
  void importSplitRules(quint64 requestId, const QString& kind, const QString& content,
                        int timeoutMs);
  void repairDiagnostics(quint64 requestId, int timeoutMs);
  void setKillSwitchEnabled(quint64 requestId, bool enabled, int timeoutMs);
  void setKillSwitchMode(quint64 requestId, const QString& mode, int timeoutMs);
  void setKillSwitchAllowLAN(quint64 requestId, bool enabled, int timeoutMs);

 signals:
  void trafficFinished(quint64 requestId, const TrafficInfo& info, const QString& errorMessage);
  void statusFinished(quint64 requestId, const RuntimeInfo& info, const QString& errorMessage,
                      DaemonServiceRecovery::State serviceState, bool noReply);
  void daemonServiceRecoveryFinished(const RuntimeInfo& info,
                                     DaemonServiceRecovery::State serviceState,
                                     const QString& errorMessage);
  void daemonServiceRecoveryProgress(const QString& message);
  void versionFinished(quint64 requestId, const VersionInfo& info, const QString& errorMessage);
  void apiURLFinished(quint64 requestId, const APIURLConfigInfo& info, const QString& errorMessage);
  void autoConnectFinished(quint64 requestId, const AutoConnectConfigInfo& info,
                           const QString& errorMessage);
  void languageFinished(quint64 requestId, const LanguageConfigInfo& info,
                        const QString& errorMessage);
  void updateFinished(quint64 requestId, const UpdateInfo& info, const QString& errorMessage);
  void updateDownloadFinished(quint64 requestId, const GUIUpdateDownloadInfo& info,
                              const QString& errorMessage);
  void userFinished(quint64 requestId, const UserInfo& user, const QString& errorMessage);
  void purchaseURLFinished(quint64 requestId, const PurchaseURLInfo& info,
                           const QString& errorMessage);
  void nodesFinished(quint64 requestId, const NodesInfo& nodes, const QString& errorMessage);
  void nodeFavoriteFinished(quint64 account, const QString& node, const NodeGroupsInfo& groups,
                            const NodesInfo& legacyNodes, const QString& errorMessage);
  void profilesFinished(quint64 requestId, const ProfilesInfo& profiles,
                        const QString& errorMessage);
  void profileContentFinished(const QString& token, const EditableProfileContent& content,
                              const QString& errorMessage);
  void profileMutationFinished(quint64 requestId, const ProfileInfo& profile,
                               const RuntimeInfo& statusAfterDelete, const QString& errorMessage);
  void nodeGroupsFinished(quint64 requestId, const NodeGroupsInfo& groups,
                          const QString& errorMessage);
  void configPathsFinished(quint64 requestId, const ConfigPaths& paths,
                           const QString& errorMessage);
  void killSwitchFinished(quint64 requestId, const KillSwitchInfo& info,
                          const QString& errorMessage);
  void connectFinished(quint64 requestId, const RuntimeInfo& info, const QString& errorMessage);
  void disconnectFinished(quint64 requestId, const RuntimeInfo& info, const QString& errorMessage);
  void loginFinished(quint64 requestId, const RuntimeInfo& info, const QString& errorMessage);
  void logoutFinished(quint64 requestId, const RuntimeInfo& info, const QString& errorMessage);
  void modeFinished(quint64 requestId, const ModeInfo& mode, const QString& errorMessage);
  void proxyListenFinished(quint64 requestId, const ProxyListenResultInfo& info,
                           const QString& errorMessage);
  void splitDNSFinished(quint64 requestId, const SplitDNSInfo& info, const QString& errorMessage);
  void splitRulesFinished(quint64 requestId, const SplitRulesInfo& info,
                          const QString& errorMessage);
  void splitRuleImportFinished(quint64 requestId, const SplitRuleMutationInfo& info,
                               const QString& errorMessage);
  void repairFinished(quint64 requestId, const RepairResultInfo& info, const QString& errorMessage);

 private:
  // Steps 1 to 3 of every slot: false (emit nothing) once shutting down.
  bool begin();
  template <typename Call>
  void runConnect(quint64 requestId, Call call);
  void runStatus(quint64 requestId, int timeoutMs);
  const ServiceManager& serviceManager();

  QString controlAddress_;
  bool defaultPipe_ = false;
  GraceDeadline runningGraceDeadline_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> shuttingDown_{false};
  std::atomic<quint64> runningConnectRequestId_{0};
  std::atomic<quint64> connectRequestIdToCancel_{0};
  const MonotonicClock* clock_;
  std::unique_ptr<ServiceManager> ownServiceManager_;  // systemd, made on first use
  const ServiceManager* serviceManager_;
  const ElevationRunner* elevation_;
  QString recoveryHelper_;
  // Last, so that it is destroyed first: its runs use the runner and nothing else of the worker.
  RecoveryLaunchers launchers_;
};

}  // namespace velto::gui
