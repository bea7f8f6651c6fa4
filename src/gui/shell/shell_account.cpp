// The account family: sign-in with the account details and the catalog refresh that follow it,
// sign-out from the window or the tray, the renewal link, the user's catalog refresh with its
// cooldown, and the favourite marks with their per-node queue. An answer that belongs to an
// older account is dropped.
#include <QUrl>

#include "gui/catalog/catalog_groups.h"
#include "gui/shell/app_shell.h"

namespace velto::gui {

void VeltoAppShell::loginAccount(const QString& username, const QString& password,
                                 bool rememberMe) {
  if (!ensureDaemonUsable()) return;
  const QString user = username.trimmed();
  if (user.isEmpty() || password.isEmpty() || accountBusy_) return;
  accountBusy_ = true;
  windows_->setAccountBusy(true);
  tray_->setAccountBusy(true);
  accountRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "login", accountRequestId_, 30000, user, password, rememberMe);
}

void VeltoAppShell::handleWindowLoginFinished(quint64 requestId, const RuntimeInfo& info,
                                              const QString& errorMessage) {
  if (requestId != accountRequestId_) return;
  windows_->setAccountBusy(false);
  tray_->setAccountBusy(false);
  if (!info.valid) {
    accountBusy_ = false;
    windows_->showAccountError(errorMessage.isEmpty() ? shellTr("Could not sign in") : errorMessage);
    return;
  }
  const bool signedIn = isRuntimeLoggedIn(info);
  // Another account takes over: nothing of the previous one may be shown with it.
  if (signedIn && isRuntimeLoggedIn(appState_->runtime())) {
    appState_->resetCatalogAccount();
    appState_->clearUser();
  }
  appState_->setRuntime(info);
  accountBusy_ = false;
  if (!signedIn) return;
  if (!userRequestInFlight_) {
    userRequestInFlight_ = true;
    userRequestId_ = takeRequestId();
    invokeWorker(requestWorker_, "fetchUser", userRequestId_, 1500);
  }
  if (!requestNodes(true)) {
    catalogRefetchPending_ = true;
    catalogRefetchRefresh_ = true;
  }
}

void VeltoAppShell::logoutAccount() { requestLogout(false); }
void VeltoAppShell::logoutAccountFromTray() { requestLogout(true); }

void VeltoAppShell::requestLogout(bool fromTray) {
  if (!ensureDaemonUsable() || accountBusy_) return;
  if (purchaseInFlight_) {
    // The renewal link's answer will no longer match.
    purchaseRequestId_ = takeRequestId();
    purchaseInFlight_ = false;
    windows_->setPurchaseBusy(false);
  }
  accountBusy_ = true;
  logoutFromTray_ = fromTray;
  windows_->setAccountBusy(true);
  tray_->setAccountBusy(true);
  accountRequestId_ = takeRequestId();
  tray_->beginLogout(accountRequestId_, fromTray);
  invokeWorker(requestWorker_, "logout", accountRequestId_, 30000);
}

void VeltoAppShell::handleWindowLogoutFinished(quint64 requestId, const RuntimeInfo& info,
                                               const QString& errorMessage) {
  if (requestId != accountRequestId_) return;
  const bool fromTray = logoutFromTray_;
  accountBusy_ = false;
  logoutFromTray_ = false;
  windows_->setAccountBusy(false);
  tray_->setAccountBusy(false);
  if (info.valid) {
    windows_->clearAccountError();
    appState_->setRuntime(info);
    appState_->clearUser();
    return;
  }
  // The tray reports a failure of its own sign-out.
  if (!fromTray) {
    windows_->showAccountError(errorMessage.isEmpty() ? shellTr("Could not sign out") : errorMessage);
  }
}

void VeltoAppShell::handleWindowUserFinished(quint64 requestId, const UserInfo& user,
                                             const QString& errorMessage) {
  if (requestId != userRequestId_) return;
  userRequestInFlight_ = false;
  if (!isRuntimeLoggedIn(appState_->runtime())) {
    appState_->clearUser();
  } else if (user.valid) {
    appState_->setUser(user);
  } else {
    windows_->showAccountError(errorMessage.isEmpty() ? shellTr("Could not load account")
                                                      : errorMessage);
    if (user.unauthorized) tray_->refreshStatusNow();
  }
}

void VeltoAppShell::requestPurchaseURL(QString lang) {
  if (purchaseInFlight_ || accountBusy_) return;
  purchaseInFlight_ = true;
  windows_->setPurchaseBusy(true);
  purchaseRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "fetchPurchaseURL", purchaseRequestId_, 8000, lang);
}

void VeltoAppShell::handleWindowPurchaseURLFinished(quint64 requestId, const PurchaseURLInfo& info,
                                                    const QString& errorMessage) {
  if (requestId != purchaseRequestId_) return;
  purchaseInFlight_ = false;
  windows_->setPurchaseBusy(false);
  if (errorMessage.isEmpty() && info.valid && !info.url.isEmpty()) {
    windows_->clearAccountError();
    if (!windows_->openPurchaseURL(QUrl(info.url, QUrl::TolerantMode))) {
      windows_->showAccountError(shellTr("Could not open renewal page"));
    }
    return;
  }
  windows_->showAccountError(shellTr("Could not open renewal page"));
  if (info.unauthorized) tray_->refreshStatusNow();
}

void VeltoAppShell::refreshLocations() {
  if (!ensureDaemonUsable()) return;
  if (appState_->nodesRefreshCooldownSeconds() > 0) return;
  if (!requestNodes(true)) return;
  appState_->startNodesRefreshCooldown(60);
  windows_->showNotification(shellTr("Refreshing locations..."), QStringLiteral("info"), 0);
}

void VeltoAppShell::setLocationFavorite(const QString& nodeID, bool favorite) {
  const QString id = nodeID.trimmed();
  if (id.isEmpty() || accountBusy_ || !ensureDaemonUsable()) return;
  windows_->clearLocationsMessage();
  if (appState_->queueFavoriteChange(id, favorite)) sendLocationFavorite(id, favorite);
}

void VeltoAppShell::sendLocationFavorite(const QString& nodeID, bool favorite) {
  const quint64 account = appState_->catalogRequestToken().generation;
  const QString expected = appState_->user().user_number;
  queueOnWorker(requestWorker_, [account, nodeID, favorite, expected](ControlWorker* w) {
    w->setNodeFavorite(account, nodeID, favorite, expected, 30000);
  });
}

void VeltoAppShell::handleWindowNodeFavoriteFinished(quint64 account, const QString& nodeID,
                                                     const NodeGroupsInfo& groups,
                                                     const NodesInfo& legacyNodes,
                                                     const QString& errorMessage) {
  if (account != appState_->catalogRequestToken().generation) return;
  if (legacyNodes.valid) {
    NodesInfo stored = appState_->nodes();
    if (stored.valid) {
      const QSet<QString> favourites = favoriteNodeIds(groups);
      QSet<QString> present;
      for (const NodeInfo& n : stored.nodes) present.insert(n.id);
      for (const NodeInfo& n : legacyNodes.nodes) {
        if (favourites.contains(n.id) && !present.contains(n.id)) {
          stored.nodes.append(n);
          present.insert(n.id);
        }
      }
      appState_->setNodes(stored);
    } else {
      appState_->setNodes(legacyNodes);
    }
  }
  const std::optional<bool> next =
      appState_->completeFavoriteChange(nodeID, errorMessage.isEmpty(), groups);
  if (!errorMessage.isEmpty()) windows_->showOperationError(errorMessage);
  if (!next.has_value()) return;
  if (!accountBusy_) {
    sendLocationFavorite(nodeID, *next);
  } else {
    appState_->completeFavoriteChange(nodeID, false, NodeGroupsInfo{});
  }
}

}  // namespace velto::gui
