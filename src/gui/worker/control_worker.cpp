/*
 * Carries out control requests to the daemon one at a time and reports each result by a signal
 * that returns the caller's id or token. A slot first passes begin(), then makes a ControlClient
 * call that watches cancel_, then emits the result with an error text; after shutdown has been
 * requested, slots return without a signal. Connect requests go through runConnect, which adds
 * cancelling by request id, and status requests through runStatus, which may also probe the system
 * service. Other threads influence the worker through atomics: shuttingDown_, cancel_ and the pair
 * of connect ids. The order in which these are written and read is what keeps a cancel from being
 * lost.
 */
#include "gui/worker/control_worker.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include "gui/control/connect_requests.h"
#include "gui/control/transport.h"
#include "gui/worker/service_recovery.h"

namespace velto::gui {
namespace {

// A blank address means the default one. The constructor stores this result, and isDefaultPipe
// compares the same normalised form, so stray spaces around the service's address do not turn
// recovery off.
QString workerAddress(const QString& controlAddress) {
  const QString trimmed = controlAddress.trimmed();
  return trimmed.isEmpty() ? defaultControlAddress() : trimmed;
}

// Service recovery (starting, restarting or installing the system unit) is offered only on the
// service's own socket: an empty address that resolved to this user's daemon is not it.
bool isDefaultPipe(const QString& controlAddress) {
  return workerAddress(controlAddress) == serviceControlAddress();
}

}  // namespace

ControlWorker::ControlWorker(const QString& controlAddress, QObject* parent)
    : ControlWorker(controlAddress, ControlWorkerEnvironment{}, parent) {}

ControlWorker::ControlWorker(QObject* parent)
    : ControlWorker(defaultControlAddress(), ControlWorkerEnvironment{}, parent) {}

// Null or empty members of the environment are replaced by the real implementations, except the
// service manager, which stays null until serviceManager() needs it. The objects passed in are
// held by pointer and must outlive the worker. launchers_ is built from *elevation_, so elevation_
// has to stay declared before it in the class.
ControlWorker::ControlWorker(const QString& controlAddress, ControlWorkerEnvironment environment,
                             QObject* parent)
    : QObject(parent),
      controlAddress_(workerAddress(controlAddress)),
      defaultPipe_(isDefaultPipe(controlAddress)),
      clock_(environment.clock != nullptr ? environment.clock : &coarseMonotonicClock()),
      serviceManager_(environment.serviceManager),
      elevation_(environment.elevation != nullptr ? environment.elevation
                                                  : &spawnElevationRunner()),
      recoveryHelper_(environment.recoveryHelper.isEmpty()
                          ? QString::fromLatin1(kInstalledRecoveryHelper)
                          : environment.recoveryHelper),
      launchers_(*elevation_) {
  // Done in the constructor, before any slot can emit: a queued connection can deliver a custom
  // argument type only when Qt's meta-type system knows it.
  registerWorkerMetaTypes();
}

ControlWorker::~ControlWorker() = default;

// shuttingDown_ must be set before cancel_. In the reverse order begin() could clear cancel_,
// still read shuttingDown_ as false, and let a call run that nobody cancels. Nothing here resets
// shuttingDown_, so the shutdown is final.
void ControlWorker::requestShutdown() {
  shuttingDown_.store(true);
  cancel_.store(true);
}

// Works for a request that is running and for one that has not started. If 7 is cancelled while 5
// runs, cancel_ stays untouched and 7 is remembered until runConnect starts it. A single id is
// remembered, so cancelling 8 before 7 has started replaces 7.
void ControlWorker::cancelConnectRequest(quint64 requestId) {
  // Store, then load; the worker does the mirror image, so one of the two sees the other.
  connectRequestIdToCancel_.exchange(requestId);
  if (runningConnectRequestId_.load() == requestId) cancel_.store(true);
}

// Clears a cancel left over from the previous request, which would otherwise abort this one at
// once. The second look at shuttingDown_ covers a shutdown that arrives between the first check
// and the clearing: its cancel_ is wiped, but the flag it set earlier is seen here. On false the
// caller must return without making its call.
bool ControlWorker::begin() {
  if (shuttingDown_.load()) return false;
  cancel_.store(false);
  return !shuttingDown_.load();
}

// The system bus is first touched here, so a worker that never needs to probe the service does not
// connect to it. A manager from the environment takes precedence and is not owned; one created
// here lives as long as the worker.
const ServiceManager& ControlWorker::serviceManager() {
  if (serviceManager_ == nullptr) {
    ownServiceManager_ = std::make_unique<SystemdServiceManager>(QDBusConnection::systemBus());
    serviceManager_ = ownServiceManager_.get();
  }
  return *serviceManager_;
}

// The shared body of the connect slots; call receives the error pointer and returns the runtime
// info. A request cancelled before its start is not skipped: call runs with cancel_ already set,
// and connectFinished is still emitted, so the requester gets its answer.
template <typename Call>
void ControlWorker::runConnect(quint64 requestId, Call call) {
  if (!begin()) return;
  runningConnectRequestId_.exchange(requestId);
  // Must come after begin(), which clears cancel_, and after the id is published. A cancel stored
  // before this load is found here; a later one finds the running id and sets cancel_ itself.
  if (connectRequestIdToCancel_.load() == requestId) cancel_.store(true);
  QString error;
  const RuntimeInfo info = call(&error);
  // Withdrawn before the signal, so that a late cancel for this id cannot set cancel_ and hit the
  // request that follows. 0 stands for no running connect and is therefore unsuitable as a request
  // id.
  runningConnectRequestId_.exchange(0);
  emit connectFinished(requestId, info, error);
}

// Fetches the status and, when it fails in a way that points to the service, works out a recovery
// state to go with it. The signal is emitted after a failure or a cancel too; only a refusal by
// begin() leaves the request unanswered.
void ControlWorker::runStatus(quint64 requestId, int timeoutMs) {
  if (!begin()) return;
  QString error;
  bool statusLineSeen = false;
  ControlOutcome outcome = ControlOutcome::kFailed;
  const RuntimeInfo info = ControlClient::fetchStatus(controlAddress_, timeoutMs, &error, &cancel_,
                                                      &statusLineSeen, &outcome);
  bool noReply = outcome == ControlOutcome::kNoReply;
  // These two outcomes already name their state, so they are not probed below. Other outcomes
  // start as None and keep it unless the probe runs.
  DaemonServiceRecovery::State state =
      outcome == ControlOutcome::kIncompatible   ? DaemonServiceRecovery::IncompatibleControl
      : outcome == ControlOutcome::kAccessDenied ? DaemonServiceRecovery::AccessDenied
                                                 : DaemonServiceRecovery::None;
  if (info.valid) {
    // A daemon that answered once gets no grace period when it later falls silent.
    runningGraceDeadline_.clear();
  } else if (defaultPipe_ && outcome != ControlOutcome::kIncompatible &&
             outcome != ControlOutcome::kAccessDenied &&
             (statusLineSeen || outcome == ControlOutcome::kNoReply) && !cancel_.load()) {
    // The grace deadline is a member because it has to last from one status request to the next.
    // The probe also receives noReply by pointer and can change the value that is emitted.
    state = probeDaemonServiceState(controlAddress_, &cancel_, runningGraceDeadline_, *clock_,
                                    serviceManager(), statusLineSeen, error, &noReply);
  }
  emit statusFinished(requestId, info, error, state, noReply);
}

// The plain slots: steps 1 to 5 around one control-client call.
#define VELTO_WORKER_SLOT(signal, call) \
  if (!begin()) return;                 \
  QString error;                        \
  const auto result = (call);           \
  emit signal(requestId, result, error)

// The macro declares error and result in the function body, so it can be used once per slot, and
// the call passed to it may name error although no declaration is visible here. The call's text is
// evaluated once, after begin() has agreed.
void ControlWorker::fetchTraffic(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(trafficFinished,
                    ControlClient::fetchTraffic(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchStatus(quint64 requestId, int timeoutMs) {
  runStatus(requestId, timeoutMs);
}

// The deadline left by earlier probes belongs to the time before the recovery, so it is dropped
// before runStatus can hand it to a new probe.
void ControlWorker::fetchStatusAfterDaemonRecovery(quint64 requestId, int timeoutMs) {
  runningGraceDeadline_.clear();
  runStatus(requestId, timeoutMs);
}

void ControlWorker::fetchVersion(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(versionFinished,
                    ControlClient::fetchVersion(controlAddress_, timeoutMs, &error, &cancel_));
}

// Fetching, setting and resetting the address answer through the same signal, so a receiver tells
// them apart by the request id.
void ControlWorker::fetchAPIURLConfig(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(apiURLFinished,
                    ControlClient::fetchAPIURLConfig(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::setAPIURL(quint64 requestId, const QString& apiURL, int timeoutMs) {
  VELTO_WORKER_SLOT(apiURLFinished,
                    ControlClient::setAPIURL(controlAddress_, apiURL, timeoutMs, &error, &cancel_));
}

void ControlWorker::resetAPIURL(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(apiURLFinished,
                    ControlClient::resetAPIURL(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::setAutoConnectPreference(quint64 requestId, const QString& value,
                                             int timeoutMs) {
  VELTO_WORKER_SLOT(autoConnectFinished, ControlClient::setAutoConnectPreference(
                                             controlAddress_, value, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchLanguageConfig(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(languageFinished, ControlClient::fetchLanguageConfig(controlAddress_, timeoutMs,
                                                                         &error, &cancel_));
}

void ControlWorker::setLanguage(quint64 requestId, const QString& source, const QString& language,
                                int timeoutMs) {
  VELTO_WORKER_SLOT(languageFinished, ControlClient::setLanguage(controlAddress_, source, language,
                                                                 timeoutMs, &error, &cancel_));
}

// ifSource is passed on unchanged; no comparison takes place in the worker. The answer arrives
// through languageFinished, as for the unconditional setLanguage.
void ControlWorker::setLanguageIfSource(quint64 requestId, const QString& source,
                                        const QString& language, const QString& ifSource,
                                        int timeoutMs) {
  VELTO_WORKER_SLOT(languageFinished,
                    ControlClient::setLanguageIfSource(controlAddress_, source, language, ifSource,
                                                       timeoutMs, &error, &cancel_));
}

void ControlWorker::checkUpdate(quint64 requestId, const QString& version, int timeoutMs) {
  VELTO_WORKER_SLOT(updateFinished, ControlClient::checkUpdate(controlAddress_, version, timeoutMs,
                                                               &error, &cancel_));
}

void ControlWorker::startGUIUpdateDownload(quint64 requestId, const QString& version,
                                           qint64 expectedVersionNum, int timeoutMs) {
  VELTO_WORKER_SLOT(updateDownloadFinished,
                    ControlClient::startGUIUpdateDownload(
                        controlAddress_, version, expectedVersionNum, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchGUIUpdateDownload(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(updateDownloadFinished, ControlClient::fetchGUIUpdateDownload(
                                                controlAddress_, timeoutMs, &error, &cancel_));
}

// A request to the daemon in its own right. It does not set cancel_, so it has no effect on a
// control call of this worker.
void ControlWorker::cancelGUIUpdateDownload(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(updateDownloadFinished, ControlClient::cancelGUIUpdateDownload(
                                                controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchUser(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(userFinished,
                    ControlClient::fetchUser(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchPurchaseURL(quint64 requestId, const QString& lang, int timeoutMs) {
  VELTO_WORKER_SLOT(purchaseURLFinished, ControlClient::fetchPurchaseURL(
                                             controlAddress_, lang, timeoutMs, &error, &cancel_));
}

// One of the two calls runs, depending on refresh, and both answer through nodesFinished; the
// receiver does not learn from the signal which one it was.
void ControlWorker::fetchNodes(quint64 requestId, bool refresh, int timeoutMs) {
  VELTO_WORKER_SLOT(nodesFinished,
                    refresh
                        ? ControlClient::refreshNodes(controlAddress_, timeoutMs, &error, &cancel_)
                        : ControlClient::fetchNodes(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchProfiles(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(profilesFinished,
                    ControlClient::fetchProfiles(controlAddress_, timeoutMs, &error, &cancel_));
}

// Written out instead of using the macro because the answer is matched by a text token, not by a
// numeric request id.
void ControlWorker::readProfileContent(const QString& token, const QString& id, int timeoutMs) {
  if (!begin()) return;
  QString error;
  const EditableProfileContent content =
      ControlClient::readProfileContent(controlAddress_, id, timeoutMs, &error, &cancel_);
  emit profileContentFinished(token, content, error);
}

// A delete makes two calls in a row, so it can use up both timeouts: with 5000 and 2000 ms the
// slot may be busy for about 7 seconds. For other operations statusAfterDelete stays
// default-constructed.
void ControlWorker::mutateProfile(quint64 requestId, ProfileOperation operation,
                                  const ProfileInfo& profile, const QString& content, int timeoutMs,
                                  int statusTimeoutMs, const QString& revision) {
  if (!begin()) return;
  QString error;
  const ProfileInfo result = ControlClient::mutateProfile(
      controlAddress_, operation, profile, content, timeoutMs, &error, &cancel_, revision);
  RuntimeInfo statusAfterDelete;
  if (operation == ProfileOperation::Delete) {
    // Whatever the delete gave: the reconnect target may have gone with the profile.
    statusAfterDelete =
        ControlClient::fetchStatus(controlAddress_, statusTimeoutMs, nullptr, &cancel_);
  }
  emit profileMutationFinished(requestId, result, statusAfterDelete, error);
}

// The lambda may capture by reference because runConnect finishes the call before it returns. Its
// error parameter is already a pointer, so it is passed without '&', unlike in the macro slots.
void ControlWorker::connectProfile(quint64 requestId, const QString& id, int timeoutMs) {
  runConnect(requestId, [&](QString* error) {
    return ControlClient::connectProfile(controlAddress_, id, timeoutMs, error, &cancel_);
  });
}

// Emits one of three results: valid groups alone, the node list in legacyNodes with groups fetched
// separately, or an error. account is returned in place of a request id, together with the node,
// so the receiver can match the answer.
void ControlWorker::setNodeFavorite(quint64 account, const QString& node, bool favorite,
                                    const QString& expectedUserNumber, int timeoutMs) {
  if (!begin()) return;
  QString error;
  NodeGroupsInfo groups;
  const NodesInfo nodes = ControlClient::setNodeFavorite(
      controlAddress_, node, favorite, expectedUserNumber, &groups, timeoutMs, &error, &cancel_);
  NodesInfo legacyNodes;
  if (nodes.valid && !groups.valid && error.isEmpty()) {
    // A daemon that answers with the node list alone: the groups come from their own route.
    groups = ControlClient::fetchNodeGroups(controlAddress_, timeoutMs, &error, &cancel_);
    // The favourite itself was accepted, as nodes is valid, so a failed group fetch must not be
    // reported as a failed change. The receiver then gets invalid groups, a filled legacyNodes and
    // no error.
    if (!groups.valid) error.clear();
    legacyNodes = nodes;
  }
  // Guarantees that an invalid answer never goes out with an empty error, which would look like
  // success. The translation context is given by name because the text is looked up under
  // VeltoAppShell, not under this class.
  if (!nodes.valid && error.isEmpty()) {
    error = QCoreApplication::translate("VeltoAppShell", "Could not update favorite");
  }
  emit nodeFavoriteFinished(account, node, groups, legacyNodes, error);
}

void ControlWorker::fetchNodeGroups(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(nodeGroupsFinished,
                    ControlClient::fetchNodeGroups(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchConfigPaths(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(configPathsFinished,
                    ControlClient::fetchConfigPaths(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchKillSwitch(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(killSwitchFinished,
                    ControlClient::fetchKillSwitch(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::connectRuntime(quint64 requestId, int timeoutMs) {
  runConnect(requestId, [&](QString* error) {
    return ControlClient::connectRuntime(controlAddress_, timeoutMs, error, &cancel_);
  });
}

void ControlWorker::connectNode(quint64 requestId, const QString& node, int timeoutMs) {
  runConnect(requestId, [&](QString* error) {
    return ControlClient::connectNode(controlAddress_, node, timeoutMs, error, &cancel_);
  });
}

void ControlWorker::connectSmart(quint64 requestId, const QString& selector, int timeoutMs) {
  runConnect(requestId, [&](QString* error) {
    return ControlClient::connectSmart(controlAddress_, selector, timeoutMs, error, &cancel_);
  });
}

// Does not go through runConnect, so the running connect id stays 0 and cancelConnectRequest with
// a connect's id does not stop a disconnect. A shutdown still does, through cancel_.
void ControlWorker::disconnectRuntime(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(disconnectFinished,
                    ControlClient::disconnectRuntime(controlAddress_, timeoutMs, &error, &cancel_));
}

// The name and password go straight to the client call; the worker stores neither in a member.
void ControlWorker::login(quint64 requestId, const QString& username, const QString& password,
                          bool rememberMe, int timeoutMs) {
  VELTO_WORKER_SLOT(loginFinished, ControlClient::login(controlAddress_, username, password,
                                                        rememberMe, timeoutMs, &error, &cancel_));
}

void ControlWorker::logout(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(logoutFinished,
                    ControlClient::logout(controlAddress_, timeoutMs, &error, &cancel_));
}

// This slot and the three preference slots after it answer through modeFinished, so one handler
// receives the mode whichever setting was changed.
void ControlWorker::setMode(quint64 requestId, const ModeInfo& mode, int timeoutMs) {
  VELTO_WORKER_SLOT(modeFinished,
                    ControlClient::setMode(controlAddress_, mode, timeoutMs, &error, &cancel_));
}

void ControlWorker::setSystemProxyPreference(quint64 requestId, const QString& mode,
                                             int timeoutMs) {
  VELTO_WORKER_SLOT(modeFinished, ControlClient::setSystemProxyPreference(
                                      controlAddress_, mode, timeoutMs, &error, &cancel_));
}

void ControlWorker::setLocalNetworkPreference(quint64 requestId, const QString& mode,
                                              int timeoutMs) {
  VELTO_WORKER_SLOT(modeFinished, ControlClient::setLocalNetworkPreference(
                                      controlAddress_, mode, timeoutMs, &error, &cancel_));
}

void ControlWorker::setProxyLANPreference(quint64 requestId, bool enabled, int timeoutMs) {
  VELTO_WORKER_SLOT(modeFinished, ControlClient::setProxyLANPreference(
                                      controlAddress_, enabled, timeoutMs, &error, &cancel_));
}

void ControlWorker::setProxyListeners(quint64 requestId, const QString& socksAddress,
                                      const QString& httpAddress, int timeoutMs) {
  VELTO_WORKER_SLOT(proxyListenFinished,
                    ControlClient::setProxyListeners(controlAddress_, socksAddress, httpAddress,
                                                     timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchSplitDNS(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(splitDNSFinished,
                    ControlClient::fetchSplitDNS(controlAddress_, timeoutMs, &error, &cancel_));
}

// An empty server list is passed on as it is; it is not turned into clearSplitDNSLocal, which is a
// separate call. The split DNS slots, reading and writing alike, share splitDNSFinished.
void ControlWorker::setSplitDNSLocal(quint64 requestId, const QStringList& servers, int timeoutMs) {
  VELTO_WORKER_SLOT(splitDNSFinished, ControlClient::setSplitDNSLocal(controlAddress_, servers,
                                                                      timeoutMs, &error, &cancel_));
}

void ControlWorker::setSplitDNSPolicy(quint64 requestId, const QString& policy, int timeoutMs) {
  VELTO_WORKER_SLOT(splitDNSFinished, ControlClient::setSplitDNSPolicy(
                                          controlAddress_, policy, timeoutMs, &error, &cancel_));
}

void ControlWorker::clearSplitDNSLocal(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(splitDNSFinished, ControlClient::clearSplitDNSLocal(controlAddress_, timeoutMs,
                                                                        &error, &cancel_));
}

void ControlWorker::resetSplitDNS(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(splitDNSFinished,
                    ControlClient::resetSplitDNS(controlAddress_, timeoutMs, &error, &cancel_));
}

void ControlWorker::fetchSplitRules(quint64 requestId, const QString& kind, int timeoutMs) {
  VELTO_WORKER_SLOT(splitRulesFinished, ControlClient::fetchSplitRules(
                                            controlAddress_, kind, timeoutMs, &error, &cancel_));
}

// Reports through a signal of its own, not splitRulesFinished, so a view that listens for the
// rules has to call fetchSplitRules to receive them.
void ControlWorker::importSplitRules(quint64 requestId, const QString& kind, const QString& content,
                                     int timeoutMs) {
  VELTO_WORKER_SLOT(
      splitRuleImportFinished,
      ControlClient::importSplitRules(controlAddress_, kind, content, timeoutMs, &error, &cancel_));
}

void ControlWorker::repairDiagnostics(quint64 requestId, int timeoutMs) {
  VELTO_WORKER_SLOT(repairFinished,
                    ControlClient::repairDiagnostics(controlAddress_, timeoutMs, &error, &cancel_));
}

// The three kill switch setters answer through the same signal as fetchKillSwitch, so a change and
// a plain read reach the same handler.
void ControlWorker::setKillSwitchEnabled(quint64 requestId, bool enabled, int timeoutMs) {
  VELTO_WORKER_SLOT(killSwitchFinished, ControlClient::setKillSwitchEnabled(
                                            controlAddress_, enabled, timeoutMs, &error, &cancel_));
}

void ControlWorker::setKillSwitchMode(quint64 requestId, const QString& mode, int timeoutMs) {
  VELTO_WORKER_SLOT(killSwitchFinished, ControlClient::setKillSwitchMode(
                                            controlAddress_, mode, timeoutMs, &error, &cancel_));
}

void ControlWorker::setKillSwitchAllowLAN(quint64 requestId, bool enabled, int timeoutMs) {
  VELTO_WORKER_SLOT(killSwitchFinished, ControlClient::setKillSwitchAllowLAN(
                                            controlAddress_, enabled, timeoutMs, &error, &cancel_));
}

#undef VELTO_WORKER_SLOT

}  // namespace velto::gui
