// The tests' view into the tray: its entries by name, its flags, its timers (fired without
// waiting) and its private slots.
#pragma once

#include <QAction>
#include <QMenu>
#include <QMetaObject>
#include <QTimer>

#include <map>
#include <string>

#include "gui/shell/tray_app.h"

namespace velto::gui {

// Gives the tests one handle on a live tray: they read its entries, flags and timers through it,
// and call its private slots as if the tray's own signals had done so. Entries are looked up by a
// short name, and text() goes through entry(), which goes through entries(). Timers are found by
// object name; fire() runs a timer's handlers at once, after which the flags and statusInterval()
// tell what the tray did. The peer holds a plain reference, so the tray must be alive whenever a
// method is called.
class VeltoTrayAppTestPeer {
 public:
  explicit VeltoTrayAppTestPeer(VeltoTrayApp& tray) : t_(tray) {}

  // Every entry of the menu by a short name.
  std::map<std::string, QAction*> entries() const {
    // Built anew on each call from the tray's current pointers, so nothing here goes stale. A
    // submenu is represented by its menuAction(), which lets its title, enabled flag and check
    // mark be read like those of a plain entry.
    return {
        {"status", t_.statusAction_},
        {"daemon", t_.daemonAction_},
        {"open", t_.openAction_},
        {"connect", t_.connectAction_},
        {"disconnect", t_.disconnectAction_},
        {"node", t_.nodeMenu_->menuAction()},
        {"automatic", t_.automaticAction_},
        {"wireguard", t_.wireGuardAction_},
        {"veltoGlobal", t_.veltoGlobalAction_},
        {"veltoSplit", t_.veltoSplitAction_},
        {"veltoOptions", t_.veltoSplitOptionsMenu_->menuAction()},
        {"veltoTunnel", t_.veltoDefaultTunnelAction_},
        {"veltoDirect", t_.veltoDefaultDirectAction_},
        {"veltoRegions", t_.veltoRegionsMenu_->menuAction()},
        {"veltoGFWList", t_.veltoGFWListAction_},
        {"veltoRules", t_.veltoCustomRulesAction_},
        {"proxyGlobal", t_.proxyGlobalAction_},
        {"proxySplit", t_.proxySplitAction_},
        {"proxyOptions", t_.proxySplitOptionsMenu_->menuAction()},
        {"proxyProxy", t_.proxyDefaultProxyAction_},
        {"proxyDirect", t_.proxyDefaultDirectAction_},
        {"proxyRegions", t_.proxyRegionsMenu_->menuAction()},
        {"proxyGFWList", t_.proxyGFWListAction_},
        {"systemProxy", t_.systemProxyMenu_->menuAction()},
        {"spOff", t_.systemProxyOffAction_},
        {"spOn", t_.systemProxyOnAction_},
        {"spLock", t_.systemProxyLockAction_},
        {"localNetwork", t_.localNetworkMenu_->menuAction()},
        {"lnDirect", t_.localNetworkDirectAction_},
        {"lnProtected", t_.localNetworkProtectedAction_},
        {"killSwitch", t_.killSwitchAction_},
        {"refresh", t_.refreshStatusAction_},
        {"logs", t_.openLogsAction_},
        {"account", t_.accountAction_},
        {"logout", t_.logoutAction_},
        {"quit", t_.quitAction_},
    };
  }
  // at() throws on a name missing from the map, so a misspelled name ends the test instead of
  // yielding a null action.
  QAction* entry(const std::string& name) const { return entries().at(name); }
  QString text(const std::string& name) const { return entry(name)->text(); }
  QMenu* nodeMenu() const { return t_.nodeMenu_; }
  QMenu* veltoOptionsMenu() const { return t_.veltoSplitOptionsMenu_; }
  QMenu* veltoRegionsMenu() const { return t_.veltoRegionsMenu_; }
  QMenu* proxyRegionsMenu() const { return t_.proxyRegionsMenu_; }
  QAction* refreshNodesEntry() const { return t_.refreshNodesAction_; }
  bool nodeMenuExpanded() const { return t_.nodeMenuExpanded_; }
  bool nodeMenuDirty() const { return t_.nodeMenuDirty_; }
  static int countMenuEntries(const QMenu* m) { return VeltoTrayApp::countMenuEntries(m); }
  // Null when the tray has no timer of that name; fire() and statusInterval() use the result
  // without checking it.
  QTimer* timer(const char* name) const { return t_.findChild<QTimer*>(QLatin1String(name)); }
  void fire(const char* name) const {
    QTimer* t = timer(name);
    // Stopped first, so that an active timer after fire() means a handler started it again.
    t->stop();
    // QTimer::timeout is a private signal that other classes cannot emit, hence the call by name.
    // The direct call runs directly connected handlers before fire() returns.
    QMetaObject::invokeMethod(t, "timeout", Qt::DirectConnection);
  }
  int statusInterval() const {
    QTimer* t = timer(kTrayStatusTimerName);
    // The configured interval, not the time left; -1 means that no poll is scheduled.
    return t->isActive() ? t->interval() : -1;
  }

  bool menuOpen() const { return t_.menuOpen_; }
  bool refreshPending() const { return t_.refreshPending_; }
  bool statusRetryPending() const { return t_.statusRetryPending_; }
  bool daemonUnavailableShown() const { return t_.daemonUnavailableShown_; }
  quint64 statusRequestId() const { return t_.statusRequestId_; }
  // Writes the flag alone. The entries follow once refreshModeEntries() has run.
  void setBusy(bool b) { t_.modeOperationInProgress_ = b; }

  void activate(QSystemTrayIcon::ActivationReason r) { t_.handleTrayActivated(r); }
  void applyRuntime(const RuntimeInfo& r) { t_.applyRuntime(r); }
  void refreshModeEntries() { t_.refreshModeEntries(); }
  void setVeltoSplitRegion(const QString& r) { t_.setVeltoSplitRegion(r); }
  void setProxyRoutingRegion(const QString& r) { t_.setProxyRoutingRegion(r); }
  void fetchStatus(bool afterRecovery, bool fetchUser) { t_.fetchStatus(afterRecovery, fetchUser); }
  void openLogDirectory(const ConfigPaths& p) { t_.openLogDirectory(p); }
  void endModeOperation(const ModeInfo& m) {
    // Answers under the id the tray holds now, with an empty error text, so it counts as the reply
    // to its latest mode request.
    emit t_.worker_->modeFinished(t_.modeRequestId_, m, QString());
  }

 private:
  VeltoTrayApp& t_;
};

}  // namespace velto::gui
