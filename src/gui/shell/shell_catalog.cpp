// The catalog fetch: one nodes request, then the node groups, never both at once; a trigger that
// finds one outstanding marks a deferred refetch, run once the outstanding request has ended.
// Answers of another account generation are dropped.
#include "gui/catalog/node_in_use.h"
#include "gui/shell/app_shell.h"

namespace velto::gui {

bool VeltoAppShell::requestNodes(bool refresh) {
  if (nodesInFlight_ || groupsInFlight_) return false;
  if (refresh) {
    nodePingRoundsLeft_ = 0;
    nodePingTimer_->stop();
  }
  nodesInFlight_ = true;
  nodesRequestRefresh_ = refresh;
  nodesRequestIsPing_ = false;
  nodesRequestQuiet_ = false;
  connectedTitleAtRequest_ = connectedNodeTitle(appState_->runtime());
  nodesRequestId_ = takeRequestId();
  nodesToken_ = appState_->nextCatalogRequestToken();
  invokeWorker(catalogWorker_, "fetchNodes", nodesRequestId_, refresh ? 30000 : 1500, refresh);
  return true;
}

void VeltoAppShell::handleWindowNodesFinished(quint64 requestId, const NodesInfo& nodes,
                                              const QString& errorMessage) {
  if (requestId != nodesRequestId_) return;
  const bool refresh = nodesRequestRefresh_;
  const bool ping = nodesRequestIsPing_;
  const bool quiet = nodesRequestQuiet_;
  const QString before = connectedTitleAtRequest_;
  nodesInFlight_ = false;
  nodesRequestRefresh_ = false;
  nodesRequestIsPing_ = false;
  nodesRequestQuiet_ = false;

  if (appState_->catalogRequestToken().generation != nodesToken_.generation) {
    runDeferredCatalogRefetch();
    return;
  }
  if (!nodes.valid) {
    if (ping) {
      if (nodePingRoundsLeft_ > 0) nodePingTimer_->start(5000);
    } else if (quiet) {
      lastConnectedNodeTitle_.clear();
    } else {
      windows_->showOperationError(errorMessage.isEmpty() ? shellTr("Could not refresh locations")
                                                          : errorMessage);
    }
    runDeferredCatalogRefetch();
    return;
  }
  const bool accepted = appState_->acceptNodes(nodes, nodesToken_);
  const QString now = connectedNodeTitle(appState_->runtime());
  if (now != before && !now.isEmpty()) catalogRefetchPending_ = true;
  if (ping) {
    if (nodes.pingRunningKnown && !nodes.pingRunning) {
      nodePingRoundsLeft_ = 0;
      nodePingTimer_->stop();
    } else if (nodePingRoundsLeft_ > 0) {
      nodePingTimer_->start(5000);
    }
    runDeferredCatalogRefetch();
    return;
  }
  if (!accepted && !refresh && appState_->nodeGroups().valid) {
    runDeferredCatalogRefetch();
    return;
  }
  announceLocationsUpdated_ = refresh;
  groupsRequestQuiet_ = quiet;
  if (!groupsInFlight_) {
    groupsInFlight_ = true;
    groupsRequestId_ = takeRequestId();
    groupsToken_ = appState_->catalogRequestToken();
    invokeWorker(catalogWorker_, "fetchNodeGroups", groupsRequestId_, 1500);
  }
}

void VeltoAppShell::handleWindowNodeGroupsFinished(quint64 requestId, const NodeGroupsInfo& groups,
                                                   const QString& errorMessage) {
  if (requestId != groupsRequestId_) return;
  groupsInFlight_ = false;
  const bool announce = announceLocationsUpdated_;
  const bool quiet = groupsRequestQuiet_;
  groupsRequestQuiet_ = false;
  if (appState_->catalogRequestToken().generation != groupsToken_.generation) {
    announceLocationsUpdated_ = false;
  } else if (groups.valid) {
    groupsFailedQuietly_ = false;
    appState_->acceptNodeGroups(groups, groupsToken_);
    if (announce) {
      const NodesInfo stored = appState_->nodes();
      if (!stored.pingRunningKnown || stored.pingRunning) {
        nodePingRoundsLeft_ = 36;
        nodePingTimer_->start(5000);
      }
      windows_->showNotification(shellTr("Locations updated"), QStringLiteral("success"), 5000);
    }
    announceLocationsUpdated_ = false;
  } else {
    announceLocationsUpdated_ = false;
    if (quiet) {
      lastConnectedNodeTitle_.clear();
      groupsFailedQuietly_ = true;
    } else {
      windows_->showOperationError(errorMessage.isEmpty() ? shellTr("Could not refresh location groups")
                                                          : errorMessage);
    }
  }
  runDeferredCatalogRefetch();
}

void VeltoAppShell::runDeferredCatalogRefetch() {
  if (!catalogRefetchPending_ || nodesInFlight_ || groupsInFlight_) return;
  const bool refresh = catalogRefetchRefresh_;
  const bool quiet = catalogRefetchQuiet_;
  catalogRefetchPending_ = false;
  catalogRefetchRefresh_ = false;
  catalogRefetchQuiet_ = false;
  if (requestNodes(refresh)) {
    if (quiet && !refresh) nodesRequestQuiet_ = true;
  } else {
    catalogRefetchPending_ = true;
    catalogRefetchRefresh_ = refresh;
    catalogRefetchQuiet_ = quiet;
  }
}

}  // namespace velto::gui
