// How the shell follows the daemon: the compatibility check and the gate of user requests, its
// own status answers with the catalog refresh poll, the node-ping poll, the catalog check on each
// observed status, the service recovery, and the traffic poll.
#include "gui/catalog/node_in_use.h"
#include "gui/shell/app_shell.h"

namespace velto::gui {
namespace {

using State = DaemonServiceRecovery::State;

}  // namespace

// States 0 and 2 have no text of their own and give an empty string.
QString VeltoAppShell::compatibilityText(int state) const {
  if (state == 1) return shellTr("Checking Velto service compatibility...");
  if (state == 3)
    return shellTr("Velto GUI and daemon are incompatible. Update Velto before continuing.");
  return {};
}

// State 1 is a check under way, 2 a compatible daemon, 3 an incompatible one, and 0 a version that
// could not be loaded. The tray counts 0 and 2 as usable, matching ensureDaemonUsable.
void VeltoAppShell::setCompatibilityState(int state, const QString& message) {
  compatibilityState_ = state;
  const QString text = message.isEmpty() ? compatibilityText(state) : message;
  tray_->setDaemonUsable(state != 1 && state != 3, text);
}

void VeltoAppShell::requestVersion() {
  if (versionInFlight_) return;
  versionRequestId_ = takeRequestId();
  versionInFlight_ = true;
  invokeWorker(requestWorker_, "fetchVersion", versionRequestId_, 2500);
}

void VeltoAppShell::handleWindowVersionFinished(quint64 requestId, const VersionInfo& info,
                                                const QString& errorMessage) {
  if (requestId != versionRequestId_) return;
  versionInFlight_ = false;
  if (info.valid) {
    appState_->setVersion(info);
    if (info.compatible) {
      setCompatibilityState(2, QString());
    } else {
      enterIncompatibleState();
    }
    return;
  }
  // A failed version load does not lift the incompatible state; that takes a compatible answer or
  // a successful service recovery.
  if (compatibilityState_ == 3) return;
  // Worked out before the state changes to 0, since it tests for state 1. A first check that fails
  // while no runtime is known stays quiet when service recovery is enabled.
  const bool quiet =
      serviceRecoveryEnabled_ && compatibilityState_ == 1 && !appState_->runtime().valid;
  setCompatibilityState(0, QString());
  if (!quiet) {
    windows_->showSettingsError(errorMessage.isEmpty() ? shellTr("Could not load version")
                                                       : errorMessage);
  }
}

// Moves the status and version identifiers past every request sent so far, so that no answer
// outstanding on a worker is applied.
void VeltoAppShell::makeStatusAndVersionStale(bool statusFirst) {
  // With nextRequestId_ at 41 and statusFirst set, status gets 41, version gets 42 and the counter
  // moves to 43. Neither number is sent to a worker, so no outstanding answer can match.
  const quint64 base = nextRequestId_;
  if (statusFirst) {
    statusRequestId_ = base;
    versionRequestId_ = base + 1;
  } else {
    versionRequestId_ = base;
    statusRequestId_ = base + 1;
  }
  nextRequestId_ += 2;
  // The flags must be cleared here: the answers that would clear them are now dropped by
  // identifier, and requestVersion would otherwise keep returning early.
  versionInFlight_ = false;
  statusInFlight_ = false;
  tray_->invalidateStatusRequest();
}

void VeltoAppShell::enterIncompatibleState() {
  if (compatibilityState_ == 3) return;
  // Done before the runtime is emptied, so that a late status answer cannot fill it again.
  makeStatusAndVersionStale(false);
  appState_->setDaemonServiceRecovery({State::IncompatibleControl, QString(), false, false});
  appState_->setRuntime(RuntimeInfo{});
  setCompatibilityState(3, QString());
  windows_->showOrRaise();
  windows_->showNotification(compatibilityText(3), QStringLiteral("error"), 0);
}

bool VeltoAppShell::ensureDaemonUsable() {
  // A refusal during a recovery is silent; in states 1 and 3 the window is raised and the reason
  // shown.
  if (appState_->daemonServiceRecovery().inProgress) return false;
  if (compatibilityState_ == 0 || compatibilityState_ == 2) return true;
  windows_->showOrRaise();
  windows_->showNotification(compatibilityText(compatibilityState_), QStringLiteral("error"), 0);
  return false;
}

void VeltoAppShell::handleWindowStatusFinished(quint64 requestId, const RuntimeInfo& info,
                                               const QString& errorMessage,
                                               DaemonServiceRecovery::State serviceState,
                                               bool noReply) {
  if (requestId != statusRequestId_) return;
  statusInFlight_ = false;
  // While a recovery runs, an answer only clears the in-flight flag; runtime and recovery state
  // are left to the recovery's own steps.
  if (appState_->daemonServiceRecovery().inProgress) return;
  if (!info.valid) {
    if (serviceRecoveryEnabled_) {
      if (!tray_->handleStatusUnavailable(serviceState, errorMessage, noReply)) {
        catalogRefreshRoundsLeft_ = 0;
        catalogRefreshTimer_->stop();
        return;
      }
      // With no catalog refresh being followed, a failed status ends here when service recovery is
      // enabled; without recovery it goes on to load the nodes.
      if (catalogRefreshRoundsLeft_ == 0) return;
    }
    if (catalogRefreshRoundsLeft_ < 1) {
      catalogRefreshRoundsLeft_ = 0;
      catalogRefreshTimer_->stop();
      requestNodes(false);
    } else {
      catalogRefreshTimer_->start(1000);
    }
    return;
  }
  // Read before requestNodes is called below, so it tells whether a catalog load was already
  // outstanding when this answer came.
  const bool catalogBusy = nodesInFlight_ || groupsInFlight_;
  tray_->clearStatusRetry();
  appState_->setRuntime(info);
  if (info.catalogRefresh == QLatin1String("refreshing") && catalogRefreshRoundsLeft_ > 0) {
    catalogRefreshTimer_->start(1000);
    return;
  }
  catalogRefreshRoundsLeft_ = 0;
  catalogRefreshTimer_->stop();
  // If the load is refused because another was outstanding, it is noted for later; a refusal for
  // any other reason leaves nothing pending.
  if (!requestNodes(false) && catalogBusy) catalogRefetchPending_ = true;
}

void VeltoAppShell::refreshLocationsAfterGUIRestart() {
  // Allows 60 status requests. The first goes out at once and leaves 59; when the sixtieth is
  // answered none are left, so the nodes are loaded even if the daemon still reports "refreshing".
  catalogRefreshRoundsLeft_ = 60;
  pollWindowCatalogRefresh();
}

void VeltoAppShell::pollWindowCatalogRefresh() {
  if (catalogRefreshRoundsLeft_ < 1) {
    catalogRefreshRoundsLeft_ = 0;
    catalogRefreshTimer_->stop();
    requestNodes(false);
    return;
  }
  // Waiting for an outstanding status uses up no round.
  if (statusInFlight_) {
    catalogRefreshTimer_->start(1000);
    return;
  }
  statusInFlight_ = true;
  --catalogRefreshRoundsLeft_;
  statusRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "fetchStatus", statusRequestId_, 2500);
}

void VeltoAppShell::pollWindowNodePing() {
  if (nodePingRoundsLeft_ <= 0) return;
  // A ping poll gives way to a running catalog load and tries again after five seconds, with its
  // round unspent.
  if (nodesInFlight_ || groupsInFlight_) {
    nodePingTimer_->start(5000);
    return;
  }
  nodesInFlight_ = true;
  nodesRequestRefresh_ = false;
  nodesRequestIsPing_ = true;
  --nodePingRoundsLeft_;
  nodesRequestId_ = takeRequestId();
  nodesToken_ = appState_->nextCatalogRequestToken();
  invokeWorker(catalogWorker_, "fetchNodes", nodesRequestId_, 1500, false);
}

void VeltoAppShell::handleRuntimeStatusObserved(const RuntimeInfo& runtime) {
  const QString key = connectedNodeTitle(runtime);
  if (key == lastConnectedNodeTitle_) return;
  if (key.isEmpty()) {
    // Forgetting the title on disconnect makes a reconnect to the same node count as new.
    lastConnectedNodeTitle_.clear();
    return;
  }
  // Returns before the title is recorded, so the next observed status tries again.
  if (accountBusy_ || tray_->isCatalogRequestInFlight()) return;
  lastConnectedNodeTitle_ = key;
  const NodesInfo nodes = appState_->nodes();
  // The catalog needs no reload only if it is settled, its groups are valid and its connected node
  // is the one the status names.
  const bool known = !groupsFailedQuietly_ && !nodesInFlight_ && !groupsInFlight_ &&
                     appState_->nodeGroups().valid && nodes.connected.valid &&
                     nodes.connected.id.trimmed() == key;
  if (known) return;
  if (requestNodes(false)) {
    nodesRequestQuiet_ = true;
  } else {
    catalogRefetchPending_ = true;
    // A load that has to wait keeps its quiet mark with it, as the direct request above does.
    catalogRefetchQuiet_ = true;
  }
}

void VeltoAppShell::catalogAccountChangedStep() {
  if (!requestNodes(true)) {
    catalogRefetchPending_ = true;
    catalogRefetchRefresh_ = true;
  }
}

void VeltoAppShell::runtimeFollowUp(const RuntimeInfo& runtime) {
  handleRuntimeStatusObserved(runtime);
  if (!runtime.valid) return;
  const QString daemonVersion = runtime.daemonVersion.trimmed();
  const VersionInfo stored = appState_->version();
  // A daemon replaced while the shell runs shows up here: with "1.4" stored and "1.5" in the
  // status, the version and thus the compatibility are checked again.
  if (!daemonVersion.isEmpty() && stored.valid && stored.version.trimmed() != daemonVersion) {
    requestVersion();
  }
  runtimeLanguageStep(runtime);
}

void VeltoAppShell::recoveryEndStep(const RuntimeInfo& runtime) {
  if (!runtime.valid) return;
  appState_->setDaemonServiceRecovery(DaemonServiceRecovery{});
  if (compatibilityState_ == 0 || compatibilityState_ == 3) requestVersion();
}

void VeltoAppShell::unavailabilityStep(DaemonServiceRecovery::State serviceState,
                                       const QString& errorMessage) {
  const DaemonServiceRecovery stored = appState_->daemonServiceRecovery();
  if (stored.inProgress) return;
  const bool transitional = (serviceState == State::Starting || serviceState == State::Restarting ||
                             serviceState == State::StopPending) &&
                            serviceState != stored.state;
  // A failed recovery's message survives repeated reports. After a failure stored as Stopped,
  // another Stopped keeps the text, while a change to Starting replaces it and clears the failure
  // mark.
  const bool keep = stored.recoveryFailed && !transitional;
  appState_->setDaemonServiceRecovery(
      {serviceState, keep ? stored.message : errorMessage, false, keep});
  appState_->setRuntime(RuntimeInfo{});
  if (serviceState == State::IncompatibleControl) {
    enterIncompatibleState();
  } else if (serviceState == State::Running &&
             (stored.state != State::Running || compatibilityState_ == 0)) {
    // Asked when the service has just come to Running or the version is still unknown, not on each
    // further Running report.
    requestVersion();
  }
}

void VeltoAppShell::recoverDaemonService() {
  const DaemonServiceRecovery stored = appState_->daemonServiceRecovery();
  if (stored.inProgress || appState_->runtime().valid || compatibilityState_ == 3) return;
  // In these two states no recovery is attempted; the status is only asked for again.
  if (stored.state == State::Unknown || stored.state == State::AccessDenied) {
    tray_->refreshStatusAndKillSwitch();
    return;
  }
  if (recoveryWorker_ == nullptr ||
      (stored.state != State::Stopped && stored.state != State::RunningUnresponsive)) {
    return;
  }
  const bool restart = stored.state == State::RunningUnresponsive;
  // Marked in progress before the call is queued, so a second press returns above and
  // ensureDaemonUsable refuses requests until the recovery ends.
  appState_->setDaemonServiceRecovery(
      {restart ? State::Restarting : State::Starting, QString(), true, false});
  QMetaObject::invokeMethod(recoveryWorker_, "recoverDaemonService", Qt::QueuedConnection,
                            Q_ARG(bool, restart));
}

void VeltoAppShell::recoveryProgressStep(const QString& message) {
  DaemonServiceRecovery stored = appState_->daemonServiceRecovery();
  // Progress that arrives after the end must not overwrite the final state.
  if (!stored.inProgress) return;
  stored.message = message;
  appState_->setDaemonServiceRecovery(stored);
}

void VeltoAppShell::handleDaemonServiceRecoveryFinished(const RuntimeInfo& runtime,
                                                        DaemonServiceRecovery::State serviceState,
                                                        const QString& error) {
  // Answers to requests sent before or during the recovery describe the old service and must not
  // replace its result.
  makeStatusAndVersionStale(true);
  if (runtime.valid) {
    // Back to checking, even from the incompatible state, until the version request below is
    // answered.
    setCompatibilityState(1, QString());
    appState_->setDaemonServiceRecovery(DaemonServiceRecovery{});
    appState_->setRuntime(runtime);
    requestVersion();
  } else {
    // The recovery counts as failed only if it brought an error text; unavailabilityStep relies on
    // that mark to keep the message.
    appState_->setDaemonServiceRecovery({serviceState, error, false, !error.isEmpty()});
    if (serviceState == State::IncompatibleControl) {
      enterIncompatibleState();
      return;
    }
    if (serviceState == State::Running) requestVersion();
  }
  tray_->refreshAfterServiceRecovery();
}

void VeltoAppShell::pollTraffic() {
  if (trafficInFlight_ || !windows_->isVpnPageVisible()) return;
  trafficInFlight_ = true;
  trafficSessionKey_ = appState_->runtime().connectedSince;
  // The identifier can be a constant: the in-flight flag allows one request at a time, and the
  // handler ignores the number.
  invokeWorker(trafficWorker_, "fetchTraffic", 1, 1500);
}

void VeltoAppShell::handleTrafficFinished(quint64, const TrafficInfo& info,
                                          const QString& errorMessage) {
  trafficInFlight_ = false;
  // A reading is dropped if the page was hidden or the connection start changed meanwhile, so one
  // session's traffic is not shown for the next.
  if (errorMessage.isEmpty() && windows_->isVpnPageVisible() &&
      appState_->runtime().connectedSince == trafficSessionKey_) {
    appState_->setTraffic(info);
  }
}

}  // namespace velto::gui
