// How the tray shows the stored state: the runtime's lines, icon and tool tip, the kill-switch
// entry, the mode entries' truth table, the unavailable and login-required states, and the
// deferral of every change while the menu is open.
#include <QActionGroup>
#include <QApplication>
#include <QCoreApplication>

#include "gui/catalog/node_in_use.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/shell/tray_app.h"
#include "gui/text/tray_menu_text.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// Compared with the kill switch's mode in both applyKillSwitch and refreshModeEntries.
const QString kLockdown = QStringLiteral("lockdown");

}  // namespace

// Accepts null, because refreshNodeMenu may renew the current-location entry before the node
// submenu's header was ever built. Without the escaping, an "&" in a message or an account name
// would be taken as a shortcut mark.
void VeltoTrayApp::setDataText(QAction* action, const QString& text) {
  if (action != nullptr) action->setText(mnemonicSafeText(text));
}
void VeltoTrayApp::setStatusLine(const QString& text) { setDataText(statusAction_, text); }
void VeltoTrayApp::setDaemonLine(const QString& text) { setDataText(daemonAction_, text); }
void VeltoTrayApp::setAccountLine(const QString& text) { setDataText(accountAction_, text); }

// One entry serves as both Connect and Cancel. The text must change together with
// cancelAvailable_, as its callers here do.
void VeltoTrayApp::setConnectText(bool cancel) {
  connectAction_->setText(cancel ? QCoreApplication::translate("SettingsPage", "Cancel")
                                 : trayTr("Connect"));
}

// The first match decides: an automatic connect under way, then connected, then the tunnel's
// state. The daemon's own state is used only if the tunnel's is empty.
QString VeltoTrayApp::statusLineText(const RuntimeInfo& runtime) const {
  const bool connected = isRuntimeConnected(runtime);
  if (!connected && isAutoConnectInProgress(runtime)) return TrayMenuText::connecting();
  QString state = connected ? QStringLiteral("connected") : runtime.tunnelState;
  if (!connected && state.isEmpty()) state = runtime.daemonState;
  return TrayMenuText::statusLine(TrayMenuText::runtimeStateName(state));
}

// Any state other than "cached" yields the logged-in text, so the caller has to check
// isRuntimeLoggedIn first, as applyRuntime does.
QString VeltoTrayApp::accountTextFromRuntime(const RuntimeInfo& runtime) const {
  return runtime.authState == QLatin1String("cached") ? TrayMenuText::accountCached()
                                                      : TrayMenuText::accountLoggedIn();
}

// Repaints everything that depends on the runtime. Other state, such as user, nodes and kill
// switch, is read from appState_, not passed in.
void VeltoTrayApp::applyRuntime(const RuntimeInfo& runtime) {
  // Cleared first: refreshModeEntries would otherwise work with an empty runtime and show no mode
  // at all.
  daemonUnavailableShown_ = false;
  setStatusLine(statusLineText(runtime));
  const bool connected = isRuntimeConnected(runtime);
  cancelAvailable_ = isAutoConnectInProgress(runtime);
  setConnectText(cancelAvailable_);
  // While connected the entry is greyed unless it can act as Cancel; Disconnect below needs an
  // actual connection.
  connectAction_->setEnabled(daemonUsable_ && (cancelAvailable_ || !connected));
  disconnectAction_->setEnabled(daemonUsable_ && connected);
  updateTrayIcon();
  refreshNodeMenu();
  refreshStatusAction_->setEnabled(daemonUsable_);
  refreshModeEntries();

  // An error outranks everything else. Next comes the location, if connected or if no reason is
  // given, and last the tunnel's reason. Not connected, without an error and with the reason "
  // paused ", the line reads "paused".
  if (!runtime.lastError.isEmpty()) {
    setDaemonLine(TrayMenuText::errorLine(runtime.lastError));
  } else if (connected || runtime.tunnelReason.trimmed().isEmpty()) {
    setDaemonLine(locationStatusLine(runtime, appState_->nodes()));
  } else {
    setDaemonLine(runtime.tunnelReason.trimmed());
  }

  if (isRuntimeLoggedIn(runtime)) {
    const UserInfo user = appState_->user();
    if (user.valid) {
      // The e-mail address comes first, then the user number; if both are empty, the line only
      // says that the user is logged in.
      const QString who = !user.email.isEmpty() ? user.email : user.user_number;
      setAccountLine(who.isEmpty() ? TrayMenuText::accountLoggedIn()
                                   : TrayMenuText::accountLine(who));
    } else {
      setAccountLine(accountTextFromRuntime(runtime));
    }
    accountAction_->setEnabled(daemonUsable_ && !isBusy());
    updateLogoutEnabled();
  } else {
    showLoginRequired();
  }
  // Ends in another refreshModeEntries, but only if a valid kill switch is stored. The call
  // further up is therefore still needed.
  applyKillSwitchFromState();
  icon_->setToolTip(statusLineText(runtime));
}

void VeltoTrayApp::applyKillSwitch(const KillSwitchInfo& info) {
  const bool lockdown = info.mode == kLockdown;
  // In lockdown the entry shows the state but cannot be clicked.
  killSwitchAction_->setEnabled(daemonUsable_ && info.valid && !isBusy() && !lockdown);
  killSwitchAction_->setChecked(info.valid && info.enabled);
  QString word;
  // In lockdown the word depends on the guard and not on the enabled flag: "active" gives the
  // lockdown text, anything else the unavailable one. An invalid info drops the word and leaves
  // the bare entry name.
  if (lockdown) {
    word = info.guard == QLatin1String("active") ? TrayMenuText::lockdown()
                                                 : TrayMenuText::lockdownUnavailable();
  } else {
    word = info.enabled ? TrayMenuText::on() : TrayMenuText::off();
  }
  setDataText(killSwitchAction_,
              info.valid ? TrayMenuText::killSwitchLine(word) : TrayMenuText::killSwitch());
  // Proxy and split entries depend on the kill switch too. They are computed from the copy stored
  // in appState_, not from info.
  refreshModeEntries();
}

void VeltoTrayApp::applyKillSwitchFromState() {
  const KillSwitchInfo stored = appState_->killSwitch();
  // Without a valid stored value the entry keeps its last look instead of being shown as off.
  if (stored.valid) applyKillSwitch(stored);
}

// Computes every mode entry's check mark and enabled state in one pass from the runtime, the kill
// switch and the running operations. Nothing is carried over from the previous call, so it may run
// as often as needed.
void VeltoTrayApp::refreshModeEntries() {
  // While the daemon is shown as unavailable, the stored runtime may still look fine. An empty one
  // is used so that its modes do not appear as current.
  const RuntimeInfo runtime = daemonUnavailableShown_ ? RuntimeInfo{} : appState_->runtime();
  const ModeInfo& mode = runtime.mode;
  const KillSwitchInfo ks = appState_->killSwitch();
  const bool busy = connectionOperationInProgress_ || killSwitchChangeInProgress_ ||
                    logoutInProgress_ || modeOperationInProgress_;
  // E is the base condition for all entries. P also needs the kill switch off, and L needs it not
  // in lockdown. With an ordinary kill switch switched on, P is false and L true: the proxy
  // entries are greyed while the VeltoVPN split entries stay usable.
  const bool E = daemonUsable_ && runtime.valid && mode.valid && !busy;
  const bool K = ks.valid && ks.enabled;
  const bool D = ks.mode == kLockdown;
  const bool P = E && !K;
  const bool L = E && !D;
  // An empty policy counts as global, so a "veltovpn" transport without a policy checks the global
  // entry.
  const QString policy = mode.policy.isEmpty() ? QStringLiteral("global") : mode.policy;
  const SplitProfileInfo V = currentVeltoVPNSplitProfile(mode);
  const SplitProfileInfo Q = currentProxySplitProfile(mode, proxySplitProfileForEdit(QString()));
  const bool S = isProxySplit(mode);
  const auto set = [](QAction* a, bool checked, bool enabled) {
    a->setChecked(checked);
    a->setEnabled(enabled);
  };

  set(automaticAction_, mode.transport == QLatin1String("auto"), E);
  // While the transport is automatic, the entry names the mode actually in use; otherwise it goes
  // back to its plain name.
  automaticAction_->setText(mode.transport == QLatin1String("auto")
                                ? mnemonicSafeText(activeModeName(runtime))
                                : trayTr("Automatic"));
  set(wireGuardAction_, mode.transport == QLatin1String("wireguard"), E);
  set(veltoGlobalAction_,
      mode.transport == QLatin1String("veltovpn") && policy == QLatin1String("global"), E);
  set(veltoSplitAction_, isVeltoVPNSplit(mode), L);
  set(veltoSplitOptionsMenu_->menuAction(), isVeltoVPNSplit(mode), L);
  set(veltoDefaultTunnelAction_, V.defaultRoute == QLatin1String("proxy"), L);
  set(veltoDefaultDirectAction_, V.defaultRoute == QLatin1String("direct"), L);
  veltoRegionsMenu_->menuAction()->setEnabled(L);
  // The chosen regions take the opposite of the default route. With the default "proxy" the title
  // says that they go direct, and with any other default that they use the tunnel.
  veltoRegionsMenu_->setTitle(mnemonicSafeText(TrayMenuText::regionsUse(
      V.defaultRoute == QLatin1String("proxy") ? TrayMenuText::direct() : TrayMenuText::tunnel(),
      regionListSummary(selectedRegions(V)))));
  set(veltoGFWListAction_, V.gfwList, L);
  set(veltoCustomRulesAction_, V.customRules, L);

  set(proxyGlobalAction_, isProxyGlobal(mode), P);
  set(proxySplitAction_, S, P);
  set(proxySplitOptionsMenu_->menuAction(), S, P && S);
  set(proxyDefaultProxyAction_, Q.defaultRoute == QLatin1String("proxy"), P && S);
  set(proxyDefaultDirectAction_, Q.defaultRoute == QLatin1String("direct"), P && S);
  // The proxy options need the split mode to be active as well (P && S), while the entry that
  // selects it needs only P. The VeltoVPN options above have no such condition and open in any
  // mode.
  proxyRegionsMenu_->menuAction()->setEnabled(P && S);
  proxyRegionsMenu_->setTitle(mnemonicSafeText(TrayMenuText::regionsUse(
      Q.defaultRoute == QLatin1String("proxy") ? TrayMenuText::direct() : TrayMenuText::proxy(),
      regionListSummary(selectedRegions(Q)))));
  set(proxyGFWListAction_, Q.gfwList, P && S);

  // Reduces the setting to three words, so that one of the entries always matches: " Lock-On "
  // becomes "lock", while an empty or unknown value becomes "off".
  QString W = mode.systemProxy.trimmed().toLower();
  if (W == QLatin1String("lock-on")) W = QStringLiteral("lock");
  if (W != QLatin1String("lock") && W != QLatin1String("on")) W = QStringLiteral("off");
  // An exclusive group keeps its checked entry against setChecked(false): lifted while set, so
  // that an unknown value can leave every entry unchecked.
  systemProxyOffAction_->actionGroup()->setExclusive(false);
  localNetworkDirectAction_->actionGroup()->setExclusive(false);
  systemProxyMenu_->menuAction()->setEnabled(P);
  systemProxyMenu_->setTitle(
      TrayMenuText::systemProxyLine(TrayMenuText::systemProxyPreferenceName(W)));
  set(systemProxyOffAction_, W == QLatin1String("off"), P);
  set(systemProxyOnAction_, W == QLatin1String("on"), P);
  set(systemProxyLockAction_, W == QLatin1String("lock"), P);

  // The direct entry follows L and is greyed in lockdown. The protected one follows E and stays
  // available there, which is why the submenu itself also follows E.
  const QString N = localNetworkMode(mode);
  localNetworkMenu_->menuAction()->setEnabled(E);
  localNetworkMenu_->setTitle(
      TrayMenuText::localNetworkLine(TrayMenuText::localNetworkModeName(N)));
  set(localNetworkDirectAction_, N == QLatin1String("direct"), L);
  set(localNetworkProtectedAction_, N == QLatin1String("protected"), E);
  // Restored only after the last check mark is set. Left off, a click could leave two entries of
  // the same group checked.
  systemProxyOffAction_->actionGroup()->setExclusive(true);
  localNetworkDirectAction_->actionGroup()->setExclusive(true);
  // Nothing while a Regions submenu is empty.
  updateVeltoRegionMarks();
  updateProxyRegionMarks();
}

// Changes only the enabled state and leaves check marks and titles alone. A later
// refreshModeEntries overrides it, since that sets the same states itself.
void VeltoTrayApp::setModeEntriesEnabled(bool enabled) {
  for (QAction* a :
       {automaticAction_, wireGuardAction_, veltoGlobalAction_, veltoSplitAction_,
        veltoSplitOptionsMenu_->menuAction(), veltoRegionsMenu_->menuAction(),
        veltoDefaultTunnelAction_, veltoDefaultDirectAction_, veltoGFWListAction_,
        veltoCustomRulesAction_, proxyGlobalAction_, proxySplitAction_,
        proxySplitOptionsMenu_->menuAction(), proxyRegionsMenu_->menuAction(),
        proxyDefaultProxyAction_, proxyDefaultDirectAction_, proxyGFWListAction_,
        systemProxyMenu_->menuAction(), systemProxyOffAction_, systemProxyOnAction_,
        systemProxyLockAction_, localNetworkMenu_->menuAction(), localNetworkDirectAction_,
        localNetworkProtectedAction_}) {
    a->setEnabled(enabled);
  }
}

void VeltoTrayApp::showDaemonUnavailable(const QString& errorMessage) {
  // With the daemon not usable at all, only the refresh entry is greyed; the lines and the icon
  // keep what they show.
  if (!daemonUsable_) {
    refreshStatusAction_->setEnabled(false);
    return;
  }
  // Set before refreshModeEntries runs below, which reads it to leave out the stored runtime.
  daemonUnavailableShown_ = true;
  setStatusLine(TrayMenuText::statusDaemonUnavailable());
  setDaemonLine(errorMessage.isEmpty() ? TrayMenuText::daemonUnavailable() : errorMessage);
  cancelAvailable_ = false;
  setConnectText(false);
  connectAction_->setEnabled(false);
  disconnectAction_->setEnabled(false);
  nodeMenu_->menuAction()->setEnabled(false);
  // The one entry enabled here, so the user can ask for the status again.
  refreshStatusAction_->setEnabled(true);
  refreshModeEntries();
  // Must follow refreshModeEntries, which writes the enabled states of the same entries.
  setModeEntriesEnabled(false);
  setAccountLine(TrayMenuText::accountUnavailable());
  accountAction_->setEnabled(false);
  logoutAction_->setEnabled(false);
  killSwitchAction_->setEnabled(false);
  icon_->setIcon(trayStateIcon(false));
  icon_->setToolTip(TrayMenuText::tooltipDaemonUnavailable());
}

// Touches only the account line and its two entries. The account entry stays usable while the tray
// is idle and a valid runtime is stored, whereas logout is greyed regardless.
void VeltoTrayApp::showLoginRequired() {
  setAccountLine(TrayMenuText::accountLoginRequired());
  accountAction_->setEnabled(daemonUsable_ && !isBusy() && appState_->runtime().valid);
  logoutAction_->setEnabled(false);
}

void VeltoTrayApp::updateTrayIcon() {
  const RuntimeInfo runtime = appState_->runtime();
  icon_->setIcon(trayStateIcon(runtime.valid && isRuntimeConnected(runtime)));
}

void VeltoTrayApp::updateLogoutEnabled() {
  // Looks at accountBusy_ in addition to the four operation flags, so account work also blocks
  // logout.
  logoutAction_->setEnabled(daemonUsable_ && isRuntimeLoggedIn(appState_->runtime()) &&
                            !accountBusy_ && !logoutInProgress_ &&
                            !connectionOperationInProgress_ && !killSwitchChangeInProgress_ &&
                            !modeOperationInProgress_);
}

// Applies the stored state again, when the menu opens or after it closed. It does nothing without
// a valid runtime or while the unavailable state is shown, so that state is not painted over.
void VeltoTrayApp::applyStoredState() {
  const RuntimeInfo runtime = appState_->runtime();
  if (!runtime.valid || daemonUnavailableShown_) return;
  const bool busy = connectionOperationInProgress_ || killSwitchChangeInProgress_ ||
                    logoutInProgress_ || modeOperationInProgress_;
  // During an operation only the entries' states are renewed. A full applyRuntime would overwrite
  // the status line and the Connect or Cancel text while the operation is still running.
  if (busy) {
    refreshNodeMenu();
    refreshModeEntries();
    applyKillSwitchFromState();
  } else {
    applyRuntime(runtime);
    refreshNodeMenu();
  }
}

// Has three cases: an open menu gets only a new current-location text, a closed one without a list
// is updated in place, and a closed one with a built list or no header yet is collapsed.
void VeltoTrayApp::refreshNodeMenu() {
  const bool busy = connectionOperationInProgress_ || killSwitchChangeInProgress_ ||
                    logoutInProgress_ || modeOperationInProgress_;
  nodeMenu_->menuAction()->setEnabled(daemonUsable_ && appState_->runtime().valid && !busy);
  const auto renewCurrent = [this] {
    setDataText(currentNodeAction_,
                currentLocationMenuText(appState_->runtime(), appState_->nodes(),
                                        appState_->nodeGroups()));
  };
  // Entries are neither added nor removed while the menu is open, as that would shift them under
  // the pointer.
  if (menuOpen_) {
    renewCurrent();
  } else if (!nodeMenuExpanded_ && currentNodeAction_ != nullptr &&
             refreshNodesAction_ != nullptr) {
    renewCurrent();
    updateNodesPlaceholder(appState_->nodes());
  } else {
    // A built list is never updated in place: it is built anew when the submenu next opens.
    collapseNodeMenu();
  }
  updateRefreshNodesEntry();
}

// The dirty mark outlives the moment: even if the list is still expanded, the next prepareNodeMenu
// has to rebuild it.
void VeltoTrayApp::markNodeMenuDirty() {
  nodeMenuDirty_ = true;
  if (menuOpen_) {
    refreshPending_ = true;
  } else {
    refreshNodeMenu();
  }
}

void VeltoTrayApp::handleNodesStateChanged(const NodesInfo&) { markNodeMenuDirty(); }
void VeltoTrayApp::handleNodeGroupsStateChanged(const NodeGroupsInfo&) { markNodeMenuDirty(); }

// ---- the menu's open and close ----

void VeltoTrayApp::handleMenuAboutToShow() {
  // Set before applyStoredState, so that refreshNodeMenu takes its open-menu path. A pending
  // refresh is dropped, because the stored state is applied right here.
  menuOpen_ = true;
  refreshPending_ = false;
  applyStoredState();
}

// The signal comes before the menu is actually hidden, so a visibility check made at once would
// still find it showing. menuOpen_ stays true until the check succeeds.
void VeltoTrayApp::handleMenuAboutToHide() {
  // Three queued hops: a submenu that takes over from the menu is shown by then.
  QMetaObject::invokeMethod(
      this,
      [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
              QMetaObject::invokeMethod(this, &VeltoTrayApp::releaseWhenMenusClosed,
                                        Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
}

bool VeltoTrayApp::anyMenuShowing() const {
  // Any popup of the application counts, even one that is not the tray's. The loop below adds
  // those tray menus that are visible without being the active popup.
  if (QApplication::activePopupWidget() != nullptr) return true;
  for (const QMenu* m : {menu_, nodeMenu_, veltoSplitOptionsMenu_, proxySplitOptionsMenu_,
                         veltoRegionsMenu_, proxyRegionsMenu_}) {
    if (m->isVisible()) return true;
  }
  return false;
}

void VeltoTrayApp::releaseWhenMenusClosed() {
  // As long as something is showing, menuOpen_ stays true and changes go on being deferred; only
  // the timer is started.
  if (anyMenuShowing()) {
    releaseTimer_->start();
    return;
  }
  // Has to be false before the stored state is applied, or refreshNodeMenu would still take its
  // open-menu path.
  menuOpen_ = false;
  releaseSubmenus();
  if (!refreshPending_) return;
  refreshPending_ = false;
  if (daemonUnavailableShown_) {
    // The message of the deferred change was not kept, so the line shows the general text.
    showDaemonUnavailable(QString());
  } else {
    applyStoredState();
  }
}

void VeltoTrayApp::handleRuntimeStateChanged(const RuntimeInfo& info) {
  // Runtime changes are ignored during a connection operation, without even marking a refresh as
  // pending.
  if (connectionOperationInProgress_) return;
  // Recorded even while the menu is open, because releaseWhenMenusClosed uses it to choose which
  // of the two states to show.
  daemonUnavailableShown_ = !info.valid;
  if (menuOpen_) {
    refreshPending_ = true;
  } else if (info.valid) {
    applyRuntime(info);
  } else {
    showDaemonUnavailable(QString());
  }
}

void VeltoTrayApp::handleUserStateChanged(const UserInfo& user) {
  // The new user is not kept here; applyRuntime reads it from appState_ once the menu has closed.
  if (menuOpen_) {
    refreshPending_ = true;
    return;
  }
  if (!user.valid) {
    showLoginRequired();
    return;
  }
  const QString who = !user.email.isEmpty() ? user.email : user.user_number;
  setAccountLine(who.isEmpty() ? TrayMenuText::accountLoggedIn() : TrayMenuText::accountLine(who));
  accountAction_->setEnabled(daemonUsable_ && !connectionOperationInProgress_ &&
                             !killSwitchChangeInProgress_ && !logoutInProgress_ &&
                             !modeOperationInProgress_);
  updateLogoutEnabled();
}

// With the menu open, info is set aside, and applyKillSwitchFromState later picks up the stored
// value.
void VeltoTrayApp::handleKillSwitchStateChanged(const KillSwitchInfo& info) {
  if (menuOpen_) {
    refreshPending_ = true;
  } else {
    applyKillSwitch(info);
  }
}

}  // namespace velto::gui
