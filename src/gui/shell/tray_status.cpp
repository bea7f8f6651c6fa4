// The tray's status poll (status, user and kill switch through the shell's first request
// worker), its Connect, Disconnect and Logout entries that hand their work to the shell, and the
// operations the shell registers with the tray so that it shows them and follows their answers.
#include <QMetaObject>

#include "gui/mainwindow/vpn_page.h"
#include "gui/modes/mode_helpers.h"
#include "gui/shell/tray_app.h"
#include "gui/text/tray_menu_text.h"

namespace velto::gui {

// Exact opposite of allowed(), with the same six conditions. A new kind of operation has to be
// added to both, or the two will disagree. An unusable daemon counts as busy too.
bool VeltoTrayApp::isBusy() const {
  return !daemonUsable_ || connectionOperationInProgress_ || killSwitchChangeInProgress_ ||
         logoutInProgress_ || modeOperationInProgress_ || accountBusy_;
}

bool VeltoTrayApp::allowed() const {
  return daemonUsable_ && !connectionOperationInProgress_ && !killSwitchChangeInProgress_ &&
         !logoutInProgress_ && !modeOperationInProgress_ && !accountBusy_;
}

// Keeps at most one current status request and sends none during a service recovery. A call that
// is turned away leaves fetchUserAfterStatus_ alone, so the request in flight keeps the choice it
// was sent with.
void VeltoTrayApp::fetchStatus(bool afterRecovery, bool fetchUserAfter) {
  if (statusInFlight_ || appState_->daemonServiceRecovery().inProgress) return;
  statusInFlight_ = true;
  fetchUserAfterStatus_ = fetchUserAfter;
  statusRequestId_ = takeRequestId();
  send(afterRecovery ? "fetchStatusAfterDaemonRecovery" : "fetchStatus", statusRequestId_, 2500);
}

void VeltoTrayApp::fetchUser() {
  // During a logout the account is about to change, so no user request is started.
  if (userInFlight_ || logoutInProgress_) return;
  userInFlight_ = true;
  userRequestId_ = takeRequestId();
  send("fetchUser", userRequestId_, 1500);
}

void VeltoTrayApp::fetchKillSwitch() {
  if (killSwitchFetchInFlight_ || killSwitchChangeInProgress_) return;
  killSwitchFetchInFlight_ = true;
  killSwitchFetchRequestId_ = takeRequestId();
  send("fetchKillSwitch", killSwitchFetchRequestId_, 1500);
}

void VeltoTrayApp::refreshStatusAndKillSwitch() {
  fetchStatus(false, true);
  fetchKillSwitch();
}

void VeltoTrayApp::refreshStatusNow() {
  // Without this, a request already in flight would make fetchStatus() return without sending
  // anything.
  invalidateStatusRequest();
  fetchStatus(false, false);
}

// The recovery must already be marked as finished in the application state, because fetchStatus()
// still declines while it is in progress.
void VeltoTrayApp::refreshAfterServiceRecovery() {
  invalidateStatusRequest();
  fetchStatus(true, true);
  fetchKillSwitch();
}

// Abandons the current status request without cancelling it. The new identifier belongs to no
// request: if the one in flight has 7 and this takes 8, the late answer for 7 no longer matches
// and is ignored, while the next fetchStatus() takes 9. Clearing the retry mark gives that request
// its own quiet retry.
void VeltoTrayApp::invalidateStatusRequest() {
  statusRequestId_ = takeRequestId();
  statusInFlight_ = false;
  statusRetryPending_ = false;
}

// True only when no status request and no retry is outstanding, so the stored runtime is not about
// to be replaced by a late answer. With a request in flight, the fetchStatus() below sends
// nothing; with only a retry pending, it sends that retry early instead of waiting for the timer.
bool VeltoTrayApp::readyForAutoConnectCancel() {
  if (!statusInFlight_ && !statusRetryPending_) return true;
  fetchStatus(false, true);
  fetchKillSwitch();
  return false;
}

void VeltoTrayApp::scheduleStatusPoll(const RuntimeInfo& runtime) {
  // Polls every 3 seconds while connected or auto-connecting, when changes matter sooner, and
  // every 8 seconds otherwise. Starting a running timer again replaces the pending interval.
  statusTimer_->start(isRuntimeConnected(runtime) || isAutoConnectInProgress(runtime) ? 3000
                                                                                       : 8000);
}

void VeltoTrayApp::handleStatusFinished(quint64 requestId, const RuntimeInfo& info,
                                        const QString& errorMessage,
                                        DaemonServiceRecovery::State serviceState, bool noReply) {
  if (requestId != statusRequestId_) return;
  // Cleared before the check below: an answer dropped because of an operation must not leave the
  // flag set, or fetchStatus() would decline later polls.
  statusInFlight_ = false;
  // The operation's end restarts the poll.
  if (appState_->daemonServiceRecovery().inProgress || connectionOperationInProgress_ ||
      killSwitchChangeInProgress_ || logoutInProgress_ || modeOperationInProgress_) {
    return;
  }
  if (!info.valid) {
    handleStatusUnavailable(serviceState, errorMessage, noReply);
    return;
  }
  statusRetryPending_ = false;
  // Compared before setRuntime() replaces the stored value; afterwards the two would match.
  const bool same = info == appState_->runtime();
  appState_->setRuntime(info);
  emit runtimeStatusObserved(info);
  // An open menu is not redrawn under the pointer; the refresh is only marked as due.
  if (menuOpen_) {
    daemonUnavailableShown_ = false;
    refreshPending_ = true;
  } else {
    // After an outage the daemon can report the same runtime as before. The entries still show it
    // as unavailable then, so the runtime is applied although nothing in it has changed.
    if (same && daemonUnavailableShown_) applyRuntime(info);
    if (!appState_->nodes().valid && !nodesInFlight_ && catalogAutoLoadAllowed()) {
      fetchNodes(false);
    }
  }
  if (isRuntimeLoggedIn(info) && fetchUserAfterStatus_) fetchUser();
  scheduleStatusPoll(info);
}

bool VeltoTrayApp::handleStatusUnavailable(DaemonServiceRecovery::State serviceState,
                                           const QString& errorMessage, bool noReply) {
  using S = DaemonServiceRecovery;
  // One missing reply is tolerated if the service is not known to be stopped or changing, a valid
  // runtime is stored and no outage is shown yet. While connected, the first silent poll sets the
  // retry mark, returns true and tries again after 3 seconds. If that one is silent too, the mark
  // is already set, so the outage is announced and polling slows to 10 seconds.
  const RuntimeInfo stored = appState_->runtime();
  const bool quietState = serviceState == S::None || serviceState == S::RunningUnresponsive ||
                          serviceState == S::Running || serviceState == S::Unknown;
  if (noReply && quietState && stored.valid && !daemonUnavailableShown_ && !statusRetryPending_) {
    statusRetryPending_ = true;
    scheduleStatusPoll(stored);
    return true;
  }
  statusRetryPending_ = false;
  emit runtimeStatusUnavailable(serviceState, errorMessage);
  // A service on its way up or down is asked again after one second, so that the end of the change
  // shows up quickly.
  const bool changing = serviceState == S::Starting || serviceState == S::Restarting ||
                        serviceState == S::StopPending;
  statusTimer_->start(changing ? 1000 : 10000);
  if (menuOpen_) {
    daemonUnavailableShown_ = true;
    refreshPending_ = true;
  } else {
    showDaemonUnavailable(errorMessage);
  }
  return false;
}

void VeltoTrayApp::handleUserFinished(quint64 requestId, const UserInfo& user,
                                      const QString& errorMessage) {
  if (requestId != userRequestId_) return;
  userInFlight_ = false;
  const RuntimeInfo runtime = appState_->runtime();
  // The login can have ended while the request was running, so the user data is judged by the
  // runtime stored now and cleared if it no longer belongs to a login.
  if (!isRuntimeLoggedIn(runtime)) {
    appState_->clearUser();
    if (menuOpen_) refreshPending_ = true;
    return;
  }
  // The refusal contradicts the stored login, so the status is read again. It is read without a
  // user request after it; otherwise a status that still says logged in would lead to the next
  // refusal, and so on in a loop.
  if (user.unauthorized) {
    invalidateStatusRequest();
    fetchStatus(false, false);
    return;
  }
  if (menuOpen_) {
    if (user.valid) appState_->setUser(user);
    refreshPending_ = true;
    return;
  }
  if (user.valid) {
    appState_->setUser(user);
    return;
  }
  // With no valid user the account line falls back to what the runtime knows.
  setAccountLine(accountTextFromRuntime(runtime));
  if (!errorMessage.isEmpty()) setDaemonLine(errorMessage);
}

void VeltoTrayApp::setDaemonUsable(bool usable, const QString& message) {
  const QString trimmed = message.trimmed();
  // A repeated state is ignored only when it brings no text; the same state with a message still
  // goes through and updates the lines.
  if (usable == daemonUsable_ && trimmed.isEmpty()) return;
  daemonUsable_ = usable;
  if (usable) {
    const RuntimeInfo stored = appState_->runtime();
    if (stored.valid) {
      // The stored runtime fills the menu at once; only without one is a status request needed
      // first.
      applyRuntime(stored);
    } else {
      refreshStatusAction_->setEnabled(true);
      fetchStatus(false, true);
    }
    return;
  }
  // No polling while the daemon is unusable. It resumes once the daemon is reported usable again.
  statusTimer_->stop();
  for (QAction* a : {connectAction_, disconnectAction_, nodeMenu_->menuAction(),
                     refreshStatusAction_, killSwitchAction_, accountAction_, logoutAction_}) {
    a->setEnabled(false);
  }
  setModeEntriesEnabled(false);
  if (!trimmed.isEmpty()) {
    setStatusLine(trimmed);
    setDaemonLine(trimmed);
  }
}

void VeltoTrayApp::setAccountBusy(bool busy) {
  if (busy == accountBusy_) return;
  accountBusy_ = busy;
  updateLogoutEnabled();
}

// The text goes to the daemon line as well, so it is not lost where the system tray cannot show
// messages.
void VeltoTrayApp::notify(const QString& title, const QString& text) {
  if (QSystemTrayIcon::supportsMessages()) {
    icon_->showMessage(title, text, QSystemTrayIcon::Information, 2500);
  }
  setDaemonLine(text);
}

// ---- entries that hand their work to the shell ----

void VeltoTrayApp::connectRuntime() {
  if (allowed()) emit connectRuntimeRequested();
}

void VeltoTrayApp::disconnectRuntime() {
  if (allowed()) emit disconnectRuntimeRequested();
}

void VeltoTrayApp::logoutAccount() {
  if (allowed()) emit logoutRequested();
}

// One entry serves for Connect and Cancel. Cancel does not ask allowed(), which is false for as
// long as a connection operation runs and would block the very click that should stop it. The
// second check drops a click that arrives when there is nothing left to cancel.
void VeltoTrayApp::connectEntryTriggered() {
  if (!cancelAvailable_) {
    connectRuntime();
    return;
  }
  if (connectionOperationInProgress_ || isAutoConnectInProgress(appState_->runtime())) {
    emit cancelConnectRequested();
  }
}

// ---- operations the shell registers ----

void VeltoTrayApp::lockMenu() {
  // An operation's end has to restart the timer, directly or through fetchStatus(); otherwise the
  // status stays as it was.
  statusTimer_->stop();
  for (QAction* a : {accountAction_, logoutAction_, connectAction_, disconnectAction_,
                     nodeMenu_->menuAction(), refreshStatusAction_}) {
    a->setEnabled(false);
  }
  setModeEntriesEnabled(false);
  killSwitchAction_->setEnabled(false);
}

void VeltoTrayApp::beginConnectionOperation(quint64 requestId, const QString& statusText,
                                            bool fromTray, bool cancellable) {
  // Can be called again during a running operation: identifier, text and cancel state are
  // replaced, but the menu is locked only the first time. Answers to the earlier identifier are
  // then ignored.
  connectionRequestId_ = requestId;
  connectionFromTray_ = fromTray;
  if (!connectionOperationInProgress_) {
    connectionOperationInProgress_ = true;
    lockMenu();
  }
  setStatusLine(statusText);
  cancelAvailable_ = cancellable;
  setConnectText(cancellable);
  // Must come after lockMenu(), which disables this entry; here it is enabled again as Cancel.
  connectAction_->setEnabled(cancellable);
}

QString VeltoTrayApp::beginNodeConnect(quint64 requestId, const QString& nodeID,
                                       const QString& label, bool fromTray) {
  const QString id = nodeID.trimmed();
  QString display = label.trimmed();
  if (recentActivity_ != nullptr) {
    const NodesInfo nodes = appState_->nodes();
    const NodeGroupsInfo groups = appState_->nodeGroups();
    if (fromTray) {
      RecentNode entry = recentActivity_->resolveRecentNode(nodeID, nodes, groups, QString());
      // A label equal to the identifier means that no better name was found, so the caller's label
      // is used. For nodeID " n1 " and label "Home", an entry labelled "n1" is stored and shown as
      // "Home".
      if (entry.label == id && !display.isEmpty()) entry.label = display;
      recentActivity_->storeRecentNode(entry.id, entry.label, entry.flagCode);
      display = entry.label;
    } else {
      display = recentActivity_->rememberConnectedNode(nodeID, nodes, groups, display).label;
    }
    nodeMenuDirty_ = true;
  }
  // With neither a stored nor a given name, the trimmed identifier is shown.
  if (display.isEmpty()) display = id;
  beginConnectionOperation(requestId, TrayMenuText::connectingTo(display), fromTray, true);
  return display;
}

void VeltoTrayApp::beginLogout(quint64 requestId, bool fromTray) {
  // Identifier and origin are replaced even when a logout is already running, so the latest
  // request decides which answer counts and whether it is reported in the tray.
  logoutRequestId_ = requestId;
  logoutFromTray_ = fromTray;
  if (logoutInProgress_) return;
  logoutInProgress_ = true;
  lockMenu();
  setStatusLine(TrayMenuText::loggingOut());
}

// Releases the lock but does not restart the poll. The handlers that call this do so, with a 250
// ms timer on success and a status request on failure.
void VeltoTrayApp::endConnectionOperation() {
  connectionOperationInProgress_ = false;
  cancelAvailable_ = false;
  setConnectText(false);
  refreshStatusAction_->setEnabled(true);
  refreshNodeMenu();
  accountAction_->setEnabled(appState_->runtime().valid);
  updateLogoutEnabled();
  refreshModeEntries();
  applyKillSwitchFromState();
}

// Keeps the entries disabled after a failure, because the actual state is uncertain until the
// status requested at the end arrives. Only Refresh stays available, provided the daemon is
// usable.
void VeltoTrayApp::showOperationFailure(const QString& statusText, const QString& errorMessage) {
  setStatusLine(statusText);
  setDaemonLine(errorMessage.isEmpty() ? TrayMenuText::operationFailed() : errorMessage);
  connectAction_->setEnabled(false);
  disconnectAction_->setEnabled(false);
  nodeMenu_->menuAction()->setEnabled(false);
  refreshStatusAction_->setEnabled(daemonUsable_);
  setModeEntriesEnabled(false);
  logoutAction_->setEnabled(false);
  killSwitchAction_->setEnabled(false);
  icon_->setToolTip(statusText);
  fetchStatus(false, true);
}

void VeltoTrayApp::handleConnectFinished(quint64 requestId, const RuntimeInfo& info,
                                         const QString& errorMessage) {
  if (requestId != connectionRequestId_) return;
  const bool fromTray = connectionFromTray_;
  connectionFromTray_ = false;
  endConnectionOperation();
  if (info.valid) {
    // The runtime in the answer is not stored here; the early poll reads the current one.
    statusTimer_->start(250);
    return;
  }
  // The stored runtime is applied first, so that the failure text and the disabled entries set
  // after it have the last word.
  applyRuntime(appState_->runtime());
  if (fromTray) showOperationFailure(TrayMenuText::connectFailed(), errorMessage);
  // A status request still in flight is given up, so that the one sent now describes the runtime
  // after the failure.
  invalidateStatusRequest();
  fetchStatus(false, true);
  fetchKillSwitch();
}

void VeltoTrayApp::handleDisconnectFinished(quint64 requestId, const RuntimeInfo& info,
                                            const QString& errorMessage) {
  if (requestId != connectionRequestId_) return;
  const bool fromTray = connectionFromTray_;
  connectionFromTray_ = false;
  endConnectionOperation();
  if (info.valid) {
    statusTimer_->start(250);
    return;
  }
  applyRuntime(appState_->runtime());
  if (fromTray) {
    showOperationFailure(TrayMenuText::disconnectFailed(), errorMessage);
  } else {
    fetchStatus(false, true);
  }
}

void VeltoTrayApp::handleLogoutFinished(quint64 requestId, const RuntimeInfo& info,
                                        const QString& errorMessage) {
  if (requestId != logoutRequestId_) return;
  const bool fromTray = logoutFromTray_;
  // Cleared before the entries are refreshed, because allowed() and fetchUser() refuse for as long
  // as it is set.
  logoutInProgress_ = false;
  logoutFromTray_ = false;
  refreshStatusAction_->setEnabled(true);
  refreshNodeMenu();
  accountAction_->setEnabled(appState_->runtime().valid);
  refreshModeEntries();
  applyKillSwitchFromState();
  updateLogoutEnabled();
  applyRuntime(appState_->runtime());
  if (info.valid) {
    if (fromTray) notify(TrayMenuText::appName(), TrayMenuText::loggedOut());
    statusTimer_->start(250);
    return;
  }
  // A failed logout that did not start in the tray is not reported here; only the poll resumes.
  if (!fromTray) {
    statusTimer_->start(250);
    return;
  }
  reportFailure(errorMessage.isEmpty() ? TrayMenuText::accountOperationFailed() : errorMessage);
  updateLogoutEnabled();
  fetchStatus(false, true);
}

}  // namespace velto::gui
