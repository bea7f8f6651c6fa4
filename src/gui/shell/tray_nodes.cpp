// The tray's "Node / Location" submenu and its two Regions submenus, and the tray's own catalog
// requests (nodes, then node groups, through the shell's first request worker).
//
// The node list is built from the stored catalog only when its submenu is about to show, and
// dropped as soon as the whole menu has closed or the catalog changes while the menu is closed;
// the Regions submenus hold their 233 countries only while the menu is open after they showed.
#include <QMetaObject>

#include "gui/catalog/countries.h"
#include "gui/catalog/node_in_use.h"
#include "gui/catalog/node_labels.h"
#include "gui/catalog/tiers.h"
#include "gui/modes/mode_helpers.h"
#include "gui/shell/tray_app.h"
#include "gui/text/tray_menu_text.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

namespace {

// Shared by fetchNodes and updateRefreshNodesEntry, so that the Refresh entry is greyed during
// exactly those operations for which a request would be refused.
bool operationRuns(bool connection, bool logout, bool mode, bool killSwitch) {
  return connection || logout || mode || killSwitch;
}

}  // namespace

// ---- the catalog requests ----

void VeltoTrayApp::refreshNodes() {
  // Without a usable daemon the click ends here, before a cooldown starts or an in-flight flag is
  // set.
  if (daemonUsable_) fetchNodes(true);
}

// Starts the first half of a two-step load. The node groups are not requested here but in
// handleNodesFinished, once the nodes have arrived, so the whole load is over only when both
// in-flight flags are false again.
void VeltoTrayApp::fetchNodes(bool refresh) {
  // Either flag means that the pair is still running. A second start would overwrite
  // nodesRequestId_, and the answer to the first request would then be dropped as unknown.
  if (nodesInFlight_ || nodeGroupsInFlight_) return;
  if (operationRuns(connectionOperationInProgress_, logoutInProgress_, modeOperationInProgress_,
                    killSwitchChangeInProgress_)) {
    return;
  }
  // Only a refresh is held back by the cooldown. A plain load, as prepareNodeMenu starts it,
  // passes even while the seconds are still counting.
  if (refresh && appState_->nodesRefreshCooldownSeconds() > 0) return;
  nodesInFlight_ = true;
  // One refresh a minute from the tray and the window together.
  if (refresh) appState_->startNodesRefreshCooldown(60);
  // Needs nodesInFlight_ and the cooldown set above, since it reads both to grey the entry.
  updateRefreshNodesEntry();
  // The placeholder exists only while the submenu has no complete catalog. With a built list there
  // is no such row, and the greyed Refresh entry is the only sign of a running request.
  if (nodesPlaceholderAction_ != nullptr) {
    nodesPlaceholderAction_->setText(refresh ? TrayMenuText::refreshingNodes()
                                             : TrayMenuText::loadingNodes());
    nodesPlaceholderAction_->setVisible(true);
  }
  // The id ties the answer to this request, and the token records the catalog generation at
  // sending. handleNodesFinished checks both, as an answer can match the id and still belong to an
  // earlier generation.
  nodesRequestId_ = takeRequestId();
  nodesRequestToken_ = appState_->nextCatalogRequestToken();
  send("fetchNodes", nodesRequestId_, refresh ? 30000 : 1500, refresh);
}

// Decides only about loads the tray starts by itself; a click on Refresh does not ask here. With
// deferCatalogWhileConnected_ unset the answer is yes at once; with it set, only while the runtime
// yields no connected node title.
bool VeltoTrayApp::catalogAutoLoadAllowed() const {
  // The shell refetches the catalog itself when the connected node changes.
  return !deferCatalogWhileConnected_ || connectedNodeTitle(appState_->runtime()).isEmpty();
}

// Ends the first half of the load. A valid answer normally leads to the node groups request; a
// failed one ends the load with a message; an answer from an older generation ends it silently.
void VeltoTrayApp::handleNodesFinished(quint64 requestId, const NodesInfo& nodes,
                                       const QString& errorMessage) {
  // An answer to an older request must not clear nodesInFlight_, because the flag now belongs to
  // the newer one.
  if (requestId != nodesRequestId_) return;
  nodesInFlight_ = false;
  // The catalog moved to another generation while the request ran, so the answer is discarded. The
  // in-flight flag is already down, and without this update the Refresh entry would keep the
  // greyed state it got at sending.
  if (appState_->catalogRequestToken().generation != nodesRequestToken_.generation) {
    updateRefreshNodesEntry();
    return;
  }
  if (nodes.valid) {
    const bool accepted = appState_->acceptNodes(nodes, nodesRequestToken_);
    // The nodes were turned down and valid groups are already stored, so the load ends without a
    // groups request. If they were turned down while no valid groups exist, the code goes on and
    // fetches the groups all the same.
    if (!accepted && appState_->nodeGroups().valid) {
      updateRefreshNodesEntry();
      // An open menu is not rebuilt under the user. refreshPending_ has the stored state applied
      // after the close, and nodeMenuDirty_ makes the next prepareNodeMenu build the list anew.
      if (menuOpen_) {
        refreshPending_ = true;
        nodeMenuDirty_ = true;
      } else if (nodesPlaceholderAction_ != nullptr) {
        // The row is only hidden here. updateNodesPlaceholder deletes it later, once nodes and
        // groups are both valid.
        nodesPlaceholderAction_->setVisible(false);
      }
      return;
    }
    if (!nodeGroupsInFlight_) {
      nodeGroupsInFlight_ = true;
      nodeGroupsRequestId_ = takeRequestId();
      // A fresh token, taken after acceptNodes, so that the groups answer is measured against the
      // generation of this moment and not that of the nodes request.
      nodeGroupsRequestToken_ = appState_->nextCatalogRequestToken();
      send("fetchNodeGroups", nodeGroupsRequestId_, 1500);
    }
    return;
  }
  updateRefreshNodesEntry();
  // The error goes into the placeholder row if there is one. A built list has no row for it, so
  // the user gets a notification instead.
  if (nodesPlaceholderAction_ != nullptr) {
    setDataText(nodesPlaceholderAction_,
                errorMessage.isEmpty() ? TrayMenuText::couldNotLoadNodes() : errorMessage);
    nodesPlaceholderAction_->setVisible(true);
  } else {
    notify(TrayMenuText::appName(),
           errorMessage.isEmpty() ? TrayMenuText::couldNotRefreshNodes() : errorMessage);
  }
}

// Ends the second half of the load. Accepted groups need no menu work here; a failure is reported
// the same way as in handleNodesFinished.
void VeltoTrayApp::handleNodeGroupsFinished(quint64 requestId, const NodeGroupsInfo& groups,
                                            const QString& errorMessage) {
  if (requestId != nodeGroupsRequestId_) return;
  nodeGroupsInFlight_ = false;
  // Done before the generation check, so that every answer with the right id brings the Refresh
  // entry up to date, even one that is then discarded.
  updateRefreshNodesEntry();
  if (appState_->catalogRequestToken().generation != nodeGroupsRequestToken_.generation) return;
  if (groups.valid) {
    appState_->acceptNodeGroups(groups, nodeGroupsRequestToken_);
    return;
  }
  if (nodesPlaceholderAction_ != nullptr) {
    setDataText(nodesPlaceholderAction_, errorMessage.isEmpty()
                                             ? TrayMenuText::couldNotLoadNodeGroups()
                                             : errorMessage);
    nodesPlaceholderAction_->setVisible(true);
    return;
  }
  notify(TrayMenuText::appName(),
         errorMessage.isEmpty() ? TrayMenuText::couldNotRefreshNodeGroups() : errorMessage);
  // A failed refresh leaves an earlier complete catalog in place. The submenu is brought back in
  // line with it, at once if the menu is closed and otherwise after it closes.
  if (appState_->nodes().valid && appState_->nodeGroups().valid) {
    if (menuOpen_) {
      refreshPending_ = true;
    } else {
      refreshNodeMenu();
    }
  }
}

// The argument is not used: updateRefreshNodesEntry reads the remaining seconds from appState_
// itself.
void VeltoTrayApp::handleNodesRefreshCooldownChanged(int) { updateRefreshNodesEntry(); }

// ---- the node submenu ----

void VeltoTrayApp::prepareNodeMenu() {
  // Nodes without groups, or groups without nodes, count as nothing stored, because the list needs
  // both.
  const bool stored = appState_->nodes().valid && appState_->nodeGroups().valid;
  // If this starts a request, nodesInFlight_ is already set when the menu is built below, and the
  // placeholder reads as loading instead of not loaded.
  if (!stored && !nodesInFlight_ && !nodeGroupsInFlight_ && catalogAutoLoadAllowed()) {
    fetchNodes(false);
  }
  // A clean, expanded list with its header in place is kept, so showing the submenu again while
  // the main menu stays open costs no new build. A list that is not expanded is always built
  // again.
  if (nodeMenuDirty_ || !nodeMenuExpanded_ || currentNodeAction_ == nullptr ||
      refreshNodesAction_ == nullptr) {
    rebuildNodeMenu();
  }
}

// Empties the submenu and leaves the part that all its forms share: the current location, the
// Refresh entry and a separator. The callers append either a placeholder or the list after it.
void VeltoTrayApp::resetNodeMenuHeader() {
  // The pointers are dropped before nodeMenu_->clear() deletes the actions behind them. Other
  // methods test them for null and would otherwise touch freed objects.
  currentNodeAction_ = nullptr;
  refreshNodesAction_ = nullptr;
  nodesPlaceholderAction_ = nullptr;
  // Submenus go later: Qt may still be dispatching an event to one of them.
  for (QMenu* sub : nodeMenu_->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
    clearMenuRecursively(sub);
    nodeMenu_->removeAction(sub->menuAction());
    // Detached at once, although the deletion waits for the event loop. A second reset before then
    // would otherwise find the same submenu among the children again.
    sub->setParent(nullptr);
    sub->deleteLater();
  }
  nodeMenu_->clear();
  currentNodeAction_ = nodeMenu_->addAction(TrayMenuText::currentLoading());
  // This entry only informs and cannot be clicked. Its loading text is replaced right away by
  // whatever the stored state gives.
  currentNodeAction_->setEnabled(false);
  setDataText(currentNodeAction_, currentLocationMenuText(appState_->runtime(), appState_->nodes(),
                                                          appState_->nodeGroups()));
  refreshNodesAction_ = nodeMenu_->addAction(trayTr("Refresh Nodes"));
  connect(refreshNodesAction_, &QAction::triggered, this, &VeltoTrayApp::refreshNodes);
  nodeMenu_->addSeparator();
  updateRefreshNodesEntry();
}

// Brings the submenu down to header and placeholder without building a list. The dirty mark leaves
// that work to prepareNodeMenu, so a closed menu holds no node entries.
void VeltoTrayApp::collapseNodeMenu() {
  resetNodeMenuHeader();
  updateNodesPlaceholder(appState_->nodes());
  nodeMenuDirty_ = true;
  nodeMenuExpanded_ = false;
}

// Builds the whole submenu from copies of the stored catalog. The result has one of four forms: a
// placeholder while half the catalog is missing, one submenu per tab, a single submenu with all
// nodes when there are no tabs, or a disabled note when there are no nodes either.
void VeltoTrayApp::rebuildNodeMenu() {
  resetNodeMenuHeader();
  const NodesInfo nodes = appState_->nodes();
  const NodeGroupsInfo groups = appState_->nodeGroups();
  if (!nodes.valid || !groups.valid) {
    updateNodesPlaceholder(nodes);
    nodeMenuDirty_ = false;
    nodeMenuExpanded_ = false;
    return;
  }
  // An index for the length of this build, read by lookupNode while tabs and groups refer to nodes
  // by id. Nodes without an id are left out, and for a repeated id the last one wins.
  buildNodesById_.clear();
  buildNodesById_.reserve(nodes.nodes.size());
  for (const NodeInfo& node : nodes.nodes) {
    if (!node.id.isEmpty()) buildNodesById_.insert(node.id, node);
  }
  const QStringList active = activeNodeIds(nodes);
  if (!groups.tabs.isEmpty()) {
    for (const CatalogTabInfo& tab : tabsInTierOrder(groups.tabs)) {
      QMenu* sub = nodeMenu_->addMenu(mnemonicSafeText(tierTitle(tab.group_type)));
      sub->menuAction()->setCheckable(true);
      sub->menuAction()->setChecked(tabContainsAnyNode(tab, active));
      addTabEntries(sub, tab);
      // A disabled note keeps an empty tab from opening as a submenu with nothing in it.
      if (sub->actions().isEmpty()) sub->addAction(TrayMenuText::noNodes())->setEnabled(false);
    }
    nodeMenuExpanded_ = true;
  } else if (!nodes.nodes.isEmpty()) {
    QMenu* sub = nodeMenu_->addMenu(TrayMenuText::allNodes());
    sub->menuAction()->setCheckable(true);
    bool any = false;
    for (const NodeInfo& node : nodes.nodes) any = any || active.contains(node.id);
    sub->menuAction()->setChecked(any);
    // There is no group around these nodes, so an empty fold is passed and no country counts as
    // already named by a parent.
    for (const NodeInfo& node : nodes.nodes) addNodeEntry(sub, node.id, GroupCountryFold{});
    nodeMenuExpanded_ = true;
  } else {
    nodeMenu_->addAction(TrayMenuText::noCachedNodes())->setEnabled(false);
    // Left unexpanded, so releaseSubmenus has nothing to collapse and the next showing builds
    // again.
    nodeMenuExpanded_ = false;
  }
  // The entries keep their own ids and texts, so the node copies can go as soon as the list
  // stands.
  buildNodesById_.clear();
  nodeMenuDirty_ = false;
}

// Fixes the order within a tab: group submenus, then groups shown as a single node, then loose
// nodes. For groups G (a submenu), H (a single node) and favourites F with subgroups X (a submenu)
// and Y (a single node), tab node n1 and node n2 in F, the menu reads G, X, H, Y, n1, n2.
void VeltoTrayApp::addTabEntries(QMenu* menu, const CatalogTabInfo& tab) {
  const GroupCountryFold empty;
  // A favourites group is never a submenu: its content is spread into the tab, after the
  // tab's own entries of each kind.
  for (const NodeGroupInfo& group : tab.groups) {
    if (isFavoritesGroup(tab, group)) {
      for (const NodeGroupInfo& sub : group.subgroups) {
        if (!isSingleNodeCountryGroup(sub)) addGroupEntry(menu, sub, empty);
      }
    } else if (!isSingleNodeCountryGroup(group)) {
      addGroupEntry(menu, group, empty);
    }
  }
  for (const NodeGroupInfo& group : tab.groups) {
    if (isFavoritesGroup(tab, group)) {
      for (const NodeGroupInfo& sub : group.subgroups) {
        if (isSingleNodeCountryGroup(sub)) addGroupEntry(menu, sub, empty);
      }
    } else if (isSingleNodeCountryGroup(group)) {
      addGroupEntry(menu, group, empty);
    }
  }
  for (const QString& id : tab.node_ids) addNodeEntry(menu, id, empty);
  for (const NodeGroupInfo& group : tab.groups) {
    if (!isFavoritesGroup(tab, group)) continue;
    for (const QString& id : group.node_ids) addNodeEntry(menu, id, empty);
  }
}

// Calls itself for nested groups. A single-node country group ends the recursion as one clickable
// entry, whose label is made from both the group and its node; any other group becomes a submenu.
void VeltoTrayApp::addGroupEntry(QMenu* menu, const NodeGroupInfo& group,
                                 const GroupCountryFold& parentState) {
  if (isSingleNodeCountryGroup(group)) {
    const QString id = group.node_ids.value(0);
    const NodeInfo node = lookupNode(id);
    addNodeAction(menu, node, id, nodeMenuLabel(group, node));
    return;
  }
  QMenu* sub = menu->addMenu(mnemonicSafeText(groupDisplayName(group)));
  sub->menuAction()->setCheckable(true);
  sub->menuAction()->setChecked(groupContainsAnyNode(group, activeNodeIds(appState_->nodes())));
  // The country state grows on the way down. Each child gets the parents' state folded with this
  // group, and addNodeEntry uses it to tell nodeLabel whether the node's country matches the
  // surrounding groups.
  const GroupCountryFold state = foldGroupCountry(parentState, group);
  for (const NodeGroupInfo& child : group.subgroups) {
    if (!isSingleNodeCountryGroup(child)) addGroupEntry(sub, child, state);
  }
  for (const NodeGroupInfo& child : group.subgroups) {
    if (isSingleNodeCountryGroup(child)) addGroupEntry(sub, child, state);
  }
  for (const QString& id : group.node_ids) addNodeEntry(sub, id, state);
  if (sub->actions().isEmpty()) sub->addAction(TrayMenuText::noNodes())->setEnabled(false);
}

void VeltoTrayApp::addNodeEntry(QMenu* menu, const QString& nodeId,
                                const GroupCountryFold& state) {
  // An id that is not in the index yields a default NodeInfo. The entry is still added, and
  // addNodeAction decides how it looks.
  const NodeInfo node = lookupNode(nodeId);
  addNodeAction(menu, node, nodeId,
                nodeLabel(node, nodeMatchesGroupCountry(state, node), appState_->nodeGroups()));
}

void VeltoTrayApp::addNodeAction(QMenu* menu, const NodeInfo& node, const QString& nodeId,
                                 const QString& label) {
  const NodeMenuMarker marker = nodeMenuMarker(node, appState_->nodes());
  // An empty label means there is nothing to show but the id: for id "n7" the text is "[n7]
  // unavailable", without the marker's suffix.
  const QString text = label.isEmpty() ? QStringLiteral("[%1] unavailable").arg(nodeId)
                                       : label + marker.suffix;
  QAction* entry = menu->addAction(mnemonicSafeText(text));
  entry->setEnabled(node.valid && !node.id.isEmpty());
  // Only the node in use becomes checkable, so the other entries carry no check state at all.
  if (marker.current) {
    entry->setCheckable(true);
    entry->setChecked(true);
  }
  // The connect request gets the text as the user reads it, not its menu form.
  connect(entry, &QAction::triggered, this,
          [this, nodeId, text] { requestNodeConnect(nodeId, text); });
}

// Gives results only while rebuildNodeMenu runs. Before and after, the index is empty and each id
// returns a default node.
NodeInfo VeltoTrayApp::lookupNode(const QString& id) const {
  return buildNodesById_.value(id, NodeInfo{});
}

void VeltoTrayApp::requestNodeConnect(const QString& nodeID, const QString& label) {
  if (!nodeID.isEmpty()) emit connectNodeRequested(nodeID, label);
}

// Keeps the rule that the placeholder row exists exactly while nodes or groups are missing. A new
// row is appended at the end, so it lands below the header when called after resetNodeMenuHeader.
void VeltoTrayApp::updateNodesPlaceholder(const NodesInfo& nodes) {
  const bool ready = nodes.valid && appState_->nodeGroups().valid;
  if (ready) {
    if (nodesPlaceholderAction_ != nullptr) {
      nodeMenu_->removeAction(nodesPlaceholderAction_);
      // removeAction only takes the row out of the menu and does not delete it. The pointer is
      // cleared too, because the request handlers test it to choose between row and notification.
      delete nodesPlaceholderAction_;
      nodesPlaceholderAction_ = nullptr;
    }
    return;
  }
  if (nodesPlaceholderAction_ == nullptr) {
    nodesPlaceholderAction_ = nodeMenu_->addAction(QString());
    nodesPlaceholderAction_->setEnabled(false);
  }
  nodesPlaceholderAction_->setText(nodesInFlight_ || nodeGroupsInFlight_
                                       ? TrayMenuText::loadingNodes()
                                       : TrayMenuText::nodesNotLoaded());
}

void VeltoTrayApp::updateRefreshNodesEntry() {
  if (refreshNodesAction_ == nullptr) return;
  const int s = appState_->nodesRefreshCooldownSeconds();
  // With 42 seconds left the entry reads "Refresh Nodes (42s)" and is greyed; at 0 it returns to
  // the plain text.
  refreshNodesAction_->setText(s == 0 ? trayTr("Refresh Nodes")
                                      : trayTr("Refresh Nodes (%1s)").arg(s));
  // Covers the conditions under which refreshNodes and fetchNodes would return without sending, so
  // an enabled entry does start a request.
  refreshNodesAction_->setEnabled(
      daemonUsable_ && appState_->runtime().valid &&
      !operationRuns(connectionOperationInProgress_, logoutInProgress_, modeOperationInProgress_,
                     killSwitchChangeInProgress_) &&
      !nodesInFlight_ && !nodeGroupsInFlight_ && s == 0);
}

// ---- the release after the menu closed ----

int VeltoTrayApp::countMenuEntries(const QMenu* menu) {
  if (menu == nullptr) return 0;
  int count = 0;
  // Separators and the entries that open submenus count as well. Two entries, a separator and one
  // submenu with two nodes give 3 + 1 + 2 = 6. Entries without a submenu pass null and add 0.
  for (const QAction* a : menu->actions()) count += 1 + countMenuEntries(a->menu());
  return count;
}

// Deletes the actions from the innermost menu outwards, but leaves the QMenu objects themselves.
// resetNodeMenuHeader disposes of the direct submenus, and those nested in them go as their
// children.
void VeltoTrayApp::clearMenuRecursively(QMenu* menu) {
  for (QMenu* sub : menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
    clearMenuRecursively(sub);
  }
  menu->clear();
}

// Called when no menu is showing any more. The entries are counted only with the memory log on, as
// that walks the full menus twice.
void VeltoTrayApp::releaseSubmenus() {
  const bool logging = isGuiMemoryLogEnabled();
  int nodesBefore = 0;
  int proxyBefore = 0;
  int veltoBefore = 0;
  // Copied now, because collapseNodeMenu resets the flag before the log line is written.
  const bool expanded = nodeMenuExpanded_;
  qsizetype catalogNodes = 0;
  if (logging) {
    nodesBefore = countMenuEntries(nodeMenu_);
    proxyBefore = countMenuEntries(proxyRegionsMenu_);
    veltoBefore = countMenuEntries(veltoRegionsMenu_);
    const NodesInfo nodes = appState_->nodes();
    catalogNodes = nodes.valid ? nodes.nodes.size() : 0;
  }
  if (nodeMenuExpanded_) collapseNodeMenu();
  // A non-null None entry means that ensureRegionMenu has filled the menu. Every pointer into it
  // is dropped before clear() deletes the actions, and the null tells ensureRegionMenu to fill it
  // again next time.
  if (proxyRegionNoneAction_ != nullptr) {
    proxyRegionNoneAction_ = nullptr;
    proxyRegionSeparator_ = nullptr;
    proxyRegionActions_.clear();
    proxyRegionsMenu_->clear();
  }
  if (veltoRegionNoneAction_ != nullptr) {
    veltoRegionNoneAction_ = nullptr;
    veltoRegionSeparator_ = nullptr;
    veltoRegionActions_.clear();
    veltoRegionsMenu_->clear();
  }
  if (logging) {
    writeGuiMemoryLog(
        QStringLiteral("tray submenu release: nodes expanded=%1 actions %2->%3 (catalog nodes=%4); "
                       "proxy regions %5->%6; veltovpn regions %7->%8")
            .arg(expanded ? 1 : 0)
            .arg(nodesBefore)
            .arg(countMenuEntries(nodeMenu_))
            .arg(catalogNodes)
            .arg(proxyBefore)
            .arg(countMenuEntries(proxyRegionsMenu_))
            .arg(veltoBefore)
            .arg(countMenuEntries(veltoRegionsMenu_)));
  }
}

// ---- the Regions submenus ----

QString VeltoTrayApp::regionEntryText(const QString& text, bool chosen) {
  // The ideographic space keeps the labels aligned with the check-marked one.
  return QStringLiteral("%1 %2").arg(chosen ? QChar(0x2713) : QChar(0x3000), text);
}

void VeltoTrayApp::ensureRegionMenu(bool velto) {
  // A reference to the member, so the assignment further down stores the new action there. It
  // doubles as the mark that the menu is filled, which makes repeated calls harmless.
  QAction*& none = velto ? veltoRegionNoneAction_ : proxyRegionNoneAction_;
  if (none != nullptr) return;
  QMenu* menu = velto ? veltoRegionsMenu_ : proxyRegionsMenu_;
  QList<QAction*>& entries = velto ? veltoRegionActions_ : proxyRegionActions_;
  // Captured by value in each connection below, since the entries live on after this function has
  // returned. An empty code stands for the None entry.
  const auto choose = [this, velto](const QString& code) {
    if (velto) {
      setVeltoSplitRegion(code);
    } else {
      setProxyRoutingRegion(code);
    }
  };
  none = menu->addAction(regionEntryText(TrayMenuText::none(), false));
  connect(none, &QAction::triggered, this, [choose] { choose(QString()); });
  (velto ? veltoRegionSeparator_ : proxyRegionSeparator_) = menu->addSeparator();
  const QList<CountryEntry> countries = countryList();
  entries.reserve(countries.size());
  for (const CountryEntry& row : countries) {
    QAction* entry = menu->addAction(mnemonicSafeText(countryLabel(row)));
    // updateRegionMarks reads the code back from here, so the texts can be rewritten without
    // keeping a second list.
    entry->setData(row.code);
    const QString code = row.code;
    connect(entry, &QAction::triggered, this, [choose, code] { choose(code); });
    entries.append(entry);
  }
  // Gives all entries their aligned form, with None marked for the empty selection. The real
  // selection comes through updateVeltoRegionMarks or updateProxyRegionMarks.
  updateRegionMarks(velto, {});
}

void VeltoTrayApp::updateRegionMarks(bool velto, const QStringList& codes) {
  QAction* none = velto ? veltoRegionNoneAction_ : proxyRegionNoneAction_;
  QAction* separator = velto ? veltoRegionSeparator_ : proxyRegionSeparator_;
  // Returns while the menu is empty, which lets refreshModeEntries call this on each update
  // without filling a menu nobody has opened.
  if (none == nullptr || separator == nullptr) return;
  const QList<QAction*>& entries = velto ? veltoRegionActions_ : proxyRegionActions_;
  // None is marked only if nothing is left after normalizing. The comparison below is
  // case-sensitive and so depends on the normalized form matching the codes stored in the entries.
  const QStringList selected = normalizedRegionCodes(codes);
  none->setText(regionEntryText(TrayMenuText::none(), selected.isEmpty()));
  separator->setVisible(!entries.isEmpty());
  for (QAction* entry : entries) {
    const QString code = entry->data().toString();
    entry->setVisible(true);
    entry->setText(mnemonicSafeText(regionEntryText(countryLabelForCode(code),
                                                    selected.contains(code, Qt::CaseSensitive))));
  }
}

void VeltoTrayApp::updateVeltoRegionMarks() {
  updateRegionMarks(true, selectedRegions(veltoSplitProfileForEdit()));
}

// Takes the profile from the same helper as the submenu's title in refreshModeEntries, so that
// marks and summary describe the same selection.
void VeltoTrayApp::updateProxyRegionMarks() {
  updateRegionMarks(false, selectedRegions(currentProxySplitProfile(
                               appState_->runtime().mode, proxySplitProfileForEdit(QString()))));
}

}  // namespace velto::gui
