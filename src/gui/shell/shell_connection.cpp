// The connection family: the default connect, a node's, a smart selector's and a local profile's,
// the disconnect and the cancel. One request runs at a time; each is registered with the tray,
// which shows it and follows its answer by the same identifier, and drives the window's busy
// state and pending target. A connect has no reply deadline: the cancel ends it.
#include <QCoreApplication>

#include "gui/catalog/node_labels.h"
#include "gui/catalog/tiers.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/shell/app_shell.h"
#include "gui/text/tray_menu_text.h"

namespace velto::gui {

bool VeltoAppShell::ensureNoRequiredUpdatePending() {
  if (!requiredUpdateGate_) return true;
  const UpdateInfo update = appState_->update();
  if (update.valid && update.updateAvailable && update.forceUpgrade) {
    showAvailableUpdate(update);
  } else {
    checkForUpdates(false);
    windows_->showOrRaise();
    windows_->showNotification(shellTr("A required Velto update is being checked before connecting."),
                               QStringLiteral("warning"), 5000);
  }
  return false;
}

bool VeltoAppShell::connectGatesPass(bool blockedByModeChange) {
  if (!ensureDaemonUsable()) return false;
  if (!ensureNoRequiredUpdatePending()) return false;
  if (connectBusy_) return false;
  if (blockedByModeChange && modeBusy_) return false;
  return true;
}

void VeltoAppShell::connectRuntime() { requestConnectRuntime(false); }
void VeltoAppShell::connectRuntimeFromTray() { requestConnectRuntime(true); }
void VeltoAppShell::connectNode(const QString& nodeID, const QString& label) {
  requestConnectNode(nodeID, label, false);
}
void VeltoAppShell::connectNodeFromTray(const QString& nodeID, const QString& label) {
  requestConnectNode(nodeID, label, true);
}
void VeltoAppShell::disconnectRuntime() { requestDisconnect(false); }
void VeltoAppShell::disconnectRuntimeFromTray() { requestDisconnect(true); }

void VeltoAppShell::requestConnectRuntime(bool fromTray) {
  if (!connectGatesPass(true)) return;
  // The target the daemon would reconnect to was a profile the user deleted.
  if (appState_->runtime().reconnectTargetCleared) return;
  if (profileMutationId_ != 0 && profileMutationOperation_ == 2) return;
  if (tray_->isBusy()) return;
  connectBusy_ = true;
  connectKind_ = ConnectKind::Default;
  windows_->dismissNotification();
  windows_->setConnectionBusy(true, false, false);
  pendingConnectId_ = takeRequestId();
  tray_->beginConnectionOperation(pendingConnectId_, TrayMenuText::connecting(), fromTray, true);
  invokeWorker(requestWorker_, "connectRuntime", pendingConnectId_, 0);
}

void VeltoAppShell::requestConnectNode(const QString& nodeID, const QString& label,
                                       bool fromTray) {
  const QString id = nodeID.trimmed();
  if (id.isEmpty()) return;
  if (!connectGatesPass(false) || tray_->isBusy()) return;
  connectBusy_ = true;
  connectKind_ = ConnectKind::Node;
  windows_->dismissNotification();
  pendingConnectId_ = takeRequestId();
  const QString display = tray_->beginNodeConnect(pendingConnectId_, id, label, fromTray);
  windows_->setPendingConnection(id, display, false);
  windows_->setConnectionBusy(true, false, false);
  invokeWorker(requestWorker_, "connectNode", pendingConnectId_, 0, id);
}

void VeltoAppShell::connectSmart(const QString& selector) {
  if (!connectGatesPass(true) || tray_->isBusy()) return;
  const QString sel = selector.trimmed();
  const RuntimeInfo runtime = appState_->runtime();
  const VersionInfo version = appState_->version();
  // A capability list is trusted only from the daemon build that is answering the status.
  bool exact = version.valid;
  if (exact && runtime.valid && !runtime.daemonVersion.trimmed().isEmpty()) {
    exact = runtime.daemonVersion.trimmed() == version.version.trimmed();
  }
  exact = exact && version.capabilities.contains(QStringLiteral("exact_group_selector"));
  const QString wire = canonicalSmartSelector(sel, appState_->nodeGroups(), exact);
  if (!sel.isEmpty() && wire.isEmpty()) {
    windows_->showOperationError(
        shellTr("Velto GUI and daemon are incompatible. Update Velto before continuing."));
    return;
  }
  connectBusy_ = true;
  connectKind_ = ConnectKind::Smart;
  windows_->dismissNotification();
  QString title = smartSelectorLabel(sel, appState_->nodeGroupsWithPendingFavorites());
  if (title.isEmpty()) title = autoNodeLabel();
  windows_->setPendingConnection(QString(), title, true);
  windows_->setConnectionBusy(true, false, false);
  pendingConnectId_ = takeRequestId();
  tray_->beginConnectionOperation(pendingConnectId_, TrayMenuText::connecting(), false, true);
  invokeWorker(requestWorker_, "connectSmart", pendingConnectId_, 0, wire);
}

void VeltoAppShell::connectProfile(const ProfileInfo& profile) {
  if (profile.id.isEmpty()) return;
  if (!connectGatesPass(true) || tray_->isBusy()) return;
  connectBusy_ = true;
  connectKind_ = ConnectKind::Profile;
  windows_->dismissNotification();
  pendingConnectId_ = takeRequestId();
  tray_->beginConnectionOperation(pendingConnectId_, TrayMenuText::connecting(), false, true);
  windows_->setPendingConnection(QString(), profile.name, false);
  windows_->setConnectionBusy(true, false, false);
  const quint64 id = pendingConnectId_;
  const QString profileId = profile.id;
  queueOnWorker(requestWorker_,
                [id, profileId](ControlWorker* w) { w->connectProfile(id, profileId, 0); });
}

void VeltoAppShell::requestDisconnect(bool fromTray) {
  if (!ensureDaemonUsable() || connectBusy_ || tray_->isBusy()) return;
  connectBusy_ = true;
  connectKind_ = ConnectKind::Disconnect;
  windows_->dismissNotification();
  windows_->setConnectionBusy(true, true, false);
  pendingConnectId_ = takeRequestId();
  tray_->beginConnectionOperation(pendingConnectId_, TrayMenuText::disconnecting(), fromTray,
                                  false);
  invokeWorker(requestWorker_, "disconnectRuntime", pendingConnectId_, 30000);
}

void VeltoAppShell::cancelConnect() {
  const QString canceling = QCoreApplication::translate("UpdateDialog", "Canceling...");
  if (connectBusy_) {
    if (connectKind_ != ConnectKind::Default && connectKind_ != ConnectKind::Node &&
        connectKind_ != ConnectKind::Profile && connectKind_ != ConnectKind::Smart) {
      return;
    }
    const quint64 old = pendingConnectId_;
    connectKind_ = ConnectKind::Cancel;
    windows_->setConnectionBusy(true, false, true);
    requestWorker_->cancelConnectRequest(old);
    pendingConnectId_ = takeRequestId();
    tray_->beginConnectionOperation(pendingConnectId_, canceling, false, false);
    invokeWorker(requestWorker_, "disconnectRuntime", pendingConnectId_, 0);
    return;
  }
  const RuntimeInfo runtime = appState_->runtime();
  if (!isAutoConnectInProgress(runtime) || isRuntimeConnected(runtime)) return;
  if (!ensureDaemonUsable() || statusInFlight_) return;
  if (!tray_->readyForAutoConnectCancel()) return;
  connectBusy_ = true;
  connectKind_ = ConnectKind::AutoConnectCancel;
  windows_->dismissNotification();
  windows_->setConnectionBusy(true, false, true);
  pendingConnectId_ = takeRequestId();
  tray_->beginConnectionOperation(pendingConnectId_, canceling, false, false);
  invokeWorker(requestWorker_, "disconnectRuntime", pendingConnectId_, 30000);
}

void VeltoAppShell::handleWindowConnectFinished(quint64 requestId, const RuntimeInfo& info,
                                                const QString& errorMessage) {
  if (requestId != pendingConnectId_) return;
  const ConnectKind kind = connectKind_;
  connectKind_ = ConnectKind::None;
  connectBusy_ = false;
  windows_->setConnectionBusy(false, false, false);
  if (info.valid) {
    if (kind != ConnectKind::Node) windows_->dismissNotification();
    appState_->setRuntime(info);
    if (kind != ConnectKind::Profile) requestNodes(false);
    return;
  }
  if (kind == ConnectKind::Profile) {
    windows_->showProfileError(errorMessage.isEmpty() ? shellTr("Could not connect to this profile")
                                                      : errorMessage);
  } else if (kind == ConnectKind::Node) {
    windows_->showOperationError(errorMessage.isEmpty() ? shellTr("Could not connect to this location")
                                                        : errorMessage);
  } else {
    windows_->showOperationError(errorMessage.isEmpty() ? shellTr("Could not connect") : errorMessage);
  }
}

void VeltoAppShell::handleWindowDisconnectFinished(quint64 requestId, const RuntimeInfo& info,
                                                   const QString& errorMessage) {
  if (requestId != pendingConnectId_) return;
  connectKind_ = ConnectKind::None;
  connectBusy_ = false;
  windows_->setConnectionBusy(false, false, false);
  if (info.valid) {
    windows_->dismissNotification();
    appState_->setRuntime(info);
    return;
  }
  windows_->showOperationError(errorMessage.isEmpty() ? shellTr("Could not disconnect") : errorMessage);
}

}  // namespace velto::gui
