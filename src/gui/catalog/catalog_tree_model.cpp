/*
 * Builds the tree of tabs, groups and nodes from a catalog snapshot and serves it through the Qt
 * item-model interface. A rebuild replaces all items inside a model reset: addTab and addGroup
 * descend the catalog, fillNode sets the state of a node row, and the returned bool carries
 * "contains the connected node" back up to the ancestors. Model indexes hold raw pointers to items
 * owned by root_, so they are valid only until the next rebuild. Favourites and the connected
 * match are kept outside the items, survive a rebuild, and are announced through dataChanged.
 */
#include "gui/catalog/catalog_tree_model.h"

#include <QCoreApplication>

#include <algorithm>
#include <functional>

#include "gui/catalog/catalog_search.h"
#include "gui/catalog/countries.h"
#include "gui/catalog/node_labels.h"
#include "gui/catalog/tiers.h"

namespace velto::gui {
namespace {

// The parent owns the new item, and the returned pointer is borrowed. It stays valid while further
// siblings are added, because the vector moves the unique_ptrs and not the items. The search text
// is lowered here since the search terms are lower-case and compared case-sensitively.
CatalogTreeItem* appendChildItem(CatalogTreeItem* parent, CatalogTreeItem::Kind kind,
                                 const QString& title, const QString& searchText) {
  auto item = std::make_unique<CatalogTreeItem>();
  item->kind = kind;
  item->title = title;
  item->searchText = searchText.toLower();
  item->parent = parent;
  // Taken before push_back, when the current size equals the index the new item will get.
  item->row = int(parent->children.size());
  parent->children.push_back(std::move(item));
  return parent->children.back().get();
}

QString unavailableNodeTitle(const QString& id) {
  return QStringLiteral("[%1] unavailable").arg(id);
}

// Both conditions are needed before an ID may mark rows as in use.
bool hasNodeId(const NodeInfo& node) { return node.valid && !node.id.isEmpty(); }

}  // namespace

QString catalogItemKindName(CatalogTreeItem::Kind kind) {
  switch (kind) {
    case CatalogTreeItem::Root:
      return QStringLiteral("root");
    case CatalogTreeItem::Tab:
      return QStringLiteral("tab");
    case CatalogTreeItem::SmartConnect:
      return QStringLiteral("smart-connect");
    case CatalogTreeItem::Group:
      return QStringLiteral("group");
    case CatalogTreeItem::Node:
      return QStringLiteral("node");
  }
  // Reached only for a value outside the enumerators, for example one produced by a cast.
  return {};
}

// Lookup data shared by the add functions during one rebuild. It refers to the caller's groups
// rather than copying them, so it must not outlive that call.
struct CatalogTreeModel::BuildState {
  const NodeGroupsInfo& groups;
  QHash<QString, NodeInfo> nodesById;  // exact IDs
  QSet<QString> inUseIds;
  QSet<QString> connectedIds;
  QSet<QString> catalogFavorites;
  // An unknown ID gives a default-constructed NodeInfo, which the callers turn into an
  // "unavailable" title when no text results.
  NodeInfo lookup(const QString& id) const { return nodesById.value(id); }
};

// An empty root exists from the start, so rowCount() and index() work before the first rebuild.
CatalogTreeModel::CatalogTreeModel(QObject* parent)
    : QAbstractItemModel(parent), root_(std::make_unique<CatalogTreeItem>()) {}

CatalogTreeModel::~CatalogTreeModel() = default;

// The whole replacement happens between beginResetModel and endResetModel, because all existing
// indexes point at items that are about to be destroyed.
void CatalogTreeModel::rebuild(const NodeGroupsInfo& groups, const NodesInfo& nodes) {
  beginResetModel();
  auto root = std::make_unique<CatalogTreeItem>();
  BuildState state{groups, {}, {}, {}, favoriteNodeIds(groups)};
  for (const NodeInfo& node : nodes.nodes) {
    if (!node.id.isEmpty()) state.nodesById.insert(node.id, node);
  }
  // A connected node takes precedence over a selected one and enters both sets, so its row is
  // flagged as selected and as connected. The selected node is used only when nothing is
  // connected, and then only the selected flag is set.
  if (hasNodeId(nodes.connected)) {
    state.inUseIds.insert(nodes.connected.id);
    state.connectedIds.insert(nodes.connected.id);
  } else if (hasNodeId(nodes.selected)) {
    state.inUseIds.insert(nodes.selected.id);
  }
  // The swap comes before the tabs are added because addTab attaches to root_. The old tree moves
  // into the local variable and is freed before the reset ends. If groups is not valid, the model
  // stays empty.
  std::swap(root_, root);
  if (groups.valid) {
    for (const CatalogTabInfo& tab : groups.tabs) addTab(state, tab);
  }
  root.reset();
  endResetModel();
}

// Makes several passes over the groups so that larger groups come first, then single-node groups,
// then the tab's own nodes, then nodes held directly by a favourites group.
// SearchIndexBuilder::tab follows the same order.
bool CatalogTreeModel::addTab(BuildState& state, const CatalogTabInfo& tab) {
  const QString title = tierTitle(tab.group_type);
  CatalogTreeItem* item = appendChildItem(root_.get(), CatalogTreeItem::Tab, title,
                                          tierSearchText(tab.group_type, title));
  item->smartSelector = tabSmartSelector(tab.group_type);
  // Refers to a string inside the heap-allocated item, so it remains valid while children are
  // added.
  const QString& selector = item->smartSelector;
  bool contains = false;
  for (const NodeGroupInfo& group : tab.groups) {
    // The favourites group gets no row of its own; its subgroups are attached straight to the tab.
    if (isFavoritesGroup(tab, group)) {
      for (const NodeGroupInfo& sub : group.subgroups) {
        // The compound assignment evaluates the call every time. A short-circuiting || would stop
        // creating rows once the connected node had been found.
        if (!isSingleNodeCountryGroup(sub)) contains |= addGroup(state, item, sub, selector, {});
      }
    } else if (!isSingleNodeCountryGroup(group)) {
      contains |= addGroup(state, item, group, selector, {});
    }
  }
  for (const NodeGroupInfo& group : tab.groups) {
    if (isFavoritesGroup(tab, group)) {
      for (const NodeGroupInfo& sub : group.subgroups) {
        if (isSingleNodeCountryGroup(sub)) contains |= addSingleNodeGroup(state, item, sub);
      }
    } else if (isSingleNodeCountryGroup(group)) {
      contains |= addSingleNodeGroup(state, item, group);
    }
  }
  for (const QString& id : tab.node_ids) contains |= addNode(state, item, id, {});
  for (const NodeGroupInfo& group : tab.groups) {
    if (!isFavoritesGroup(tab, group)) continue;
    for (const QString& id : group.node_ids) contains |= addNode(state, item, id, {});
  }
  item->containsConnected = contains;
  // The Smart Connect row exists only for a tab that has both a selector and at least one child.
  // Its search text is empty, so a term from a query does not match it.
  if (!selector.isEmpty() && !item->children.empty()) {
    CatalogTreeItem* smart =
        appendChildItem(item, CatalogTreeItem::SmartConnect,
                        QCoreApplication::translate("LocationsPage", "Smart Connect"), QString());
    smart->smartSelector = selector;
    // Moves the row just appended to the front and keeps the others in order: [A, B, Smart]
    // becomes [Smart, A, B].
    std::rotate(item->children.begin(), item->children.end() - 1, item->children.end());
    // The rotation leaves the stored rows stale, here 2, 0, 1 for A, B, Smart shifted by one
    // place, so all are renumbered. parent() and emitFavoriteDataChanged build indexes from this
    // field.
    for (size_t i = 0; i < item->children.size(); ++i) item->children[i]->row = int(i);
  }
  return contains;
}

// The tab selector is handed down unchanged through all levels, while the country fold is extended
// at each one. The result tells the parent whether the connected node lies anywhere below.
bool CatalogTreeModel::addGroup(BuildState& state, CatalogTreeItem* parent,
                                const NodeGroupInfo& group, const QString& tabSelector,
                                const GroupCountryFold& fold) {
  if (isSingleNodeCountryGroup(group)) return addSingleNodeGroup(state, parent, group);
  const QString name = groupDisplayName(group);
  CatalogTreeItem* item =
      appendChildItem(parent, CatalogTreeItem::Group, name, groupSearchText(group, name));
  item->smartSelector = groupSmartSelector(tabSelector, group);
  bool ok = false;
  const qint64 id = group.id.trimmed().toLongLong(&ok, 10);
  // A group can be targeted by ID only if the tab has a selector and the ID parses as a positive
  // decimal number. With tab selector "T" and ID " 42 " both selectors become "T:#42". With ID "0"
  // or "abc", groupSelector stays empty and smartSelector keeps the value from groupSmartSelector.
  if (!tabSelector.isEmpty() && ok && id > 0) {
    item->groupSelector = tabSelector + QStringLiteral(":#") + group.id.trimmed();
    item->smartSelector = item->groupSelector;
  }
  // Groups below level 2 get no flag. A code absent from the country table gives an empty flag
  // code too.
  if (group.level >= 2) item->flagCode = findCountry(group.code).code;
  const GroupCountryFold childFold = foldGroupCountry(fold, group);
  bool contains = false;
  for (const NodeGroupInfo& sub : group.subgroups) {
    if (!isSingleNodeCountryGroup(sub))
      contains |= addGroup(state, item, sub, tabSelector, childFold);
  }
  for (const NodeGroupInfo& sub : group.subgroups) {
    if (isSingleNodeCountryGroup(sub)) contains |= addSingleNodeGroup(state, item, sub);
  }
  for (const QString& id : group.node_ids) contains |= addNode(state, item, id, childFold);
  item->containsConnected = contains;
  return contains;
}

// Shows the group as a plain node row under the parent, with no group row in between. The caller
// must have checked isSingleNodeCountryGroup, since first() needs a non-empty list.
bool CatalogTreeModel::addSingleNodeGroup(BuildState& state, CatalogTreeItem* parent,
                                          const NodeGroupInfo& group) {
  const QString id = group.node_ids.first();
  const NodeInfo node = state.lookup(id);
  QString title = singleNodeGroupText(group, node);
  if (title.isEmpty()) title = unavailableNodeTitle(id);
  // The row stands for both group and node, so it has to be found by the text of either. The
  // two-argument arg() substitutes in one pass, so a "%2" inside the group text is left alone.
  const QString search = QStringLiteral("%1 %2").arg(
      groupSearchText(group, groupDisplayName(group)), nodeSearchText(id, state.nodesById, title));
  CatalogTreeItem* item = appendChildItem(parent, CatalogTreeItem::Node, title, search);
  return fillNode(state, item, id);
}

// The fold lets nodeItemText know whether the node's country matches the one given by the
// enclosing groups.
bool CatalogTreeModel::addNode(BuildState& state, CatalogTreeItem* parent, const QString& nodeId,
                               const GroupCountryFold& fold) {
  const NodeInfo node = state.lookup(nodeId);
  QString title = nodeItemText(node, nodeMatchesGroupCountry(fold, node), state.groups);
  if (title.isEmpty()) title = unavailableNodeTitle(nodeId);
  CatalogTreeItem* item = appendChildItem(parent, CatalogTreeItem::Node, title,
                                          nodeSearchText(nodeId, state.nodesById, title));
  return fillNode(state, item, nodeId);
}

// Common last step for both kinds of node row, so their flags cannot drift apart. Its result
// starts the containsConnected chain that the groups and the tab accumulate.
bool CatalogTreeModel::fillNode(BuildState& state, CatalogTreeItem* item, const QString& nodeId) {
  const NodeInfo node = state.lookup(nodeId);
  item->nodeId = nodeId;
  item->badges = nodeTagLabels(node);
  // Accepts any two-letter code, even one missing from the country table; anything else becomes
  // "unknown", so a node row always has a flag code.
  item->flagCode = normalizeCountryCode(node.region);
  if (item->flagCode.isEmpty()) item->flagCode = QStringLiteral("unknown");
  item->signalLevel = node.signalLevel;
  item->pingMs = node.pingMs;
  item->selected = state.inUseIds.contains(nodeId);
  item->connected = state.connectedIds.contains(nodeId);
  item->containsConnected = item->connected;
  item->catalogFavorite = state.catalogFavorites.contains(nodeId);
  return item->containsConnected;
}

// The new value is stored before the signal goes out, because receivers call data() while handling
// it and must see the new state. The old value is copied first so that the rows losing the mark
// can be found.
void CatalogTreeModel::setConnectedMatch(const QString& match) {
  if (match == connectedMatch_) return;
  const QString old = connectedMatch_;
  connectedMatch_ = match;
  emitConnectedMatchDataChanged(old, match);
}

void CatalogTreeModel::emitConnectedMatchDataChanged(const QString& oldMatch,
                                                     const QString& newMatch) {
  // These are the roles whose values are derived from connectedMatch_; the last two both return
  // markerText().
  const QList<int> roles{ConnectedTargetRole, Qt::ToolTipRole, Qt::AccessibleDescriptionRole};
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int row = 0; row < rowCount(parent); ++row) {
      const QModelIndex child = index(row, 0, parent);
      const auto* item = static_cast<const CatalogTreeItem*>(child.internalPointer());
      const QString target = targetSelector(*item);
      // Touches rows that matched before or match now. The empty check is needed because rows
      // without a target would otherwise equal an empty old or new match.
      if (!target.isEmpty() && (target == oldMatch || target == newMatch)) {
        emit dataChanged(child, child, roles);
      }
      // Only tabs and groups are descended into, as Smart Connect and node rows have no children.
      if (item->kind == CatalogTreeItem::Tab || item->kind == CatalogTreeItem::Group) walk(child);
    }
  };
  walk(QModelIndex());
}

void CatalogTreeModel::setFavoriteNodeIds(const QSet<QString>& ids) {
  if (ids == favoriteIds_) return;
  // Symmetric difference: going from {a, b} to {b, c} gives {a, c}, so rows for b are not
  // repainted.
  const QSet<QString> changed = (favoriteIds_ - ids) | (ids - favoriteIds_);
  favoriteIds_ = ids;
  for (const QString& id : changed) {
    if (!id.isEmpty()) emitFavoriteDataChanged(id);
  }
}

// Does not stop at the first hit, because one node may be listed under several tabs or groups and
// each of its rows needs the signal.
void CatalogTreeModel::emitFavoriteDataChanged(const QString& nodeId) {
  std::function<void(CatalogTreeItem*)> walk = [&](CatalogTreeItem* item) {
    if (item->kind == CatalogTreeItem::Node && item->nodeId == nodeId && item->parent) {
      const QModelIndex at = createIndex(item->row, 0, item);
      emit dataChanged(at, at, {FavoriteRole});
    }
    for (const auto& child : item->children) walk(child.get());
  };
  walk(root_.get());
}

// Tab and node rows have an empty groupSelector and so are never a target, even though a tab does
// carry a smartSelector.
QString CatalogTreeModel::targetSelector(const CatalogTreeItem& item) const {
  return item.kind == CatalogTreeItem::SmartConnect ? item.smartSelector : item.groupSelector;
}

// The order of the checks sets the priority. A connected node is also flagged as selected, so
// "Connected server" must be tested before "Selected server".
QVariant CatalogTreeModel::markerText(const CatalogTreeItem& item) const {
  const QString target = targetSelector(item);
  const bool isTarget = !target.isEmpty() && target == connectedMatch_;
  const auto tr = [](const char* text) {
    return QCoreApplication::translate("CatalogTreeModel", text);
  };
  if (item.kind == CatalogTreeItem::SmartConnect) {
    if (isTarget) return tr("Connected server");
    const QString tab = item.parent ? item.parent->title : QString();
    return QCoreApplication::translate("LocationsPage", "Connect auto-selected server in %1")
        .arg(tab);
  }
  if (item.connected || isTarget) return tr("Connected server");
  // On a node row this flag equals connected, so this text reaches only tabs and groups.
  if (item.containsConnected) return tr("Contains connected server");
  if (item.selected) return tr("Selected server");
  return {};
}

// The item pointer is stored in the index, and the other methods cast it straight back. Indexes
// from another model must therefore not be passed in. Out-of-range rows and columns give an
// invalid index.
QModelIndex CatalogTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  const CatalogTreeItem* item = parent.isValid()
                                    ? static_cast<const CatalogTreeItem*>(parent.internalPointer())
                                    : root_.get();
  if (parent.isValid() && parent.column() != 0) return {};
  if (row >= int(item->children.size())) return {};
  return createIndex(row, 0, item->children[size_t(row)].get());
}

QModelIndex CatalogTreeModel::parent(const QModelIndex& index) const {
  if (!index.isValid()) return {};
  const auto* item = static_cast<const CatalogTreeItem*>(index.internalPointer());
  CatalogTreeItem* parent = item->parent;
  // The root is never exposed as an index, so top-level tabs report an invalid parent.
  if (parent == nullptr || parent == root_.get()) return {};
  return createIndex(parent->row, 0, parent);
}

int CatalogTreeModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return int(root_->children.size());
  // Children hang off column 0 only, as index() also requires.
  if (parent.column() != 0) return 0;
  return int(static_cast<const CatalogTreeItem*>(parent.internalPointer())->children.size());
}

int CatalogTreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant CatalogTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const auto& item = *static_cast<const CatalogTreeItem*>(index.internalPointer());
  const bool node = item.kind == CatalogTreeItem::Node;
  switch (role) {
    case Qt::DisplayRole:
      return item.title;
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
      return markerText(item);
    case KindRole:
      return catalogItemKindName(item.kind);
    case NodeIdRole:
      return node ? item.nodeId : QString();
    case SelectedRole:
      return item.selected;
    case ConnectedRole:
      return item.connected;
    case ContainsConnectedRole:
      return item.containsConnected;
    case SearchTextRole:
      return item.searchText;
    case FlagCodeRole:
      return item.flagCode;
    case SignalLevelRole:
      // A negative level or ping means there is no value and is returned as an invalid QVariant,
      // while 0 is passed on as a real reading.
      return node && item.signalLevel >= 0 ? QVariant(item.signalLevel) : QVariant();
    case PingMsRole:
      return node && item.pingMs >= 0 ? QVariant(item.pingMs) : QVariant();
    case CatalogFavoriteRole:
      return node && item.catalogFavorite;
    case FavoriteRole:
      // Read from the live set, unlike CatalogFavoriteRole, which reports what the catalog said at
      // the last rebuild.
      return node && favoriteIds_.contains(item.nodeId);
    case SmartSelectorRole:
      return node ? QString() : item.smartSelector;
    case GroupSelectorRole:
      return item.groupSelector;
    case BadgesRole:
      return item.badges;
    case SmartConnectRole:
      return item.kind == CatalogTreeItem::SmartConnect;
    case ConnectedTargetRole: {
      const QString target = targetSelector(item);
      return !target.isEmpty() && target == connectedMatch_;
    }
    default:
      return {};
  }
}

}  // namespace velto::gui
